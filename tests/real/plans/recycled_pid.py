"""Runs as init of a PID namespace of its own: 150 idle children, then
"oldproc"; pelmotrine writes to a pipe of one page that nobody reads, so
its walk blocks right after the snapshot. oldproc then ends, and a new
process with 64 MiB mapped is given its pid before the pipe is drained."""
import fcntl, json, os, subprocess, sys, termios, time
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from host import read_to_end  # noqa: E402
pelmotrine, idle_exe, old_exe, new_exe, data = sys.argv[1:6]
wait_r, wait_w = os.pipe()
ready_r, ready_w = os.pipe()
def ready(count):
    seen = b""
    while seen.count(b"ready\n") < count:
        seen += os.read(ready_r, 4096)
idle = [subprocess.Popen([idle_exe], stdin=wait_r, stdout=ready_w) for _ in range(150)]
old = subprocess.Popen([old_exe], stdin=wait_r, stdout=ready_w)
ready(151)
out_r, out_w = os.pipe()
fcntl.fcntl(out_w, 1031, 4096)  # F_SETPIPE_SZ
run = subprocess.Popen([pelmotrine], stdout=out_w, stderr=subprocess.PIPE)
os.close(out_w)
deadline = time.monotonic() + 30
while int.from_bytes(fcntl.ioctl(out_r, termios.FIONREAD, b"\0" * 4), "little") < 4096:
    assert time.monotonic() < deadline, "the walk never filled its pipe"
    time.sleep(0.01)
old.kill(); old.wait()
with open("/proc/sys/kernel/ns_last_pid", "w") as f:
    f.write(str(old.pid - 1))
new = subprocess.Popen([new_exe, "file=" + data, "mib=64"], stdin=wait_r, stdout=ready_w)
assert new.pid == old.pid, (new.pid, old.pid)
ready(1)
fd = os.open(data, os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)
rss = lambda: int(open("/proc/%d/statm" % new.pid).read().split()[1]) * 4
before = rss()
out = read_to_end(out_r)
status = run.wait()
after = rss()
os.close(wait_w)
for p in idle + [new]:
    p.wait()
print(json.dumps({"stdout": out.hex(), "status": status, "pid": new.pid, "before": before, "after": after}))
