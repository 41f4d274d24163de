"""What the machine running the tests has to spare, who may run there, and
reading a pipe to its end."""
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
