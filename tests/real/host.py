"""What the machine running the tests has to spare, who may run there,
reading a pipe to its end, whether a process waits on a full one, and
whether another walk on the machine that could reach the test's processes
paged out memory while a test ran."""
import fcntl
import glob
import os
import re
import subprocess
import sys
import time
import unittest

# A user without any right: nobody, no groups, no capabilities.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"]


# A PID namespace of its own with its own /proc: a run there sees, and can
# trim, only the processes that the test starts in it. Without root, inside
# a user namespace of its own too.
OWN_PID_NAMESPACE = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"] + \
    ([] if os.geteuid() == 0 else ["--map-root-user"])

# Held by every test that walks the whole machine on purpose, so that no
# two such walks, from this suite or a suite of another checkout, run at
# once.
MACHINE_LOCK = "/run/lock/pelmotrine-test-whole-machine"


class WholeMachine:
    """`with WholeMachine():` around a walk of every process on the machine."""

    def __enter__(self):
        os.makedirs(os.path.dirname(MACHINE_LOCK), exist_ok=True)
        self.fd = os.open(MACHINE_LOCK, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *_):
        os.close(self.fd)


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
# ioctl(2) on a namespace file: the namespace's parent, as a new descriptor.
NS_GET_PARENT = 0xB702


def namespaces_that_see_this_one():
    """The inodes of this process's PID namespace and of its ancestors: a
    process in any other PID namespace cannot name, so cannot page out, the
    processes of this one."""
    inodes = set()
    fd = os.open("/proc/self/ns/pid", os.O_RDONLY)
    try:
        while True:
            inodes.add(os.fstat(fd).st_ino)
            parent = fcntl.ioctl(fd, NS_GET_PARENT)
            os.close(fd)
            fd = parent
    except OSError:
        pass  # the top, or one this process may not see above
    finally:
        os.close(fd)
    return inodes


def tasks_that_cannot_see(visible):
    """The thread ids, as this /proc shows them, of every task whose PID
    namespace is not in `visible`."""
    tasks = []
    for folder in glob.glob("/proc/[0-9]*/task/[0-9]*"):
        try:
            if os.stat(folder + "/ns/pid").st_ino not in visible:
                tasks.append(folder.rsplit("/", 1)[1])
        except OSError:
            pass  # ended meanwhile
    return tasks


class OutsidePageOuts:
    """The page-outs (process_madvise calls) made on the machine by processes
    other than this test and the ones it starts, seen through the kernel's
    syscall tracepoint in a trace instance of the test's own: another walk
    that trims the test's children while the test measures them. A walk in a
    PID namespace that cannot see this one's processes (another container's,
    walking its own) is left out of the trace, and so is every process it
    starts. Where tracing cannot be had it sees none, as on a quiet machine."""

    def __init__(self):
        self.folder = None
        self.visible = namespaces_that_see_this_one()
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
            # A listed task's children are listed when they are made, and a
            # task leaves the list when it ends, so that no pid is left out
            # once it passes to a new process.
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

    def leave_out_other_namespaces(self):
        """Lists every task that cannot see this namespace as one not to
        trace. A task listed forks listed children; one forked between the
        look and the listing is found by the look after it."""
        listed = set()
        for _ in range(3):
            new = [t for t in tasks_that_cannot_see(self.visible) if t not in listed]
            if not new:
                return
            fd = os.open(os.path.join(self.folder, "set_event_notrace_pid"), os.O_WRONLY | os.O_APPEND)
            try:
                for start in range(0, len(new), 256):
                    os.write(fd, (" ".join(new[start:start + 256]) + "\n").encode())
            finally:
                os.close(fd)
            listed.update(new)

    def open_window(self):
        """An empty trace, traced from now on."""
        self.write("tracing_on", "0")
        self.write("trace", "")
        self.leave_out_other_namespaces()
        self.write("tracing_on", "1")

    def write(self, name, text):
        with open(os.path.join(self.folder, name), "w") as f:
            f.write(text)

    def during(self, attempt, windows=None):
        """Runs `attempt` with the window open; gives its result and the
        page-outs from outside while it ran or, with `windows`, within the
        spans of the monotonic clock that `windows(result)` gives, where the
        measurement holds only then (a start or an end of None stands for
        the attempt's own)."""
        if not self.folder:
            return attempt(), 0
        self.open_window()
        since = time.monotonic()
        try:
            result = attempt()
        finally:
            self.write("tracing_on", "0")
        ended = time.monotonic()
        spans = [(since if start is None else start, ended if end is None else end)
                 for start, end in (windows(result) if windows else [(None, None)])]
        return result, sum(any(start <= t <= end for start, end in spans) for t in self.page_out_times())

    def page_out_times(self):
        with open(os.path.join(self.folder, "trace")) as f:
            return [float(m.group(1)) for m in re.finditer(r" (\d+\.\d+): sys_process_madvise\(", f.read())]

    def wait_until_it_has_passed(self, quiet=1.0, longest=30):
        """Waits until no page-out from outside came for `quiet` seconds, at
        most `longest`: a walk that crossed one try has then gone by, and
        one that comes at intervals leaves the whole interval to the next."""
        self.open_window()
        started = time.monotonic()
        try:
            while time.monotonic() < started + longest:
                time.sleep(0.2)
                times = self.page_out_times()
                if time.monotonic() - max(times, default=started) >= quiet:
                    return
        finally:
            self.write("tracing_on", "0")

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


def without_outside_page_outs(watch, attempt, what, windows=None):
    """Runs `attempt` until `watch` saw no page-out from outside while it ran
    (or, with `windows`, within the spans that `windows(result)` gives: see
    OutsidePageOuts.during), QUIET_TRIES times at most, and gives its
    result; without a watch, once. A try after one that a walk crossed
    starts once that walk has gone by."""
    if watch is None:
        return attempt()
    for _ in range(QUIET_TRIES):
        result, outside = watch.during(attempt, windows)
        if outside == 0:
            return result
        print("\n(%s: another walk paged out %d times meanwhile; again)" % (what, outside), end="")
        watch.wait_until_it_has_passed()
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


def swap_file_room_kb():
    """What of the test's swap file is free now, in KiB; None where it is off."""
    with open("/proc/swaps") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if fields[0] == SWAP_FILE:
                return int(fields[2]) - int(fields[3])
    return None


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
