"""Runs as init of a PID namespace of its own. Again and again: a victim is
forked, the provider lists it, the victim ends, and a stranger is forked
onto its pid at once, mostly within the clock tick the victim started in,
so that the two share a start time. The provider then opens the pid.
Prints JSON: how many reuses shared the tick, and how many of those the
provider opened."""
import json
import os
import signal
import subprocess
import sys
import time

probe_path, attempts, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
# A library preloaded into the probe, to emulate another kernel.
preload = sys.argv[4] if len(sys.argv) > 4 else ""


def fork_idle():
    pid = os.fork()
    if pid == 0:
        while True:
            signal.pause()
    return pid


def start_time(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


probe = subprocess.Popen([probe_path, "listed"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         env=dict(os.environ, LD_PRELOAD=preload) if preload else None)

# The control: a listed process that keeps its pid is opened.
kept = fork_idle()
probe.stdin.write(b"%d\n" % kept)
probe.stdin.flush()
control = probe.stdout.readline() == b"listed 1\n"
probe.stdin.write(b"go\n")
probe.stdin.flush()
control = control and probe.stdout.readline() == b"opened 1\n"
os.kill(kept, signal.SIGKILL)
os.waitpid(kept, 0)

same_tick = opened_same_tick = other_tick = tried = 0
deadline = time.monotonic() + seconds
while tried < attempts and time.monotonic() < deadline:
    tried += 1
    victim = fork_idle()
    born = start_time(victim)
    probe.stdin.write(b"%d\n" % victim)
    probe.stdin.flush()
    listed = probe.stdout.readline()
    os.kill(victim, signal.SIGKILL)
    os.waitpid(victim, 0)
    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
        f.write(str(victim - 1))
    stranger = fork_idle()
    shares = stranger == victim and start_time(stranger) == born and listed == b"listed 1\n"
    probe.stdin.write(b"go\n")
    probe.stdin.flush()
    opened = probe.stdout.readline() == b"opened 1\n"
    os.kill(stranger, signal.SIGKILL)
    os.waitpid(stranger, 0)
    if shares:
        same_tick += 1
        opened_same_tick += opened
    else:
        other_tick += 1
probe.stdin.close()
probe.wait()
json.dump({"control_opened": control, "tried": tried, "same_tick": same_tick, "opened_same_tick": opened_same_tick},
          sys.stdout)
