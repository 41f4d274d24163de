"""What the machine running the tests has to spare, who may run there,
reading a pipe to its end, whether a process waits on a full one, and
whether another walk on the machine paged out memory while a test ran."""
import glob
import os
import re
import subprocess
import sys
import time
import unittest

# A user without any right: nobody, no groups, no capabilities.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"]


def free_memory_gib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / (1 << 20)
    return 0


def read_to_end(fd):
    """Everything a pipe still gives, until its last writer has closed it."""
    data = b""
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return data
        data += chunk


def blocked_writing(is_the_process):
    """Whether a process that `is_the_process` picks (given its /proc folder)
    has a thread waiting in a write to a full pipe."""
    for wchan in glob.glob("/proc/[0-9]*/task/*/wchan"):
        folder = wchan.rsplit("/", 3)[0]
        try:
            if not is_the_process(folder):
                continue
            with open(wchan) as f:
                if "pipe_write" in f.read():
                    return True
        except OSError:
            pass
    return False


TRACING = "/sys/kernel/tracing"


class OutsidePageOuts:
    """The page-outs (process_madvise calls) made on the machine by processes
    other than this test and the ones it starts, seen through the kernel's
    syscall tracepoint in a trace instance of the test's own: another walk
    that trims the test's children while the test measures them. Where
    tracing cannot be had it sees none, as on a quiet machine."""

    def __init__(self):
        self.folder = None
        try:
            if not os.path.exists(os.path.join(TRACING, "instances")):
                subprocess.run(["mount", "-t", "tracefs", "nodev", TRACING], stderr=subprocess.DEVNULL, timeout=30)
            self.remove_stale_instances()
            folder = os.path.join(TRACING, "instances", "pelmotrine-test-%d" % os.getpid())
            if not os.path.isdir(folder):
                os.mkdir(folder)
            self.folder = folder
            self.write("tracing_on", "0")
            # Times of the same clock as time.monotonic() and systemd's.
            self.write("trace_clock", "mono")
            self.write("options/event-fork", "1")
            # This process and every one it forks from now on is left out.
            self.write("set_event_notrace_pid", str(os.getpid()))
            self.write("events/syscalls/sys_enter_process_madvise/enable", "1")
        except OSError as e:
            print("\n(no tracing, so no check for other walks: %s)" % e)
            self.close()

    @staticmethod
    def remove_stale_instances():
        for folder in glob.glob(os.path.join(TRACING, "instances", "pelmotrine-test-*")):
            pid = int(folder.rsplit("-", 1)[1])
            if not os.path.exists("/proc/%d" % pid):
                os.rmdir(folder)

    def write(self, name, text):
        with open(os.path.join(self.folder, name), "w") as f:
            f.write(text)

    def during(self, attempt, measured_until=None):
        """Runs `attempt` with the window open; gives its result and the
        page-outs from outside while it ran, or until `measured_until()`, a
        time of the monotonic clock, where the measurement ends earlier."""
        if not self.folder:
            return attempt(), 0
        self.write("tracing_on", "0")
        self.write("trace", "")
        self.write("tracing_on", "1")
        since = time.monotonic()
        try:
            result = attempt()
        finally:
            self.write("tracing_on", "0")
        until = measured_until() if measured_until else None
        with open(os.path.join(self.folder, "trace")) as f:
            times = [float(m.group(1)) for m in re.finditer(r" (\d+\.\d+): sys_process_madvise\(", f.read())]
        return result, sum(t >= since and (until is None or t <= until) for t in times)

    def close(self):
        if self.folder:
            try:
                self.write("events/syscalls/sys_enter_process_madvise/enable", "0")
                os.rmdir(self.folder)
            except OSError:
                pass
        self.folder = None


# However often another walk comes by, a run that it crossed this many
# times in a row tells nothing about this program.
QUIET_TRIES = 8


def without_outside_page_outs(watch, attempt, what, measured_until=None):
    """Runs `attempt` until `watch` saw no page-out from outside while it ran,
    QUIET_TRIES times at most, and gives its result; without a watch, once.
    Where the measurement ends before the attempt does, `measured_until`
    gives its end on the monotonic clock."""
    if watch is None:
        return attempt()
    for _ in range(QUIET_TRIES):
        result, outside = watch.during(attempt, measured_until)
        if outside == 0:
            return result
        print("\n(%s: another walk paged out %d times meanwhile; again)" % (what, outside), end="")
    raise AssertionError("%s: another walk on this machine paged out memory during each of %d tries"
                         % (what, QUIET_TRIES))


# The one swap file a test may switch on, under the machine lock; one that
# a killed run left on is switched off and removed before any test runs.
SWAP_FILE = "/var/tmp/pelmotrine-test.swap"


def remove_swap_file():
    if not os.path.exists(SWAP_FILE):
        return
    with open("/proc/swaps") as f:
        if any(line.split()[0] == SWAP_FILE for line in f.read().splitlines()[1:]):
            subprocess.run(["swapoff", SWAP_FILE], check=True, timeout=300)
    os.unlink(SWAP_FILE)


def switch_on_swap(mib):
    """Makes and switches on a swap file of `mib` MiB; False where this host
    does not let it (a container, a file system without swap files)."""
    remove_swap_file()
    try:
        subprocess.run(["fallocate", "-l", "%dM" % mib, SWAP_FILE], check=True, timeout=60)
        os.chmod(SWAP_FILE, 0o600)
        subprocess.run(["mkswap", SWAP_FILE], check=True, stdout=subprocess.DEVNULL, timeout=60)
        return subprocess.run(["swapon", SWAP_FILE], stderr=subprocess.DEVNULL, timeout=60).returncode == 0
    except (OSError, subprocess.CalledProcessError):
        return False


def main_watching(namespace):
    """Runs the tests of the calling script with its WATCH set, as root, for
    their whole time, and exits with their verdict."""
    namespace["WATCH"] = OutsidePageOuts() if os.geteuid() == 0 else None
    if os.geteuid() == 0:
        remove_swap_file()
    try:
        passed = unittest.main(verbosity=2, exit=False).result.wasSuccessful()
    finally:
        if namespace["WATCH"]:
            namespace["WATCH"].close()
        if os.geteuid() == 0:
            remove_swap_file()
    sys.exit(0 if passed else 1)
