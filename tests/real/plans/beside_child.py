"""Runs as init of a PID namespace of its own: starts the child that the
plan names, waits until it is ready, drops the unmapped cache of the file it
maps so that its pages reach the lists that reclaim sees, runs the plan's
command beside it and prints what the command did, as JSON."""
import json, os, subprocess, sys
plan = json.loads(sys.argv[1])
child = subprocess.Popen(plan["child"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
try:
    assert child.stdout.readline() == b"ready\n"
    if plan.get("settle"):
        fd = os.open(plan["settle"], os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)
    run = subprocess.run(plan["run"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
finally:
    child.stdin.close()
    child.wait(timeout=60)
print(json.dumps({"pid": child.pid, "status": run.returncode, "stdout": run.stdout.hex(),
                  "stderr": run.stderr.hex()}))
