"""Runs as init of a PID namespace of its own, beside one child that maps a
file: runs pelmotrine with the n-th allocation from main failing, for every
n from 1 to the given last one. Prints JSON: each run's status, standard
output and standard error."""
import json
import os
import subprocess
import sys

pelmotrine, shim, child, data, last = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
# One child of the run's own user and two of another, with groups of its
# own, whose rights each page-out takes on (their copy is an allocation):
# an allocation that fails there may cost that one step and no later one.
nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--groups=100,65534", "--inh-caps=-all", "--bounding-set=-all"]
holders = [subprocess.Popen(prefix + [child, "file=" + data, "mib=4"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
           for prefix in ([], nobody, nobody)]
for holder in holders:
    assert holder.stdout.readline() == b"ready\n"
runs = []
for n in range(1, last + 1):
    run = subprocess.run([pelmotrine], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                         env=dict(os.environ, LD_PRELOAD=shim, FAIL_ALLOCATION=str(n)))
    runs.append({"n": n, "status": run.returncode, "stdout": run.stdout.hex(), "stderr": run.stderr.hex()})
for holder in holders:
    holder.stdin.close()
    holder.wait(timeout=60)
print(json.dumps({"children": [holder.pid for holder in holders], "runs": runs}))
