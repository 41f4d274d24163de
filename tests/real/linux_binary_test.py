"""The real Linux binary against real processes and real streams.

Every case runs pelmotrine in a PID namespace of its own, with its own
/proc, so that it sees, and may trim, only the processes the test made
there; one smoke run walks the whole machine on purpose, under the machine
lock."""
import collections
import fcntl
import glob
import hashlib
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import sys
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host import (NOBODY, OWN_PID_NAMESPACE, WholeMachine, blocked_writing, free_memory_gib,  # noqa: E402
                  main_watching, remove_swap_file, swap_file_room_kb, switch_on_swap, without_outside_page_outs,
                  SWAP_FILE)
from report_grammar import BUILD_VERSION, HEADER, PART_LINES, abort_report, masked, parse_report  # noqa: E402

PELMOTRINE = os.environ.get("PELMOTRINE", "")
MEMORY_CHILD = os.environ.get("MEMORY_CHILD", "")
PROVIDER_PROBE = os.environ.get("PROVIDER_PROBE", "")
SCRATCH = os.environ.get("SCRATCH", "/var/tmp/pelmotrine-test")
IS_ROOT = os.geteuid() == 0
MIB = 1 << 20
# Where the files that other users run or map live: every user can enter it,
# wherever the checkout sits (root's home, for one, is closed to others).
REACHABLE = "/var/tmp/pelmotrine-test-" + hashlib.sha1(SCRATCH.encode()).hexdigest()[:10]
TIMEOUT = 60
# A Python that a user without rights may run (the suite's own may lie in
# root's home).
SYSTEM_PYTHON = "/usr/bin/python3"
# Another walk on the machine, seen while a test measures its children; set
# up by the test process alone, never inside a namespace's init.
WATCH = None


HERE = os.path.dirname(os.path.abspath(__file__))


def alone_with(command, sleepers=0):
    """`command` in a PID namespace of its own, beside `sleepers` idle
    processes; a shell stays its init, so that the command gets the signals
    of any process (an init ignores those it has no handler for)."""
    return OWN_PID_NAMESPACE + ["sh", "-c", 'i=0; while [ $i -lt %d ]; do sleep 1000 & i=$((i+1)); done; '
                                            '"$@"; exit $?' % sleepers, "sh"] + list(command)


def plan_file(name):
    """A script that runs as init of a PID namespace of its own."""
    return os.path.join(HERE, "plans", name)


def data_file(mib, sparse=False):
    """A disk-backed file of `mib` MiB (tmpfs pages could not leave without
    swap). A sparse one costs no disk: its pages come to exist when read."""
    os.makedirs(SCRATCH, exist_ok=True)
    path = os.path.join(SCRATCH, "%s-%d" % ("sparse" if sparse else "data", mib))
    if not os.path.exists(path) or os.path.getsize(path) != mib * MIB:
        with open(path + ".new", "wb") as f:
            if sparse:
                f.truncate(mib * MIB)
            else:
                for _ in range(mib):
                    f.write(os.urandom(MIB))
            # Pages still under writeback are not paged out: a test that maps
            # the file must find it clean.
            f.flush()
            os.fsync(f.fileno())
        os.rename(path + ".new", path)
    return path


def reachable_folder(name):
    directory = os.path.join(REACHABLE, name)
    os.makedirs(directory, exist_ok=True)
    for folder in (REACHABLE, directory):
        os.chmod(folder, 0o755)
    return directory


def unprivileged_pelmotrine():
    """The binary under test, where a user without rights can run it."""
    path = os.path.join(reachable_folder("bin"), "pelmotrine")
    shutil.copyfile(PELMOTRINE, path)
    os.chmod(path, 0o755)
    return path


def named_child(name):
    """The memory child under an executable file name of our choosing."""
    directory = reachable_folder("named")
    path = os.path.join(directory.encode(), name)
    shutil.copyfile(MEMORY_CHILD, path)
    os.chmod(path, 0o755)
    return path


# ---------------------------------------------------------------------------
# Inside the namespace: this file runs as its init process, starts the
# children, runs pelmotrine and reports what it saw as JSON. All children
# share one pipe to say they are ready and one whose closing ends them.

def start_children(plan, ready_w, wait_r):
    children = []
    for child in plan["children"]:
        for i in range(child.get("count", 1)):
            argv = [os.fsencode(child["exe"])] + [a.encode("latin-1") for a in child.get("args", [])]
            if "offset_step" in child:
                argv.append(b"offset=%d" % (i * child["offset_step"]))
            children.append(subprocess.Popen(child.get("prefix", []) + argv, stdin=wait_r, stdout=ready_w))
    return children


def wait_until_ready(children, ready_r):
    """Until every child said it is ready; a child that ends first (none
    ends before it is told) ends the wait, and the run."""
    seen = b""
    while seen.count(b"ready\n") < len(children):
        readable, _, _ = select.select([ready_r], [], [], 0.5)
        chunk = os.read(ready_r, 65536) if readable else b"-"
        if not chunk or any(p.poll() is not None for p in children):
            raise SystemExit("a child ended before it was ready")
        seen += chunk if readable else b""


def settle_page_lists(plan):
    """Freshly faulted pages wait in per-CPU batches before they reach the
    LRU lists, where reclaim can find them. Dropping a file's unmapped cache
    makes the kernel drain every CPU's batch; the mapped pages stay."""
    files = {a[5:] for c in plan["children"] for a in c.get("args", []) if a.startswith("file=")}
    for path in files:
        fd = os.open(path, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)


def hold_mapped_files(plan, children):
    """Maps every file that the children marked "hold_files" map, whole, and
    reads a byte of each page: from then on no page of a file that such a
    child maps is its own alone. The mappings are kept for as long as the
    returned list lives."""
    import mmap
    held, seen = [], set()
    marked = [c.get("hold_files", False) for c in plan["children"] for _ in range(c.get("count", 1))]
    for p in [p for p, hold in zip(children, marked) if hold]:
        with open("/proc/%d/maps" % p.pid) as f:
            for line in f:
                fields = line.split(None, 5)
                path = fields[5].strip() if len(fields) == 6 else ""
                if not path.startswith("/") or path in seen or not os.path.isfile(path):
                    continue
                seen.add(path)
                with open(path, "rb") as file:
                    if os.fstat(file.fileno()).st_size == 0:
                        continue
                    view = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
                for at in range(0, len(view), mmap.PAGESIZE):
                    view[at]
                held.append(view)
    return held


def run_pelmotrine(plan):
    env = dict(os.environ)
    env.update(plan.get("env", {}))
    started = time.monotonic()  # the clock of the trace, in any PID namespace
    run = subprocess.run(plan.get("prefix", []) + [plan.get("pelmotrine") or PELMOTRINE] + plan.get("args", []),
                         stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE,
                         env=env, timeout=TIMEOUT * 5)
    return {"status": run.returncode, "stdout": run.stdout.hex(), "stderr": run.stderr.hex(), "started": started,
            "ended": time.monotonic()}


def churn_runs(plan):
    """Runs pelmotrine again and again while short-lived processes come and go."""
    churners = [subprocess.Popen(["sh", "-c", "while :; do /bin/true & /bin/true & /bin/true & wait; done"])
                for _ in range(2)]
    first_pid = int(open("/proc/sys/kernel/ns_last_pid").read())
    # At least the given time and enough churn, whatever the machine's load;
    # never more than a minute.
    runs, started = [], time.monotonic()
    churned = lambda: int(open("/proc/sys/kernel/ns_last_pid").read()) - first_pid
    while (time.monotonic() < started + plan["seconds"] or len(runs) < 3 or churned() < plan["churn"]) and \
            time.monotonic() < started + 60:
        runs.append(run_pelmotrine(plan))
    walk = subprocess.run([PROVIDER_PROBE, "walk"], stdout=subprocess.PIPE, timeout=TIMEOUT).stdout
    total = churned()
    for c in churners:
        c.kill()
        c.wait()
    return {"runs": runs, "churned": total, "probe": walk.decode()}


def children_resident_kb(children):
    """Each child's resident memory as its own smaps_rollup counts it."""
    sizes = []
    for p in children:
        with open("/proc/%d/smaps_rollup" % p.pid) as f:
            sizes.append(int(re.search(r"^Rss:\s+(\d+) kB", f.read(), re.M).group(1)))
    return sizes


def page_out_mappings(pid, path, count):
    """Pages out the first `count` mappings of `path` in process `pid`, as a
    reclaimer other than the program would: process_madvise(MADV_PAGEOUT)
    through a pidfd."""
    import ctypes

    class Iovec(ctypes.Structure):
        _fields_ = [("base", ctypes.c_void_p), ("length", ctypes.c_size_t)]

    with open("/proc/%d/maps" % pid) as f:
        ranges = [tuple(int(x, 16) for x in line.split()[0].split("-")) for line in f if line.rstrip().endswith(path)]
    iov = (Iovec * count)(*[Iovec(start, end - start) for start, end in sorted(ranges)[:count]])
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    pidfd = libc.syscall(ctypes.c_long(434), ctypes.c_long(pid), ctypes.c_long(0))  # pidfd_open
    if pidfd < 0:
        raise OSError(ctypes.get_errno(), "pidfd_open")
    try:
        # process_madvise(pidfd, iov, count, MADV_PAGEOUT, 0)
        if libc.syscall(ctypes.c_long(440), ctypes.c_long(pidfd), iov, ctypes.c_long(count), ctypes.c_long(21),
                        ctypes.c_long(0)) < 0:
            raise OSError(ctypes.get_errno(), "process_madvise")
    finally:
        os.close(pidfd)


def read_and_page_out(plan, children, number):
    """The churn between runs: the child of plan["rounds"] reads all its
    pieces once (its round `number`, which it counts), then its first
    "page_out" pieces are paged out again by another."""
    rounds = plan["rounds"]
    child = children[rounds["child"]]
    os.kill(child.pid, signal.SIGUSR1)
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            with open(rounds["path"]) as f:
                made, pages = (int(x) for x in f.read().split())
            if made >= number:
                break
        except (FileNotFoundError, ValueError):
            pass
        if time.monotonic() > deadline or child.poll() is not None:
            raise SystemExit("the child made no round %d" % number)
        time.sleep(0.02)
    data = [a[5:] for a in plan["children"][rounds["child"]]["args"] if a.startswith("file=")][0]
    page_out_mappings(child.pid, data, rounds["page_out"])
    return pages


def inner_main(plan):
    ready_r, ready_w = os.pipe()
    wait_r, wait_w = os.pipe()
    children = start_children(plan, ready_w, wait_r)
    os.close(ready_w)
    os.close(wait_r)
    wait_until_ready(children, ready_r)
    for child in plan["children"]:
        if child.get("unlink"):
            os.unlink(child["exe"])  # replaced while it runs, as by an upgrade
    settle_page_lists(plan)
    held = hold_mapped_files(plan, children)
    ready = time.monotonic()
    answers = []
    resident = []
    brought_in = []
    for number, args in enumerate(plan.get("answers", []), 1):
        answers.append(run_pelmotrine(dict(plan, args=args)))
        resident.append(children_resident_kb(children))
        if plan.get("rounds"):
            brought_in.append(read_and_page_out(plan, children, number))
        time.sleep(plan.get("pause", 0))
    for path, boot in plan.get("replace_boot", {}).items():
        with open(path) as f:
            lines = f.read().split("\n")
        lines[1] = "boot " + boot
        with open(path, "w") as f:
            f.write("\n".join(lines))
    resident.append(children_resident_kb(children))
    result = churn_runs(plan) if plan.get("churn") else run_pelmotrine(plan)
    result["resident_after"] = children_resident_kb(children)
    result["answers"] = answers
    result["resident"] = resident
    result["brought_in"] = brought_in
    os.close(wait_w)
    for p in children:
        p.wait(timeout=TIMEOUT)
    result["children"] = [p.pid for p in children]
    result["ready"] = ready
    json.dump(result, sys.stdout)


def decoded(run):
    run["stdout"] = bytes.fromhex(run["stdout"])
    run["stderr"] = bytes.fromhex(run["stderr"])
    return run


def run_hermetic(children=(), env=None, prefix=None, churn_seconds=None, answers=(), unprivileged=False, args=(),
                 quiet=True, pause=0, replace_boot=None, fixture=None, windows=None, rounds=None):
    """Runs pelmotrine in a PID namespace of its own with `children`; first
    once with each argument list of `answers`, then with `args`. An
    unprivileged run takes the copy that any user can reach. A `quiet` run,
    one that measures its children, is made again where another walk on the
    machine paged out memory while it measured. With `pause`, that many
    seconds pass after each run of `answers`; `replace_boot` gives receipts
    another boot before the last run; each child's resident memory is read
    after each of those runs and before the last. Each try starts afresh:
    a child's file that the last one unlinked is made again, and `fixture`,
    where given, is called first. Where the measurement holds only at some
    times of a try, `windows(result)` gives them (see OutsidePageOuts).
    With `rounds` (see read_and_page_out), a child reads its memory after
    each run of `answers` and is paged out again by another; "brought_in"
    lists the pages it counted itself bringing in, in all, after each."""
    plan = {"children": [dict(c, exe=os.fsdecode(c["exe"])) for c in children],
            "env": env or {}, "prefix": prefix or [], "answers": list(answers), "args": list(args),
            "pause": pause, "replace_boot": replace_boot or {}, "rounds": rounds,
            "pelmotrine": unprivileged_pelmotrine() if unprivileged else None}
    if churn_seconds:
        plan.update(churn=1500, seconds=churn_seconds)

    def attempt():
        for child in plan["children"]:
            if child.get("unlink"):
                named_child(os.path.basename(os.fsencode(child["exe"])))
        if fixture:
            fixture()
        return subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                               sys.executable, os.path.abspath(__file__), "--inner", json.dumps(plan)],
                              stdout=subprocess.PIPE, timeout=TIMEOUT * 10, check=True)

    names = ", ".join(os.path.basename(c["exe"]) for c in plan["children"]) or "no children"
    spans = (lambda out: windows(json.loads(out.stdout))) if windows else None
    out = without_outside_page_outs(WATCH, attempt, names, spans) if quiet else attempt()
    result = json.loads(out.stdout)
    result["answers"] = [decoded(a) for a in result.get("answers", [])]
    if churn_seconds:
        result["runs"] = [decoded(r) for r in result["runs"]]
        return result
    return decoded(result)


def run_quietly(attempt, what):
    """An attempt that measures processes of its own, made again where another
    walk paged out memory meanwhile."""
    return without_outside_page_outs(WATCH, attempt, what)


def by_pid(blocks):
    return {b["pid"]: b for b in blocks}


# ---------------------------------------------------------------------------

@unittest.skipUnless(IS_ROOT, "needs root for a PID namespace")
class HermeticWalk(unittest.TestCase):
    def test_mapped_file_is_given_back_and_every_process_is_listed(self):
        exe = named_child(b"pelmo-mapper")
        result = run_hermetic([{"exe": exe, "args": ["file=" + data_file(64), "mib=64"]}])
        self.assertEqual(result["status"], 0, result["stderr"])
        self.assertEqual(result["stderr"], b"")
        blocks = parse_report(result["stdout"])
        mapper_pid = result["children"][0]
        pids = by_pid(blocks)
        # The namespace's init, the mapper and the run itself, nothing else.
        self.assertEqual(sorted(pids), sorted([1, mapper_pid, max(pids)]))
        mapper = pids[mapper_pid]
        self.assertEqual(mapper["name"], b"pelmo-mapper")
        self.assertTrue(mapper["trimmed"])
        drop = mapper["before"] - mapper["after"]
        print("\n64 MiB child: Before %d KB, After %d KB, drop %d KB" % (mapper["before"], mapper["after"], drop))
        self.assertGreaterEqual(mapper["before"], 64 * 1024)
        self.assertGreaterEqual(drop, 48 * 1024)
        own = pids[max(pids)]
        self.assertEqual(own["name"], b"pelmotrine")
        self.assertIsNotNone(own["before"])
        self.assertIsNotNone(own["after"])

    def test_asking_for_help_or_the_version_touches_no_process(self):
        NO_VALUE = b"%s: '--dry-run' is taken for no value: a value that begins with '-' goes after '='"
        exe = named_child(b"pelmo-bystander")
        # The unit tests hold every refusal text; these few show that the
        # real binary refuses before it touches the bystander.
        refusals = {("--bogus",): b"--bogus: is no option",
                    ("--idle", "0"): b"--idle: '0' is not a whole number of seconds from 1 to 3600",
                    # Linux has no memory priority per process to lower.
                    ("--lower-priority",): b"--lower-priority: sets a memory priority per process, which only "
                                           b"Windows 8 and later keep",
                    # An option is never the value of the one before it:
                    # each of these would otherwise run a real trim.
                    ("--exclude-unit", "--dry-run"): NO_VALUE % b"--exclude-unit",
                    ("--only", "--dry-run"): NO_VALUE % b"--only",
                    # Longer than any buffer, with a terminal's escape: whole,
                    # and the escape shown as the report shows names.
                    ("--" + "x" * 5000 + "\x1b[2J",): b"--" + b"x" * 5000 + b"?[2J: is no option",
                    ("",): b": is no option, and the program takes no other argument"}
        answers = [["--help"], ["-h"], ["-?"], ["/?"], ["--version"], ["-V"]] + [list(r) for r in refusals]
        result = run_hermetic([{"exe": exe, "args": ["file=" + data_file(64), "mib=64"]}], answers=answers)
        usage = result["answers"][0]["stdout"]
        self.assertTrue(usage.startswith(b"Usage: pelmotrine [OPTION]...\n"), usage)
        self.assertTrue(usage.endswith(b"\nSee pelmotrine(8) for the whole manual.\n"), usage)
        self.assertNotIn(b"\r", usage)
        self.assertNotIn(b"--lower-priority", usage)
        version = result["answers"][4]["stdout"]
        self.assertRegex(version, BUILD_VERSION + rb"\n\Z")
        expected = {"--help": (0, usage, b""), "-h": (0, usage, b""), "-?": (0, usage, b""), "/?": (0, usage, b""),
                    "--version": (0, version, b""), "-V": (0, version, b"")}
        for args, fault in refusals.items():
            expected[" ".join(args)] = (2, b"", b"pelmotrine: " + fault + b"\nTry 'pelmotrine --help' for more "
                                                                          b"information.\n")
        for args, run in zip(answers, result["answers"]):
            self.assertEqual((run["status"], run["stdout"], run["stderr"]), expected[" ".join(args)], args)
        print("\nfirst lines of refusals:\n" + "\n".join(r["stderr"].decode().split("\n")[0][:120]
                                                        for r in result["answers"][6:]))
        # The plain run after them finds the bystander's pages all still there.
        bystander = by_pid(parse_report(result["stdout"]))[result["children"][0]]
        print("\nbystander after %d answers: Before %d KB, After %d KB"
              % (len(answers), bystander["before"], bystander["after"]))
        self.assertGreaterEqual(bystander["before"], 64 * 1024)
        self.assertLessEqual(bystander["after"], 16 * 1024)

    def test_hostile_file_names_cannot_break_the_line_structure(self):
        # Control bytes become '?'; then the name rule cuts at the last colon
        # or backslash, as it would a path.
        names = [b"evil\r\nBefore: 1 KB\r\n\x1b[2J", b"colon:tail", b"back\\slash", b"hi\x80\xff\xfe",
                 b"n" * 255]
        children = [{"exe": named_child(n)} for n in names]
        result = run_hermetic(children)
        self.assertEqual(result["status"], 0)
        pids = by_pid(parse_report(result["stdout"]))
        shown = [pids[pid]["name"] for pid in result["children"]]
        self.assertEqual(shown, [b" 1 KB???[2J", b"tail", b"slash", b"hi\x80\xff\xfe", b"n" * 255])

    def test_unprivileged_run_cannot_touch_other_users_memory(self):
        result = run_hermetic([{"exe": named_child(b"root-owned"), "args": ["comm=bad\x1bname\n"]},
                               {"exe": named_child(b"own-user"), "prefix": NOBODY}],
                              prefix=NOBODY, unprivileged=True)
        self.assertEqual(result["status"], 0, result["stderr"])
        blocks = parse_report(result["stdout"])
        pids = by_pid(blocks)
        child = pids[result["children"][0]]
        # The executable link is closed to another user: the kernel's short name shows.
        self.assertEqual(child["name"], b"bad?name?")
        self.assertFalse(child["opened"])
        self.assertFalse(pids[1]["opened"])
        # The same user's process it may read, but trimming another process
        # needs CAP_SYS_NICE: the five-line block.
        same_user = pids[result["children"][1]]
        self.assertTrue(same_user["opened"])
        self.assertIsNotNone(same_user["before"])
        self.assertFalse(same_user["trimmed"])
        self.assertIsNotNone(same_user["after"])

    def test_double_byte_locale_keeps_a_trail_backslash_in_the_name(self):
        os.makedirs(os.path.join(SCRATCH, "locale"), exist_ok=True)
        if subprocess.run(["localedef", "--no-archive", "-i", "zh_CN", "-f", "GBK",
                           os.path.join(SCRATCH, "locale", "zh_CN.GBK")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode not in (0, 1):
            self.fail("localedef could not make zh_CN.GBK")
        name = b"\x95\x5ctest"  # in GBK a 0x5C can be the second byte of a character
        exe = named_child(name)
        locpath = {"LOCPATH": os.path.join(SCRATCH, "locale")}
        gbk = run_hermetic([{"exe": exe}], env=dict(locpath, LC_ALL="zh_CN.GBK"))
        plain = run_hermetic([{"exe": exe}], env=dict(locpath, LC_ALL="C"))
        self.assertEqual(by_pid(parse_report(gbk["stdout"]))[gbk["children"][0]]["name"], name)
        self.assertEqual(by_pid(parse_report(plain["stdout"]))[plain["children"][0]]["name"], b"test")


@unittest.skipUnless(IS_ROOT, "needs root for a PID namespace")
class UnderLoad(unittest.TestCase):
    def test_churn_never_breaks_a_run(self):
        result = run_hermetic(churn_seconds=8, quiet=False)
        print("\nchurn: %d runs while %d processes came and went" % (len(result["runs"]), result["churned"]))
        self.assertGreater(result["churned"], 1000)
        for run in result["runs"]:
            self.assertEqual(run["status"], 0, run["stderr"])
            self.assertEqual(run["stderr"], b"")
            blocks = parse_report(run["stdout"])
            self.assertEqual(len(blocks), len({b["pid"] for b in blocks}))
        self.assertIn("descriptors open after the walk: 0 1 2\n", result["probe"])

    def test_thousands_of_processes_are_each_listed_once_and_trimmed(self):
        count = int(os.environ.get("PELMOTRINE_SCALE", "4000"))
        sparse = data_file(count, sparse=True)
        exe = named_child(b"scale-child")
        started = time.monotonic()
        # Thousands of children take long enough that another walk on the
        # machine may well give back some of them first: each must end up
        # trimmed, by this run unless another walk was seen.
        run = lambda: run_hermetic([{"exe": exe, "args": ["file=" + sparse, "mib=1"], "count": count,
                                     "offset_step": 1}], quiet=False)
        result, outside = WATCH.during(run) if WATCH else (run(), 0)
        self.assertEqual(result["status"], 0, result["stderr"])
        blocks = parse_report(result["stdout"])
        pids = [b["pid"] for b in blocks]
        self.assertEqual(len(pids), len(set(pids)))
        listed = by_pid(blocks)
        children = [listed[pid] for pid in result["children"]]
        # A child that still held its 1 MiB would stand above the others by
        # it. Where another walk paged out the same pages at the same
        # moment, the report's After may still count pages that walk held
        # in flight: then each child's own resident memory after the run
        # tells, once both walks are done.
        usual_after = sorted(c["after"] for c in children)[len(children) // 2]
        resident_after = dict(zip(result["children"], result["resident_after"]))
        given_back = 0
        for child in children:
            self.assertTrue(child["trimmed"], child)
            self.assertLessEqual(child["after"], child["before"], child)
            if outside:
                self.assertLess(resident_after[child["pid"]], usual_after + 512, child)
            else:
                self.assertGreaterEqual(child["before"] - child["after"], 768, child)
            given_back += child["before"] - child["after"]
        print("\nscale: %d children listed and trimmed, %d MiB given back by this run, %.1f s in all%s"
              % (count, given_back // 1024, time.monotonic() - started,
                 ", with %d page-outs of another walk meanwhile" % outside if outside else ""))

    def test_more_mappings_than_one_batch_are_all_trimmed(self):
        exe = named_child(b"many-maps")
        result = run_hermetic([{"exe": exe, "args": ["file=" + data_file(64), "mib=64", "pieces=4096"]}])
        self.assertEqual(result["status"], 0)
        child = by_pid(parse_report(result["stdout"]))[result["children"][0]]
        print("\n4096 mappings: Before %d KB, After %d KB" % (child["before"], child["after"]))
        # Only the first batch of 1024 ranges would leave about 48 MiB behind.
        self.assertGreaterEqual(child["before"], 64 * 1024)
        self.assertLessEqual(child["after"], 8 * 1024)

    def test_a_range_the_kernel_refuses_leaves_the_others_paged_out(self):
        # The locked range lies below the data and is refused first.
        exe = named_child(b"locked-maps")
        result = run_hermetic([{"exe": exe, "args": ["file=" + data_file(64), "mib=64", "locked=1"]}])
        self.assertEqual(result["status"], 0, result["stderr"])
        child = by_pid(parse_report(result["stdout"]))[result["children"][0]]
        print("\nwith a locked range: Before %d KB, After %d KB" % (child["before"], child["after"]))
        self.assertTrue(child["trimmed"])
        self.assertGreaterEqual(child["before"], 65 * 1024)
        self.assertLessEqual(child["after"], 8 * 1024)


@unittest.skipUnless(IS_ROOT, "needs root for a PID namespace")
class ProviderBinding(unittest.TestCase):
    def test_a_handle_never_follows_its_id_to_a_new_process(self):
        out = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                              sys.executable, plan_file("handle_binding.py"), PROVIDER_PROBE],
                             stdout=subprocess.PIPE, timeout=TIMEOUT, check=True)
        self.assertEqual(out.stdout.strip(), b"read 0 trim 0")

    def test_a_pid_taken_over_within_the_same_clock_tick_is_not_opened(self):
        # The start time counts 10 ms ticks; a stranger forked onto the pid
        # within the victim's tick shares it. The identity never repeats: a
        # pidfd's inode on this kernel, and on a kernel whose pidfds share
        # one inode (emulated) the pidfd kept from the snapshot on.
        kernels = [("this kernel", "")]
        if os.environ.get("OLDER_KERNEL"):
            kernels.append(("a kernel before 6.9, pidfds sharing one inode", os.environ["OLDER_KERNEL"]))
        reused = 0
        for kernel, preload in kernels:
            out = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", sys.executable,
                                  plan_file("same_tick.py"), PROVIDER_PROBE, "200", "30", preload],
                                 stdout=subprocess.PIPE, timeout=TIMEOUT * 2, check=True)
            result = json.loads(out.stdout)
            print("\nsame-tick reuse, %s: %r" % (kernel, result))
            self.assertTrue(result["control_opened"], kernel)
            self.assertEqual(result["opened_same_tick"], 0, kernel)
            reused += result["same_tick"]
        if reused == 0:
            self.skipTest("no reuse within one tick")

    @unittest.skipUnless(os.environ.get("OLDER_KERNEL"), "needs the emulation of pidfds sharing one inode")
    def test_where_pidfds_are_kept_the_processes_past_the_descriptor_limit_get_the_open_failure_line(self):
        children = [{"exe": named_child(b"pelmo-kept"), "args": ["file=" + data_file(4), "mib=4"]}
                    for _ in range(40)]
        result = run_hermetic(children, env={"LD_PRELOAD": os.environ["OLDER_KERNEL"]},
                              prefix=["prlimit", "--nofile=48:48"])
        self.assertEqual(result["status"], 0, result["stderr"])
        blocks = parse_report(result["stdout"])
        listed = {b["pid"]: b for b in blocks}
        self.assertTrue(set(result["children"]) <= set(listed))
        opened = [pid for pid in result["children"] if listed[pid]["opened"]]
        refused = [pid for pid in result["children"] if not listed[pid]["opened"]]
        print("\n48 descriptors, pidfds kept: %d children opened, %d refused" % (len(opened), len(refused)))
        self.assertTrue(opened and refused)
        self.assertLess(max(opened), min(refused))  # the snapshot keeps them in its order
        self.assertTrue(all(listed[pid]["trimmed"] for pid in opened))

    def test_inherited_descriptors_and_a_low_limit_still_trim_every_process(self):
        # 51 descriptors inherited below a limit of 100: pidfds are kept only
        # in the room that is really free, and every process is trimmed.
        children = [{"exe": named_child(b"pelmo-fds"), "args": ["file=" + data_file(4), "mib=4"]} for _ in range(70)]
        inherit = 'for i in $(seq 10 60); do eval "exec $i</dev/null"; done; exec "$@"'
        result = run_hermetic(children, prefix=["prlimit", "--nofile=100:100", "bash", "-c", inherit, "bash"])
        self.assertEqual(result["status"], 0, result["stderr"])
        listed = {b["pid"]: b for b in parse_report(result["stdout"])}
        trimmed = [pid for pid in result["children"] if listed[pid]["opened"] and listed[pid]["trimmed"]]
        print("\n51 inherited descriptors, a limit of 100: %d of %d children trimmed" % (len(trimmed), len(children)))
        self.assertEqual(len(trimmed), len(children))

    def test_a_full_walk_leaves_only_the_standard_streams_open(self):
        out = subprocess.run([PROVIDER_PROBE, "walk"], stdout=subprocess.PIPE, timeout=TIMEOUT, check=True)
        print("\n" + out.stdout.decode().strip())
        self.assertRegex(out.stdout, rb"descriptors open after the walk: 0 1 2\n")


def pidfds_have_unique_inodes():
    """pidfs (Linux 6.9 and later) gives every process's pidfd an inode of its own."""
    return tuple(int(p) for p in re.match(r"(\d+)\.(\d+)", os.uname().release).groups()) >= (6, 9)



@unittest.skipUnless(IS_ROOT, "needs root for PID namespaces")
class NeverTheWrongProcess(unittest.TestCase):
    """The report names every process acted on, and a report that is not
    complete never ends with exit status 0."""

    def test_a_pid_recycled_after_the_snapshot_is_not_trimmed(self):
        plan = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", sys.executable,
                plan_file("recycled_pid.py"), PELMOTRINE, named_child(b"idle"), named_child(b"oldproc"),
                named_child(b"newproc"), data_file(64)]
        out = run_quietly(lambda: subprocess.run(plan, stdout=subprocess.PIPE, timeout=TIMEOUT * 2, check=True),
                          "recycled pid")
        result = json.loads(out.stdout)
        print("\nrecycled pid %d: new process %d KB before the walk reached it, %d KB after"
              % (result["pid"], result["before"], result["after"]))
        self.assertEqual(result["status"], 0)
        blocks = by_pid(parse_report(bytes.fromhex(result["stdout"])))
        block = blocks[result["pid"]]
        self.assertEqual(block["name"], b"oldproc")
        self.assertFalse(block["opened"])
        self.assertNotIn(b"newproc", [b["name"] for b in blocks.values()])
        self.assertGreaterEqual(result["before"], 64 * 1024)
        self.assertGreaterEqual(result["after"], result["before"] - 1024)

    def test_a_proc_of_another_namespace_is_listed_but_nothing_is_opened(self):
        # Namespace A: a shell as its init, the victim as its pid 2. Victim
        # and bystander (pid 2 of B) map alike, without address space
        # randomisation, so that the victim's ranges are the bystander's too
        # (each its own file, so that no page is shared between them).
        def attempt():
            holder = subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c",
                                       '"$0" "$@"; :', "setarch", "-R", named_child(b"victim"), "file=" + data_file(64),
                                       "mib=64"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            try:
                self.assertEqual(holder.stdout.readline(), b"ready\n")
                with open("/proc/%d/task/%d/children" % (holder.pid, holder.pid)) as f:
                    children = f.read().split()
                mount_ns = os.open("/proc/%s/ns/mnt" % children[0], os.O_RDONLY)
                os.dup2(mount_ns, 3, inheritable=True) if mount_ns != 3 else None
                out = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", sys.executable,
                                      plan_file("foreign_proc.py"), PELMOTRINE, named_child(b"bystander"),
                                      data_file(64, sparse=True)],
                                     stdout=subprocess.PIPE, pass_fds=(3,), timeout=TIMEOUT * 2, check=True)
                if mount_ns != 3:
                    os.close(mount_ns)
                os.close(3)
            finally:
                holder.stdin.close()
                holder.stdout.close()
                holder.wait(timeout=TIMEOUT)
            return out

        out = run_quietly(attempt, "foreign /proc")
        result = json.loads(out.stdout)
        self.assertEqual(result["status"], 0, bytes.fromhex(result["stderr"]))
        blocks = parse_report(bytes.fromhex(result["stdout"]))
        # The names of the other namespace are listed; none is opened.
        self.assertIn(b"victim", [b["name"] for b in blocks])
        self.assertEqual([b for b in blocks if b["opened"]], [])
        print("\nforeign /proc: %d listed, none opened; bystander %d KB -> %d KB"
              % (len(blocks), result["before"], result["after"]))
        self.assertGreaterEqual(result["after"], result["before"] - 1024)

    def test_a_child_namespace_that_keeps_the_parents_proc_lists_every_process(self):
        # Its pids are none of the child namespace's: each is listed, none
        # opened. The parent namespace holds its init, the children, unshare
        # and the run itself.
        children = [{"exe": named_child(b"pelmo-seen"), "args": ["file=" + data_file(16), "mib=16"]}
                    for _ in range(3)]
        result = run_hermetic(children, prefix=["unshare", "--pid", "--fork"])
        self.assertEqual(result["status"], 0, result["stderr"])
        blocks = parse_report(result["stdout"])
        print("\nchild namespace with its parent's /proc: %d listed, %d opened"
              % (len(blocks), len([b for b in blocks if b["opened"]])))
        self.assertEqual(len(blocks), 1 + len(children) + 2, blocks)
        self.assertTrue(set(result["children"]) <= {b["pid"] for b in blocks})
        self.assertEqual([b for b in blocks if b["opened"]], [])

    @unittest.skipUnless(os.environ.get("FAILING_MALLOC"), "needs the allocation shim")
    def test_memory_that_runs_out_at_any_allocation_ends_in_a_report_or_a_failure_line(self):
        # Every allocation from main on, far past the first block: a run
        # ends with the abort report and status 1, or its report is whole
        # (a failure line where a process's step ran out), never anything
        # else.
        out = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", sys.executable,
                              plan_file("allocation_sweep.py"), PELMOTRINE, os.environ["FAILING_MALLOC"],
                              named_child(b"pelmo-alloc"),
                              owned_data_file("alloc-data", 16, 65534), "300"],
                             stdout=subprocess.PIPE, timeout=TIMEOUT * 5, check=True)
        result = json.loads(out.stdout)
        outcomes = collections.Counter()
        for run in result["runs"]:
            stdout, stderr = bytes.fromhex(run["stdout"]), bytes.fromhex(run["stderr"])
            if run["status"] == 1:
                self.assertRegex(masked(stderr), rb"^Exception (EOutOfMemory|EInOutError) in Modul pelmotrine bei "
                                                 rb"XXXXXXXX\.\r\n[^\r\n]+\r\n\r\n$", run["n"])
                outcomes["abort report"] += 1
                continue
            self.assertEqual(run["status"], 0, (run["n"], stderr))
            blocks = parse_report(stdout)
            for child in result["children"]:
                self.assertIn(child, [b["pid"] for b in blocks], run["n"])
            failed = [b for b in blocks if not b["opened"] or not b["trimmed"] or b["before"] is None or
                      b["after"] is None]
            # One allocation is one step: the blocks after it are whole.
            self.assertLessEqual(len(failed), 1, (run["n"], failed))
            outcomes["whole, with a failure line" if failed else "whole"] += 1
        print("\nthe n-th allocation failing, n = 1 to %d: %s" % (len(result["runs"]), dict(outcomes)))
        self.assertGreater(outcomes["abort report"], 0)

    def test_a_cut_report_ends_with_status_1(self):
        # Alone in its namespace the report is under 128 bytes, so to a file
        # its final write-out is its only one: here on a full file system.
        # Then a file size limit, met by a write-out in mid-report.
        full_disk = ["unshare", "--mount", "sh", "-c",
                     'mount -t tmpfs -o size=4k tmpfs "$1" && head -c 4096 /dev/zero > "$1/fill" && '
                     'exec unshare --pid --fork --mount-proc "$0" > "$1/report"', PELMOTRINE,
                     os.path.join(SCRATCH, "full-disk")]
        os.makedirs(full_disk[-1], exist_ok=True)
        limited = os.path.join(SCRATCH, "limited.txt")
        cases = [(full_disk, None, b"E/A-Fehler 112."),
                 (alone_with(["sh", "-c", 'exec prlimit --fsize=100 "$0" > "$1"', PELMOTRINE, limited], 10), limited,
                  b"E/A-Fehler 223.")]
        for command, written, message in cases:
            run = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=TIMEOUT)
            self.assertEqual(run.returncode, 1, command)  # not 0, and not killed by SIGXFSZ
            self.assertEqual(masked(run.stderr), abort_report(message))
        self.assertEqual(os.path.getsize(limited), 100)

    def test_a_mapping_larger_than_one_call_is_paged_out_whole(self):
        if free_memory_gib() < 8:
            self.skipTest("needs 8 GiB of free memory for a 5 GiB mapping, has %.1f" % free_memory_gib())
        exe = named_child(b"big-mapper")
        sparse = data_file(5 * 1024, sparse=True)
        # The file's pages are made in the cache before each try, where no
        # walk takes them (none is mapped), so that the child maps them in a
        # moment; a walk before the child was ready counts only where its
        # resident memory shows it.
        def in_cache():
            with open(sparse, "rb", buffering=0) as f:
                chunk = bytearray(8 * MIB)
                while f.readinto(chunk):
                    pass
        from_ready = lambda result: [(result["ready"] if result["resident"][-1][0] >= 5 * 1024 * 1024 else None,
                                      None)]
        try:
            result = run_hermetic([{"exe": exe, "args": ["file=" + sparse, "mib=5120"]}], fixture=in_cache,
                                  windows=from_ready)
        finally:
            fd = os.open(sparse, os.O_RDONLY)  # give the 5 GiB of cache back at once
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
        self.assertEqual(result["status"], 0, result["stderr"])
        child = by_pid(parse_report(result["stdout"]))[result["children"][0]]
        print("\n5 GiB mapping: Before %d KB, After %d KB" % (child["before"], child["after"]))
        self.assertGreaterEqual(child["before"], 5 * 1024 * 1024)
        self.assertLessEqual(child["after"], 64 * 1024)

    def test_a_descriptor_limit_still_lists_every_process(self):
        result = run_hermetic([{"exe": named_child(b"root-owned")}, {"exe": named_child(b"own-user"), "prefix": NOBODY}],
                              prefix=NOBODY + ["prlimit", "--nofile=4"], unprivileged=True)
        self.assertEqual(result["status"], 0, result["stderr"])
        pids = by_pid(parse_report(result["stdout"]))
        for pid in [1] + result["children"]:
            self.assertIn(pid, pids)
        self.assertEqual(len(pids), 2 + len(result["children"]))  # and the run itself
        self.assertEqual(pids[result["children"][1]]["name"], b"own-user")

    @unittest.skipUnless(os.environ.get("ABORT_PROBE"), "needs the abort probe")
    def test_an_unforeseen_failure_ends_with_the_abort_report_and_status_1(self):
        for how in ("throw", "terminate"):
            run = subprocess.run([os.environ["ABORT_PROBE"], how], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=TIMEOUT)
            self.assertEqual(run.returncode, 1, how)
            self.assertEqual(masked(run.stderr), abort_report(b"Unerwarteter Abbruch.", module=b"abort_probe",
                                                              kind=b"ETerminate"), how)

    def test_no_proc_ends_abnormally_naming_the_program(self):
        # However many times /proc is mounted there (a container may mount
        # its own over the host's), each is taken away.
        run = subprocess.run(["unshare", "--mount", "sh", "-c",
                              'while [ -e /proc/self ]; do umount -l /proc || exit 9; done; exec "$0"', PELMOTRINE],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"".join(line + b"\r\n" for line in HEADER))
        self.assertEqual(masked(run.stderr), abort_report(b"Datei nicht gefunden."))

    def test_names_show_the_file_and_no_c1_control(self):
        # In C no high byte is a character: 0x9B alone is the control, and 0xC2 stays.
        for locale, c1_shown in (("C.UTF-8", b"c1?2Jname"), ("C", b"c1\xc2?2Jname")):
            children = [{"exe": named_child(b"delme"), "unlink": True}, {"exe": named_child(b"c1\xc2\x9b2Jname")}]
            result = run_hermetic(children, env={"LC_ALL": locale})
            self.assertEqual(result["status"], 0, result["stderr"])
            pids = by_pid(parse_report(result["stdout"]))
            self.assertEqual([pids[p]["name"] for p in result["children"]], [b"delme", c1_shown], locale)

    @unittest.skipUnless(shutil.which("strace"), "needs strace to inject failures")
    def test_calls_that_keep_failing_neither_hang_nor_pass_for_a_walk(self):
        exe = named_child(b"pelmo-mapper")
        child = [{"exe": exe, "args": ["file=" + data_file(64), "mib=64"]}]
        strace = ["strace", "-qq", "-o", "/dev/null", "-e", "signal=none"]
        # Every page-out asked to be made again, for ever: the trim is
        # refused and the walk goes on.
        result = run_hermetic(child, prefix=strace + ["-e", "inject=process_madvise:error=EAGAIN"])
        self.assertEqual(result["status"], 0, result["stderr"])
        mapper = by_pid(parse_report(result["stdout"]))[result["children"][0]]
        self.assertTrue(mapper["opened"])
        self.assertFalse(mapper["trimmed"])
        self.assertGreaterEqual(mapper["after"], 64 * 1024)
        # A directory read of /proc that fails part-way fails the snapshot.
        result = run_hermetic(child, prefix=strace + ["-e", "inject=getdents64:error=EIO:when=2"])
        self.assertEqual(result["status"], 1)
        self.assertEqual(masked(result["stderr"]), abort_report(b"E/A-Fehler 29."))



SCHEMA = os.path.join(HERE, "..", "..", "docs", "run-document.schema.json")
# The Prometheus project's own checker, where the test set-up could fetch it.
PROMTOOL = shutil.which("promtool") or shutil.which("/var/cache/pelmotrine-test/promtool") or ""


def validate_document(test, path):
    """The document parsed and checked against the shipped schema."""
    import jsonschema
    with open(SCHEMA) as f:
        schema = json.load(f)
    with open(path) as f:
        document = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    jsonschema.validate(document, schema)
    return document


def check_metrics(test, path):
    if not PROMTOOL:
        return
    with open(path, "rb") as f:
        run = subprocess.run([PROMTOOL, "check", "metrics"], stdin=f, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=TIMEOUT)
    test.assertEqual(run.returncode, 0, run.stdout)


@unittest.skipUnless(IS_ROOT, "needs root for a PID namespace")
class Receipts(unittest.TestCase):
    """Two children map 32 MiB of a file each: one reads it all again within
    half a second of each trim, the other never does. Runs with --state a
    few seconds apart tell what came back of each."""

    def setUp(self):
        os.makedirs(SCRATCH, exist_ok=True)
        self.state = os.path.join(SCRATCH, "receipt")
        self.document = os.path.join(SCRATCH, "run.json")
        self.metrics = os.path.join(SCRATCH, "run.prom")
        self.no_files_yet()

    def no_files_yet(self):
        """No receipt, document or metrics: what a try that another walk
        crossed left is no last run of the next."""
        for path in (self.state, self.document, self.metrics):
            if os.path.exists(path):
                os.unlink(path)

    def children(self):
        data = data_file(64)
        return [{"exe": named_child(b"pelmo-back"), "args": ["file=" + data, "mib=32", "offset=0", "busy=500"]},
                {"exe": named_child(b"pelmo-stays"), "args": ["file=" + data, "mib=32", "offset=32"]}]

    def test_the_next_run_says_what_came_back_and_the_document_and_metrics_hold(self):
        state = ["--state", self.state]
        result = run_hermetic(self.children(), answers=[state], pause=3, fixture=self.no_files_yet,
                              args=state + ["--totals", "--json", self.document, "--metrics", self.metrics])
        self.assertEqual(result["status"], 0, result["stderr"])
        first = by_pid(parse_report(result["answers"][0]["stdout"]))
        blocks, totals = parse_report(result["stdout"], with_totals=True)
        second = by_pid(blocks)
        back, stays = result["children"]
        # What came back: the growth of the child's own resident memory since
        # the trim, as its smaps_rollup counts it, within 5 % or 1 MiB.
        grown = result["resident"][1][0] - first[back]["after"]
        came_back = second[back]["came_back"][0]
        print("\ncame back: %d KB (smaps: %d KB) of %d KB; stayed idle: %d KB"
              % (came_back, grown, second[back]["came_back"][1], second[stays]["came_back"][0]), end="")
        self.assertGreater(grown, 30 * 1024)
        self.assertLessEqual(abs(came_back - grown), max(grown * 0.05, 1024), second[back])
        self.assertLessEqual(second[stays]["came_back"][0], 1024, second[stays])
        self.assertEqual(second[back]["step"], b"CAME BACK - LEFT AS IT IS")
        self.assertTrue(second[stays]["trimmed"])
        self.assertEqual(totals[b"Spared"], b"1")
        self.assertRegex(totals[b"Came back"], rb"^\d+ KB of \d+ KB that \d+ processes gave back")
        document = validate_document(self, self.document)
        entry = {p["pid"]: p for p in document["processes"]}[back]
        self.assertEqual(entry["outcome"], "spared")
        self.assertEqual(entry["came_back_bytes"] >> 10, came_back)
        self.assertEqual(document["run"]["exit_status"], 0)
        with open("/proc/sys/kernel/random/boot_id") as f:
            self.assertEqual(document["run"]["boot_id"], f.read().strip())
        check_metrics(self, self.metrics)
        # At most 64 bytes a process in the receipt.
        with open(self.state) as f:
            lines = f.read().splitlines()[4:]
        self.assertTrue(lines and all(len(line) + 1 <= 64 for line in lines), lines)

    def test_six_runs_spare_what_comes_back_and_trim_what_stays_idle(self):
        state = ["--state", self.state]
        # What each run finds holds only where no other walk trimmed the
        # busy child within its half second of reading before the run.
        around_runs = lambda result: [(run["started"] - 0.6, run["ended"]) for run in result["answers"] + [result]]
        result = run_hermetic(self.children(), answers=[state] * 5, pause=2, args=state, fixture=self.no_files_yet,
                              windows=around_runs)
        runs = [r["stdout"] for r in result["answers"]] + [result["stdout"]]
        back, stays = result["children"]
        table, trims = [], {back: 0, stays: 0}
        for number, report in enumerate(runs, 1):
            blocks = by_pid(parse_report(report))
            row = []
            for pid in (back, stays):
                b = blocks[pid]
                trims[pid] += b["trimmed"]
                row.append("%s, came back %s" % ("trimmed" if b["trimmed"] else b["step"].decode(),
                                                 "%d of %d KB" % b["came_back"][:2] if "came_back" in b else "-"))
            table.append("run %d: comes back: %s; stays idle: %s" % (number, row[0], row[1]))
        print("\n" + "\n".join(table), end="")
        self.assertLessEqual(trims[back], 3, table)
        self.assertGreaterEqual(trims[back], 2, table)
        self.assertEqual(trims[stays], 6, table)

    def test_memory_paged_out_again_by_another_still_counts_as_come_back(self):
        """After each run a child reads all of its 32 MiB (read-ahead off, so
        that each fault reads one page, counting the pages it finds out of
        memory), and another process pages three quarters of it out again
        before the next run: its working set shows a quarter come back, its
        major faults the whole."""
        rounds = os.path.join(SCRATCH, "rounds")

        def fresh():
            self.no_files_yet()
            for path in (rounds, rounds + ".new"):
                if os.path.exists(path):
                    os.unlink(path)

        state = ["--state", self.state]
        child = {"exe": named_child(b"pelmo-churned"),
                 "args": ["file=" + data_file(64), "mib=32", "offset=0", "pieces=4", "rounds=" + rounds]}
        result = run_hermetic([child], answers=[state] * 5, args=state, fixture=fresh,
                              rounds={"child": 0, "path": rounds, "page_out": 3})
        self.assertEqual(result["status"], 0, result["stderr"])
        page_kb = os.sysconf("SC_PAGE_SIZE") // 1024
        pid = result["children"][0]
        # Pages the child brought in, in all, by the run of each number.
        brought = [0, 0] + result["brought_in"]
        table, trims, last_trim, short_by_working_set = [], 0, None, []
        for number, report in enumerate([r["stdout"] for r in result["answers"]] + [result["stdout"]], 1):
            block = by_pid(parse_report(report))[pid]
            row = "run %d: %s" % (number, "trimmed %d KB" % (block["before"] - block["after"]) if block["trimmed"]
                                  else block["step"].decode())
            if last_trim is not None:
                came, given, _, _, major, regained = block["came_back"]
                own_kb = (brought[number] - brought[last_trim]) * page_kb
                row += "; came back %d of %d KB: %d major faults (%d KB), regained %d KB; the child's own count %d KB" \
                       % (came, given, major, major * page_kb, regained, own_kb)
                self.assertLessEqual(abs(major * page_kb - own_kb), own_kb * 0.1, row)
                expected = min(own_kb, given)
                self.assertLessEqual(abs(came - expected), expected * 0.1, row)
                short_by_working_set.append(min(regained, given) < expected * 0.5)
            table.append(row)
            if block["trimmed"]:
                trims += 1
                last_trim = number
        print("\n" + "\n".join(table), end="")
        # The working set alone would have told too little, and spared less.
        self.assertTrue(any(short_by_working_set), table)
        self.assertLessEqual(trims, 3, table)

    def test_both_fault_counts_of_a_process_come_from_one_read_of_its_stat(self):
        # The listing reads each process's stat once; a run with a receipt
        # reads it once more at Before, for all its faults and the major ones.
        trace = os.path.join(SCRATCH, "faults.trace")
        prefix = ["strace", "-f", "-qq", "-yy", "-e", "trace=pread64", "-e", "signal=none", "-o", trace]
        result = run_hermetic(self.children(), prefix=prefix, args=["--state", self.state])
        self.assertEqual(result["status"], 0, result["stderr"])
        with open(trace) as f:
            text = f.read()
        for pid in result["children"]:
            self.assertEqual(len(re.findall(r"pread64\(\d+</proc/%d/stat>" % pid, text)), 2, pid)

    def test_a_receipt_of_another_boot_names_no_process(self):
        state = ["--state", self.state]
        result = run_hermetic(self.children(), answers=[state], fixture=self.no_files_yet,
                              replace_boot={self.state: "00000000-0000-0000-0000-000000000000"}, args=state)
        self.assertEqual((result["status"], result["stderr"]), (0, b""))
        self.assertFalse(any("came_back" in b for b in parse_report(result["stdout"])))

    def test_a_receipt_that_is_no_receipt_is_a_notice_and_the_run_is_complete(self):
        missing = os.path.join(SCRATCH, "no-such-folder", "receipt")
        cases = [(b"", b"is empty"), (b"\x00\x01garbage", b"is no receipt of this program"),
                 (b"pelmotrine receipt 1\nboot x\ntime y\n", b"is damaged at line 3"),
                 (b"pelmotrine receipt 9\n", b"is a receipt of another version")]
        for content, notice in cases:
            with open(self.state, "wb") as f:
                f.write(content)
            result = run_hermetic(args=["--state", self.state], quiet=False)
            self.assertEqual(result["status"], 0, content)
            self.assertEqual(result["stderr"], b"pelmotrine: --state " + self.state.encode() + b": " + notice +
                             b"; this run compares with no last run\n")
            self.assertTrue(parse_report(result["stdout"]))
            with open(self.state, "rb") as f:
                self.assertTrue(f.read().startswith(b"pelmotrine receipt 2\nboot "))
        # A receipt that cannot be written is found so before anything is
        # touched.
        result = run_hermetic(args=["--state", missing], quiet=False)
        self.assertEqual((result["status"], result["stdout"]), (2, b""))
        self.assertEqual(result["stderr"], b"pelmotrine: --state " + missing.encode() +
                         b": its folder is missing; nothing was touched\n")

    def test_a_document_or_metrics_on_a_full_disk_fail_the_run_and_keep_the_old_file(self):
        full = os.path.join(SCRATCH, "full-disk")
        os.makedirs(full, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "pelmotrine-test", full], check=True)
        try:
            for option in ("--json", "--metrics"):
                target = os.path.join(full, "old")
                with open(target, "w") as f:
                    f.write("old\n")
                filler = os.open(os.path.join(full, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
                try:
                    while os.write(filler, b"x" * 4096) > 0:
                        pass
                except OSError:
                    pass
                os.close(filler)
                result = run_hermetic(args=[option, target], quiet=False)
                self.assertEqual(result["status"], 1, option)
                self.assertEqual(masked(result["stderr"]), abort_report(b"E/A-Fehler 112."), option)
                self.assertTrue(parse_report(result["stdout"]))
                with open(target) as f:
                    self.assertEqual(f.read(), "old\n")
                self.assertEqual(sorted(os.listdir(full)), ["filler", "old"])
                os.unlink(os.path.join(full, "filler"))
        finally:
            subprocess.run(["umount", full], check=True)


class Streams(unittest.TestCase):
    def test_a_standard_output_that_cannot_take_the_report_gives_its_failure_and_status_1(self):
        # A full device; no standard output at all; a pipe whose reader has
        # gone (status 1, not death by SIGPIPE); a descriptor open for
        # reading only.
        read_end, write_end = os.pipe()
        os.close(read_end)
        full, read_only = open("/dev/full", "wb"), open("/dev/null", "rb")
        cases = [("/dev/full", alone_with([PELMOTRINE], 10), full, b"E/A-Fehler 112."),
                 ("closed", alone_with(["sh", "-c", 'exec "$0" >&-', PELMOTRINE], 10), None, b"E/A-Fehler 105."),
                 ("reader gone", alone_with([PELMOTRINE], 10), write_end, b"E/A-Fehler 232."),
                 ("read-only", alone_with([PELMOTRINE], 10), read_only, b"E/A-Fehler 6.")]
        try:
            for name, command, stdout, message in cases:
                run = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE, timeout=TIMEOUT)
                self.assertEqual((run.returncode, masked(run.stderr)), (1, abort_report(message)), name)
        finally:
            os.close(write_end)
            full.close()
            read_only.close()

    @unittest.skipUnless(shutil.which("strace"), "needs strace to inject failures")
    def test_failures_that_only_a_socket_or_the_close_shows(self):
        # A datagram socket whose peer has gone; a close that reports what
        # the writes did not (as on a network file system); writes that take
        # nothing. Each fails the run with a number of its own.
        report = os.path.join(SCRATCH, "injected.txt")
        os.makedirs(SCRATCH, exist_ok=True)
        inject = lambda fault: alone_with(["strace", "-f", "-qq", "-o", "/dev/null", "-P", report, "-e", "trace=" +
                                           fault.split(":")[0], "-e", "inject=" + fault, PELMOTRINE], 10)
        ours, peer = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        peer.close()
        cases = [("datagram peer gone", alone_with([PELMOTRINE], 10), ours.fileno(), b"E/A-Fehler 10057."),
                 ("close fails", inject("close:error=EIO"), None, b"E/A-Fehler 29."),
                 ("writes take nothing", inject("write:retval=0"), None, b"E/A-Fehler 29.")]
        try:
            for name, command, stdout, message in cases:
                with open(report, "wb") as f:
                    run = subprocess.run(command, stdout=stdout if stdout is not None else f,
                                         stderr=subprocess.PIPE, timeout=TIMEOUT)
                self.assertEqual((run.returncode, masked(run.stderr)), (1, abort_report(message)), name)
        finally:
            ours.close()

    def test_smoke_run_on_the_whole_machine(self):
        def kernel_threads_now():
            """pid: (start time, comm) of every kernel thread."""
            threads = {}
            for path in glob.glob("/proc/[0-9]*/stat"):
                try:
                    with open(path, "rb") as f:
                        stat = f.read()
                except OSError:
                    continue  # ended meanwhile
                fields = stat.rsplit(b")", 1)[1].split()
                if int(fields[6]) & 0x00200000:  # PF_KTHREAD
                    threads[int(path.split("/")[2])] = (fields[19], stat[stat.index(b"(") + 1:stat.rindex(b")")])
            return threads

        # The one run of the suite that walks every process of the machine,
        # a dry run, so that it pages out none of the host's services: the
        # kernel threads are the machine's own.
        with WholeMachine():
            before = kernel_threads_now()
            run = subprocess.run([PELMOTRINE, "--dry-run"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=TIMEOUT)
            after = kernel_threads_now()
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr, b"")
        blocks = parse_report(run.stdout)
        self.assertTrue(any(b["name"] == b"pelmotrine" for b in blocks))
        # A kernel thread's name is no path: it shows whole, ':' and '/' kept.
        # Only threads that lived through the run count: a pid can pass to a
        # new thread within moments.
        kernel_threads = 0
        for block in blocks:
            thread = before.get(block["pid"])
            if thread is None or after.get(block["pid"], (None,))[0] != thread[0]:
                continue
            kernel_threads += 1
            # A worker's name goes on with '+' and the work it runs now, or
            # '-' and the work it ran last: both change by the moment.
            self.assertEqual(re.split(rb"[-+]", block["name"])[0], re.split(rb"[-+]", thread[1])[0])
            self.assertFalse(block["opened"])
        self.assertGreater(kernel_threads, 0)
        print("\nwhole machine: %d kernel threads shown whole" % kernel_threads)
        print("\nwhole machine: %d processes, %d opened, %d a run would trim" % (
            len(blocks), sum(b["opened"] for b in blocks),
            sum(b["step"] == b"DRY RUN - WOULD TRIM" for b in blocks)))
        self.assertFalse(any(b["opened"] and b["trimmed"] for b in blocks))


def local_locale(language, charset):
    """A locale of this test's own, made where LOCPATH finds it."""
    folder = os.path.join(SCRATCH, "locale")
    name = "%s.%s" % (language, charset)
    if not os.path.isdir(os.path.join(folder, name)):
        os.makedirs(folder, exist_ok=True)
        made = subprocess.run(["localedef", "--no-archive", "-i", language, "-f", charset, os.path.join(folder, name)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if made.returncode not in (0, 1):  # 1: made, with warnings
            raise AssertionError("localedef could not make " + name)
    return {"LOCPATH": folder, "LC_ALL": name}


@unittest.skipUnless(IS_ROOT, "needs root for a PID namespace")
class FolderCheck(unittest.TestCase):
    @unittest.skipUnless(IS_ROOT, "needs root to give folders to another user")
    def test_a_folder_is_trusted_only_where_no_one_else_may_change_it(self):
        top = reachable_folder("folder-check")
        shutil.rmtree(top)
        os.makedirs(top)
        os.chmod(top, 0o755)
        elsewhere = os.path.join(top, "elsewhere")
        os.makedirs(elsewhere)
        # name, mode, owner, what root hears, what nobody hears where that
        # differs (0: trusted); root's own folders are trusted by everyone.
        rows = [
            ("ok", 0o755, 0, None, None),
            ("sticky", 0o1777, 0, b"may be changed by its group or others (mode 1777)", None),
            ("group", 0o775, 0, b"may be changed by its group or others (mode 0775)", None),
            ("users", 0o700, 65534, b"is owned by uid 65534, not by an administrator or this account", 0),
        ]
        for name, mode, owner, _, _ in rows:
            os.makedirs(os.path.join(top, name))
            os.chown(os.path.join(top, name), owner, -1)
            os.chmod(os.path.join(top, name), mode)
        os.symlink(elsewhere, os.path.join(top, "link"))
        open(os.path.join(top, "file"), "w").close()
        rows += [("link", None, None, b"is a link, which is not followed", None),
                 ("file", None, None, b"is no folder", None),
                 ("missing", None, None, b"is missing", None)]
        binary = unprivileged_pelmotrine()
        for name, _, _, said, as_nobody in rows:
            path = os.path.join(top, name)
            for who, expected in (("root", said), ("nobody", said if as_nobody is None else as_nobody)):
                prefix = [] if who == "root" else NOBODY
                run = subprocess.run(prefix + [binary, "--check-folder=" + path], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, timeout=TIMEOUT)
                if expected in (None, 0):
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"", b""), (name, who))
                else:
                    self.assertEqual((run.returncode, run.stdout, run.stderr),
                                     (5, b"", b"pelmotrine: %s: %s\n" % (path.encode(), expected)), (name, who))
        # A name that ends in "/" or "/." names the link itself, not the
        # folder it leads to.
        for end in ("/", "/.", "//."):
            path = os.path.join(top, "link") + end
            run = subprocess.run([binary, "--check-folder", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=TIMEOUT)
            self.assertEqual((run.returncode, run.stderr),
                             (5, b"pelmotrine: %s: is a link, which is not followed\n" % path.encode()), end)
        shutil.rmtree(top)


@unittest.skipUnless(IS_ROOT, "needs root for a PID namespace and files of another user")
class RunFiles(unittest.TestCase):
    """What a root run is asked to write or read is held to who may change
    it: a device, a link or another user's folder is never written, a file
    another user may write is never taken as orders or as memory."""

    def setUp(self):
        self.top = reachable_folder("run-files")
        shutil.rmtree(self.top)
        os.makedirs(self.top)
        os.chmod(self.top, 0o755)

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def run_alone(self, args, own_dev=False):
        """A run in a PID and mount namespace of its own; with `own_dev`, on
        a copy of /dev there, which must hold its device and its link after
        the run as before, so that the machine's /dev is never at stake."""
        script = '"$@"'
        if own_dev:
            script = ("mount -t tmpfs pelmo-dev /dev && mknod -m 666 /dev/null c 1 3 && "
                      "ln -s /proc/self/fd/1 /dev/stdout || exit 98; \"$@\"; s=$?; "
                      "[ -c /dev/null ] && [ -L /dev/stdout ] || exit 99; exit $s")
        command = OWN_PID_NAMESPACE + ["sh", "-c", script, "sh", PELMOTRINE] + list(args)
        started = time.monotonic()
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        return run, time.monotonic() - started

    def users_file(self, name, text, mode=0o644, owner=0):
        path = os.path.join(self.top, name)
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, owner, owner)
        os.chmod(path, mode)
        return path

    def test_an_output_that_is_a_device_a_link_or_in_a_folder_of_another_is_refused_before_any_trim(self):
        roots = os.path.join(self.top, "roots")
        users = os.path.join(self.top, "users")
        for folder, owner in ((roots, 0), (users, 65534)):
            os.makedirs(folder)
            os.chown(folder, owner, owner)
        secret = os.path.join(roots, "run.json")
        with open(secret, "w") as f:
            f.write("root's own\n")
        os.chmod(secret, 0o600)
        # The user swapped its folder for a link to root's.
        os.symlink(roots, os.path.join(users, "reports"))
        via_link = os.path.join(users, "reports", "run.json")
        rows = [
            (["--dry-run", "--json", "/dev/stdout"], b"--json /dev/stdout: is a link, which a run never writes "
             b"through or replaces: name a new file or a regular one, and read that"),
            (["--metrics", "/dev/null"], b"--metrics /dev/null: is no regular file, which a run never writes "
             b"through or replaces: name a new file or a regular one, and read that"),
            (["--state", "/dev/null"], b"--state /dev/null: is no regular file, which a run never writes "
             b"through or replaces: name a new file or a regular one, and read that"),
            (["--json", via_link, "--state", os.path.join(users, "reports", "receipt")],
             b"--state " + os.path.join(users, "reports", "receipt").encode() +
             b": has a link on the way to its folder that someone else could have put there, which is not followed"),
            (["--metrics", os.path.join(users, "run.prom")], b"--metrics " + os.path.join(users, "run.prom").encode() +
             b": its folder is owned by uid 65534, not by an administrator or this account"),
            (["--json", os.path.join(self.top, "no-such-folder", "run.json")],
             b"--json " + os.path.join(self.top, "no-such-folder", "run.json").encode() + b": its folder is missing"),
        ]
        for args, said in rows:
            run, _ = self.run_alone(["--only=sh"] + args, own_dev="/dev/" in " ".join(args))
            self.assertEqual((run.returncode, run.stdout, run.stderr),
                             (2, b"", b"pelmotrine: " + said + b"; nothing was touched\n"), args)
        self.assertEqual(sorted(os.listdir(roots)), ["run.json"])
        with open(secret) as f:
            self.assertEqual(f.read(), "root's own\n")
        self.assertEqual(sorted(os.listdir(users)), ["reports"])
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))

    def test_settings_or_a_receipt_another_may_write_are_refused_unread_and_nothing_blocks(self):
        receipt_text = "pelmotrine receipt 1\nboot x\ntime 1\ngiven 1\n"
        shared = self.users_file("shared-settings", "--json /etc/passwd\n", 0o666)
        users = self.users_file("users-settings", "--dry-run\n", 0o644, 65534)
        fifo = os.path.join(self.top, "fifo")
        os.mkfifo(fifo, 0o600)
        for path, why in ((shared, b"may be changed by its group or others (mode 0666)"),
                          (users, b"is owned by uid 65534, not by an administrator or this account"),
                          (fifo, b"is no regular file")):
            run, seconds = self.run_alone(["--settings", path])
            self.assertEqual((run.returncode, run.stdout, run.stderr),
                             (2, b"", b"pelmotrine: --settings: '" + path.encode() + b"' " + why +
                              b"\nTry 'pelmotrine --help' for more information.\n"), path)
            self.assertLess(seconds, 5, path)
        for path, why in ((self.users_file("shared-receipt", receipt_text, 0o666),
                           b"may be changed by its group or others (mode 0666)"),
                          (self.users_file("users-receipt", receipt_text, 0o644, 65534),
                           b"is owned by uid 65534, not by an administrator or this account"),
                          (fifo, b"is no regular file")):
            run, seconds = self.run_alone(["--dry-run", "--state", path])
            self.assertEqual(run.returncode, 0, path)
            self.assertEqual(run.stderr, b"pelmotrine: --state " + path.encode() + b": " + why +
                             b"; this run compares with no last run\n", path)
            self.assertNotIn(b"Came back", run.stdout)
            self.assertTrue(parse_report(run.stdout))
            self.assertLess(seconds, 5, path)
        with open(os.path.join(self.top, "shared-receipt")) as f:
            self.assertEqual(f.read(), receipt_text)


@unittest.skipUnless(IS_ROOT, "needs root for a PID namespace")
class NamesAProcessGoesBy(unittest.TestCase):
    """Debian's redis-server is a link to redis-check-rdb: the exe's file
    name is the one, the process's own name (comm) the other. A choice by
    either name takes or spares it."""

    def test_a_process_is_chosen_by_its_own_name_too(self):
        folder = reachable_folder("own-names")
        real = os.path.join(folder, "pelmo-real-exe")
        shutil.copyfile(shutil.which("sleep"), real)
        os.chmod(real, 0o755)
        links = {"short": os.path.join(folder, "pelmo-by-link"),
                 "long": os.path.join(folder, "pelmo-longer-than-fifteen")}
        for link in links.values():
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(real, link)
        # Both children run before the snapshot: the run starts only once
        # their own names show (bounded), and they end with the namespace.
        start = ('"$1" 1000 & "$2" 1000 & i=0; until [ "$(cat /proc/[0-9]*/comm 2>/dev/null | grep -c "^pelmo-")" '
                 '-ge 2 ]; do i=$((i+1)); [ $i -lt 200 ] || exit 97; sleep 0.05; done; shift 2; "$@"')
        own = {"short": b"pelmo-by-link", "long": b"pelmo-longer-th"}
        rows = [
            (["--exclude", "pelmo-by-link"], {"short": False, "long": True}),
            (["--exclude", "pelmo-longer-than-fifteen"], {"short": True, "long": False}),
            (["--exclude", "pelmo-real-exe"], {"short": False, "long": False}),
            (["--only", "pelmo-by-link"], {"short": True, "long": False}),
            (["--only", "pelmo-longer-than-fifteen*"], {"short": False, "long": True}),
        ]
        document = os.path.join(folder, "run.json")
        for args, chosen in rows:
            run = subprocess.run(OWN_PID_NAMESPACE + ["sh", "-c", start, "sh", links["short"], links["long"],
                                                      PELMOTRINE, "--dry-run", "--json", document] + args,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
            self.assertEqual((run.returncode, run.stderr), (0, b""), args)
            children = [b for b in parse_report(run.stdout) if b["name"] == b"pelmo-real-exe"]
            self.assertEqual(len(children), 2, run.stdout)
            with open(document) as f:
                listed = {p["pid"]: p for p in json.load(f)["processes"]}
            by_own = {listed[b["pid"]].get("own_name", "").encode(): b for b in children}
            for child, want in chosen.items():
                block = by_own[own[child]]
                self.assertEqual(block["step"] != b"NOT CHOSEN - LEFT AS IT IS", want, (args, child, block))
        validate_document(self, document)


@unittest.skipUnless(IS_ROOT, "needs root for a PID namespace")
class Outcomes(unittest.TestCase):
    def test_a_process_that_ends_during_the_wait_counts_as_ended_not_refused(self):
        # The child is marked, then ends while the run waits: the run is
        # seen asleep in nanosleep (35 on x86-64, 101 on arm64, both
        # clock_nanosleep's 230 and 115 too) before the child is killed.
        script = ('sleep 1000 & child=$!; "$@" & run=$!; i=0; '
                  'until grep -qE "^(35|101|230|115) " /proc/$run/syscall 2>/dev/null; do '
                  'i=$((i+1)); [ $i -lt 400 ] || exit 97; sleep 0.05; done; '
                  'kill -9 $child; wait $run; s=$?; echo "child $child" >&2; exit $s')
        os.makedirs(SCRATCH, exist_ok=True)
        document = os.path.join(SCRATCH, "ended.json")
        run = subprocess.run(OWN_PID_NAMESPACE + ["sh", "-c", script, "sh", PELMOTRINE, "--idle", "3", "--totals",
                                                  "--json", document],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        child = int(re.search(rb"child (\d+)", run.stderr).group(1))
        blocks, totals = parse_report(run.stdout, with_totals=True)
        [block] = [b for b in blocks if b["pid"] == child]
        self.assertFalse(block["opened"], block)
        # The shell's own short-lived polling processes may end during the
        # wait too; none of the processes that ended counts as refused.
        self.assertEqual(totals[b"Refused"], b"0", totals)
        with open(document) as f:
            outcome = {p["pid"]: p["outcome"] for p in json.load(f)["processes"]}
        self.assertEqual(outcome[child], "ended")


    def test_a_wait_on_a_terminal_shows_itself_and_elsewhere_says_nothing(self):
        master, slave = pty.openpty()
        try:
            run = subprocess.Popen(OWN_PID_NAMESPACE + [PELMOTRINE, "--dry-run", "--idle", "2"],
                                   stdout=subprocess.PIPE, stderr=slave)
            os.close(slave)
            slave = None
            report = run.communicate(timeout=TIMEOUT)[0]
            shown = b""
            while True:
                try:
                    piece = os.read(master, 4096)
                except OSError:  # EIO: the terminal's last writer has gone
                    break
                if not piece:
                    break
                shown += piece
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        self.assertEqual(run.returncode, 0)
        self.assertTrue(parse_report(report))
        line = b"\rpelmotrine: waiting %d s to see what each process uses (--idle)"
        self.assertEqual(shown, line % 2 + line % 1 + b"\r" + b" " * (len(line % 2) - 1) + b"\r")
        piped = subprocess.run(OWN_PID_NAMESPACE + [PELMOTRINE, "--dry-run", "--idle", "1"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual((piped.returncode, piped.stderr), (0, b""))


class NamesAndRefusals(unittest.TestCase):
    def shown_name(self, exe, env, args=()):
        result = run_hermetic([{"exe": exe, "args": list(args)}], env=env)
        self.assertEqual(result["status"], 0, result["stderr"])
        return by_pid(parse_report(result["stdout"]))[result["children"][0]]

    def test_a_slash_ends_the_directory_in_every_locale(self):
        # "x" and U+4E02 in EUC-JP (8F B0 A1): three lead-set bytes before the
        # '/', which the double-byte rule would take for a trail byte.
        directory = os.path.join(os.fsencode(reachable_folder("euc-jp")), "x\u4e02".encode("euc-jp"))
        os.makedirs(directory, exist_ok=True)
        os.chmod(directory, 0o755)
        exe = os.path.join(directory, b"prog")
        shutil.copyfile(MEMORY_CHILD, exe)
        os.chmod(exe, 0o755)
        env = local_locale("ja_JP", "EUC-JP")
        self.assertEqual(self.shown_name(exe, env)["name"], b"prog")
        # The abort report names the module the same way.
        program = os.path.join(directory, b"pelmotrine")
        shutil.copyfile(PELMOTRINE, program)
        os.chmod(program, 0o755)
        with open("/dev/full", "wb") as full:
            run = subprocess.run(alone_with([program]), stdout=full, stderr=subprocess.PIPE,
                                 env=dict(os.environ, **env), timeout=TIMEOUT)
        self.assertEqual((run.returncode, masked(run.stderr)), (1, abort_report(b"E/A-Fehler 112.")))

    def test_a_single_byte_locale_shows_its_own_controls_as_question_marks(self):
        name = b"x\x9b2J\x9b31mRED"  # 0x9B is CSI to an 8-bit terminal in ISO 8859
        exe = named_child(name)
        for env, shown in ((local_locale("de_DE", "ISO-8859-1"), b"x?2J?31mRED"),
                           # KOI8-R prints box drawing at 0x80 to 0x9F.
                           (local_locale("ru_RU", "KOI8-R"), name),
                           # C (as the unit and cron run): no high byte is a character.
                           ({"LC_ALL": "C"}, b"x?2J?31mRED"),
                           ({"LC_ALL": "POSIX"}, b"x?2J?31mRED")):
            self.assertEqual(self.shown_name(exe, env)["name"], shown, env)

    def test_an_echoed_argument_or_path_shows_no_control_to_the_terminal(self):
        # C1 CSI as UTF-8 writes it (C2 9B) and as an 8-bit terminal reads
        # it (9B), in a refused argument and in the path of a refused output.
        csi = b"\xc2\x9b2J\x1b[31m\x7f"
        for locale, shown in (("C.UTF-8", b"?2J?[31m?"), ("C", b"\xc2?2J?[31m?")):
            for args, echoed in (([b"--bogus" + csi], b"--bogus" + shown + b": is no option"),
                                 ([b"--dry-run", b"--json", b"/nonexistent-" + csi + b"/run.json"],
                                  b"--json /nonexistent-" + shown + b"/run.json: its folder is missing")):
                run = subprocess.run([PELMOTRINE] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, LC_ALL=locale), timeout=TIMEOUT)
                self.assertEqual((run.returncode, run.stdout), (2, b""), (locale, args))
                self.assertIn(b"pelmotrine: " + echoed, run.stderr, (locale, run.stderr))

    def test_a_program_file_replaced_while_it_runs_is_named_without_the_mark(self):
        # The run is held in a write to a small pipe that nobody reads, its
        # file is removed (as an upgrade replaces it), then the reader goes.
        program = os.path.join(reachable_folder("replaced"), "pelmotrine")
        shutil.copyfile(PELMOTRINE, program)
        os.chmod(program, 0o755)
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: one page
        run = subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c",
                                'for i in $(seq 150); do sleep 1000 & done; "$0" --dry-run', program],
                               stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        try:
            deadline = time.monotonic() + TIMEOUT
            runs_program = lambda folder: os.readlink(folder + "/exe") == program
            while not blocked_writing(runs_program) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(blocked_writing(runs_program))
            os.unlink(program)
        finally:
            os.close(read_end)
            _, error = run.communicate(timeout=TIMEOUT)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(masked(error), abort_report(b"E/A-Fehler 232.", module=b"pelmotrine"))

    def test_a_module_name_in_the_locales_encoding_is_shown_as_it_is(self):
        program = os.path.join(reachable_folder("utf8-module"), "pelm\u00f6trine")
        shutil.copyfile(PELMOTRINE, program)
        os.chmod(program, 0o755)
        with open("/dev/full", "wb") as full:
            run = subprocess.run(alone_with([program]), stdout=full, stderr=subprocess.PIPE,
                                 env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=TIMEOUT)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(masked(run.stderr), abort_report(b"E/A-Fehler 112.", module="pelm\u00f6trine".encode()))

    def test_a_process_whose_every_range_is_locked_gets_the_trim_failure_line(self):
        child = self.shown_name(named_child(b"locked-all"), {}, ["file=" + data_file(16), "mib=16", "lockall=1"])
        print("\nunder mlockall: %r" % child)
        self.assertTrue(child["opened"])
        self.assertFalse(child["trimmed"])
        self.assertGreaterEqual(child["after"], 16 * 1024)


def swap_total_kb():
    with open("/proc/meminfo") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("SwapTotal:"))


def maps_query_works():
    """Whether this kernel answers PROCMAP_QUERY (Linux 6.11 and later)."""
    import ctypes
    query = ctypes.create_string_buffer(104)
    ctypes.memmove(query, (104).to_bytes(8, "little") + (0x10).to_bytes(8, "little"), 16)
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/proc/self/maps") as maps:
        return libc.ioctl(maps.fileno(), ctypes.c_ulong(0xC0686611), query) == 0


def vmstat_counters():
    with open("/proc/vmstat") as f:
        return {name: int(value) for name, value in (line.split() for line in f)}


def vmstat_lazy_gap():
    """Pages freed lazily since boot less those discarded since."""
    counters = vmstat_counters()
    return counters["pglazyfree"] - counters["pglazyfreed"]


def vmstat_lazily_freed():
    """Pages freed lazily that exist now, by the program's own figure."""
    c = vmstat_counters()
    return max(0, c["nr_inactive_file"] + c["nr_active_file"] - (c["nr_file_pages"] - c["nr_shmem"]))


def maps_ranges(path):
    """The child's maps copy as (start, end, private anonymous) rows, the
    kernel's special mappings left out."""
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.split(None, 5)
            name = fields[5].strip() if len(fields) > 5 else ""
            if name in ("[vvar]", "[vvar_vclock]", "[vsyscall]", "[vdso]"):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            anonymous = fields[1][3] == "p" and fields[4] == "0" and (
                name in ("", "[heap]") or name.startswith(("[stack", "[anon:")))
            rows.append((start, end, anonymous))
    return rows


def madvise_tracer(trace):
    """The prefix that traces a run's page-outs into `trace`, every range of
    each call written out (strace cuts arrays at its string length)."""
    return ["strace", "-f", "-qq", "-yy", "-s", "4096", "-e", "trace=process_madvise", "-e", "signal=none",
            "-o", trace]


def advised_ranges(trace, pid):
    """Every (start, end) that the traced run gave process_madvise for `pid`."""
    ranges = set()
    with open(trace) as f:
        for line in f:
            m = re.search(r"process_madvise\(\d+<pid:%d>, \[(.*)\], \d+, MADV_PAGEOUT" % pid, line)
            if m:
                for base, length in re.findall(r"iov_base=0x([0-9a-f]+), iov_len=(\d+)", m.group(1)):
                    ranges.add((int(base, 16), int(base, 16) + int(length)))
    return ranges


def advised_whole(advised, start, end):
    """Whether the pieces advised cover [start, end): a range larger than
    one call's 64 MiB comes in pieces."""
    at = start
    for piece_start, piece_end in sorted(advised):
        if piece_start <= at < piece_end:
            at = piece_end
    return at >= end


@unittest.skipUnless(IS_ROOT and shutil.which("strace"), "needs root for a PID namespace and strace")
class AnonymousMemory(unittest.TestCase):
    """Without swap, private anonymous memory cannot leave: its ranges are
    not given to the page-out, unless the process freed pages lazily."""

    def run_child(self, name, args):
        maps = os.path.join(reachable_folder("maps"), name + ".maps")
        trace = os.path.join(reachable_folder("maps"), name + ".trace")
        strace = madvise_tracer(trace)
        result = run_hermetic([{"exe": named_child(name.encode()), "args": args + ["maps=" + maps]}], prefix=strace)
        self.assertEqual(result["status"], 0, result["stderr"])
        pid = result["children"][0]
        return by_pid(parse_report(result["stdout"]))[pid], maps_ranges(maps), advised_ranges(trace, pid)

    def test_anonymous_ranges_are_left_out_only_where_there_is_no_swap(self):
        block, ranges, advised = self.run_child("pelmo-anon", ["anon=16"])
        swapless = swap_total_kb() == 0
        print("\nanonymous child (swap %s): %r" % ("none" if swapless else "present", block))
        self.assertTrue(block["opened"] and block["trimmed"], block)
        anonymous = {(start, end) for start, end, anon in ranges if anon}
        files = {(start, end) for start, end, anon in ranges if not anon}
        self.assertTrue(anonymous and files)
        self.assertEqual(advised & anonymous, set() if swapless else anonymous)
        self.assertEqual(advised & files, files)
        if swapless:
            self.assertGreaterEqual(block["after"], 16 * 1024)

    def test_a_process_with_lazily_freed_pages_gives_them_back(self):
        block, ranges, advised = self.run_child("pelmo-lazyfree", ["lazyfree=64"])
        print("\nlazily freed child: %r" % block)
        self.assertTrue(block["trimmed"], block)
        self.assertGreaterEqual(block["before"], 64 * 1024)
        self.assertGreaterEqual(block["before"] - block["after"], 60 * 1024)
        self.assertTrue(all(advised_whole(advised, start, end) for start, end, anon in ranges if anon))

    def test_after_a_burst_of_lazy_freeing_that_is_gone_no_process_is_asked(self):
        # 256 MiB freed lazily, half written again, unmapped, and the process
        # gone: pages freed since boot less those discarded grow by all of
        # them, while what exists goes back to where it was. Then no process's
        # smaps_rollup is read for lazily freed pages.
        if swap_total_kb() != 0:
            self.skipTest("with swap, anonymous ranges are paged out without asking")
        gap_before = vmstat_lazy_gap()
        subprocess.run([MEMORY_CHILD, "burst=256"], check=True, timeout=TIMEOUT)
        gap_after, existing = vmstat_lazy_gap(), vmstat_lazily_freed()
        print("\nafter the burst: freed less discarded grew by %d MiB, lazily freed now %.1f MiB"
              % ((gap_after - gap_before) * 4096 >> 20, existing * 4096 / MIB))
        self.assertGreaterEqual(gap_after - gap_before, 240 * MIB // 4096)
        if existing * 4096 >= 16 * MIB:
            self.skipTest("this machine holds lazily freed memory of its own")
        trace = os.path.join(reachable_folder("maps"), "rollup.trace")
        strace = ["strace", "-f", "-qq", "-e", "trace=openat", "-e", "signal=none", "-o", trace]
        result = run_hermetic([{"exe": named_child(b"pelmo-anon16"), "args": ["anon=16"]}], prefix=strace)
        self.assertEqual(result["status"], 0, result["stderr"])
        with open(trace) as f:
            self.assertNotIn("smaps_rollup", f.read())

    def test_a_mixed_process_gives_back_its_file_pages(self):
        block, ranges, advised = self.run_child("pelmo-mixed", ["file=" + data_file(64), "mib=64", "anon=16"])
        print("\nfile and anonymous child: %r" % block)
        self.assertTrue(block["trimmed"], block)
        self.assertGreaterEqual(block["before"], 80 * 1024)
        self.assertGreaterEqual(block["before"] - block["after"], 48 * 1024)
        if swap_total_kb() == 0:
            self.assertGreaterEqual(block["after"], 16 * 1024)


@unittest.skipUnless(IS_ROOT and shutil.which("setpriv"), "needs root for a PID namespace and setpriv")
def owned_data_file(name, mib, uid):
    """A synced disk file of `mib` MiB in a folder every user reaches, of
    `uid`'s, readable by all."""
    path = os.path.join(reachable_folder("owners"), name)
    if not os.path.exists(path):
        shutil.copyfile(data_file(mib), path + ".new")
        with open(path + ".new", "rb+") as f:
            os.fsync(f.fileno())
        os.rename(path + ".new", path)
    os.chown(path, uid, uid)
    os.chmod(path, 0o644)
    return path


class OwnersRights(unittest.TestCase):
    def test_a_file_is_paged_out_only_where_the_processs_owner_could_have(self):
        # Two processes of nobody map 64 MiB each: a file of root's that
        # nobody may read but not write, and a file of nobody's own.
        files = {owner: owned_data_file(owner + "-data", 64, uid) for owner, uid in (("root", 0), ("nobody", 65534))}
        children = [{"exe": shutil.which(NOBODY[0]), "args": NOBODY[1:] + [os.fsdecode(named_child(name)), "file=" + files[owner],
                                                                             "mib=64"]}
                    for name, owner in ((b"pelmo-theirs", "root"), (b"pelmo-own", "nobody"))]
        result = run_hermetic(children)
        self.assertEqual(result["status"], 0, result["stderr"])
        blocks = by_pid(parse_report(result["stdout"]))
        theirs, own = (blocks[pid] for pid in result["children"])
        print("\nnobody's process, root's file: %d -> %d KB; nobody's own file: %d -> %d KB"
              % (theirs["before"], theirs["after"], own["before"], own["after"]))
        self.assertTrue(theirs["trimmed"] and own["trimmed"], (theirs, own))
        self.assertGreaterEqual(theirs["after"], 64 * 1024)
        self.assertLess(own["after"], 8 * 1024)

    @unittest.skipUnless(os.environ.get("FAILING_CALL"), "needs the failing-call shim")
    def test_a_step_of_the_owners_rights_that_fails_costs_its_page_out_and_no_later_one(self):
        # Two processes of nobody, with many groups, map files of nobody's own:
        # each page-out takes on their rights. Where taking them on fails,
        # the caller's own come back, and the next process is trimmed; where
        # giving them back fails, no later page-out is made at all.
        # Their 2,000 groups make a status longer than a page.
        groups = ",".join(["100", "65534"] + [str(g) for g in range(20000, 22000)])
        user = ["--reuid=65534", "--regid=65534", "--groups=" + groups, "--inh-caps=-all", "--bounding-set=-all"]
        # A file each: a page mapped twice is not paged out at all.
        children = [{"exe": shutil.which("setpriv"),
                     "args": user + [os.fsdecode(named_child(b"pelmo-steps")),
                                     "file=" + owned_data_file("nobody-data-steps-%d" % i, 16, 65534), "mib=16"]}
                    for i in range(2)]
        rows = [(None, (True, True)), ("setgroups:1", (False, True)), ("setfsuid:1", (False, True)),
                ("capset:1", (False, True)), ("capset:2", (False, False))]
        for fault, expected in rows:
            env = {"LD_PRELOAD": os.environ["FAILING_CALL"], "FAIL_CALL": fault} if fault else {}
            result = run_hermetic(children, env=env)
            self.assertEqual(result["status"], 0, result["stderr"])
            blocks = by_pid(parse_report(result["stdout"]))
            trimmed = tuple(blocks[pid]["trimmed"] and blocks[pid]["after"] < 8 * 1024 for pid in result["children"])
            shown = ["%s %d -> %d KB" % (blocks[pid]["step"], blocks[pid]["before"], blocks[pid]["after"])
                     for pid in result["children"]]
            print("\n%-12s %s" % (fault or "no fault", shown))
            self.assertEqual(trimmed, expected, fault)

    def test_root_is_root_over_files_only_with_the_overrides_held_in_this_namespace(self):
        # Inside a user namespace of its own, nobody's process holds every
        # capability there and none over root's file: its pages stay, as
        # for plain nobody.
        # Root of this namespace, beside it, keeps its rights over a file of
        # nobody's, and root without the capabilities that override a file's
        # owner and mode has none over another. The namespace is asked of the
        # pidfd, and where the kernel cannot answer that, of the process's
        # ns/user file.
        path = owned_data_file("root-data-ns", 64, 0)
        user = ["--reuid=65534", "--regid=65534", "--clear-groups"]
        children = [{"exe": shutil.which("setpriv"), "args": user + ["unshare", "-Ur", os.fsdecode(named_child(b"pelmo-nsroot")),
                                                                     "file=" + path, "mib=64"]},
                    {"exe": named_child(b"pelmo-root"), "args": ["file=" + owned_data_file("nobody-data-ns", 64, 65534),
                                                                 "mib=64"]},
                    {"exe": shutil.which("setpriv"),
                     "args": ["--bounding-set=-dac_override,-dac_read_search,-fowner",
                              os.fsdecode(named_child(b"pelmo-bareroot")),
                              "file=" + owned_data_file("nobody-data-bare", 64, 65534), "mib=64"]}]
        kernels = [("this kernel", {})]
        if os.environ.get("OLDER_KERNEL"):
            kernels.append(("no namespace by pidfd", {"LD_PRELOAD": os.environ["OLDER_KERNEL"]}))
        for kernel, env in kernels:
            result = run_hermetic(children, env=env)
            self.assertEqual(result["status"], 0, result["stderr"])
            blocks = parse_report(result["stdout"])
            [child] = [b for b in blocks if b["name"] == b"pelmo-nsroot"]
            [root] = [b for b in blocks if b["name"] == b"pelmo-root"]
            [bare] = [b for b in blocks if b["name"] == b"pelmo-bareroot"]
            print("\n%s: nobody as root of its own user namespace, root's file: %d -> %d KB; root, nobody's file: "
                  "%d -> %d KB; root without overrides, nobody's file: %d -> %d KB"
                  % (kernel, child["before"], child["after"], root["before"], root["after"], bare["before"], bare["after"]))
            self.assertTrue(child["trimmed"] and root["trimmed"] and bare["trimmed"], (kernel, child, root, bare))
            for kept in (child, bare):
                self.assertGreaterEqual(kept["before"], 64 * 1024, kernel)
                self.assertGreaterEqual(kept["after"], 64 * 1024, kernel)
            self.assertLess(root["after"], 8 * 1024, kernel)


@unittest.skipUnless(IS_ROOT and shutil.which("strace"), "needs root for a PID namespace and strace")
class SharedMemory(unittest.TestCase):
    """Without swap, shared memory cannot leave memory: a page-out would
    only unmap it, and the process would read as smaller while every page
    stayed. Its ranges are not given to the page-out."""

    KINDS = ("anon", "memfd", "sysv", "devshm", "devshm_private", "zero")

    @unittest.skipIf(swap_total_kb() > 0, "tmpfs pages may leave where there is swap")
    def test_a_device_list_that_a_user_fills_never_makes_shared_memory_pass_for_a_file(self):
        # nobody, in a user and mount namespace of its own, mounts more
        # tmpfs than any list of devices holds and maps a file on one; then
        # another mount namespace's tmpfs file, mapped by root, which the
        # run would page out if it took that device for a disk's.
        # The mounts by mount(2) itself, not a command each, so that a try
        # takes a second or two, not a walk's interval.
        mounts = ('import ctypes, os, sys\n'
                  'libc = ctypes.CDLL(None, use_errno=True)\n'
                  'def mount(target):\n'
                  '    if libc.mount(b"t", target.encode(), b"tmpfs", 0, None) != 0:\n'
                  '        raise OSError(ctypes.get_errno(), target)\n'
                  'mount("/tmp")\n'
                  'for i in range(4200):\n'
                  '    os.mkdir("/tmp/%d" % i)\n'
                  '    mount("/tmp/%d" % i)\n'
                  'with open("/tmp/1/f", "wb") as f:\n'
                  '    f.write(bytes(1 << 20))\n'
                  'os.execv(sys.argv[1], [sys.argv[1], "file=/tmp/1/f", "mib=1"])\n')
        container = ('mount -t tmpfs t /mnt && head -c 67108864 /dev/zero > /mnt/data && '
                     'exec "$0" file=/mnt/data mib=64')
        user = ["--reuid=65534", "--regid=65534", "--clear-groups"]
        children = [{"exe": shutil.which("setpriv"),
                     "args": user + ["unshare", "-Urm", SYSTEM_PYTHON, "-c", mounts,
                                     os.fsdecode(named_child(b"pelmo-mounts"))]},
                    {"exe": shutil.which("unshare"),
                     "args": ["-m", "sh", "-c", container, os.fsdecode(named_child(b"pelmo-tmpfs"))]}]
        result = run_hermetic(children)
        self.assertEqual(result["status"], 0, result["stderr"])
        blocks = {b["name"]: b for b in parse_report(result["stdout"])}
        filler, held = blocks[b"pelmo-mounts"], blocks[b"pelmo-tmpfs"]
        print("\nafter 4200 mounts of nobody's: another namespace's tmpfs file %d -> %d KB" % (held["before"], held["after"]))
        self.assertTrue(filler["opened"] and held["opened"] and held["trimmed"], (filler, held))
        self.assertGreaterEqual(held["before"], 64 * 1024)
        self.assertGreaterEqual(held["after"], 64 * 1024)

    def test_each_kind_of_shared_memory_is_left_out_where_there_is_no_swap(self):
        folder = reachable_folder("maps")
        children = [{"exe": named_child(("pelmo-sh-" + kind[:6]).encode()),
                     "args": ["shared=%s:64" % kind, "maps=" + os.path.join(folder, kind + ".maps")]}
                    for kind in self.KINDS]
        trace = os.path.join(folder, "shared.trace")
        strace = madvise_tracer(trace)
        swap_before = swap_total_kb()
        result = run_hermetic(children, prefix=strace)
        swap_after = swap_total_kb()
        if swap_before != swap_after:
            self.skipTest("the host's swap changed during the run (%d KB, then %d KB): what a page-out may take "
                          "is not known" % (swap_before, swap_after))
        self.assertEqual(result["status"], 0, result["stderr"])
        blocks = by_pid(parse_report(result["stdout"]))
        swapless = swap_before == 0
        for kind, pid in zip(self.KINDS, result["children"]):
            block = blocks[pid]
            held = [(start, end) for start, end, _ in maps_ranges(os.path.join(folder, kind + ".maps"))
                    if end - start == 64 * MIB]
            self.assertEqual(len(held), 1, kind)
            advised = advised_ranges(trace, pid)
            # The page-out may give the range in pieces, or merged with its
            # neighbours: what counts is whether any of it, or all, was given.
            start, end = held[0]
            touched = any(a < end and start < b for a, b in advised)
            print("\n%-15s before %6d KB, after %6d KB, its range paged out: %s"
                  % (kind, block["before"], block["after"], touched))
            self.assertTrue(block["opened"] and block["trimmed"], (kind, block))
            if swapless:
                self.assertFalse(touched, kind)
                self.assertGreaterEqual(block["after"], 64 * 1024, kind)
            else:
                self.assertTrue(advised_whole(advised, start, end), (kind, sorted(advised)))


@unittest.skipUnless(IS_ROOT and os.path.exists("/usr/bin/time"), "needs root for a PID namespace and GNU time")
class BoundedCost(unittest.TestCase):
    def test_a_process_with_endless_maps_text_costs_a_bounded_amount_and_the_walk_goes_on(self):
        # 65,000 mappings of a file 15 folders of 200-byte names deep: some
        # 200 MB of maps text. Where the kernel answers the query (6.11 and
        # later) no text is made and the process is trimmed; read as text
        # (an older kernel, emulated) it passes the bound and gets the trim
        # failure line. Either way the cost is bounded and the walk goes on.
        deep = reachable_folder("deep")
        for level in range(15):
            deep = os.path.join(deep, chr(ord("a") + level) * 200)
        os.makedirs(deep, exist_ok=True)
        page = os.path.join(deep, "page")
        with open(page, "wb") as f:
            f.write(b"x" * 4096)
            os.fsync(f.fileno())
        children = [{"exe": named_child(b"pelmo-deep"), "args": ["file=" + page, "repeat=65000"]},
                    {"exe": named_child(b"pelmo-after"), "args": ["file=" + data_file(16), "mib=16"]}]
        kernels = [("this kernel", {}, True)]
        if os.environ.get("OLDER_KERNEL"):
            kernels.append(("maps as text", {"LD_PRELOAD": os.environ["OLDER_KERNEL"]}, False))
        for kernel, env, queried in kernels:
            # GNU time forks the run from a small process of its own: its peak
            # is the run's, not that of a forked Python.
            usage = os.path.join(reachable_folder("deep"), "usage")
            result = run_hermetic(children, env=env, prefix=["/usr/bin/time", "-o", usage, "-f", "%M %U %S"])
            self.assertEqual(result["status"], 0, result["stderr"])
            with open(usage) as f:
                peak_kb, user, system = f.read().split()
            peak_kb, cpu_s = int(peak_kb), float(user) + float(system)
            blocks = by_pid(parse_report(result["stdout"]))
            deep_block, after_block = (blocks[pid] for pid in result["children"])
            print("\nendless maps, %s: %r; peak %d KB, %.2f s of CPU; the next process %r"
                  % (kernel, deep_block, peak_kb, cpu_s, after_block))
            self.assertTrue(deep_block["opened"], kernel)
            if not (queried and maps_query_works()):
                self.assertEqual(deep_block["step"], b"ERROR - PROCEEDING", kernel)
            self.assertTrue(after_block["trimmed"], after_block)
            self.assertLess(after_block["after"], 8 * 1024)
            self.assertLess(peak_kb, 8 * 1024, kernel)
            self.assertLess(cpu_s, 1.0, kernel)


@unittest.skipUnless(IS_ROOT and shutil.which("strace"), "needs root for a PID namespace and strace")
class IdleRuns(unittest.TestCase):
    """A busy child that reads its 32 MiB mapping every 50 ms, an idle one
    with the same amount, and a busy one with a second, idle mapping. Each
    counts its own page faults and checks its own pages with mincore."""

    KINDS = ("busy", "idle", "mixed")

    def run_children(self, args):
        data = data_file(96)
        stats = {k: os.path.join(SCRATCH, "idle-stats-" + k) for k in self.KINDS}
        for path in stats.values():
            if os.path.exists(path):
                os.unlink(path)
        trace = os.path.join(SCRATCH, "idle.trace")
        children = [
            {"exe": named_child(b"pelmo-busy"),
             "args": ["file=" + data, "mib=32", "offset=0", "busy=50", "stats=" + stats["busy"]]},
            {"exe": named_child(b"pelmo-idle"), "args": ["file=" + data, "mib=32", "offset=32", "stats=" + stats["idle"]]},
            {"exe": named_child(b"pelmo-mixed"),
             "args": ["file=" + data, "mib=32", "offset=64", "pieces=2", "busy=50", "busy_pieces=1",
                      "stats=" + stats["mixed"]]},
        ]
        strace = madvise_tracer(trace)
        result = run_hermetic(children, prefix=strace, args=args)
        self.assertEqual((result["status"], result["stderr"]), (0, b""), args)
        blocks = by_pid(parse_report(result["stdout"]))
        seen = {}
        for kind, pid in zip(self.KINDS, result["children"]):
            with open(stats[kind]) as f:
                seen[kind] = dict(json.load(f), block=blocks[pid], advised=advised_ranges(trace, pid))
            print("\n%-18s %-5s faults %4d minor %3d major, slowest round %6.0f us, mapped %s, cached %s, %r"
                  % (" ".join(args) or "plain", kind, seen[kind]["minor"], seen[kind]["major"],
                     seen[kind]["slowest_us"], ["%.3f" % r for r in seen[kind]["mapped"]],
                     ["%.2f" % r for r in seen[kind]["resident"]], seen[kind]["block"]["step"]), end="")
        with open(trace) as f:
            seen["madvise calls"] = sum("process_madvise(" in line for line in f)
        return seen

    def faults(self, child):
        return child["minor"] + child["major"]

    def test_an_idle_run_takes_only_what_lay_idle(self):
        plain = self.run_children([])
        idle = self.run_children(["--idle", "3"])
        # The plain run takes everything, and the busy pieces fault back in.
        self.assertGreater(self.faults(plain["busy"]), 200)
        self.assertGreater(self.faults(plain["mixed"]), 100)
        self.assertLess(plain["idle"]["mapped"][0], 0.1)
        # Under --idle the busy memory stays; the idle child and the idle
        # mapping go.
        self.assertLessEqual(self.faults(idle["busy"]), 64)
        self.assertLessEqual(self.faults(idle["mixed"]), 64)
        # The file's cache may keep a page a process gave back: what counts
        # is what each child still maps.
        self.assertLess(idle["idle"]["mapped"][0], 0.1)
        self.assertTrue(idle["idle"]["block"]["trimmed"], idle["idle"]["block"])
        self.assertGreater(idle["mixed"]["resident"][0], 0.9)
        self.assertLess(idle["mixed"]["mapped"][1], 0.1)
        # The idle mapping of the busy child went to the page-out, and the
        # busy one did not.
        pieces = sorted((start, end) for start, end in idle["mixed"]["advised"] if end - start == 16 * MIB)
        self.assertEqual(len(pieces), 1, idle["mixed"]["advised"])
        busy_range = [r for r in plain["mixed"]["advised"] if r[1] - r[0] == 16 * MIB]
        self.assertEqual(len(busy_range), 2)

    def test_dry_runs_page_out_nothing_and_say_what_a_run_would_do(self):
        for args, steps in ((["--dry-run"], {"busy": {b"DRY RUN - WOULD TRIM"}, "idle": {b"DRY RUN - WOULD TRIM"},
                                              "mixed": {b"DRY RUN - WOULD TRIM"}}),
                            # The busy child's unused ranges, if any, may hold
                            # no page a run could take: it says so.
                            (["--dry-run", "--idle", "3"],
                             {"busy": {b"DRY RUN - WOULD TRIM UNUSED RANGES", b"IN USE - LEFT AS IT IS",
                                       b"NOTHING TO TAKE - LEFT AS IT IS"},
                              "idle": {b"DRY RUN - WOULD TRIM UNUSED RANGES"},
                              "mixed": {b"DRY RUN - WOULD TRIM UNUSED RANGES"}})):
            seen = self.run_children(args)
            self.assertEqual(seen["madvise calls"], 0, args)
            for kind in self.KINDS:
                self.assertIn(seen[kind]["block"]["step"], steps[kind], (args, kind))
                self.assertTrue(all(r > 0.9 for r in seen[kind]["mapped"]), (args, kind, seen[kind]))
                self.assertLessEqual(self.faults(seen[kind]), 64, (args, kind))


    def test_a_process_with_nothing_that_could_leave_is_neither_marked_nor_read(self):
        # Without swap, two children of anonymous memory alone, each of whose
        # file pages another process maps too (the test's own init maps
        # their files whole), hold nothing a page-out could take: under
        # --idle only their pagemap is read, they are neither marked
        # (clear_refs) nor read (smaps), and each block says so. A child
        # with a file of its own is marked, read and paged out as before.
        if swap_total_kb() != 0:
            self.skipTest("the host has swap: anonymous pages could leave, and every child is tested")
        trace = os.path.join(SCRATCH, "gate.trace")
        children = [{"exe": named_child(b"pelmo-anon"), "args": ["anon=16"], "count": 2, "hold_files": True},
                    {"exe": named_child(b"pelmo-own"), "args": ["file=" + data_file(8), "mib=8"]}]
        prefix = ["strace", "-f", "-qq", "-e", "trace=openat", "-e", "signal=none", "-o", trace]
        result = run_hermetic(children, prefix=prefix, args=["--idle", "1"])
        self.assertEqual((result["status"], result["stderr"]), (0, b""))
        blocks = by_pid(parse_report(result["stdout"]))
        with open(trace) as f:
            text = f.read()
        # Opened under the /proc of the listing, by a path from it.
        opened = lambda pid: set(re.findall(r'"(?:/proc/)?%d/(\w+)"' % pid, text))
        *anonymous, own = result["children"]
        for pid in anonymous:
            self.assertEqual(blocks[pid]["step"], b"NOTHING TO TAKE - LEFT AS IT IS", blocks[pid])
            self.assertIn("pagemap", opened(pid))
            self.assertEqual(opened(pid) & {"clear_refs", "smaps", "smaps_rollup"}, set(), pid)
            self.assertGreaterEqual(blocks[pid]["after"], 16 * 1024)
        self.assertIsNone(blocks[own]["step"], blocks[own])
        self.assertLessEqual({"pagemap", "clear_refs", "smaps"}, opened(own))
        self.assertLess(blocks[own]["after"], blocks[own]["before"] - 4 * 1024, blocks[own])
        print("\nnothing could leave: %s; own file: %d -> %d KB"
              % (", ".join("%d KB" % blocks[pid]["before"] for pid in anonymous), blocks[own]["before"],
                 blocks[own]["after"]))


@unittest.skipUnless(IS_ROOT and shutil.which("strace"), "needs root for a PID namespace and strace")
class UsedByAnyone(unittest.TestCase):
    """Under --idle a range stays where anyone used it during the wait, not
    only the process itself, and a process is chosen by what it runs."""

    def traced(self, children, args):
        trace = os.path.join(SCRATCH, "anyone.trace")
        strace = madvise_tracer(trace)
        result = run_hermetic(children, prefix=strace, args=args)
        self.assertEqual((result["status"], result["stderr"]), (0, b""), args)
        blocks = by_pid(parse_report(result["stdout"]))
        return result, blocks, lambda pid: advised_ranges(trace, pid)

    def piece_advised(self, advised, mib):
        return [r for r in advised if r[1] - r[0] == mib * MIB]

    def test_memory_that_another_process_uses_stays_with_an_idle_one(self):
        data = data_file(32)
        for how, children in (
                ("its file read by another", [
                    {"exe": named_child(b"pelmo-mapped"), "args": ["file=" + data, "mib=32"]},
                    {"exe": named_child(b"pelmo-reader"), "args": ["reads=" + data, "busy=50"]}]),
                ("its address space shared", [
                    {"exe": named_child(b"pelmo-clonevm"), "args": ["file=" + data, "mib=32", "sibling=1",
                                                                     "busy=50"]}])):
            result, blocks, advised = self.traced(children, ["--idle", "2"])
            idle = result["children"][0]
            print("\n%s: %r, advised %d pieces of 32 MiB" % (how, blocks[idle], len(self.piece_advised(advised(idle), 32))))
            self.assertTrue(blocks[idle]["opened"], how)
            self.assertEqual(self.piece_advised(advised(idle), 32), [], how)
            self.assertGreaterEqual(blocks[idle]["after"], 30 * 1024, how)

    def test_a_busy_process_gives_back_its_lazily_freed_memory(self):
        children = [{"exe": named_child(b"pelmo-busyfree"),
                     "args": ["file=" + data_file(8), "mib=8", "busy=50", "lazyfree=64"]}]
        result, blocks, advised = self.traced(children, ["--idle", "2"])
        block = blocks[result["children"][0]]
        print("\nbusy child with 64 MiB freed lazily, --idle 2: %r" % block)
        self.assertTrue(block["trimmed"], block)
        self.assertGreaterEqual(block["before"] - block["after"], 56 * 1024)
        # The lazily freed range went to the page-out, in pieces of at most
        # 64 MiB a call, maybe merged with other anonymous memory.
        self.assertGreaterEqual(sum(end - start for start, end in advised(result["children"][0])), 60 * MIB)

    def test_a_busy_child_under_reclaim_keeps_its_ranges(self):
        # Reclaim clears the accessed bits of the pages it scans: in a memory
        # cgroup 8 MiB below what the child holds, it runs all through the
        # wait, while the child reads its 32 MiB mapping every 50 ms.
        group, limit = memory_cgroup(self, "pelmotrine-test-pressure", 48 * MIB)
        data = data_file(32)
        children = [{"exe": named_child(b"pelmo-pressed"),
                     "args": ["file=" + data, "mib=32", "busy=50", "anon=24", "cgroup=" + group]}]
        reclaimed = os.path.join(group, "memory.failcnt" if limit == "memory.limit_in_bytes" else "memory.events")
        advised_pieces = []
        for attempt in range(3):
            # Its file pages are charged to the cgroup only where they come
            # into memory there.
            fd = os.open(data, os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
            result, blocks, advised = self.traced(children, ["--idle", "2"])
            with open(reclaimed) as f:
                pressure = f.read().split()
            self.assertNotIn(pressure, (["0"], []), "no reclaim in the cgroup")
            pid = result["children"][0]
            advised_pieces.append(len(self.piece_advised(advised(pid), 32)))
            print("\nbusy child under reclaim, run %d: %r, its 32 MiB range advised %d times; %s %s"
                  % (attempt + 1, blocks[pid], advised_pieces[-1], os.path.basename(reclaimed), " ".join(pressure)))
        self.assertEqual(advised_pieces, [0, 0, 0])

    def test_a_process_that_runs_an_excluded_program_after_the_snapshot_keeps_its_memory(self):
        # Listed as pelmo-before; it runs pelmo-after-exec once the mark has
        # reached it, during the wait, and that program is excluded.
        stats = os.path.join(SCRATCH, "exec-stats")
        if os.path.exists(stats):
            os.unlink(stats)
        after = named_child(b"pelmo-after-exec")
        children = [{"exe": named_child(b"pelmo-before"),
                     "args": ["file=" + data_file(32), "mib=32", "exec_after_mark=" + os.fsdecode(after),
                              "stats=" + stats]}]
        result, blocks, advised = self.traced(children, ["--idle", "2", "--exclude", "pelmo-after-exec"])
        pid = result["children"][0]
        with open(stats) as f:
            seen = json.load(f)
        print("\nexec after the mark: %r, advised %r, mapped at the end %r" % (blocks[pid], advised(pid), seen["mapped"]))
        self.assertEqual(blocks[pid]["name"], b"pelmo-before")
        self.assertEqual(advised(pid), set())
        self.assertGreater(seen["mapped"][0], 0.9)


@unittest.skipUnless(IS_ROOT and os.path.exists("/proc/pressure/memory"), "needs root and pressure stall information")
class StallBudget(unittest.TestCase):
    """A busy child reads its 512 MiB of a file in a loop; 50 idle children
    hold 16 MiB of another each. A plain run pages them all out; under a
    stall budget the busy child keeps the rest of its memory once its own
    piece raises the pressure, and the idle ones, before or after it in the
    walk, still give theirs."""

    def children(self, busy_first, stats):
        busy = {"exe": named_child(b"pelmo-busy"),
                "args": ["file=" + data_file(512), "mib=512", "busy=1", "stats=" + stats]}
        idle = {"exe": named_child(b"pelmo-idle"), "args": ["file=" + data_file(800), "mib=16"], "count": 50,
                "offset_step": 16}
        return [busy, idle] if busy_first else [idle, busy]

    def run_with(self, args, busy_first):
        stats = os.path.join(SCRATCH, "stall-busy-stats")
        if os.path.exists(stats):
            os.unlink(stats)
        result = run_hermetic(self.children(busy_first, stats), args=args + ["--totals"])
        self.assertEqual((result["status"], result["stderr"]), (0, b""), args)
        blocks, totals = parse_report(result["stdout"], with_totals=True)
        pids = by_pid(blocks)
        busy = result["children"][0 if busy_first else 50]
        idle = [p for p in result["children"] if p != busy]
        with open(stats) as f:
            slowest_ms = json.load(f)["slowest_us"] / 1000
        given = lambda pid: pids[pid]["before"] - pids[pid]["after"]
        return {"busy": pids[busy], "busy_given": given(busy), "slowest_ms": slowest_ms, "totals": totals,
                "idle_given": sum(given(p) for p in idle), "idle_before": sum(pids[p]["before"] for p in idle),
                "idle_left": sum(pids[p]["step"] == b"STALL BUDGET SPENT - LEFT AS IT IS" for p in idle)}

    def test_a_budget_keeps_a_busy_process_and_gives_the_idle_ones_back_in_either_order(self):
        rows = []
        for busy_first in (True, False):
            run = self.run_with(["--stall-budget", "100"], busy_first)
            rows.append(run)
            print("\nbusy child %s: it gave %d KB (%s), its slowest round %.1f ms; the idle ones gave %d of %d KB, "
                  "%d left; %s" % ("first" if busy_first else "last", run["busy_given"],
                                   run["busy"].get("stall_stop", b"whole").decode(), run["slowest_ms"],
                                   run["idle_given"], run["idle_before"], run["idle_left"],
                                   run["totals"][b"Stall budget"].decode()), end="")
            self.assertRegex(run["totals"][b"Stall budget"], rb"^100 ms, \d+ ms added; \d+ kept the rest of their "
                                                             rb"memory; (not spent|spent at pid \d+, \d+ left as they are)$")
            # Its own piece raised the pressure, or the budget ran out with it:
            # the busy child keeps most of its 512 MiB either way.
            self.assertIn(run["busy"].get("stall_stop"), PART_LINES, run["busy"])
            self.assertLess(run["busy_given"], 256 * 1024, run["busy"])
            if run["idle_left"] == 0:
                self.assertGreaterEqual(run["idle_given"], 50 * 16 * 1024 * 0.9)
        # Where another walk or reclaimer made the host's own stall spend the
        # budget, the idle children after it are left; not in both orders.
        self.assertTrue(any(r["idle_left"] == 0 for r in rows), rows)
        # For the record, not held to: the busy child's slowest round without
        # a page-out (a dry run) and under a plain run.
        untouched, plain = self.run_with(["--dry-run"], True), self.run_with([], True)
        print("\nits slowest round under a dry run %.1f ms; without a budget it gave %d KB, its slowest round %.1f ms"
              % (untouched["slowest_ms"], plain["busy_given"], plain["slowest_ms"]), end="")

    def test_a_spent_budget_leaves_every_process_after_it_and_the_totals_say_where(self):
        # The pressure: started just before the run, a reader of 800 MiB of a
        # file in a memory cgroup of 16 MiB, whose reclaim keeps it waiting
        # for memory all through the run.
        group, _ = memory_cgroup(self, "pelmotrine-test-stall", 16 * MIB)
        children = [{"exe": named_child(b"pelmo-idle"), "args": ["file=" + data_file(32), "mib=16"], "count": 8}]
        source = data_file(800)
        fd = os.open(source, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
        pressure = ("sh -c 'echo $$ > %s/cgroup.procs && exec dd if=%s of=/dev/null bs=1M status=none' & "
                    "sleep 0.2; exec \"$0\" \"$@\"") % (group, source)
        # The budget counts what the run adds above the host's own rate
        # (its avg10): a host still busy with another's stall is waited for.
        deadline = time.monotonic() + 30
        while memory_pressure()[1] >= 100 and time.monotonic() < deadline:
            time.sleep(1)
        if memory_pressure()[1] >= 100:
            self.skipTest("the host's own memory stall stayed at %.2f %% (avg10)" % (memory_pressure()[1] / 100))
        stalled_before = memory_pressure()[0]
        result = run_hermetic(children, args=["--stall-budget", "1", "--totals"], quiet=False,
                              prefix=["sh", "-c", pressure])
        stalled_us = memory_pressure()[0] - stalled_before
        self.assertEqual((result["status"], result["stderr"]), (0, b""))
        blocks, totals = parse_report(result["stdout"], with_totals=True)
        line = totals[b"Stall budget"]
        print("\nStall budget: %s (the host counted %.1f ms of stall over the try)" % (line.decode(), stalled_us / 1000),
              end="")
        if line.endswith(b"not spent") and stalled_us < 5000:
            self.skipTest("this host counted no stall for the child under reclaim (%d us)" % stalled_us)
        m = re.match(rb"^1 ms, (\d+) ms added; \d+ kept the rest of their memory; spent at pid (\d+), (\d+) left as "
                     rb"they are$", line)
        self.assertTrue(m, line)
        spent_at, left = int(m.group(2)), int(m.group(3))
        # Every block after the one that spent it is left as it was, and none
        # before it.
        order = [b["pid"] for b in blocks]
        self.assertIn(spent_at, order)
        after = [b for b in blocks if order.index(b["pid"]) > order.index(spent_at) and b["opened"]]
        self.assertEqual([b["step"] for b in after], [b"STALL BUDGET SPENT - LEFT AS IT IS"] * len(after), after)
        self.assertEqual(left, len(after))
        self.assertEqual(totals[b"Left for the stall budget"], str(left).encode())
        self.assertFalse(any(b["step"] == b"STALL BUDGET SPENT - LEFT AS IT IS" for b in blocks
                             if order.index(b["pid"]) <= order.index(spent_at)))


def anonymous_children():
    """Children of anonymous memory alone, and their kinds: one idle, one
    that writes all of it twenty times a second, and a heap that wakes as
    often and writes 16 kB of it."""
    return [{"exe": named_child(b"pelmo-anon-idle"), "args": ["anon=96"]},
            {"exe": named_child(b"pelmo-anon-busy"), "args": ["anon=64", "busy=50", "anon_busy=all"]},
            {"exe": named_child(b"pelmo-anon-heap"), "args": ["anon=64", "busy=50", "anon_busy=4"]}], \
        ("idle", "busy", "heap")


def skip_where_others_filled_the_swap_file(test, room_kb=64 * 1024):
    """Once a swap file is on, any process of the machine may page out to
    it, a walk in another PID namespace too (which the watch leaves out, as
    it cannot trim the test's children): where they have left less than
    `room_kb` of it, the test's own page-outs may have found it full."""
    room = swap_file_room_kb()
    if room is not None and room < room_kb:
        test.skipTest("processes outside the test filled its swap file: %d KB left" % room)


def swap_file_on(test):
    """Switches the test's swap file on for the rest of `test`, under the
    machine lock, and off and gone after it; skips where the host will not."""
    machine = WholeMachine()
    machine.__enter__()
    test.addCleanup(machine.__exit__)
    if not switch_on_swap(512):
        remove_swap_file()
        test.skipTest("this host does not switch on a swap file")
    test.addCleanup(remove_swap_file)


@unittest.skipUnless(IS_ROOT and shutil.which("swapon"), "needs root to switch on a swap file")
class SwapEstimate(unittest.TestCase):
    """Without swap, --swap-estimate says what of the idle anonymous memory
    only swap would have let the trim take; the same --idle run with a swap
    file on gives it back."""

    def test_what_swap_would_free_is_what_a_run_with_swap_gives_back(self):
        if swap_total_kb() != 0:
            self.skipTest("this host has swap of its own")
        children, kinds = anonymous_children()
        runs = {}
        for swap in (False, True):
            if swap:
                swap_file_on(self)
            args = ["--idle", "2", "--totals"] + ([] if swap else ["--swap-estimate"])
            result = run_hermetic(children, args=args)
            self.assertEqual((result["status"], result["stderr"]), (0, b""), args)
            if swap:
                skip_where_others_filled_the_swap_file(self)
            blocks, totals = parse_report(result["stdout"], with_totals=True)
            pids = by_pid(blocks)
            runs[swap] = ({k: pids[p] for k, p in zip(kinds, result["children"])}, totals)
        (without, without_totals), (with_swap, with_totals) = runs[False], runs[True]
        for kind in kinds:
            given = with_swap[kind]["before"] - with_swap[kind]["after"]
            print("\n%s: would go with swap %d KB; with swap it gave %d KB"
                  % (kind, without[kind]["would_swap"], given), end="")
            self.assertLessEqual(abs(without[kind]["would_swap"] - given), max(given * 0.1, 2048), kind)
        self.assertGreaterEqual(without["idle"]["would_swap"], 88 * 1024)
        self.assertLess(without["busy"]["would_swap"], 8 * 1024)
        estimate = int(without_totals[b"Would go with swap"].split()[0])
        given = int(with_totals[b"Given back"].split()[0])
        print("\ntotals: would go with swap %d KB; with swap, given back %d KB" % (estimate, given), end="")
        self.assertLessEqual(abs(estimate - given), given * 0.1)


@unittest.skipUnless(IS_ROOT and shutil.which("swapon"), "needs root to switch on a swap file")
class WithSwap(unittest.TestCase):
    """With swap, anonymous memory can leave, and it is where a trim frees
    memory that the system counts as available. The swap file is made for
    the test and always switched off and removed after it."""

    def setUp(self):
        if swap_total_kb() != 0:
            self.skipTest("this host has swap of its own")
        swap_file_on(self)

    def test_anonymous_memory_leaves_and_under_idle_only_what_lay_unused(self):
        children, kinds = anonymous_children()
        seen = {}
        for args in ([], ["--idle", "2"]):
            result = run_hermetic(children, args=args)
            self.assertEqual((result["status"], result["stderr"]), (0, b""), args)
            skip_where_others_filled_the_swap_file(self)
            blocks = by_pid(parse_report(result["stdout"]))
            seen[" ".join(args) or "plain"] = {k: blocks[p] for k, p in zip(kinds, result["children"])}
        for run, blocks in seen.items():
            print("\nwith swap, %s: %s" % (run, ", ".join("%s %d -> %d KB" % (k, b["before"], b["after"])
                                                         for k, b in blocks.items())))
        given = lambda run, kind: seen[run][kind]["before"] - seen[run][kind]["after"]
        # The plain run takes it all; the busy child writes it back while
        # it goes, so only the other two are held to a figure.
        for kind, mib in (("idle", 96), ("heap", 64)):
            self.assertGreaterEqual(given("plain", kind), (mib - 8) * 1024, kind)
        self.assertGreaterEqual(given("--idle 2", "idle"), 88 * 1024)
        self.assertGreaterEqual(given("--idle 2", "heap"), 56 * 1024)
        self.assertLess(given("--idle 2", "busy"), 8 * 1024)

    def test_the_swap_file_is_named_in_the_totals(self):
        result = run_hermetic(args=["--dry-run", "--totals"], quiet=False)
        _, totals = parse_report(result["stdout"], with_totals=True)
        self.assertRegex(totals[b"Swap"], rb"^file " + re.escape(SWAP_FILE.encode()) + rb" of 52428[0-8] KB, \d+ KB in use$")


def memory_cgroup(test, name, limit_bytes):
    """A memory cgroup of `name` held to `limit_bytes` (v1 or v2), removed
    after `test`, and the name of its limit file; the test is skipped where
    the host has no memory cgroup."""
    with open("/proc/self/mounts") as f:
        mounts = [line.split() for line in f]
    root = [m[1] for m in mounts if m[2] == "cgroup" and "memory" in m[3].split(",")] + \
           [m[1] for m in mounts if m[2] == "cgroup2"]
    if not root:
        test.skipTest("no memory cgroup here")
    group = os.path.join(root[0], name)
    os.makedirs(group, exist_ok=True)
    test.addCleanup(remove_cgroup, group)
    limit = "memory.max" if os.path.exists(os.path.join(group, "memory.max")) else "memory.limit_in_bytes"
    with open(os.path.join(group, limit), "w") as f:
        f.write(str(limit_bytes))
    return group, limit


def remove_cgroup(group):
    """Removes a cgroup once the processes a namespace left in it are gone."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            os.rmdir(group)
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def memory_pressure():
    """The some line of /proc/pressure/memory: its total (us) and its avg10
    in hundredths of a percent."""
    with open("/proc/pressure/memory") as f:
        fields = dict(field.split("=") for field in f.readline().split()[1:])
    return int(fields["total"]), int(round(float(fields["avg10"]) * 100))


DAMON_KDAMONDS = "/sys/kernel/mm/damon/admin/kdamonds"


def read_value(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def damon_page_out_schemes():
    """The running DAMON schemes that page out, as the sysfs tree says, with
    every file of theirs that a run reads (their settings, not their stats)."""
    schemes = []
    for k in range(int(read_value(DAMON_KDAMONDS + "/nr_kdamonds") or 0)):
        kdamond = "%s/%d" % (DAMON_KDAMONDS, k)
        if read_value(kdamond + "/state") != "on":
            continue
        for c in range(int(read_value(kdamond + "/contexts/nr_contexts") or 0)):
            context = "%s/contexts/%d" % (kdamond, c)
            sample = int(read_value(context + "/monitoring_attrs/intervals/sample_us"))
            aggregate = int(read_value(context + "/monitoring_attrs/intervals/aggr_us"))
            for n in range(int(read_value(context + "/schemes/nr_schemes") or 0)):
                scheme = "%s/schemes/%d" % (context, n)
                if read_value(scheme + "/action") != "pageout":
                    continue
                schemes.append({"source": "damon-sysfs", "kdamond_pid": int(read_value(kdamond + "/pid")),
                                "kdamond": k, "context": c, "scheme": n,
                                "operations": read_value(context + "/operations"),
                                "min_age_ms": int(read_value(scheme + "/access_pattern/age/min")) * (aggregate // 1000),
                                "most_accesses": int(read_value(scheme + "/access_pattern/nr_accesses/max")),
                                "samples": aggregate // sample,
                                "quota_bytes": int(read_value(scheme + "/quotas/bytes")),
                                "quota_ms": int(read_value(scheme + "/quotas/ms")),
                                "reset_interval_ms": int(read_value(scheme + "/quotas/reset_interval_ms"))})
    parameters = "/sys/module/damon_reclaim/parameters"
    if read_value(parameters + "/enabled") == "Y":
        schemes.append({"source": "damon-reclaim", "kdamond_pid": int(read_value(parameters + "/kdamond_pid")),
                        "kdamond": None, "context": None, "scheme": None, "operations": None,
                        "min_age_ms": int(read_value(parameters + "/min_age")) // 1000, "most_accesses": None,
                        "samples": None, "quota_bytes": int(read_value(parameters + "/quota_sz")),
                        "quota_ms": int(read_value(parameters + "/quota_ms")),
                        "reset_interval_ms": int(read_value(parameters + "/quota_reset_interval_ms"))})
    return schemes


def swap_areas():
    """Each swap area as /proc/swaps lists it: kind, name, size in bytes."""
    with open("/proc/swaps") as f:
        rows = [line.split() for line in f.read().splitlines()[1:] if line.strip()]
    kind = lambda name, type_: "zram" if re.match(r"^/dev/zram\d+$", name) else type_
    return [(kind(r[0], r[1]), r[0], int(r[2]) << 10) for r in rows]


@unittest.skipUnless(IS_ROOT, "needs root for a PID namespace")
class OtherReclaimers(unittest.TestCase):
    def test_the_swap_areas_and_page_out_schemes_are_named_and_left_as_they_are(self):
        os.makedirs(SCRATCH, exist_ok=True)
        document = os.path.join(SCRATCH, "reclaimers.json")
        schemes, swaps = damon_page_out_schemes(), swap_areas()
        result = run_hermetic(args=["--dry-run", "--totals", "--json", document], quiet=False)
        self.assertEqual((result["status"], result["stderr"]), (0, b""))
        _, totals = parse_report(result["stdout"], with_totals=True)
        found = validate_document(self, document)["system"]["reclaimers"]
        print("\nSwap: %s\nAlso paging out: %s" % (totals[b"Swap"].decode(), totals[b"Also paging out"].decode()),
              end="")
        # The same as read here, and no setting changed by the run.
        self.assertEqual(found["page_out_schemes"], schemes)
        self.assertEqual(damon_page_out_schemes(), schemes)
        self.assertEqual([(s["kind"], s["name"], s["size_bytes"]) for s in found["swap"]], swaps)
        self.assertEqual(totals[b"Also paging out"] == b"nothing else found", not schemes)
        self.assertEqual(totals[b"Swap"] == b"none", not swaps)
        for scheme in schemes:
            self.assertIn(b"what lay idle %d s or more" % (scheme["min_age_ms"] // 1000), totals[b"Also paging out"])
        zswap = read_value("/sys/module/zswap/parameters/enabled")
        self.assertEqual(found["zswap"] is not None, zswap == "Y")
        self.assertEqual(b"Zswap" in totals, zswap == "Y")


def unit_cgroups(name):
    """Where a child can be put into a cgroup called `name`: a directory of
    that name in the hierarchy that holds systemd's units here (its own
    named one on a hybrid or legacy host, the unified one otherwise), and
    in the unified one beside it, so that the child reads alike in both."""
    with open("/proc/self/mounts") as f:
        mounts = [line.split() for line in f]
    named = [m[1] for m in mounts if m[2] == "cgroup" and "name=systemd" in m[3].split(",")]
    unified = [m[1] for m in mounts if m[2] == "cgroup2"]
    return [os.path.join(root, "pelmo-test.slice", name) for root in (named + unified)[:2]]


@unittest.skipUnless(IS_ROOT, "needs root for a PID namespace")
class ChosenProcesses(unittest.TestCase):
    """Children that each map 16 MiB of their own and say, after the run,
    what share of it they still map."""

    def run_children(self, names, args, cgroups=None):
        data = data_file(64)
        stats = [os.path.join(SCRATCH, "choice-stats-%d" % i) for i in range(len(names))]
        for path in stats:
            if os.path.exists(path):
                os.unlink(path)
        children = []
        for i, name in enumerate(names):
            child_args = ["file=" + data, "mib=16", "offset=%d" % (16 * i), "stats=" + stats[i]]
            for directory in (cgroups or {}).get(name, []):
                child_args.append("cgroup=" + directory)
            children.append({"exe": named_child(name), "args": child_args})
        result = run_hermetic(children, args=args)
        mapped = {}
        for name, path in zip(names, stats):
            with open(path) as f:
                mapped[name] = json.load(f)["mapped"][0]
        blocks = by_pid(parse_report(result["stdout"])) if result["status"] == 0 else {}
        steps = {name: blocks[pid]["step"] if pid in blocks else None
                 for name, pid in zip(names, result["children"])}
        print("\n%-52s status %d, still mapped %s, %r" % (" ".join(args), result["status"],
              {n.decode(): "%.3f" % m for n, m in mapped.items()}, result["stdout"][:100] if not blocks else ""),
              end="")
        return result, mapped, steps

    def assertSpared(self, mapped, spared, taken):
        for name in spared:
            self.assertGreater(mapped[name], 0.9, name)
        for name in taken:
            self.assertLess(mapped[name], 0.1, name)

    def test_by_name(self):
        keep_a, keep_b, take = b"pelmo-keep-a", b"pelmo-keep-b", b"pelmo-take"
        for args, spared, taken in ((["--exclude", "pelmo-keep*"], [keep_a, keep_b], [take]),
                                    (["--only", "pelmo-t?ke"], [keep_a, keep_b], [take]),
                                    (["--only=pelmo-*", "--exclude", "pelmo-keep-[ab]"], [keep_a, keep_b], [take]),
                                    (["--only", "pelmo-keep-a", "--only", "pelmo-take", "--exclude", "*-a"],
                                     [keep_a, keep_b], [take])):
            result, mapped, steps = self.run_children([keep_a, keep_b, take], args)
            self.assertEqual((result["status"], result["stderr"]), (0, b""), args)
            self.assertSpared(mapped, spared, taken)
            for name in spared:
                self.assertEqual(steps[name], b"NOT CHOSEN - LEFT AS IT IS", (args, name))

    def test_by_systemd_unit(self):
        cgroups = unit_cgroups("pelmo-db.service")
        if not cgroups:
            self.skipTest("no cgroup hierarchy is mounted")
        for directory in cgroups:
            os.makedirs(directory, exist_ok=True)
        db, other = b"pelmo-db", b"pelmo-other"
        try:
            for args, spared, taken in ((["--exclude-unit", "pelmo-db.service"], [db], [other]),
                                        (["--exclude-unit", "pelmo-test.slice"], [db], [other]),
                                        (["--only-unit", "pelmo-*.service"], [other], [db])):
                result, mapped, steps = self.run_children([db, other], args, cgroups={db: cgroups})
                self.assertEqual((result["status"], result["stderr"]), (0, b""), args)
                self.assertSpared(mapped, spared, taken)
        finally:
            for directory in cgroups:
                os.rmdir(directory)
                os.rmdir(os.path.dirname(directory))

    def test_only_when_memory_is_short(self):
        name = b"pelmo-bystander"
        result, mapped, _ = self.run_children([name], ["--if-available-below", "1"])
        self.assertEqual(result["status"], 3)
        self.assertRegex(result["stdout"], rb"^Memory available: \d+ KB of \d+ KB \(\d+ %\), not below 1 %: "
                                           rb"nothing touched\n$")
        self.assertSpared(mapped, [name], [])
        result, mapped, _ = self.run_children([name], ["--if-available-below", "100"])
        self.assertEqual(result["status"], 0, result["stderr"])
        self.assertSpared(mapped, [], [name])


@unittest.skipUnless(shutil.which("strace"), "needs strace to see the write-outs")
class WriteOuts(unittest.TestCase):
    """What reaches the kernel: 128-byte blocks to a file or a pipe, one write
    per line on a terminal, and the same bytes either way."""

    @staticmethod
    def traced_command(trace_path):
        # Beside 30 idle processes: a report of many 128-byte blocks.
        return alone_with(["strace", "-qq", "-o", trace_path, "-e", "trace=write", "-e", "signal=none", "-X", "raw",
                           "-s", "0", PELMOTRINE], 30)

    def traced(self, stdout_fd, trace_path):
        return subprocess.run(self.traced_command(trace_path), stdout=stdout_fd, stderr=subprocess.PIPE,
                              timeout=TIMEOUT)

    def write_sizes(self, trace_path):
        sizes = []
        with open(trace_path) as f:
            for line in f:
                m = re.match(r"write\((0x)?1, [^,]*, (0x)?([0-9a-f]+)\)", line)
                if m:
                    sizes.append(int(m.group(3), 16 if m.group(2) else 10))
        return sizes

    def test_file_gets_128_byte_blocks_and_the_rest_at_the_end(self):
        os.makedirs(SCRATCH, exist_ok=True)
        report, trace = os.path.join(SCRATCH, "report.txt"), os.path.join(SCRATCH, "trace.txt")
        with open(report, "wb") as f:
            self.assertEqual(self.traced(f, trace).returncode, 0)
        sizes = self.write_sizes(trace)
        total = os.path.getsize(report)
        print("\nto a file: %d bytes in %d writes, last %d" % (total, len(sizes), sizes[-1]))
        self.assertEqual(sum(sizes), total)
        self.assertEqual(len(sizes), (total + 127) // 128)
        self.assertTrue(all(s == 128 for s in sizes[:-1]))
        parse_report(open(report, "rb").read())

    def test_terminal_gets_one_write_per_line(self):
        os.makedirs(SCRATCH, exist_ok=True)
        trace = os.path.join(SCRATCH, "trace-pty.txt")
        master, slave = pty.openpty()
        tty.setraw(slave)  # no CR LF translation: the bytes as written
        received = bytearray()
        proc = subprocess.Popen(self.traced_command(trace), stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            received += chunk
        proc.wait(timeout=TIMEOUT)
        os.close(master)
        self.assertEqual(proc.returncode, 0)
        lines = bytes(received).count(b"\r\n")
        sizes = self.write_sizes(trace)
        self.assertEqual(sum(sizes), len(received))
        self.assertEqual(len(sizes), lines)  # no line here is longer than 126 bytes
        parse_report(bytes(received))


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--inner":
        inner_main(json.loads(sys.argv[2]))
    else:
        main_watching(globals())
