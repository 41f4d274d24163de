"""What the machine running the tests has to spare, who may run there,
reading a pipe to its end, and whether a process waits on a full one."""
import glob
import os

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
