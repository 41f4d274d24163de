"""A real systemd for the package tests: a minimal Debian root, made once
and cached outside the source tree, booted with systemd-nspawn.

This machine's PID 1 is not systemd, so there is no machined to register
with, and its cgroups are the hybrid layout: the container gets a cgroup of
its own in every hierarchy, and a private mount namespace with a tmpfs /run
so that nothing lands in the machine's own /run. The cached root stays
clean under --volatile=overlay."""
import glob
import os
import shutil
import subprocess
import time

# Python and its apt binding for the fleet playbook's modules.
PACKAGES = "systemd,systemd-sysv,dbus,python3,python3-apt"
CACHE = os.environ.get("PELMOTRINE_CONTAINER_ROOT", "/var/cache/pelmotrine-test/bookworm-" + PACKAGES.replace(",", "-"))
BOOT_TIMEOUT = 120


def missing_tools():
    return [t for t in ("systemd-nspawn", "mmdebstrap", "nsenter", "unshare") if not shutil.which(t)]


def cached_root():
    """The root, made on first use: about 30 s and 250 MB."""
    if not os.path.isfile(os.path.join(CACHE, "usr/lib/systemd/systemd")):
        building = CACHE + ".new"
        shutil.rmtree(building, ignore_errors=True)
        os.makedirs(os.path.dirname(CACHE), exist_ok=True)
        subprocess.run(["mmdebstrap", "--quiet", "--variant=minbase", "--include=" + PACKAGES,
                        "bookworm", building], check=True, stdout=subprocess.DEVNULL, timeout=900)
        shutil.rmtree(CACHE, ignore_errors=True)
        os.rename(building, CACHE)
    return CACHE


def _join_own_cgroups(name):
    """In the child before nspawn starts: a cgroup of its own in each hierarchy."""
    for hierarchy in glob.glob("/sys/fs/cgroup/*/"):
        group = os.path.join(hierarchy, name)
        try:
            os.makedirs(group, exist_ok=True)
            for inherited in ("cpuset.cpus", "cpuset.mems"):
                if os.path.exists(os.path.join(group, inherited)):
                    with open(os.path.join(hierarchy, inherited)) as f, \
                            open(os.path.join(group, inherited), "w") as g:
                        g.write(f.read())
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
        except OSError:
            pass  # a hierarchy this machine does not let us use


class Container:
    """A booted container with `shared` bound read-write at /srv/shared, and
    at its own path too, so that a file the test names there is found by the
    same name inside."""

    booted = 0

    def __init__(self, shared):
        self.shared = shared
        # Several may be booted at once: each has cgroups of its own.
        Container.booted += 1
        self.name = "pelmotrine-test-%d-%d" % (os.getpid(), Container.booted)

    def __enter__(self):
        root = cached_root()
        script = ('mount -t tmpfs tmpfs /run && exec systemd-nspawn --quiet --register=no --keep-unit '
                  '--volatile=overlay --console=passive --bind="$1":/srv/shared --bind="$1":"$1" -D "$0" --boot')
        self.nspawn = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                        root, self.shared], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, preexec_fn=lambda: _join_own_cgroups(self.name))
        try:
            self.leader = self._wait_for_leader()
            # Until the manager's bus is up, systemctl cannot even ask.
            deadline = time.monotonic() + BOOT_TIMEOUT
            while True:
                state = self.run(["systemctl", "is-system-running", "--wait"], check=False, timeout=BOOT_TIMEOUT)
                if state.stdout.strip() in (b"running", b"degraded"):
                    break
                if time.monotonic() > deadline:
                    raise AssertionError("container did not boot: %r %r" % (state.stdout, state.stderr))
                time.sleep(0.1)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _wait_for_leader(self):
        """The container's PID 1 as this machine sees it: nspawn's child."""
        deadline = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                raise AssertionError("nspawn ended: %r" % self.nspawn.stderr.read())
            for path in glob.glob("/proc/[0-9]*/stat"):
                try:
                    with open(path) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    with open(os.path.join(os.path.dirname(path), "comm")) as f:
                        comm = f.read().strip()
                except OSError:
                    continue
                parent = int(fields[1])
                if comm == "systemd" and self._descends_from_nspawn(parent):
                    return int(path.split("/")[2])
            time.sleep(0.05)
        raise AssertionError("no container init within %d s" % BOOT_TIMEOUT)

    def _descends_from_nspawn(self, pid):
        while pid > 1:
            if pid == self.nspawn.pid:
                return True
            try:
                with open("/proc/%d/stat" % pid) as f:
                    pid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                return False
        return False

    def run(self, command, check=True, timeout=120, **kwargs):
        """`command` inside the container, with all of its namespaces."""
        return subprocess.run(["nsenter", "-t", str(self.leader), "-a"] + command, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=check, timeout=timeout, **kwargs)

    def shell(self, script, check=True, timeout=120):
        return self.run(["sh", "-c", script], check=check, timeout=timeout)

    def __exit__(self, *failure):
        # Every process in the container's cgroup goes at once, then the
        # cgroups themselves, deepest first.
        for kill in glob.glob("/sys/fs/cgroup/unified/%s/cgroup.kill" % self.name):
            with open(kill, "w") as f:
                f.write("1")
        for procs in glob.glob("/sys/fs/cgroup/*/%s/**/cgroup.procs" % self.name, recursive=True):
            with open(procs) as f:
                for pid in f.read().split():
                    try:
                        os.kill(int(pid), 9)
                    except OSError:
                        pass
        try:
            self.nspawn.kill()
        except OSError:
            pass
        self.nspawn.wait(timeout=60)
        self.nspawn.stderr.close()
        for hierarchy in glob.glob("/sys/fs/cgroup/*/%s" % self.name):
            for attempt in range(100):
                try:
                    for folder, _, _ in sorted(os.walk(hierarchy), key=lambda w: -len(w[0])):
                        os.rmdir(folder)
                    break
                except OSError:
                    time.sleep(0.05)
