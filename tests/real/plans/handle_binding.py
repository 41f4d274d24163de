"""Runs as init of a PID namespace of its own: the provider probe opens a
process, the process ends and a stranger is given its pid, then the probe
runs the memory steps on the handle it holds and prints what they gave.
Argument: the provider probe."""
import subprocess
import sys
victim = subprocess.Popen(["sleep", "100"])
probe = subprocess.Popen([sys.argv[1], str(victim.pid)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
assert probe.stdout.readline() == b"opened 1\n"
victim.kill(); victim.wait()
with open("/proc/sys/kernel/ns_last_pid", "w") as f:
    f.write(str(victim.pid - 1))
stranger = subprocess.Popen(["sleep", "100"])
assert stranger.pid == victim.pid, (stranger.pid, victim.pid)
probe.stdin.write(b"go\n"); probe.stdin.flush()
print(probe.stdout.readline().decode().strip())
probe.wait(); stranger.kill(); stranger.wait()
