"""Runs as init of PID namespace B and runs pelmotrine in B while it sees
the /proc of another namespace A (through A's mount namespace, handed in
as descriptor 3): pids there name A's processes, not B's."""
import json, os, subprocess, sys
pelmotrine, child, data = sys.argv[1:4]
bystander = subprocess.Popen(["setarch", "-R", child, "file=" + data, "mib=64"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
assert bystander.stdout.readline() == b"ready\n"
assert bystander.pid == 2
fd = os.open(data, os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)
rss = lambda: int(open("/proc/2/statm").read().split()[1]) * 4
before = rss()
run = subprocess.run(["nsenter", "--mount=/proc/self/fd/3", pelmotrine], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, pass_fds=(3,), timeout=60)
after = rss()
bystander.stdin.close(); bystander.wait()
print(json.dumps({"stdout": run.stdout.hex(), "stderr": run.stderr.hex(), "status": run.returncode,
                  "before": before, "after": after}))
