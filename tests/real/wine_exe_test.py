"""A real Windows exe under Wine, the 32-bit one in a 32-bit prefix or the
64-bit one in a 64-bit prefix, each as on its own system: its import table
and PE header, its report, its stream modes, its abort report, its
double-byte rule and, for the 64-bit one, a working set above 4 GiB."""
import collections
import contextlib
import fcntl
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
from xml.etree import ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host import blocked_writing, free_memory_gib, read_to_end  # noqa: E402
from report_grammar import BUILD_VERSION, RELEASE, abort_report, masked, parse_report  # noqa: E402

EXE = os.environ.get("PELMOTRINE_EXE", "")
HELPER = os.environ.get("WIN_HELPER", "")
# The 32-bit exe, when the 64-bit one is under test: shown the same large
# working set for comparison.
EXE32 = os.environ.get("PELMOTRINE_EXE32", "")
ARCH = os.environ.get("WINE_ARCH", "win32")
IS_64 = ARCH == "win64"
BINUTILS = "x86_64-w64-mingw32" if IS_64 else "i686-w64-mingw32"
PE_FORMAT = "pei-x86-64" if IS_64 else "pei-i386"
OS_VERSION = (5, 2) if IS_64 else (5, 1)  # XP x64, XP
EXE_NAME = os.path.basename(EXE).encode()
SCRATCH = os.environ.get("SCRATCH", "/var/tmp/pelmotrine-wine")
PREFIX = os.path.join(SCRATCH, "prefix")
TIMEOUT = 120
IS_ROOT = os.geteuid() == 0
# The form of the --json document, as the packages ship it.
HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "..", "docs", "run-document.schema.json")


def wine_env(**extra):
    env = dict(os.environ, WINEPREFIX=PREFIX, WINEARCH=ARCH, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.update(extra)
    return env


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


WINE_START_FAILURE = b"Application could not be started"


def run_wine(args, **kwargs):
    """Runs `wine ARGS`. On a loaded machine Wine itself now and then fails
    to start a program and says so in its own words, which no exe under test
    writes; such a start is tried again, twice at most."""
    for attempt in range(3):
        run = subprocess.run(["wine"] + args, **kwargs)
        if WINE_START_FAILURE not in (run.stdout or b"") + (run.stderr or b""):
            break
        print("\nWine could not start %s (try %d): %r" % (args[0], attempt + 1, run.stdout or run.stderr))
    return run


def relay_calls(trace, marker):
    """The calls into kernel32 of the one process of a +pid,+relay trace
    that called `marker`, in order: (name, arguments, result), the numbers
    as their low 32 bits (the 64-bit relay shows whole registers), the
    result None where the call did not return."""
    calls, open_calls = {}, {}
    for line in trace.splitlines():
        found = re.match(r"^([0-9a-f]+):([0-9a-f]+):(Call|Ret)\s+KERNEL32\.(\w+)\(([^)]*)\)(?: retval=([0-9a-f]+))?",
                         line)
        if not found:
            continue
        pid, thread, kind, name, args, retval = found.groups()
        mine = calls.setdefault(pid, [])
        if kind == "Call":
            numbers = [int(a, 16) & 0xFFFFFFFF for a in args.split(",") if re.fullmatch(r"[0-9a-f]+", a)]
            open_calls.setdefault(thread, []).append(len(mine))
            mine.append((name, numbers, None))
        elif open_calls.get(thread):
            at = open_calls[thread].pop()
            mine[at] = (mine[at][0], mine[at][1], int(retval, 16) & 0xFFFFFFFF)
    chosen = [c for c in calls.values() if any(name == marker for name, _, _ in c)]
    return chosen[0] if len(chosen) == 1 else []


def have_locale(name):
    listed = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE, text=True).stdout.split()
    return name.lower().replace("-", "") in [n.lower().replace("-", "") for n in listed]


def make_locale(language, name):
    if not have_locale(name):
        subprocess.run(["localedef", "-i", language, "-f", "UTF-8", name], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def helpers_asleep(paths, locale):
    """The helper, copied to each of `paths`, asleep under Wine in `locale`
    until the block ends: processes under names of the test's choosing."""
    sleepers = []
    try:
        for path in paths:
            shutil.copyfile(HELPER, path)
            child = subprocess.Popen(["wine", path, "sleep"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=wine_env(LC_ALL=locale))
            sleepers.append(child)
            if child.stdout.readline() != b"ready\n":
                raise AssertionError("%s did not start under Wine" % path)
        yield
    finally:
        for child in sleepers:
            child.stdin.close()
            child.wait(timeout=TIMEOUT)
            child.stdout.close()


# What Windows XP SP3 (32-bit) and XP x64 (64-bit) export, for the names
# these exes import, from the minimum versions in Microsoft's documentation
# of each function (Windows 2000 or XP for all of them). A new import that is
# not here has to be checked against that documentation first.
XP_EXPORTS = {
    "kernel32.dll": {
        "CloseHandle", "CompareFileTime", "CreateFileA", "GetFileInformationByHandle", "LocalFree", "CreateSemaphoreW", "DeleteCriticalSection", "EnterCriticalSection",
        "ExitProcess", "FreeLibrary", "GetACP", "GetCPInfo", "GetCurrentProcess", "GetCurrentProcessId", "GetCurrentThreadId",
        "GetCommandLineW", "GetFileType", "GetLastError", "GetLocaleInfoA", "GetModuleFileNameA", "GetModuleHandleA",
        "GetModuleHandleW", "GetProcAddress", "GetProcessTimes", "GetStartupInfoA", "GetStdHandle",
        "GetSystemDirectoryA", "GetSystemTimeAsFileTime", "GetThreadLocale", "GetVersionExA", "GlobalMemoryStatusEx",
        "InitializeCriticalSection",
        "IsDebuggerPresent", "LeaveCriticalSection", "LoadLibraryA", "LoadLibraryW", "OpenProcess",
        "RaiseException", "ReleaseSemaphore", "RtlCaptureContext", "SetErrorMode", "SetLastError",
        "SetProcessWorkingSetSize", "SetUnhandledExceptionFilter", "Sleep", "TlsAlloc", "TlsFree", "TlsGetValue",
        "TlsSetValue", "VirtualAlloc", "VirtualFree", "VirtualProtect", "VirtualQuery", "WaitForSingleObject",
        "WideCharToMultiByte", "WriteFile",
        # A run's own files, written whole: the receipt, the document and
        # the metrics; the host's name for the document.
        "DeleteFileA", "FlushFileBuffers", "GetComputerNameA", "GetSystemInfo", "GetTickCount", "MoveFileExA",
        "ReadFile",
        # Whose the files are that a run reads and writes, and the links on
        # the way to them; settings in UTF-8, names for the document.
        "GetFileAttributesA", "GetFullPathNameA", "MultiByteToWideChar",
        # Whether standard error is a console, where a wait shows itself.
        "GetConsoleMode",
        # Which rights a measurement takes: the limited one from Vista on.
        "GetVersion"},
    "psapi.dll": {"GetProcessMemoryInfo"},
    # A folder's owner and rights, for --check-folder.
    "advapi32.dll": {"ConvertSidToStringSidA", "EqualSid", "GetAce", "GetSecurityInfo", "GetTokenInformation",
                     "OpenProcessToken"},
    "user32.dll": {"CharToOemA", "CharUpperBuffA", "GetSystemMetrics"},
    "msvcrt.dll": {
        "__getmainargs", "__initenv", "__p__acmdln", "__p__commode", "__p__fmode", "__set_app_type",
        "__setusermatherr", "_acmdln", "_amsg_exit", "_cexit", "_close", "_commode", "_errno", "_fmode",
        "_initterm", "_iob", "_onexit", "_read", "abort", "calloc", "exit", "fprintf", "free", "fwrite", "malloc",
        "memchr", "memcmp", "memcpy", "memmove", "memset", "realloc", "signal", "strcmp", "strlen", "strncmp",
        "vfprintf",
        # C89's streams and error texts, which no longer read the settings
        # files.
        "fclose", "feof", "ferror", "fopen", "fread", "strerror"},
}
# The x64 editions' unwinder, in kernel32 from XP x64 on, and msvcrt's
# stream table as its 64-bit build names it.
XP_X64_EXPORTS = {"kernel32.dll": {"RtlLookupFunctionEntry", "RtlUnwindEx", "RtlVirtualUnwind",
                                   "__C_specific_handler"},
                  "msvcrt.dll": {"__iob_func"}}


def imports_by_dll(exe):
    dump = subprocess.run([BINUTILS + "-objdump", "-p", exe], stdout=subprocess.PIPE, text=True, check=True).stdout
    names, dll = {}, None
    for line in dump.splitlines():
        found = re.match(r"\s*DLL Name: (\S+)", line)
        if found:
            dll = found.group(1).lower()
            names[dll] = set()
        elif dll and re.match(r"^\t[0-9a-f]+\t +\d+ +\w+$", line):
            names[dll].add(line.split()[-1])
        elif not line.strip():
            dll = dll if names.get(dll) == set() else None
    return names


class ImportTable(unittest.TestCase):
    def test_every_import_exists_on_windows_xp(self):
        allowed = {dll: set(names) | (XP_X64_EXPORTS.get(dll, set()) if IS_64 else set())
                   for dll, names in XP_EXPORTS.items()}
        for dll, names in imports_by_dll(EXE).items():
            self.assertIn(dll, allowed)
            self.assertEqual(names - allowed[dll], set(), dll)

    def test_only_system_dlls_and_no_toolhelp_import(self):
        dump = subprocess.run([BINUTILS + "-objdump", "-p", EXE], stdout=subprocess.PIPE, text=True,
                              check=True).stdout
        self.assertIn("file format " + PE_FORMAT, subprocess.run([BINUTILS + "-objdump", "-f", EXE],
                                                                  stdout=subprocess.PIPE, text=True).stdout)
        dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", dump)}
        # Known DLLs only, which the loader takes from the system folder;
        # psapi is none before Windows 7, so it is loaded by its full path.
        self.assertTrue(dlls <= {"kernel32.dll", "user32.dll", "msvcrt.dll", "advapi32.dll"}, dlls)
        imported = set(re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)$", dump, re.M))
        for name in ("OpenProcess", "SetProcessWorkingSetSize", "CloseHandle", "GetSystemDirectoryA"):
            self.assertIn(name, imported)
        for name in ("CreateToolhelp32Snapshot", "Process32First", "Process32Next", "K32GetProcessMemoryInfo",
                     "GetProcessMemoryInfo", "SetProcessInformation"):
            self.assertNotIn(name, imported)
        # A console program that starts on the oldest Windows of its kind.
        self.assertRegex(dump, r"Subsystem\s+00000003\s+\(Windows CUI\)")
        for field in ("OSystem", "Subsystem"):
            self.assertRegex(dump, r"Major%sVersion\s+%d\n" % (field, OS_VERSION[0]))
            self.assertRegex(dump, r"Minor%sVersion\s+%d\n" % (field, OS_VERSION[1]))
        size = os.path.getsize(EXE)
        print("\n%s: %d bytes; imports from %s" % (EXE_NAME.decode(), size, ", ".join(sorted(dlls))))
        # Static, with no printf of mingw's (which alone adds some 100 KiB):
        # the totals, the receipt and the document took the 32-bit exe from
        # 187 to 229 KiB, the run's trusted files and settings in UTF-8 to 258.
        self.assertLess(size, 288 * 1024)


class UnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(PREFIX, ignore_errors=True)
        os.makedirs(SCRATCH, exist_ok=True)
        # The first start makes the prefix; a persistent server keeps the
        # later runs fast.
        subprocess.run(["wineboot", "-i"], env=wine_env(), timeout=300, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=wine_env(), timeout=300)
        cls.server = subprocess.Popen(["wineserver", "-f", "-p"], env=wine_env())
        # Brings up Wine's own services now, so that no test's traced run
        # becomes their parent.
        subprocess.run(["wine", EXE], env=wine_env(), timeout=300, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=wine_env(), timeout=60)
        cls.server.wait(timeout=60)

    def wine(self, args, stdout=subprocess.PIPE, **env):
        return run_wine(args, stdout=stdout, stderr=subprocess.PIPE, env=wine_env(**env), timeout=TIMEOUT)

    def test_report_lists_wine_processes_and_its_own_entry(self):
        run = self.wine([HELPER, "launch", windows_path(EXE)])
        self.assertEqual(run.returncode, 0, run.stderr)
        own_id = int(re.search(rb"child (\d+)", run.stderr).group(1))
        blocks = parse_report(run.stdout)
        names = {b["name"] for b in blocks}
        self.assertIn(b"services.exe", names)
        own = [b for b in blocks if b["pid"] == own_id]
        self.assertEqual(len(own), 1)
        self.assertEqual(own[0]["name"], EXE_NAME)
        self.assertIsNotNone(own[0]["before"])
        print("\nunder Wine (%s): %d processes; own entry %s: %d" % (ARCH, len(blocks), EXE_NAME.decode(), own_id))

    def test_a_file_gets_128_byte_blocks(self):
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        report, trace = os.path.join(SCRATCH, "report.txt"), os.path.join(SCRATCH, "trace.txt")
        with open(report, "wb") as f:
            run = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=write", "-e", "signal=none",
                                  "-X", "raw", "-s", "0", "wine", EXE], stdout=f, stderr=subprocess.PIPE,
                           env=wine_env(), timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        data = open(report, "rb").read()
        parse_report(data)
        # Wine writes through a descriptor of its own: take the one whose
        # writes add up to the report.
        writes = collections.defaultdict(list)
        for line in open(trace):
            m = re.match(r"(\d+)\s+write\((?:0x)?([0-9a-f]+), [^,]*, (0x)?([0-9a-f]+)\)", line)
            if m:
                writes[(m.group(1), m.group(2))].append(int(m.group(4), 16 if m.group(3) else 10))
        candidates = [sizes for sizes in writes.values() if sum(sizes) == len(data)]
        self.assertTrue(candidates, "no descriptor carried the report")
        sizes = candidates[0]
        self.assertEqual(len(sizes), (len(data) + 127) // 128)
        self.assertTrue(all(s == 128 for s in sizes[:-1]), sizes)

    def test_only_the_32_bit_exe_on_64_bit_windows_says_it_is_the_wrong_one(self):
        notice = (b"pelmotrine.exe is the 32-bit exe: on this 64-bit Windows it cannot show working sets above "
                  b"4 GiB. Run pelmotrine64.exe here.\r\n")
        expected = {EXE: b""}
        if IS_64 and EXE32:
            expected[EXE32] = notice  # the 64-bit prefix runs the 32-bit exe under WoW64
        for exe, stderr in expected.items():
            run = self.wine([exe])
            self.assertEqual((run.returncode, run.stderr), (0, stderr), exe)
            self.assertTrue(any(b["name"] == os.path.basename(exe).encode() for b in parse_report(run.stdout)))

    def test_help_and_version_answer_without_a_report(self):
        # A file that "-?" would match as a wildcard: the argument must reach
        # the program as typed.
        cwd = os.path.join(SCRATCH, "cwd")
        os.makedirs(cwd, exist_ok=True)
        open(os.path.join(cwd, "-a"), "w").close()
        seen = {}
        for args in (["/?"], ["-?"], ["--help"], ["-V"], ["--bogus"], ["/?", "/?"]):
            run = run_wine([EXE] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                           env=wine_env(), timeout=TIMEOUT)
            seen[" ".join(args)] = (run.returncode, run.stdout, run.stderr)
        usage = seen["/?"][1]
        self.assertTrue(usage.startswith(b"Usage: " + EXE_NAME + b" [OPTION]...\r\n"), usage)
        self.assertTrue(usage.endswith(b"\r\nSee README.txt beside the exe for the whole manual.\r\n"), usage)
        self.assertEqual(usage.count(b"\n"), usage.count(b"\r\n"))
        version = seen["-V"][1]
        self.assertRegex(version, BUILD_VERSION + rb"\r\n\Z")
        self.assertEqual(seen, {"/?": (0, usage, b""), "-?": (0, usage, b""), "--help": (0, usage, b""),
                                "-V": (0, version, b""),
                                "--bogus": (2, b"", EXE_NAME + b": --bogus: is no option\r\nTry '" + EXE_NAME +
                                            b" --help' for more information.\r\n"),
                                "/? /?": (2, b"", EXE_NAME + b": /?: takes no other argument\r\nTry '" + EXE_NAME +
                                          b" --help' for more information.\r\n")})

    def test_idle_and_dry_runs_keep_the_grammar(self):
        # Wine's processes are busy or idle as they happen to be: each block
        # must be one of the run's forms, and a dry run must trim nothing.
        idle_lines = {None, b"ERROR - PROCEEDING", b"IN USE - LEFT AS IT IS", b"NOT MARKED - LEFT AS IT IS"}
        dry_lines = {b"DRY RUN - WOULD TRIM", b"IN USE - LEFT AS IT IS", b"NOT MARKED - LEFT AS IT IS"}
        for args, allowed in ((["--idle", "1"], idle_lines), (["--dry-run"], {b"DRY RUN - WOULD TRIM"}),
                              (["--dry-run", "--idle=1"], dry_lines)):
            run = self.wine([EXE] + args)
            self.assertEqual((run.returncode, run.stderr), (0, b""), args)
            blocks = parse_report(run.stdout)
            own = [b for b in blocks if b["name"] == EXE_NAME]
            self.assertEqual(len(own), 1, args)
            opened = [b for b in blocks if b["opened"]]
            self.assertTrue(opened, args)
            for block in opened:
                self.assertIn(block["step"], allowed, (args, block))
            # Marks are set: some process that was opened was tested.
            if "--dry-run" not in args or len(args) > 1:
                self.assertTrue(any(b["step"] != b"NOT MARKED - LEFT AS IT IS" for b in opened), args)

    def test_totals_a_receipt_and_the_document_of_two_runs(self):
        import json
        import jsonschema
        state, document = os.path.join(SCRATCH, "receipt.txt"), os.path.join(SCRATCH, "run.json")
        for path in (state, document):
            if os.path.exists(path):
                os.unlink(path)
        helper = os.path.join(SCRATCH, "pelmo-back.exe")
        shutil.copyfile(HELPER, helper)
        child = subprocess.Popen(["wine", helper, "retouch", "32", "200"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=wine_env())
        try:
            self.assertEqual(child.stdout.readline(), b"ready\n")
            options = ["--only=pelmo-back.exe", "--state", windows_path(state)]
            first = self.wine([EXE] + options)
            self.assertEqual(first.returncode, 0, first.stderr)
            self.assertIn(b": no receipt there yet; this run compares with no last run\r\n", first.stderr)
            time.sleep(1)
            second = self.wine([EXE] + options + ["--totals", "--json", windows_path(document)])
        finally:
            child.stdin.close()
            child.wait(timeout=TIMEOUT)
            child.stdout.close()
        self.assertEqual((second.returncode, second.stderr), (0, b""))
        blocks, totals = parse_report(second.stdout, with_totals=True)
        back = [b for b in blocks if b["name"] == b"pelmo-back.exe"]
        self.assertEqual(len(back), 1)
        # The same process, known again by its creation time. Wine's trim
        # empties no working set, so nothing was given and nothing comes back.
        self.assertEqual(back[0]["came_back"][:2], (0, 0), back[0])
        with open(state) as f:
            receipt = f.read().split("\n")
        self.assertEqual(receipt[:2], ["pelmotrine receipt 2", "boot -"])
        entry = [line.split() for line in receipt[4:] if line.split()[:1] == [str(back[0]["pid"])]]
        self.assertEqual(len(entry), 1, receipt)
        self.assertGreater(int(entry[0][1]), 10 ** 17)  # a FILETIME: 100 ns since 1601
        self.assertEqual(entry[0][5], "-")  # Windows counts no major faults per process
        # A trim that gave back nothing counts as such, and its block says so.
        self.assertEqual((totals[b"Trimmed"], totals[b"Left with nothing to take"]), (b"0", b"1"), totals)
        self.assertTrue(back[0].get("nothing_taken"), back[0])
        self.assertTrue(totals[b"Came back"].startswith(b"0 KB of 0 KB that 1 processes gave back"), totals)
        # Windows keeps no free memory and no pressure: no line of them, and
        # the document's members are null.
        self.assertFalse({b"Free", b"Memory pressure", b"I/O pressure"} & set(totals), totals)
        with open(SCHEMA) as f:
            schema = json.load(f)
        with open(document) as f:
            run = json.load(f)
        jsonschema.validate(run, schema)
        self.assertIsNone(run["run"]["boot_id"])
        self.assertIsNone(run["system"]["before"]["free_bytes"])
        self.assertIsInstance(run["system"]["before"]["committed_bytes"], int)
        self.assertEqual([p["outcome"] for p in run["processes"] if p["name"] == "pelmo-back.exe"],
                         ["nothing-to-take"])
        print("\nunder Wine (%s), the block %r and the totals %r" % (ARCH, back[0], totals), end="")

    def test_a_file_the_run_may_not_write_or_read_stops_it_before_any_trim(self):
        folder = os.path.join(SCRATCH, "run-files")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "a-folder"))
        exe = os.path.basename(EXE).encode()
        rows = [
            (["--json", windows_path(os.path.join(folder, "a-folder"))],
             b"--json " + windows_path(os.path.join(folder, "a-folder")).encode() +
             b": is no regular file, which a run never writes through or replaces: name a new file or a regular "
             b"one, and read that; nothing was touched\r\n"),
            (["--state", windows_path(os.path.join(folder, "missing", "receipt.txt"))],
             b"--state " + windows_path(os.path.join(folder, "missing", "receipt.txt")).encode() +
             b": its folder is missing; nothing was touched\r\n"),
            (["--settings", windows_path(os.path.join(folder, "a-folder"))],
             b"--settings: '" + windows_path(os.path.join(folder, "a-folder")).encode() +
             b"' is no regular file\r\nTry '" + exe + b" --help' for more information.\r\n"),
        ]
        for args, said in rows:
            run = self.wine([EXE] + args)
            self.assertEqual((run.returncode, run.stdout, run.stderr), (2, b"", exe + b": " + said), args)
        # Nothing was left in the folders it was pointed at.
        self.assertEqual(os.listdir(folder), ["a-folder"])
        self.assertEqual(os.listdir(os.path.join(folder, "a-folder")), [])
        shutil.rmtree(folder)

    def test_names_are_chosen_without_regard_to_case_and_units_are_refused(self):
        own = EXE_NAME.upper()
        only = self.wine([EXE, "--only", own.decode(), "--dry-run"])
        self.assertEqual((only.returncode, only.stderr), (0, b""))
        chosen = {b["name"]: b["step"] for b in parse_report(only.stdout)}
        self.assertEqual(chosen.pop(EXE_NAME), b"DRY RUN - WOULD TRIM")
        self.assertTrue(chosen and all(step == b"NOT CHOSEN - LEFT AS IT IS" for step in chosen.values()), chosen)
        excluded = self.wine([EXE, "--exclude", "*" + own[-6:].decode()])
        self.assertEqual(excluded.returncode, 0)
        [block] = [b for b in parse_report(excluded.stdout) if b["name"] == EXE_NAME]
        self.assertEqual(block["step"], b"NOT CHOSEN - LEFT AS IT IS")
        for option in ("--only-unit", "--exclude-unit"):
            refused = self.wine([EXE, option, "x.service"])
            self.assertEqual((refused.returncode, refused.stdout), (2, b""), option)
            self.assertEqual(refused.stderr.split(b"\r\n")[0],
                             EXE_NAME + b": " + option.encode() + b": chooses by systemd unit, which only Linux has")

    def test_an_id_that_passed_to_a_new_process_is_not_opened(self):
        # The walk blocks on a full pipe right after its snapshot; the listed
        # victim ends, and suspended processes are started until one gets its
        # id. The block under the victim's name must be the open failure.
        victim_exe = os.path.join(SCRATCH, "victim.exe")
        shutil.copyfile(HELPER, victim_exe)
        victim = subprocess.Popen(["wine", victim_exe, "idle"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=wine_env())
        victim_id = int(victim.stdout.readline().split()[1])
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: one page
        os.write(write_end, b"x" * 4096)
        run = subprocess.Popen(["wine", EXE], stdout=write_end, stderr=subprocess.PIPE, env=wine_env())
        os.close(write_end)
        reuser = None
        try:
            deadline = time.monotonic() + TIMEOUT
            comm = os.path.basename(EXE)[:15]
            runs_exe = lambda folder: open(folder + "/comm").read().strip() == comm
            while not blocked_writing(runs_exe):
                self.assertLess(time.monotonic(), deadline, "the walk never blocked on its pipe")
                time.sleep(0.05)
            victim.stdin.close()
            victim.wait(timeout=TIMEOUT)
            reuser = subprocess.Popen(["wine", HELPER, "reuse", str(victim_id)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, env=wine_env())
            outcome = reuser.stdout.readline().split()
        finally:
            data = read_to_end(read_end)
            os.close(read_end)
            run.wait(timeout=TIMEOUT)
            if reuser is not None:
                reuser.stdin.close()
                reuser.wait(timeout=TIMEOUT)
                reuser.stdout.close()
            victim.stdout.close()
        self.assertTrue(outcome and outcome[0] != b"failed",
                        "the reusing helper ended with %r: %r" % (reuser.returncode, outcome))
        if outcome[0] != b"reused":
            self.skipTest("id %d did not come back in %s tries" % (victim_id, outcome[1].decode()))
        blocks = {b["pid"]: b for b in parse_report(data[4096:])}
        print("\nid %d came back after %s tries: %r" % (victim_id, outcome[1].decode(), blocks[victim_id]))
        self.assertEqual(blocks[victim_id]["name"], b"victim.exe")
        self.assertFalse(blocks[victim_id]["opened"])

    def test_the_system_reads_the_version_resource(self):
        run = self.wine([HELPER, "version", windows_path(EXE)])
        self.assertEqual(run.returncode, 0, run.stderr)
        # The build's own version, as --version gives it.
        version = self.wine([EXE, "-V"]).stdout.decode().strip()[len("Pelmotrine "):]
        self.assertRegex(version, "^" + re.escape(RELEASE))
        # The numeric file version, which installers compare, is the one
        # the build's own rule gives for its commit.
        source_id = version.split("+git")[1] if "+git" in version else ""
        major, minor = RELEASE.split("~")[0].split(".")
        numeric = subprocess.run(["cmake", "-DSOURCE_ID=" + source_id, "-DMAJOR=" + major, "-DMINOR=" + minor, "-P",
                                  os.path.join(HERE, "..", "..", "cmake", "file_version.cmake")],
                                 stderr=subprocess.PIPE, check=True).stderr.decode().strip()
        self.assertEqual(run.stdout.replace(b"\r", b"").decode().splitlines(), [
            "ProductName=Pelmotrine", "ProductVersion=" + version, "FileVersion=" + version,
            "FileDescription=Makes every running process give back physical memory",
            "OriginalFilename=" + EXE_NAME.decode(), "FileVersionNumber=" + numeric])

    def test_the_loader_finds_an_as_invoker_manifest_for_vista_to_11(self):
        run = self.wine([HELPER, "manifest", windows_path(EXE)])
        self.assertEqual(run.returncode, 0, run.stderr)
        root = ElementTree.fromstring(run.stdout)
        v1, v3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
        level = root.find("%strustInfo/%ssecurity/%srequestedPrivileges/%srequestedExecutionLevel" % ((v3,) * 4))
        self.assertEqual((level.get("level"), level.get("uiAccess")), ("asInvoker", "false"))
        supported = [e.get("Id") for e in root.iter("{urn:schemas-microsoft-com:compatibility.v1}supportedOS")]
        self.assertEqual(supported, ["{e2011457-1546-43c5-a5fe-008deee3d3f0}",   # Vista
                                     "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",   # 7
                                     "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",   # 8
                                     "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",   # 8.1
                                     "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])  # 10 and 11
        self.assertEqual(root.find(v1 + "assemblyIdentity").get("name"), "Pelmotrine." + EXE_NAME.decode()[:-4])

    def test_the_shipped_scheduled_task_registers(self):
        # Wine's Task Scheduler parses the file as Windows would read it
        # (UTF-16, its declaration) and refuses XML that is not well formed;
        # it does not check the schema, which the packaging test does.
        task = os.path.join(os.path.dirname(EXE), "packaging", "pelmotrine-task.xml")
        with open(task, "rb") as f:
            text = f.read().decode("utf-16")
        broken = os.path.join(SCRATCH, "broken-task.xml")
        with open(broken, "wb") as f:
            f.write(text.replace("</Priority>", "</Priorty>").encode("utf-16"))
        for name, path, status in (("Pelmotrine", task, 0), ("Broken", broken, 1)):
            run = self.wine(["schtasks", "/Create", "/TN", name, "/XML", windows_path(path)])
            self.assertEqual(run.returncode, status, (name, run.stdout, run.stderr))
        stored = os.listdir(os.path.join(PREFIX, "drive_c", "windows", "system32", "tasks"))
        self.assertEqual(sorted(stored), ["Pelmotrine"])

    def task_command(self):
        """The shipped task's Command and Arguments, as its XML gives them."""
        task = os.path.join(os.path.dirname(EXE), "packaging", "pelmotrine-task.xml")
        with open(task, "rb") as f:
            root = ElementTree.fromstring(re.sub(r"^<\?xml[^>]*\?>", "", f.read().decode("utf-16").lstrip("\ufeff")))
        ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
        return root.find("t:Actions/t:Exec/t:Command", ns).text, root.find("t:Actions/t:Exec/t:Arguments", ns).text

    def start_task(self, command, arguments):
        """Starts a task's command line as Task Scheduler composes it. Where
        Wine's cmd could not start the exe (its own words in errors.txt, as
        run_wine meets them on a loaded machine), it is started again, twice
        at most."""
        line = os.path.join(SCRATCH, "task-line.txt")
        with open(line, "w") as f:
            f.write(command + "\n" + arguments + "\n")
        errors = os.path.join(PREFIX, "drive_c", "ProgramData", "Pelmotrine", "errors.txt")
        for attempt in range(3):
            status = self.wine([HELPER, "task", windows_path(line)]).returncode
            try:
                with open(errors, "rb") as f:
                    if b"Can't recognize" not in f.read():
                        break
            except OSError:
                break
            print("\nWine's cmd could not start the exe (try %d)" % (attempt + 1))
        return status

    def install_from_zip_folder(self):
        """Runs install.cmd from a folder laid out as the zip has it."""
        unpacked = os.path.join(SCRATCH, "unpacked")
        shutil.rmtree(unpacked, ignore_errors=True)
        os.makedirs(unpacked)
        packaging = os.path.join(os.path.dirname(EXE), "packaging")
        for script in ("install.cmd", "uninstall.cmd", "run-task.cmd", "which-exe.cmd", "defaults.txt", "settings.txt",
                       "README.txt"):
            shutil.copy(os.path.join(packaging, script), unpacked)
        shutil.copy(SCHEMA, unpacked)
        for name in ("pelmotrine.exe", "pelmotrine64.exe"):
            shutil.copy((EXE32 or EXE) if name == "pelmotrine.exe" else EXE, os.path.join(unpacked, name))
        return self.wine(["cmd", "/d", "/c", windows_path(os.path.join(unpacked, "install.cmd"))])

    def test_the_task_reports_on_every_trigger_into_the_installed_folder_only(self):
        reports = os.path.join(PREFIX, "drive_c", "ProgramData", "Pelmotrine")
        program = os.path.join(PREFIX, "drive_c", "Program Files", "Pelmotrine")
        shutil.rmtree(reports, ignore_errors=True)
        shutil.rmtree(program, ignore_errors=True)
        installed = self.install_from_zip_folder()
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.assertEqual(sorted(os.listdir(program)), ["README.txt", "defaults.txt", "pelmotrine.exe",
                                                       "pelmotrine64.exe", "run-document.schema.json", "run-task.cmd",
                                                       "settings.txt", "uninstall.cmd", "which-exe.cmd"])
        self.assertEqual(os.listdir(reports), [])
        # The exe for this kind of Windows: the task runs on both.
        exe = b"pelmotrine64.exe" if IS_64 else b"pelmotrine.exe"
        settings = os.path.join(program, "settings.txt")

        def edit_settings(text):
            with open(settings, "wb") as f:
                f.write(text)

        command, quick = self.task_command()
        self.assertEqual(quick, '/d /c ""%ProgramFiles%\\Pelmotrine\\run-task.cmd""')
        with open(os.path.join(program, "defaults.txt"), "rb") as f:
            self.assertTrue(f.read().endswith(b"\r\n--idle 300\r\n"))
        # The administrator's settings, Notepad's way, with a wait of one
        # second for the five minutes.
        edit_settings(b"\xef\xbb\xbf# quick\r\n--idle 1\r\n--exclude=nothing at all\r\n")
        last = os.path.join(reports, "last-report.txt")
        sizes = []
        for run in range(3):
            self.assertEqual(self.start_task(command, quick), 0, run)
            with open(last, "rb") as f:
                report = f.read()
            blocks, totals = parse_report(report, with_totals=True)
            self.assertTrue(any(b["name"] == EXE_NAME for b in blocks), run)
            # Windows' own figures (Wine gives the commit charge, not the
            # page files' use), and no line of what Windows keeps none of.
            self.assertRegex(totals[b"Committed"], rb"^\d+ KB before, \d+ KB after$")
            self.assertRegex(totals[b"Commit limit"], rb"^\d+ KB before, \d+ KB after$")
            self.assertFalse({b"Free", b"Memory pressure", b"I/O pressure"} & set(totals), totals)
            self.assertEqual(sorted(os.listdir(reports)), ["errors.txt", "last-report.txt", "last-run.json",
                                                           "receipt.txt"])
            # The first run finds no receipt, and says so; the next ones
            # compare with it.
            with open(os.path.join(reports, "errors.txt"), "rb") as f:
                said = f.read()
            self.assertEqual(said, b"" if run else exe + b": --state C:\\ProgramData\\Pelmotrine\\receipt.txt: no "
                             b"receipt there yet; this run compares with no last run\r\n", run)
            self.assertEqual(b"Came back" in totals, run > 0, totals)
            sizes.append(len(report))
            os.utime(last, (0, 0))  # so that the next run is seen to replace it
        print("\nthree task runs, report sizes: %s bytes" % sizes)
        # A run that ends with another status leaves the last report, says
        # why in errors.txt, and leaves an error in the Application log. Wine
        # has no eventcreate: the helper, copied into the system folder under
        # its name, takes its command line.
        edit_settings(b"# refused\r\n--idle 0\r\n")
        stand_in = os.path.join(PREFIX, "drive_c", "windows", "system32", "eventcreate.exe")
        logged = os.path.join(PREFIX, "drive_c", "eventcreate.txt")
        shutil.copy(HELPER, stand_in)
        try:
            self.assertEqual(self.start_task(command, quick), 2)
            with open(logged, "rb") as f:
                entry = f.read()
        finally:
            os.unlink(stand_in)
            if os.path.exists(logged):
                os.unlink(logged)
        print("\neventcreate %s" % entry.decode(errors="replace").strip())
        self.assertIn(b"/T ERROR /ID 100 /L APPLICATION /SO Pelmotrine", entry)
        self.assertIn(b"ended with status 2", entry)
        self.assertEqual(os.stat(last).st_mtime, 0)
        with open(os.path.join(reports, "errors.txt"), "rb") as f:
            said = f.read()
        self.assertTrue(said.startswith(exe + b": C:\\Program Files\\Pelmotrine\\settings.txt:2: --idle: '0' is not"),
                        said)
        # Installing again keeps the administrator's settings.
        self.assertEqual(self.install_from_zip_folder().returncode, 0)
        with open(settings, "rb") as f:
            self.assertEqual(f.read(), b"# refused\r\n--idle 0\r\n")
        edit_settings(b"--idle 1\r\n")
        # Where the folder is missing, no file, or a link, nothing runs and nothing is made.
        elsewhere = os.path.join(SCRATCH, "elsewhere")
        shutil.rmtree(elsewhere, ignore_errors=True)
        os.makedirs(elsewhere)
        shutil.rmtree(reports)
        # Wine shows a folder of another Unix user as owned by S-1-5-7 and
        # one that every Unix user may write to as writable by Everyone
        # (S-1-1-0): as near as it comes to a folder that a plain user made.
        def folder(mode, owner=None):
            os.makedirs(reports)
            os.chmod(reports, mode)
            if owner is not None:
                os.chown(reports, owner, -1)

        shapes = [("missing", lambda: None),
                  ("a file", lambda: open(reports, "w").close()),
                  ("a link", lambda: os.symlink(elsewhere, reports)),
                  ("writable by everyone", lambda: folder(0o777))]
        if IS_ROOT:
            shapes.append(("another user's", lambda: folder(0o755, 65534)))
        for shape, make in shapes:
            make()
            self.assertEqual(self.start_task(command, quick), 5, shape)
            self.assertEqual(os.listdir(elsewhere), [], shape)
            if shape == "missing":
                self.assertFalse(os.path.lexists(reports))
            elif os.path.isdir(reports) and not os.path.islink(reports):
                self.assertEqual(os.listdir(reports), [], shape)
                os.rmdir(reports)
            else:
                os.unlink(reports)
        # install.cmd refuses a link, and makes a folder that was already there anew.
        os.symlink(elsewhere, reports)
        self.assertEqual(self.install_from_zip_folder().returncode, 5)
        self.assertTrue(os.path.islink(reports))
        os.unlink(reports)
        os.makedirs(reports)
        with open(os.path.join(reports, "report.new"), "w") as f:
            f.write("left by someone else")
        self.assertEqual(self.install_from_zip_folder().returncode, 0)
        self.assertEqual(os.listdir(reports), [])
        self.assertEqual(self.start_task(command, quick), 0)
        self.assertEqual(sorted(os.listdir(reports)), ["errors.txt", "last-report.txt", "last-run.json",
                                                       "receipt.txt"])

    def test_the_exe_for_each_machine(self):
        # The system's machine, from a 32-bit console too, and on ARM64 the
        # build that first emulates x64 (Windows 11).
        unpacked = os.path.join(SCRATCH, "which")
        shutil.rmtree(unpacked, ignore_errors=True)
        os.makedirs(unpacked)
        shutil.copy(os.path.join(os.path.dirname(EXE), "packaging", "which-exe.cmd"), unpacked)
        key = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"
        views = ["/reg:32", "/reg:64"] if IS_64 else ["/reg:32"]
        kept = self.wine(["reg", "query", key, "/v", "CurrentBuildNumber"]).stdout.split()[-1].decode()
        rows = [("x86", "", "19045", "pelmotrine.exe"), ("AMD64", "", "19045", "pelmotrine64.exe"),
                ("x86", "AMD64", "19045", "pelmotrine64.exe"), ("ARM64", "", "19045", "pelmotrine.exe"),
                ("x86", "ARM64", "19045", "pelmotrine.exe"), ("ARM64", "", "22000", "pelmotrine64.exe"),
                ("x86", "ARM64", "22631", "pelmotrine64.exe")]
        try:
            for machine, wow, build, chosen in rows:
                for view in views:
                    self.wine(["reg", "add", key, "/v", "CurrentBuildNumber", "/d", build, "/f", view])
                with open(os.path.join(unpacked, "ask.cmd"), "w", newline="\r\n") as f:
                    f.write('@echo off\nset "PROCESSOR_ARCHITECTURE=%s"\nset "PROCESSOR_ARCHITEW6432=%s"\n'
                            'call "%%~dp0which-exe.cmd"\necho %%exe%%\n' % (machine, wow))
                run = self.wine(["cmd", "/d", "/c", windows_path(os.path.join(unpacked, "ask.cmd"))])
                self.assertEqual(run.stdout.strip(), chosen.encode(), (machine, wow, build))
        finally:
            for view in views:
                self.wine(["reg", "add", key, "/v", "CurrentBuildNumber", "/d", kept, "/f", view])

    def test_uninstall_removes_the_task_and_the_files_and_the_reports_when_asked(self):
        reports = os.path.join(PREFIX, "drive_c", "ProgramData", "Pelmotrine")
        program = os.path.join(PREFIX, "drive_c", "Program Files", "Pelmotrine")
        stored = os.path.join(PREFIX, "drive_c", "windows", "system32", "tasks", "Pelmotrine")
        unpacked = os.path.join(SCRATCH, "unpacked")
        self.assertEqual(self.install_from_zip_folder().returncode, 0)
        task = os.path.join(os.path.dirname(EXE), "packaging", "pelmotrine-task.xml")
        # /F: over a task that another test registered, as README.txt says.
        created = self.wine(["schtasks", "/Create", "/TN", "Pelmotrine", "/XML", windows_path(task), "/F"])
        self.assertEqual(created.returncode, 0, created.stderr)
        self.assertTrue(os.path.exists(stored) and os.path.isdir(program) and os.path.isdir(reports))
        # The uninstall installed beside the program, run by each console
        # this Windows has: the task and the folder go. (Run from the program
        # folder itself it carries on from a copy in TEMP; Wine's cmd holds
        # a running batch file open, which Windows' does not, so that path
        # is for a real Windows to confirm: here the installed file runs
        # from beside the zip's.)
        consoles = ["C:\\windows\\system32\\cmd.exe"] + (["C:\\windows\\syswow64\\cmd.exe"] if IS_64 else [])
        for console in consoles:
            if console != consoles[0]:
                self.assertEqual(self.install_from_zip_folder().returncode, 0)
                created = self.wine(["schtasks", "/Create", "/TN", "Pelmotrine", "/XML", windows_path(task), "/F"])
                self.assertEqual(created.returncode, 0, created.stderr)
            installed = os.path.join(unpacked, "installed-uninstall.cmd")
            shutil.copy(os.path.join(program, "uninstall.cmd"), installed)
            run = self.wine([console, "/d", "/c", windows_path(installed)])
            self.assertEqual(run.returncode, 0, (console, run.stdout, run.stderr))
            self.assertIn(b"Pelmotrine is removed.", run.stdout, console)
            self.assertEqual((os.path.exists(stored), os.path.exists(program), os.path.isdir(reports)),
                             (False, False, True), console)
        uninstall = windows_path(os.path.join(unpacked, "uninstall.cmd"))
        # Again, with the reports; a second run finds nothing and is no failure.
        run = self.wine(["cmd", "/d", "/c", uninstall, "/reports"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertFalse(os.path.lexists(reports))
        # (A link there is removed with rd alone, which Windows takes for the
        # link; Wine's rd goes to the folder it leads to, so that path is
        # for a real Windows to confirm.)

    def test_each_run_asks_the_rights_its_steps_take(self):
        # From a relay trace, for one helper: the plain run asks 0x510, as it
        # always has; a run with options on Vista and later (Wine is) the
        # limited query right and PROCESS_SET_QUOTA, and the right to set
        # information under --lower-priority. Wine 8 has
        # SetProcessInformation and refuses the memory priority (error 1):
        # the block says so. The priority itself lies behind a pointer, which
        # the trace does not show; the unit tests' fake checks it.
        helper = os.path.join(SCRATCH, "pelmo-low.exe")
        shutil.copyfile(HELPER, helper)
        child = subprocess.Popen(["wine", helper, "idle"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=wine_env())
        rights = {(): 0x510, ("--only", "pelmo-low.exe"): 0x1100,
                  ("--only", "pelmo-low.exe", "--lower-priority"): 0x1300}
        try:
            pid = int(child.stdout.readline().split()[1])
            runs = {args: self.wine([EXE] + list(args), WINEDEBUG="+pid,+relay") for args in rights}
        finally:
            child.stdin.close()
            child.wait(timeout=TIMEOUT)
            child.stdout.close()
        for args, run in runs.items():
            self.assertEqual(run.returncode, 0, args)
            own = [b for b in parse_report(run.stdout) if b["pid"] == pid]
            self.assertEqual(len(own), 1, run.stdout)
            # Measured with the rights asked.
            self.assertIsNotNone(own[0]["before"], args)
            self.assertIsNotNone(own[0]["after"], args)
            calls = relay_calls(run.stderr.decode("latin-1"), "CreateToolhelp32Snapshot")
            opens = [at for at, (name, a, _) in enumerate(calls) if name == "OpenProcess" and a[2:] == [pid]]
            self.assertEqual([calls[at][1] for at in opens], [[rights[args], 0, pid]], args)
            handle = calls[opens[0]][2]
            # The helper's calls: up to the next open (a handle's value is
            # given again to the next process).
            after = calls[opens[0] + 1:]
            mine = after[:next((at for at, c in enumerate(after) if c[0] == "OpenProcess"), len(after))]
            priority = [(a, result) for name, a, result in mine if name == "SetProcessInformation"]
            trims = [a for name, a, _ in mine if name == "SetProcessWorkingSetSize"]
            if "--lower-priority" not in args:
                self.assertEqual((priority, trims), ([], [[handle, 0xFFFFFFFF, 0xFFFFFFFF]]), args)
                continue
            # The one process, ProcessMemoryPriority (0), a record of 4 bytes;
            # nothing emptied.
            self.assertEqual(len(priority), 1, priority)
            a, result = priority[0]
            self.assertEqual((a[0], a[1], a[3], trims), (handle, 0, 4, []))
            self.assertEqual(own[0]["step"],
                             b"MEMORY PRIORITY VERY LOW - TAKEN FIRST WHEN NEEDED" if result else b"ERROR - PROCEEDING")

    def test_standard_output_is_left_open_at_the_end(self):
        # On Windows a close reports no failure the writes did not, so the
        # handle stays the process's own until it exits.
        report = os.path.join(SCRATCH, "relay-report.txt")
        with open(report, "wb") as out:
            run = self.wine([EXE, "--dry-run"], stdout=out, WINEDEBUG="+pid,+relay")
        self.assertEqual(run.returncode, 0)
        calls = relay_calls(run.stderr.decode("latin-1"), "CreateToolhelp32Snapshot")
        # The C runtime asks for the same handle at its start.
        output = {result for name, args, result in calls if name == "GetStdHandle" and args == [0xfffffff5]}
        self.assertEqual(len(output), 1, output)
        used = [name for name, args, _ in calls if args[:1] == list(output)]
        self.assertIn("WriteFile", used)
        self.assertNotIn("CloseHandle", used)
        self.assertIn(("ExitProcess", [0]), [c[:2] for c in calls])
        with open(report, "rb") as f:
            self.assertTrue(parse_report(f.read()))

    def test_no_dll_is_taken_from_the_exes_folder(self):
        # A psapi.dll beside the exe, with Wine told to prefer a DLL it
        # finds over its own, as Windows before 7 does for psapi: loaded by
        # name, it is that one (the helper shows it); the exe takes
        # GetProcessMemoryInfo from the system folder only.
        folder = os.path.join(SCRATCH, "planted")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for source, name in ((EXE, os.path.basename(EXE)), (HELPER, "win_helper.exe"),
                             (os.path.join(os.path.dirname(EXE), "planted_dll.dll"), "psapi.dll")):
            shutil.copy(source, os.path.join(folder, name))
        loaded = lambda: sorted(f for f in os.listdir(folder) if f.lower().endswith(".loaded"))
        helper = self.wine([windows_path(os.path.join(folder, "win_helper.exe")), "load", "psapi.dll"],
                           WINEDLLOVERRIDES="psapi=n,b")
        self.assertEqual((helper.returncode, loaded()), (0, ["psapi.dll.loaded"]))
        os.unlink(os.path.join(folder, "psapi.dll.loaded"))
        run = self.wine([windows_path(os.path.join(folder, os.path.basename(EXE)))], WINEDLLOVERRIDES="psapi=n,b")
        self.assertEqual(run.returncode, 0, run.stderr)
        blocks = parse_report(run.stdout)
        self.assertTrue(any(b["before"] is not None for b in blocks))
        self.assertEqual(loaded(), [])

    def test_an_unforeseen_failure_ends_with_the_abort_report_and_status_1(self):
        # Not the C++ runtime's own end, whose status 3 reads here as
        # "memory was not short".
        probe = os.path.join(os.path.dirname(HELPER), "win_abort_probe.exe")
        for how in ("throw", "terminate"):
            run = self.wine([probe, how])
            self.assertEqual(run.returncode, 1, how)
            self.assertEqual(masked(run.stderr), abort_report(b"Unerwarteter Abbruch.", module=b"win_abort_probe.exe",
                                                              kind=b"ETerminate"), how)
        # A crash that the system lets the program catch, not its 0xC0000005.
        run = self.wine([probe, "crash"])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(masked(run.stderr), abort_report(b"Zugriffsverletzung.", module=b"win_abort_probe.exe",
                                                          kind=b"EAccessViolation"))

    def test_dev_full_gives_one_abort_report(self):
        with open("/dev/full", "wb") as full:
            run = self.wine([EXE], stdout=full)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(masked(run.stderr), abort_report(b"E/A-Fehler 112.", module=EXE_NAME))
        print("\nabort report under Wine, /dev/full: %r" % run.stderr)

    @unittest.skipUnless(IS_ROOT, "needs root to generate the locales")
    def test_double_byte_names_keep_their_trail_backslash(self):
        make_locale("ja_JP", "ja_JP.UTF-8")
        make_locale("en_US", "en_US.UTF-8")
        sleeper = os.path.join(SCRATCH, "\u8868test.exe")  # code page 932: 95 5C, then test.exe
        seen = {}
        for locale in ("ja_JP.UTF-8", "en_US.UTF-8"):
            with helpers_asleep([sleeper], locale):
                run = self.wine([EXE], LC_ALL=locale)
            self.assertEqual(run.returncode, 0)
            seen[locale] = [b["name"] for b in parse_report(run.stdout) if b["name"].endswith(b"test.exe")]
        self.assertEqual(seen["ja_JP.UTF-8"], [bytes.fromhex("955c746573742e657865")])
        # A western locale: no double-byte rule, and code page 1252 has no such character.
        self.assertEqual(seen["en_US.UTF-8"], [b"?test.exe"])

    @unittest.skipUnless(IS_ROOT, "needs root to generate the locales")
    def test_names_match_as_windows_matches_file_names(self):
        # Every letter of the code page folds, a double-byte character is one
        # character whose trail byte never folds, and a pattern that the code
        # page cannot hold is refused rather than changed (Thai is in neither
        # 1252 nor 932; 932 holds the Greek lambda).
        make_locale("ja_JP", "ja_JP.UTF-8")
        make_locale("en_US", "en_US.UTF-8")
        cases = [("en_US.UTF-8", ["\u00c4rger.exe", "x.exe"], "\u00e4rger.exe", "\u00c4rger.exe"),
                 # 83 41 and 83 61 in code page 932: they differ in the trail byte alone.
                 ("ja_JP.UTF-8", ["\u30a2.exe", "\u30c2.exe"], "\u30a2.exe", "\u30a2.exe")]
        for locale, names, pattern, expected in cases:
            with helpers_asleep([os.path.join(SCRATCH, name) for name in names], locale):
                run = self.wine([EXE, "--only", pattern, "--dry-run"], LC_ALL=locale)
                refused = self.wine([EXE, "--only", "\u03bb\u0e01.exe", "--dry-run"], LC_ALL=locale)
            self.assertEqual((run.returncode, run.stderr), (0, b""), locale)
            code_page = "cp932" if locale.startswith("ja") else "cp1252"
            steps = {b["name"].decode(code_page): b["step"] for b in parse_report(run.stdout)}
            print("\n%s, --only %s: %s" % (locale, pattern, {n: steps.get(n) for n in names}))
            for name in names:
                self.assertEqual(steps[name], b"DRY RUN - WOULD TRIM" if name == expected
                                 else b"NOT CHOSEN - LEFT AS IT IS", (locale, name))
            self.assertEqual((refused.returncode, refused.stdout), (2, b""), locale)
            self.assertTrue(refused.stderr.startswith(EXE_NAME + b": the command line: holds characters that the "
                                                                 b"ANSI code page lacks"), refused.stderr)

    @unittest.skipUnless(IS_ROOT, "needs root to generate the locales")
    def test_a_settings_file_in_utf8_names_processes_in_the_code_page_and_the_document_in_utf8(self):
        # Notepad saves UTF-8, with its mark or without; the names are in
        # the ANSI code page. UTF-16 is refused with a way out, and so is a
        # character the code page lacks (Thai, in neither 1252 nor 932).
        # '[' is a plain character in a Windows pattern.
        import json
        make_locale("ja_JP", "ja_JP.UTF-8")
        make_locale("en_US", "en_US.UTF-8")
        settings = os.path.join(SCRATCH, "utf8-settings.txt")
        document = os.path.join(SCRATCH, "names.json")
        cases = [("en_US.UTF-8", "\u00c4rger.exe", ["\u00c4rger.exe", "\u00c3\u00a9.exe", "app[1].exe"]),
                 ("ja_JP.UTF-8", "\u30a2.exe", ["\u30a2.exe", "app[1].exe"])]
        for locale, excluded, names in cases:
            with helpers_asleep([os.path.join(SCRATCH, name) for name in names], locale):
                for mark in (b"\xef\xbb\xbf", b""):
                    with open(settings, "wb") as f:
                        f.write(mark + ("--exclude %s\r\n--exclude app[1].exe\r\n" % excluded).encode("utf-8"))
                    run = self.wine([EXE, "--settings", windows_path(settings), "--dry-run", "--json",
                                     windows_path(document)], LC_ALL=locale)
                    self.assertEqual((run.returncode, run.stderr), (0, b""), (locale, mark))
                    code_page = "cp932" if locale.startswith("ja") else "cp1252"
                    steps = {b["name"].decode(code_page): b["step"] for b in parse_report(run.stdout)}
                    for name in names:
                        self.assertEqual(steps[name] == b"NOT CHOSEN - LEFT AS IT IS",
                                         name in (excluded, "app[1].exe"), (locale, mark, name))
                    with open(document, encoding="utf-8") as f:
                        shown = {p["name"] for p in json.load(f)["processes"]}
                    self.assertTrue(set(names) <= shown, (names, sorted(shown)))
                with open(settings, "wb") as f:
                    f.write("--exclude \u0e01.exe\r\n".encode("utf-8"))
                lacking = self.wine([EXE, "--settings", windows_path(settings)], LC_ALL=locale)
                with open(settings, "wb") as f:
                    f.write("--exclude x.exe\r\n".encode("utf-16"))
                wide = self.wine([EXE, "--settings", windows_path(settings)], LC_ALL=locale)
            shown_path = windows_path(settings).encode()
            self.assertEqual((lacking.returncode, lacking.stdout), (2, b""), locale)
            self.assertTrue(lacking.stderr.startswith(EXE_NAME + b": " + shown_path + b":1: this line: holds a "
                                                      b"character that the system's code page for names lacks"),
                            lacking.stderr)
            self.assertEqual((wide.returncode, wide.stdout), (2, b""), locale)
            self.assertTrue(wide.stderr.startswith(EXE_NAME + b": --settings: '" + shown_path + b"' is saved as "
                                                   b"UTF-16: save it as UTF-8 or ANSI"), wide.stderr)

    @unittest.skipUnless(IS_ROOT, "needs root to generate the locales")
    def test_the_german_texts_come_out_right_on_any_code_page(self):
        # The texts' umlauts by Unicode, whatever the ANSI code page; what
        # the console's code page lacks becomes its nearest letter. A file
        # name stays in the ANSI code page's own conversion.
        probe = os.path.join(os.path.dirname(HELPER), "win_console_probe.exe")
        ungueltig = "55 6E 67 %s 6C 74 69 67 65 72 20 44 61 74 65 69 6E 61 6D 65 2C 20 67 65 %s 66 66 6E 65 74 65"
        expected = {"en_US.UTF-8": (ungueltig % ("81", "94"), "codepages 1252 437"),   # as CharToOemA gave
                    "ru_RU.UTF-8": (ungueltig % ("75", "6F"), "codepages 1251 866"),   # not 1251's soft sign
                    "ja_JP.UTF-8": (ungueltig % ("75", "6F"), "codepages 932 932")}    # not a lead byte
        for locale, (report, codepages) in expected.items():
            make_locale(locale.split(".")[0], locale)
            run = self.wine([probe], LC_ALL=locale)
            self.assertEqual(run.returncode, 0, run.stderr)
            lines = run.stdout.decode().replace("\r", "").splitlines()
            self.assertEqual((lines[0], lines[2]), ("report " + report, codepages), locale)

    def test_a_working_set_above_4_gib_is_read_whole(self):
        if not IS_64:
            self.skipTest("only the 64-bit exe reads working sets above 4 GiB")
        if free_memory_gib() < 8:
            self.skipTest("needs 8 GiB of free memory for a 5 GiB working set, has %.1f" % free_memory_gib())
        helper = subprocess.Popen(["wine", HELPER, "touch", "5120"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=wine_env())
        try:
            self.assertEqual(helper.stdout.readline(), b"ready\n")
            seen = {}
            for exe in [EXE] + ([EXE32] if EXE32 else []):
                run = self.wine([exe])
                self.assertEqual(run.returncode, 0, run.stderr)
                seen[os.path.basename(exe)] = [b["before"] for b in parse_report(run.stdout)
                                               if b["name"] == b"win_helper.exe"]
        finally:
            helper.stdin.close()
            helper.wait(timeout=TIMEOUT)
            helper.stdout.close()
        print("\n5 GiB helper, Before in KB: %s" % seen)
        self.assertEqual(len(seen[os.path.basename(EXE)]), 1)
        # Whole, not cut at 4 GiB; another walk on the machine, or its swap,
        # may have taken a few pages of the 5 GiB meanwhile.
        self.assertGreaterEqual(seen[os.path.basename(EXE)][0], 4.5 * 1024 * 1024)


if __name__ == "__main__":
    unittest.main(verbosity=2)
