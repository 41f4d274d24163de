"""What a user installs: cmake --install, the .deb and the .rpm (each
installed into a scratch root and run from there), the systemd units and
the confinement they claim, lintian's verdict, two builds that give the same
bytes, the fleet command run for real, the man page and the Windows zip.
The exes' version resources are read as the system reads them, under Wine."""
import glob
import gzip
import hashlib
import contextlib
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import sys
import time
import unittest
import urllib.request
import zipfile
from xml.etree import ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host import NOBODY, OWN_PID_NAMESPACE, main_watching, without_outside_page_outs  # noqa: E402
from report_grammar import BUILD_VERSION, VERSION, parse_report  # noqa: E402
import container  # noqa: E402

BUILD = os.environ.get("NATIVE_BUILD", "")
WINDOWS_BUILD = os.environ.get("WINDOWS_BUILD", "")
SOURCE = os.environ.get("SOURCE_DIR", "")
SCRATCH = os.environ.get("SCRATCH", "/var/tmp/pelmotrine-packaging")
TIMEOUT = 300
IS_ROOT = os.geteuid() == 0
MEMORY_CHILD = os.environ.get("MEMORY_CHILD", "")
UNITS = ("pelmotrine.service", "pelmotrine.timer")
# The fleet role, as the packages ship it beside the playbook.
ROLE_DIRS = ["roles", "roles/pelmotrine"] + ["roles/pelmotrine/" + d for d in ("defaults", "meta", "tasks", "templates")]
ROLE_FILES = ["share/doc/pelmotrine/examples/roles/pelmotrine/" + f for f in
              ("defaults/main.yml", "meta/main.yml", "tasks/main.yml", "templates/pelmotrine.j2")]
MIB = 1 << 20
# The first packaged build, 0.1~b, whose service read its options from
# /etc/default/pelmotrine: the upgrade test builds it from this commit.
FIRST_RELEASE = "045f506"
# The commit's id as the build takes it, for builds of a copy without its
# history.
SOURCE_ID = subprocess.run(["git", "-C", SOURCE or ".", "log", "-1", "--format=%cd.%h", "--abbrev=7",
                            "--date=format-local:%Y%m%d%H%M%S"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True, env=dict(os.environ, TZ="UTC")).stdout.strip() or "20261225000000.0000000"
# Another walk on the machine, seen while a test measures its own processes.
WATCH = None
# Runs a command beside a child, as init of a namespace of its own.
BESIDE_CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plans", "beside_child.py")


def debian_packages(names):
    """Debian's own packages, downloaded once into the test cache beside
    the container's root; none where apt cannot fetch them."""
    cache = os.path.join(os.path.dirname(container.CACHE), "debs")
    os.makedirs(cache, exist_ok=True)
    found = []
    for name in names:
        have = glob.glob(os.path.join(cache, name + "_*.deb"))
        if not have:
            subprocess.run(["apt-get", "download", "-qq", name], cwd=cache, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=TIMEOUT)
            have = glob.glob(os.path.join(cache, name + "_*.deb"))
        if not have:
            return []
        found.append(sorted(have)[-1])
    return found


def later_release(deb, folder):
    """`deb` again with a newer version: a later release to upgrade to."""
    tree = os.path.join(fresh("later-release"), "tree")
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    with open(os.path.join(tree, "DEBIAN/control")) as f:
        control = f.read()
    version = re.search(r"^Version: (.*)$", control, re.M).group(1)
    with open(os.path.join(tree, "DEBIAN/control"), "w") as f:
        f.write(control.replace("Version: " + version, "Version: " + version + ".1"))
    built = os.path.join(folder, "pelmotrine_%s.1_amd64.deb" % version)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, built], check=True, stdout=subprocess.DEVNULL)
    return built


def fresh(name):
    path = os.path.join(SCRATCH, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def cpack(build, generator, out):
    subprocess.run(["cpack", "-G", generator, "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
                   check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
    packages = [f for f in os.listdir(out) if f.endswith("." + generator.lower())]
    assert len(packages) == 1, packages
    return os.path.join(out, packages[0])


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


_installed = {}


def installed_deb():
    """The .deb, installed once into a scratch root: (deb, root)."""
    if not _installed:
        deb = cpack(BUILD, "DEB", fresh("deb"))
        root = fresh("root")
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "usr/sbin"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        subprocess.run(dpkg_in(root) + ["-i", deb], check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        _installed.update(deb=deb, root=root)
    return _installed["deb"], _installed["root"]


_first_release = {}


def first_release_packages():
    """The .deb and the .rpm of the first build, 0.1~b, whose service read
    PELMOTRINE_OPTIONS from /etc/default/pelmotrine: built once from its
    commit, which a clone of the project holds; None where it does not."""
    if not _first_release:
        tree = os.path.join(fresh("first-release"), "source")
        os.makedirs(tree)
        archive = subprocess.run(["git", "-C", SOURCE, "archive", FIRST_RELEASE], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        if archive.returncode != 0:
            return None
        subprocess.run(["tar", "-x", "-C", tree], input=archive.stdout, check=True)
        step = lambda *args: subprocess.run(list(args), cwd=tree, check=True, stdout=subprocess.DEVNULL,
                                            timeout=TIMEOUT * 3)
        step("cmake", "-S", ".", "-B", "build", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=OFF")
        step("cmake", "--build", "build", "-j", str(os.cpu_count() or 2), "--target", "pelmotrine", "man_page")
        for kind in ("DEB", "RPM"):
            _first_release[kind] = cpack(os.path.join(tree, "build"), kind, fresh("first-release-" + kind.lower()))
    return _first_release


def dpkg_in(root):
    return ["dpkg", "--root=" + root, "--force-depends", "--force-script-chrootless", "--log=/dev/null"]


def unit_capabilities():
    """The capability bounding set the service unit claims, as setpriv wants it."""
    with open(os.path.join(SOURCE, "packaging", "systemd", "pelmotrine.service.in")) as f:
        caps = re.search(r"^CapabilityBoundingSet=(.*)$", f.read(), re.M).group(1).split()
    return "-all," + ",".join("+" + c[len("CAP_"):].lower() for c in caps)


class LinuxInstall(unittest.TestCase):
    def test_cmake_install_layout(self):
        prefix = fresh("prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        files = sorted(os.path.relpath(os.path.join(d, f), prefix) for d, _, fs in os.walk(prefix) for f in fs)
        self.assertEqual(files, ["etc/pelmotrine/settings",
                                 "lib/systemd/system-preset/50-pelmotrine.preset",
                                 "lib/systemd/system/pelmotrine.service", "lib/systemd/system/pelmotrine.timer",
                                 "lib/tmpfiles.d/pelmotrine.conf", "sbin/pelmotrine",
                                 "share/doc/pelmotrine/changelog.gz", "share/doc/pelmotrine/copyright",
                                 "share/doc/pelmotrine/examples/pelmotrine.yml"] + ROLE_FILES +
                                ["share/doc/pelmotrine/run-document.schema.json"] +
                                ["share/man/man8/pelmotrine.8.gz", "share/pelmotrine/defaults",
                                 "share/pelmotrine/migrate-settings", "share/pelmotrine/publish-run"])
        self.assertTrue(os.access(os.path.join(prefix, "sbin/pelmotrine"), os.X_OK))
        # The service runs the binary where this install put it.
        with open(os.path.join(prefix, "lib/systemd/system/pelmotrine.service")) as f:
            unit = f.read()
        self.assertIn("\nExecStart=%s/sbin/pelmotrine --settings %s/share/pelmotrine/defaults --settings "
                      "%s/etc/pelmotrine/settings --totals --summary --state /var/lib/pelmotrine/receipt --json "
                      "/var/lib/pelmotrine/last-run.json --metrics /var/lib/pelmotrine/pelmotrine.prom\n"
                      % (prefix, prefix, prefix), unit)
        self.assertNotIn("Environment", unit)

    def test_man_page_renders_without_warnings(self):
        page = os.path.join(BUILD, "packaging", "pelmotrine.8")  # made from docs/pelmotrine.8.in
        groff = subprocess.run(["groff", "-t", "-ww", "-z", "-man", "-Tutf8", page], stderr=subprocess.PIPE, text=True)
        self.assertEqual((groff.returncode, groff.stderr), (0, ""))
        if shutil.which("mandoc"):  # a second reader, which also parses the date
            lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", page], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            self.assertEqual((lint.returncode, lint.stdout), (0, ""))
        shown = subprocess.run(["man", "-l", page], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, MANPAGER="cat", MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
        self.assertEqual(shown.returncode, 0, shown.stderr)
        plain = re.sub(r".\x08", "", shown.stdout)  # the pager's overstrike bold
        for heading in ("SYNOPSIS", "OPTIONS", "EXIT STATUS", "CAVEATS", "PRIVILEGES", "ProcessList:", "MADV_PAGEOUT"):
            self.assertIn(heading, plain)

    def test_deb_installs_into_a_scratch_root_and_runs(self):
        deb, root = installed_deb()
        self.assertRegex(os.path.basename(deb), r"^pelmotrine_" + re.escape(VERSION) + r"_\w+\.deb$")
        depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], stdout=subprocess.PIPE, text=True).stdout
        self.assertIn("libc6", depends)
        installed = os.path.join(root, "usr/sbin/pelmotrine")
        run = subprocess.run(OWN_PID_NAMESPACE + [installed], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([b["name"] for b in parse_report(run.stdout)], [b"pelmotrine"])
        with gzip.open(os.path.join(root, "usr/share/man/man8/pelmotrine.8.gz"), "rt") as page:
            self.assertTrue(page.read().startswith("'\\\" t\n.TH PELMOTRINE 8"))  # tbl, then the title
        # The units are shipped where this system's systemd names them, and
        # nothing enables them; the settings file is a conffile.
        unit_dir = subprocess.run(["pkg-config", "--variable=systemdsystemunitdir", "systemd"],
                                  stdout=subprocess.PIPE, text=True).stdout.strip() or "/lib/systemd/system"
        for unit in UNITS:
            self.assertTrue(os.path.isfile(os.path.join(root, unit_dir.lstrip("/"), unit)))
        conffiles = subprocess.run(["dpkg-deb", "-I", deb, "conffiles"], stdout=subprocess.PIPE, text=True).stdout
        self.assertEqual(conffiles, "/etc/pelmotrine/settings\n")
        self.assertFalse(os.path.exists(os.path.join(root, "etc/systemd")))

    def test_deb_removes_cleanly(self):
        deb = cpack(BUILD, "DEB", fresh("deb-remove"))
        root = fresh("root-remove")
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        subprocess.run(dpkg_in(root) + ["-i", deb], check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        subprocess.run(dpkg_in(root) + ["-r", "pelmotrine"], check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        left = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(root, "usr")) for f in fs]
        self.assertEqual(left, [])

    def test_each_build_has_its_own_version_between_the_first_build_and_the_release(self):
        deb, root = installed_deb()
        version = subprocess.run(["dpkg-deb", "-f", deb, "Version"], stdout=subprocess.PIPE, text=True).stdout.strip()
        commit = subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%cd.%h", "--abbrev=7",
                                 "--date=format-local:%Y%m%d%H%M%S"], stdout=subprocess.PIPE, text=True,
                                env=dict(os.environ, TZ="UTC"))
        if commit.returncode == 0:
            self.assertEqual(version, "0.1~b+git" + commit.stdout.strip())
        # The binary says the same.
        said = subprocess.run([os.path.join(root, "usr/sbin/pelmotrine"), "--version"], stdout=subprocess.PIPE)
        self.assertEqual(said.stdout, b"Pelmotrine " + version.encode() + b"\n")
        # After the first build, which had no commit in its version, and an
        # older commit; before the release.
        for earlier, later in (("0.1~b", version), ("0.1~b+git20261224235959.fffffff", version), (version, "0.1")):
            self.assertEqual(subprocess.run(["dpkg", "--compare-versions", earlier, "lt", later]).returncode, 0,
                             (earlier, later))
            if shutil.which("rpm"):
                compare = subprocess.run(["rpm", "--eval", '%%{lua: print(rpm.vercmp("%s", "%s"))}' % (earlier, later)],
                                         stdout=subprocess.PIPE, text=True).stdout.strip()
                self.assertEqual(compare, "-1", (earlier, later))

    @unittest.skipUnless(shutil.which("lintian"), "needs lintian")
    def test_lintian_finds_no_error_or_warning_and_the_binary_is_hardened(self):
        deb, _ = installed_deb()
        run = subprocess.run(["lintian", "--tag-display-limit", "0", "--pedantic", "--display-info", deb],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT)
        tags = [line for line in run.stdout.splitlines() if re.match(r"^[EW]: ", line) or "hardening-" in line]
        self.assertEqual(tags, [])


class SystemdUnits(unittest.TestCase):
    @unittest.skipUnless(shutil.which("systemd-analyze"), "needs systemd-analyze")
    def test_units_pass_systemd_analyze_verify(self):
        _, root = installed_deb()
        # The verification resolves the units' default dependencies in the
        # root: the system's own targets and slices stand in for a system.
        unit_dir = os.path.join(root, "lib/systemd/system")
        for name in os.listdir("/usr/lib/systemd/system"):
            if name.endswith((".target", ".slice")) and not os.path.exists(os.path.join(unit_dir, name)):
                shutil.copy2(os.path.join("/usr/lib/systemd/system", name), unit_dir, follow_symlinks=False)
        # And so do the system's own commands that the service runs around
        # the program.
        for command in ("/bin/sh", "/bin/rm"):
            os.makedirs(os.path.dirname(root + command), exist_ok=True)
            if not os.path.exists(root + command):
                shutil.copy2(command, root + command)
        run = subprocess.run(["systemd-analyze", "verify", "--root=" + root] +
                             [os.path.join(unit_dir, u) for u in UNITS],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT,
                             env=dict(os.environ, MANPATH=os.path.join(root, "usr/share/man")))
        self.assertEqual((run.returncode, run.stdout), (0, ""))

    def test_the_docs_show_the_units_as_shipped(self):
        with open(os.path.join(SOURCE, "docs", "periodic-and-fleet.md")) as f:
            docs = f.read()
        for unit in UNITS:
            path = os.path.join(SOURCE, "packaging", "systemd", unit)
            with open(path if os.path.exists(path) else path + ".in") as f:
                text = f.read().replace("@PELMOTRINE_SBINDIR@", "/usr/sbin").replace(
                    "@PELMOTRINE_SETTINGS@", "/etc/pelmotrine/settings").replace(
                    "@PELMOTRINE_DEFAULTS@", "/usr/share/pelmotrine/defaults").replace(
                    "@PELMOTRINE_PUBLISH@", "/usr/share/pelmotrine/publish-run")
            shown = "".join("    " + line if line.strip() else "\n" for line in text.splitlines(True))
            self.assertIn(shown, docs, unit)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "needs systemd-analyze")
    def test_the_service_scores_2_or_less_in_the_security_review(self):
        _, root = installed_deb()
        run = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                              os.path.join(root, "lib/systemd/system/pelmotrine.service")],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT)
        score = float(re.search(r"Overall exposure level for pelmotrine\.service: ([0-9.]+)", run.stdout).group(1))
        print("\nsystemd-analyze security: %.1f" % score)
        self.assertLessEqual(score, 2.0, run.stdout)

    @unittest.skipUnless(IS_ROOT and MEMORY_CHILD, "needs root and the memory child")
    def test_the_services_rights_reach_another_user_and_no_more(self):
        # The service's own user is no root and holds the unit's capabilities
        # as ambient ones; with them another user's file pages leave, without
        # them that process stays closed.
        _, root = installed_deb()
        shared = reachable_folder()
        installed = os.path.join(shared, "pelmotrine")
        shutil.copy(os.path.join(root, "usr/sbin/pelmotrine"), installed)
        data, child = os.path.join(shared, "data"), os.path.join(shared, "pelmo-other")
        caps = unit_capabilities()
        unmarking = caps.replace(",+dac_override", "")
        ownerless = caps.replace(",+setuid", "")
        self.assertNotEqual(unmarking, caps)
        self.assertNotEqual(ownerless, caps)
        service_user = ["setpriv", "--reuid=61234", "--regid=61234", "--clear-groups"]
        seen = {}
        # The service's own command line: the child is idle, so it is marked,
        # and trimmed after the wait, only where its clear_refs can be written,
        # and only under the rights of its owner, which the service takes on.
        for rights in (caps, unmarking, ownerless, "-all"):
            def attempt():
                synced_data_file(data, 64)
                shutil.copy(MEMORY_CHILD, child)
                # In a namespace of its own, so that these rights reach no
                # process of the machine's.
                plan = {"child": NOBODY + [child, "file=" + data, "mib=64"], "settle": data,
                        "run": service_user + ["--inh-caps=" + rights, "--ambient-caps=" + rights,
                                               "--bounding-set=" + rights, installed, "--idle", "1"]}
                out = subprocess.run(OWN_PID_NAMESPACE + [sys.executable, BESIDE_CHILD, json.dumps(plan)],
                                     stdout=subprocess.PIPE, timeout=TIMEOUT * 2, check=True)
                return json.loads(out.stdout)

            run = without_outside_page_outs(WATCH, attempt, "user 61234 with " + rights)
            stdout, pid = bytes.fromhex(run["stdout"]), run["pid"]
            self.assertEqual(run["status"], 0, bytes.fromhex(run["stderr"]))
            blocks = {b["pid"]: b for b in parse_report(stdout)}
            seen[rights] = blocks[pid]
            self.assertGreater(len(blocks), 1)  # the walk went on past it
        confined = seen[caps]
        print("\nuser 61234 with %s: %r; without dac_override: %r; without setuid: %r; with none: %r"
              % (caps, confined, seen[unmarking], seen[ownerless], seen["-all"]))
        self.assertTrue(confined["opened"] and confined["trimmed"], confined)
        self.assertGreaterEqual(confined["before"], 64 * 1024)
        self.assertLessEqual(confined["after"], 16 * 1024)
        self.assertEqual(seen[unmarking]["step"], b"NOT MARKED - LEFT AS IT IS")
        self.assertGreaterEqual(seen[unmarking]["after"], 64 * 1024)
        self.assertEqual(seen[ownerless]["step"], b"ERROR - PROCEEDING")
        self.assertGreaterEqual(seen[ownerless]["after"], 64 * 1024)
        self.assertFalse(seen["-all"]["opened"], seen["-all"])


def forget_runs(box):
    """The service's receipt, document and metrics removed, so that the next
    run is a first one."""
    box.shell("rm -f /var/lib/pelmotrine/receipt /var/lib/pelmotrine/last-run.json /var/lib/pelmotrine/pelmotrine.prom")


def reachable_folder():
    """A folder that every user can enter, whatever the checkout's own path:
    the processes of other users run and map files from here."""
    path = "/var/tmp/pelmotrine-test-shared"
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    os.chmod(path, 0o755)
    return path


def synced_data_file(path, mib):
    """A disk file the test maps; synced, since pages under writeback are
    not paged out. It is nobody's, whose processes map it: a file's pages
    are paged out only as its owner, one who may write it, or a holder of
    CAP_FOWNER could."""
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(MIB))
        f.flush()
        os.fsync(f.fileno())
    os.chmod(path, 0o644)
    os.chown(path, 65534, 65534)


def settle_page_lists(path):
    """Freshly faulted pages wait in per-CPU batches before reclaim can see
    them; dropping the file's unmapped cache drains every CPU's batch."""
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)


# What a dry run says of a chosen process.
DRY_RUN_STEPS = {b"DRY RUN - WOULD TRIM", b"NOTHING TO TAKE - LEFT AS IT IS"}


@unittest.skipUnless(IS_ROOT, "needs root to boot a container")
@unittest.skipIf(container.missing_tools(), "needs %s" % " ".join(container.missing_tools()))
class RealSystemd(unittest.TestCase):
    """The .deb in a real systemd: a minimal Debian booted with nspawn."""

    def setUp(self):
        self.shared = fresh("container-shared")
        os.chmod(self.shared, 0o755)
        self.deb = os.path.basename(cpack(BUILD, "DEB", self.shared))
        self.started = time.monotonic()

    def tearDown(self):
        print("\n%s: %.1f s" % (self.id().rsplit(".", 1)[1], time.monotonic() - self.started))

    def install(self, box):
        box.run(["dpkg", "-i", "/srv/shared/" + self.deb])

    def use_settings(self, box, text):
        """`text`, byte for byte, as the box's settings file."""
        with open(os.path.join(self.shared, "settings"), "w") as f:
            f.write(text)
        box.run(["cp", "/srv/shared/settings", "/etc/pelmotrine/settings"])

    @unittest.skipUnless(MEMORY_CHILD, "needs the memory child")
    def test_the_service_trims_another_user_keeps_its_report_and_logs_a_failure_at_err(self):
        synced_data_file(os.path.join(self.shared, "data"), 64)
        shutil.copy(MEMORY_CHILD, os.path.join(self.shared, "pelmo-other"))
        with container.Container(self.shared) as box:
            self.install(box)
            self.assertEqual(box.run(["systemctl", "is-enabled", "pelmotrine.timer"], check=False).stdout,
                             b"disabled\n")
            # The shipped unit, with a short wait set in the settings file:
            # the idle child is marked and trimmed through the unit's own
            # rights.
            box.shell("echo '--idle 2' >> /etc/pelmotrine/settings")

            def attempt():
                # As the first run: no receipt, document, metrics or journal
                # of a try that another walk crossed.
                forget_runs(box)
                box.shell("journalctl --rotate && journalctl --vacuum-time=1s", timeout=TIMEOUT)
                other = subprocess.Popen(["nsenter", "-t", str(box.leader), "-a"] + NOBODY +
                                         ["/srv/shared/pelmo-other", "file=/srv/shared/data", "mib=64"],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                try:
                    self.assertEqual(other.stdout.readline(), b"ready\n")
                    settle_page_lists(os.path.join(self.shared, "data"))
                    box.run(["systemctl", "start", "pelmotrine.service"])
                    return box.run(["cat", "/var/log/pelmotrine/last-report.txt"]).stdout
                finally:
                    other.stdin.close()
                    other.wait(timeout=TIMEOUT)
                    other.stdout.close()

            report = without_outside_page_outs(WATCH, attempt, "the service and another user's process")
            [block] = [b for b in parse_report(report) if b["name"] == b"pelmo-other"]
            print("\nanother user's process under the service: %r" % block)
            self.assertTrue(block["opened"] and block["trimmed"], block)
            self.assertGreaterEqual(block["before"], 64 * 1024)
            self.assertLessEqual(block["after"], 16 * 1024)
            # The report is no journal traffic, and a good run logs no error:
            # one line at info with the totals and the options (and before it,
            # on this first run, one at info that no receipt is there yet).
            journal = box.run(["journalctl", "-u", "pelmotrine.service", "-o", "cat", "--no-pager"]).stdout
            self.assertNotIn(b"ProcessList:", journal)
            self.assertEqual(box.run(["journalctl", "-u", "pelmotrine.service", "-p", "err", "-o", "cat",
                                      "--no-pager"]).stdout, b"")
            info = box.run(["journalctl", "-u", "pelmotrine.service", "-p", "info..info", "-o", "cat",
                            "--no-pager", "_TRANSPORT=stdout"]).stdout
            self.assertIn(b"pelmotrine: --state /var/lib/pelmotrine/receipt: no receipt there yet", info)
            summary = b"".join(line for line in info.splitlines(True) if line.startswith(b"pelmotrine: status "))
            print("journal: " + summary.decode(errors="replace").strip())
            self.assertRegex(summary, rb"^pelmotrine: status 0; \d+ processes: .*\d+ trimmed.*; given back \d+ KB; "
                                      rb"available \d+ KB before, \d+ KB after; options: --idle 2 --totals --summary "
                                      rb"--state /var/lib/pelmotrine/receipt --json /var/lib/pelmotrine/last-run.json "
                                      rb"--metrics /var/lib/pelmotrine/pelmotrine.prom\n$")
            # The totals end the report; the document and the metrics lie
            # beside it, readable by all, and the receipt in the state folder.
            _, totals = parse_report(report, with_totals=True)
            self.assertIsNotNone(totals)
            print("totals: " + "; ".join("%s: %s" % (k.decode(), v.decode()) for k, v in totals.items()))
            # The report and the document, which name every process, as the
            # system's logs are kept; the metrics for all; the receipt the
            # service's alone.
            listed = box.shell("stat -c '%n %a %U %G' /var/log/pelmotrine/last-report.txt "
                               "/var/log/pelmotrine/last-run.json /var/log/pelmotrine/pelmotrine.prom "
                               "/var/lib/pelmotrine/receipt").stdout
            self.assertRegex(listed, rb"^/var/log/pelmotrine/last-report.txt 640 root adm\n"
                                     rb"/var/log/pelmotrine/last-run.json 640 root adm\n"
                                     rb"/var/log/pelmotrine/pelmotrine.prom 644 root root\n"
                                     rb"/var/lib/pelmotrine/receipt 600 ")
            document = json.loads(box.run(["cat", "/var/log/pelmotrine/last-run.json"]).stdout)
            import jsonschema
            with open(os.path.join(SOURCE, "docs", "run-document.schema.json")) as f:
                jsonschema.validate(document, json.load(f))
            print("document: " + json.dumps(dict(document, processes=document["processes"][:3]), indent=1))
            [entry] = [p for p in document["processes"] if p["name"] == "pelmo-other"]
            # Under --idle every process is tested range by range on Linux.
            self.assertEqual(entry["outcome"], "trimmed-in-part")
            metrics = box.run(["cat", "/var/log/pelmotrine/pelmotrine.prom"]).stdout
            self.assertIn(b'pelmotrine_processes{outcome="trimmed"} ', metrics)
            print("metrics:\n" + metrics.decode())
            promtool = shutil.which("/var/cache/pelmotrine-test/promtool")
            if promtool:
                checked = subprocess.run([promtool, "check", "metrics"], input=metrics, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
                self.assertEqual(checked.returncode, 0, checked.stdout)

            # What the unit's user leaves in its state folder in place of the
            # document and the metrics (a link to a secret, a file of 100 MiB)
            # is not published by root; the last published files stay.
            published = box.shell("cat /var/log/pelmotrine/last-run.json /var/log/pelmotrine/pelmotrine.prom").stdout
            box.shell("cd /var/lib/pelmotrine && rm -f last-run.json pelmotrine.prom && ln -s /etc/shadow last-run.json"
                      " && head -c 104857600 /dev/zero | tr '\\0' '#' > pelmotrine.prom")
            refused = box.shell("/usr/share/pelmotrine/publish-run 2>&1").stdout
            self.assertEqual(refused, b"pelmotrine: /var/lib/pelmotrine/last-run.json is not published: it is no "
                                      b"regular file of the service's own\npelmotrine: /var/lib/pelmotrine/pelmotrine.prom"
                                      b" is not published: it is larger than 16777216 bytes\n")
            self.assertEqual(box.shell("cat /var/log/pelmotrine/last-run.json /var/log/pelmotrine/pelmotrine.prom"
                                       ).stdout, published)
            self.assertEqual(box.shell("ls /var/log/pelmotrine").stdout,
                             b"last-report.txt\nlast-run.json\npelmotrine.prom\n")
            box.shell("rm -f /var/lib/pelmotrine/last-run.json /var/lib/pelmotrine/pelmotrine.prom")

            # A run whose report cannot be written fails, and says so at err.
            box.shell("mkdir -p /run/systemd/system/pelmotrine.service.d && printf '[Service]\\n"
                      "StandardOutput=file:/dev/full\\n' > /run/systemd/system/pelmotrine.service.d/full.conf"
                      " && systemctl daemon-reload")
            failed = box.run(["systemctl", "start", "pelmotrine.service"], check=False)
            self.assertNotEqual(failed.returncode, 0)
            self.assertEqual(box.run(["systemctl", "show", "-P", "Result", "pelmotrine.service"]).stdout,
                             b"exit-code\n")
            errors = box.run(["journalctl", "-u", "pelmotrine.service", "-p", "err", "-o", "cat",
                              "--no-pager"]).stdout
            print("journalctl -p err:\n" + errors.decode(errors="replace"))
            # What the program wrote: the abort report's lines, each an entry of
            # its own, and no empty one.
            written = box.run(["journalctl", "-u", "pelmotrine.service", "-p", "err", "-o", "cat", "--no-pager",
                               "_TRANSPORT=stdout"]).stdout
            self.assertRegex(written, rb"^Exception EInOutError in Modul pelmotrine bei [0-9A-F]{8}\.\n"
                                      rb"E/A-Fehler 112\.\n$")
            # The last good report is kept through the failed run.
            self.assertEqual(box.run(["cat", "/var/log/pelmotrine/last-report.txt"]).stdout, report)

            # The service's CAP_SYS_PTRACE reads /proc and no process's memory:
            # the unit's filter kills the calls that would, in its own sandbox.
            for call in ("process_vm_readv", "process_vm_writev", "ptrace"):
                box.shell("printf '[Service]\\nExecStart=\\nExecStart=/srv/shared/pelmo-other call=%s\\n' > "
                          "/run/systemd/system/pelmotrine.service.d/probe.conf && systemctl daemon-reload" % call)
                box.run(["systemctl", "start", "pelmotrine.service"], check=False)
                shown = dict(line.split(b"=", 1) for line in box.run(
                    ["systemctl", "show", "-p", "Result", "-p", "ExecMainCode", "-p", "ExecMainStatus",
                     "pelmotrine.service"]).stdout.split())
                print("%s under the unit: %r" % (call, shown))
                # Killed (CLD_KILLED) by SIGSYS.
                self.assertEqual((shown[b"Result"], shown[b"ExecMainCode"], shown[b"ExecMainStatus"]),
                                 (b"signal", b"2", b"31"), call)
            box.shell("rm /run/systemd/system/pelmotrine.service.d/probe.conf && systemctl daemon-reload")

            # Memory not short: status 3 counts as success, and the report stays.
            box.shell("rm /run/systemd/system/pelmotrine.service.d/full.conf && systemctl daemon-reload && "
                      "echo '--if-available-below 1' > /etc/pelmotrine/settings")
            box.run(["systemctl", "start", "pelmotrine.service"])
            self.assertEqual(box.run(["systemctl", "show", "-P", "Result", "pelmotrine.service"]).stdout,
                             b"success\n")
            self.assertEqual(box.run(["cat", "/var/log/pelmotrine/last-report.txt"]).stdout, report)

    @unittest.skipUnless(MEMORY_CHILD, "needs the memory child")
    def test_each_settings_line_reaches_the_run_as_written_or_fails_the_unit_naming_it(self):
        # Processes whose names hold what shells and systemd would read in
        # their own way; each run is a dry run that names which it takes.
        names = ["obrien1", "o'brien2", "my prog", "dollar$x", "hash#x", "star*x", "back-x"]
        folder = os.path.join(self.shared, "named")
        os.makedirs(folder)
        for name in names:
            shutil.copy(MEMORY_CHILD, os.path.join(folder, name))
        cases = [
            ("--dry-run\n--only=o'brien*\n", {"o'brien2"}),
            ("# a comment\n  --dry-run\r\n--only   my prog  \n", {"my prog"}),
            ("--dry-run\n--only=dollar$x\n--only=hash#x\n", {"dollar$x", "hash#x"}),
            ("--dry-run\n--only=star\\*x\n", set()),
            ("--dry-run\n--only=*x\n--exclude=d*\n", {"hash#x", "star*x", "back-x"}),
            ("--dry-run\n--only=-x\n", set()),
            ("--dry-run\n--only=*-x\n", {"back-x"}),
        ]
        refused = [
            ('export PELMOTRINE_OPTIONS="--dry-run --only hog*"\n',
             ':1: export PELMOTRINE_OPTIONS="--dry-run --only hog*": is no option'),
            ("--dry-run --only hog*\n", ":1: --dry-run: takes no value"),
            ("--dry-run\n--exclude-unit cron.service --only=x\n", ":2: --exclude-unit: 'cron.service --only=x' "
                                                                   "holds a second option"),
            ("--idle 300s\n", ":1: --idle: '300s' is not a whole number of seconds from 1 to 3600"),
            ("--only --dry-run\n", ":1: --only: '--dry-run' is taken for no value"),
        ]
        # Debian's PostgreSQL layout: postgresql.service only groups the
        # clusters and runs /bin/true; each cluster is an instance of
        # postgresql@.service, in system-postgresql.slice.
        shutil.copy(MEMORY_CHILD, os.path.join(folder, "postgres"))
        units = {"postgresql.service": "[Unit]\nDescription=PostgreSQL RDBMS\n[Service]\nType=oneshot\n"
                                       "ExecStart=/bin/true\nRemainAfterExit=yes\n",
                 "postgresql@.service": "[Unit]\nDescription=PostgreSQL Cluster %i\nPartOf=postgresql.service\n"
                                        "[Service]\nExecStart=/bin/sh -c 'sleep infinity | /srv/shared/named/postgres'\n"}
        with container.Container(self.shared) as box:
            self.install(box)
            for unit, text in units.items():
                with open(os.path.join(self.shared, unit), "w") as f:
                    f.write(text)
                box.run(["cp", "/srv/shared/" + unit, "/etc/systemd/system/" + unit])
            box.run(["systemctl", "daemon-reload"])
            box.run(["systemctl", "start", "postgresql.service", "postgresql@15-main.service"])
            cgroup = box.shell("cat /proc/$(systemctl show -P MainPID postgresql@15-main.service)/cgroup").stdout
            self.assertIn(b"/system.slice/system-postgresql.slice/postgresql@15-main.service", cgroup)
            for text, left in (("--dry-run\n--exclude-unit postgresql.service\n", False),
                               ("--dry-run\n--exclude-unit postgresql@*.service\n", True),
                               ("--dry-run\n--exclude-unit system-postgresql.slice\n", True)):
                self.use_settings(box, text)
                box.run(["systemctl", "start", "pelmotrine.service"])
                blocks = parse_report(box.run(["cat", "/var/log/pelmotrine/last-report.txt"]).stdout)
                [cluster] = [b for b in blocks if b["name"] == b"postgres"]
                print("\n%r: postgres %r" % (text, cluster["step"]))
                # Chosen, a dry run says what a run would do: trim, or take
                # nothing where the process has nothing to take.
                self.assertIn(cluster["step"], {b"NOT CHOSEN - LEFT AS IT IS"} if left else DRY_RUN_STEPS)
            children = [subprocess.Popen(["nsenter", "-t", str(box.leader), "-a", "/srv/shared/named/" + name],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE) for name in names]
            try:
                for child in children:
                    self.assertEqual(child.stdout.readline(), b"ready\n")
                for text, chosen in cases:
                    self.use_settings(box, text)
                    box.run(["systemctl", "start", "pelmotrine.service"])
                    blocks = parse_report(box.run(["cat", "/var/log/pelmotrine/last-report.txt"]).stdout)
                    steps = {b["name"].decode(): b["step"] for b in blocks if b["name"].decode() in names}
                    print("\n%r: %r" % (text, steps))
                    self.assertEqual(sorted(steps), sorted(names), text)
                    self.assertEqual({n for n, step in steps.items() if step in DRY_RUN_STEPS}, chosen, text)
                    self.assertEqual({n for n, step in steps.items() if step == b"NOT CHOSEN - LEFT AS IT IS"},
                                     set(names) - chosen, text)
                report = box.run(["cat", "/var/log/pelmotrine/last-report.txt"]).stdout

                def published_metric(name):
                    metrics = box.run(["cat", "/var/log/pelmotrine/pelmotrine.prom"]).stdout
                    return int(re.search(rb"^%s (\d+)$" % name.encode(), metrics, re.M).group(1))
                good_run = published_metric("pelmotrine_last_success_timestamp_seconds")
                self.assertEqual(published_metric("pelmotrine_exit_status"), 0)
                for text, fault in refused:
                    self.use_settings(box, text)
                    box.run(["journalctl", "--rotate", "--vacuum-time=1s"], check=False)
                    failed = box.run(["systemctl", "start", "pelmotrine.service"], check=False)
                    self.assertNotEqual(failed.returncode, 0, text)
                    shown = box.run(["systemctl", "show", "-p", "Result", "-p", "ExecMainStatus",
                                     "pelmotrine.service"]).stdout
                    self.assertEqual(shown, b"Result=exit-code\nExecMainStatus=2\n", text)
                    errors = box.run(["journalctl", "-u", "pelmotrine.service", "-p", "err", "-o", "cat",
                                      "--no-pager", "_TRANSPORT=stdout"]).stdout.decode()
                    print("%r: %s" % (text, errors.splitlines()[-2:]))
                    self.assertIn("pelmotrine: /etc/pelmotrine/settings" + fault, errors, text)
                    # Nothing ran: the last good report stands. The metrics
                    # and the document say that this run ended with 2 and
                    # when, beside the last good run's figures and time.
                    self.assertEqual(box.run(["cat", "/var/log/pelmotrine/last-report.txt"]).stdout, report)
                    self.assertEqual(published_metric("pelmotrine_exit_status"), 2, text)
                    self.assertEqual(published_metric("pelmotrine_last_success_timestamp_seconds"), good_run)
                    self.assertGreaterEqual(published_metric("pelmotrine_last_run_timestamp_seconds"), good_run)
                    document = json.loads(box.run(["cat", "/var/log/pelmotrine/last-run.json"]).stdout)
                    self.assertEqual(document["last_run"]["exit_status"], 2)
                    self.assertEqual(document["run"]["exit_status"], 0)
                # A missing settings file is no silent default either.
                box.run(["rm", "/etc/pelmotrine/settings"])
                self.assertNotEqual(box.run(["systemctl", "start", "pelmotrine.service"], check=False).returncode, 0)
            finally:
                for child in children:
                    child.stdin.close()
                    child.wait(timeout=TIMEOUT)
                    child.stdout.close()

            # The longest wait fits the unit's limit with ten minutes to spare
            # for the walk; here a wait of 20 s with the same kind of spare.
            with open(os.path.join(SOURCE, "packaging", "systemd", "pelmotrine.service.in")) as f:
                limit = re.search(r"^TimeoutStartSec=(\d+)min$", f.read(), re.M)
            self.assertGreaterEqual(int(limit.group(1)) * 60, 3600 + 600)
            box.shell("echo '--idle 20' > /etc/pelmotrine/settings && "
                      "mkdir -p /run/systemd/system/pelmotrine.service.d && printf '[Service]\\n"
                      "TimeoutStartSec=35s\\n' > /run/systemd/system/pelmotrine.service.d/limit.conf"
                      " && systemctl daemon-reload")
            box.run(["systemctl", "start", "pelmotrine.service"], timeout=TIMEOUT)
            self.assertEqual(box.run(["systemctl", "show", "-p", "Result", "-p", "ExecMainStatus",
                                      "pelmotrine.service"]).stdout, b"Result=success\nExecMainStatus=0\n")

    def test_upgrades_keep_what_was_asked_without_a_prompt(self):
        built = first_release_packages()
        if not built:
            self.skipTest("this checkout has no commit " + FIRST_RELEASE)
        shutil.copy(built["DEB"], self.shared)
        first = os.path.basename(built["DEB"])
        self.assertEqual(first, "pelmotrine_0.1~b_amd64.deb")
        # A later release whose shipped default changes: this build again,
        # with a newer version and another default.
        later = os.path.join(fresh("later-release"), "tree")
        subprocess.run(["dpkg-deb", "-R", os.path.join(self.shared, self.deb), later], check=True)
        with open(os.path.join(later, "DEBIAN/control")) as f:
            control = f.read()
        version = re.search(r"^Version: (.*)$", control, re.M).group(1)
        with open(os.path.join(later, "DEBIAN/control"), "w") as f:
            f.write(control.replace("Version: " + version, "Version: " + version + ".1"))
        with open(os.path.join(later, "usr/share/pelmotrine/defaults"), "a") as f:
            f.write("--if-available-below 50\n")
        subprocess.run(["sh", "-c", "cd %s && find usr -type f | sort | xargs md5sum > DEBIAN/md5sums" % later],
                       check=True)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", later, os.path.join(self.shared, "later.deb")],
                       check=True, stdout=subprocess.DEVNULL)
        # apt as an unattended upgrade runs it: no terminal, no answers.
        apt = ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y"]
        with container.Container(self.shared) as box:
            box.run(["dpkg", "-i", "/srv/shared/" + first])
            box.run(["systemctl", "enable", "pelmotrine.timer"])
            # Quoted as systemd reads it, with a unit pattern that names
            # no unit of any process there.
            with open(os.path.join(self.shared, "old-default"), "w") as f:
                f.write("PELMOTRINE_OPTIONS=\"--idle 2 --exclude 'cron *' --exclude-unit postgresql.service\"\n")
            box.run(["cp", "/srv/shared/old-default", "/etc/default/pelmotrine"])
            old = box.run(["/usr/sbin/pelmotrine", "--version"]).stdout
            upgrade = box.run(apt + ["/srv/shared/" + self.deb], stdin=subprocess.DEVNULL, check=False)
            self.assertEqual(upgrade.returncode, 0, upgrade.stdout + upgrade.stderr)
            settings = box.run(["cat", "/etc/pelmotrine/settings"]).stdout.decode()
            print("\nthe first build's options after the upgrade:\n" + settings[settings.index("# Carried"):])
            self.assertTrue(settings.endswith("\n--idle 2\n--exclude cron *\n--exclude-unit postgresql.service\n"),
                            settings)
            # The pattern of no unit is named where apt shows it and in the
            # journal; the next run takes the options and ends well.
            warning = b"--exclude-unit postgresql.service matches the unit of no process running now"
            self.assertIn(warning, upgrade.stdout + upgrade.stderr)
            self.assertIn(warning, box.run(["journalctl", "-t", "pelmotrine", "--no-pager"]).stdout)
            box.run(["systemctl", "start", "pelmotrine.service"], timeout=TIMEOUT)
            self.assertEqual(box.run(["systemctl", "show", "-P", "ExecMainStatus", "pelmotrine.service"]).stdout,
                             b"0\n")
            self.assertIn(b"options: --idle 2 --exclude=cron * --exclude-unit=postgresql.service",
                          box.run(["journalctl", "-u", "pelmotrine.service", "--no-pager"]).stdout)
            self.assertEqual(box.run(["ls", "/etc/default"]).stdout.split().count(b"pelmotrine"), 0)
            new = box.run(["/usr/sbin/pelmotrine", "--version"]).stdout
            self.assertNotEqual(new, old)
            self.assertEqual(new, b"Pelmotrine " + version.encode() + b"\n")
            self.assertEqual(box.run(["systemctl", "is-enabled", "pelmotrine.timer"]).stdout, b"enabled\n")
            self.assertEqual(box.run(["systemctl", "is-active", "pelmotrine.timer"]).stdout, b"active\n")

            # An edited settings file, and a release whose default changes:
            # still no prompt, the edit kept, the new default in place.
            box.shell("printf -- '--dry-run\\n--only=nothing-at-all\\n' > /etc/pelmotrine/settings")
            upgrade = box.run(apt + ["/srv/shared/later.deb"], stdin=subprocess.DEVNULL, check=False)
            self.assertEqual(upgrade.returncode, 0, upgrade.stdout + upgrade.stderr)
            self.assertNotIn(b"conffile", upgrade.stdout + upgrade.stderr)
            self.assertEqual(box.run(["cat", "/etc/pelmotrine/settings"]).stdout, b"--dry-run\n--only=nothing-at-all\n")
            self.assertIn(b"--if-available-below 50", box.run(["cat", "/usr/share/pelmotrine/defaults"]).stdout)
            self.assertEqual(box.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", "pelmotrine"]).stdout,
                             b"install ok installed " + version.encode() + b".1")
            self.assertEqual(box.run(["systemctl", "is-enabled", "pelmotrine.timer"]).stdout, b"enabled\n")
            box.run(["systemctl", "start", "pelmotrine.service"])
            blocks = parse_report(box.run(["cat", "/var/log/pelmotrine/last-report.txt"]).stdout)
            self.assertTrue(blocks)
            self.assertEqual({b["step"] for b in blocks}, {b"NOT CHOSEN - LEFT AS IT IS"})

    def test_old_options_are_carried_as_systemd_passed_them(self):
        # Each old value, as systemd passed it to the first build's unit
        # (EnvironmentFile=, then an unbraced $PELMOTRINE_OPTIONS), and as the
        # settings file that the upgrade writes from it: the same run's
        # options, in the words of its summary.
        rows = ["\"--idle 1 --exclude 'my prog*'\"", "'--exclude x'", '"--only foo\\* --exclude=a\\"b"',
                '--exclude a\\ --only "c d"  ', '"--exclude $X --exclude `id`"', '"--exclude o\'brien*"',
                "\"--exclude=-x --only ' lead'\"", '"--exclude a\\\\b --only c\\d"', '"--only" "=glued"']
        common = ["/usr/sbin/pelmotrine", "--dry-run", "--summary", "--only=nothing-at-all"]
        with container.Container(self.shared) as box:
            self.install(box)
            for row in rows:
                with open(os.path.join(self.shared, "old"), "w") as f:
                    f.write("# the first build's file\nPELMOTRINE_OPTIONS=" + row + "\n")
                box.shell("printf '# comments only\\n' > /srv/shared/new")
                box.run(["sh", "/usr/share/pelmotrine/migrate-settings", "/srv/shared/old", "/srv/shared/new"])
                before = box.run(["systemd-run", "--quiet", "--wait", "--pipe", "-p",
                                  "EnvironmentFile=/srv/shared/old"] + common + ["$PELMOTRINE_OPTIONS"], check=False)
                after = box.run(common + ["--settings", "/srv/shared/new"], check=False)
                said = [run.stderr[run.stderr.rindex(b"; options: "):].strip() for run in (before, after)]
                print("\n%s -> %s" % (row, said[1].decode()))
                self.assertEqual((after.returncode, said[1]), (before.returncode, said[0]), row)

    def test_debians_node_exporter_serves_the_metrics_of_every_run(self):
        debs = debian_packages(["prometheus-node-exporter", "adduser"])
        if not debs:
            self.skipTest("apt-get could not download prometheus-node-exporter")
        for deb in debs:
            shutil.copy(deb, self.shared)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        url = "http://127.0.0.1:%d/metrics" % port

        def scrape():
            with urllib.request.urlopen(url, timeout=30) as answer:
                return {line.split(" ")[0]: line.split(" ")[1] for line in answer.read().decode().splitlines()
                        if line.startswith(("pelmotrine_", "node_textfile_scrape_error"))}

        with container.Container(self.shared) as box:
            # Debian's exporter as shipped, its textfile folder its own
            # default, on a port of this test's own (the host's network).
            box.shell("printf '#!/bin/sh\\nexit 101\\n' > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d")
            box.run(["dpkg", "-i"] + ["/srv/shared/" + os.path.basename(deb) for deb in debs])
            box.shell("rm /usr/sbin/policy-rc.d && echo 'ARGS=\"--web.listen-address=127.0.0.1:%d "
                      "--collector.disable-defaults --collector.textfile\"' > /etc/default/prometheus-node-exporter"
                      " && systemctl restart prometheus-node-exporter" % port)
            self.install(box)
            self.use_settings(box, "--dry-run\n")
            box.run(["systemctl", "start", "pelmotrine.service"], timeout=TIMEOUT)
            deadline = time.monotonic() + 60
            while True:
                try:
                    good = scrape()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.2)
            print("\nafter a good run: %r" % good)
            self.assertEqual((float(good["pelmotrine_exit_status"]), float(good["node_textfile_scrape_error"])), (0, 0))
            self.assertEqual(box.run(["stat", "-c", "%U %a", "/var/lib/prometheus/node-exporter/pelmotrine.prom"]
                                     ).stdout, b"root 644\n")
            # A refused settings file: the status of that run, and the last
            # good run's time left behind the last run's.
            self.use_settings(box, "--idle 300s\n")
            box.run(["systemctl", "start", "pelmotrine.service"], check=False, timeout=TIMEOUT)
            refused = scrape()
            print("after a refused run: %r" % refused)
            self.assertEqual(float(refused["pelmotrine_exit_status"]), 2)
            self.assertEqual(float(refused["pelmotrine_last_success_timestamp_seconds"]),
                             float(good["pelmotrine_last_run_timestamp_seconds"]))
            self.assertGreaterEqual(float(refused["pelmotrine_last_run_timestamp_seconds"]),
                                    float(good["pelmotrine_last_run_timestamp_seconds"]))
            # The exporter's user owns the folder's parent: a link in the
            # folder's place, or a folder others may write, gets nothing.
            self.use_settings(box, "--dry-run\n")
            for change, undo in (("mv node-exporter real && ln -s /etc node-exporter", "rm node-exporter && mv real "
                                  "node-exporter"),
                                 ("chown prometheus node-exporter", "chown root node-exporter")):
                box.shell("cd /var/lib/prometheus && rm -f node-exporter/pelmotrine.prom && " + change)
                box.run(["systemctl", "start", "pelmotrine.service"], timeout=TIMEOUT)
                self.assertEqual(box.shell("ls /etc/pelmotrine.prom /var/lib/prometheus/*/pelmotrine.prom "
                                           "2>/dev/null || true").stdout, b"", change)
                box.shell("cd /var/lib/prometheus && " + undo)
            box.run(["systemctl", "start", "pelmotrine.service"], timeout=TIMEOUT)
            self.assertEqual(float(scrape()["pelmotrine_exit_status"]), 0)
            # Purge takes its metrics away, and the collector stays clean.
            box.run(["dpkg", "-P", "pelmotrine"])
            gone = scrape()
            self.assertEqual(gone, {"node_textfile_scrape_error": "0"})

    def test_install_enable_remove_and_purge_leave_nothing_behind(self):
        with container.Container(self.shared) as box:
            links = lambda: box.shell("find /etc/systemd/system -name '*pelmotrine*' | sort").stdout
            enabled = lambda: box.run(["systemctl", "is-enabled", "pelmotrine.timer"], check=False).stdout.strip()
            active = lambda: box.run(["systemctl", "is-active", "pelmotrine.timer"], check=False).stdout.strip()
            # A first install says nothing of the timer it leaves off.
            first = box.run(["dpkg", "-i", "/srv/shared/" + self.deb])
            self.assertNotIn(b"pelmotrine.timer", first.stdout + first.stderr)
            self.assertEqual(box.shell("test -d /var/log/pelmotrine && echo made").stdout, b"made\n")
            # The package's preset keeps the timer off, even through preset-all.
            box.run(["systemctl", "preset-all"])
            self.assertEqual((enabled(), links()), (b"disabled", b""))
            box.run(["systemctl", "enable", "--now", "pelmotrine.timer"])
            self.assertEqual((enabled(), active()), (b"enabled", b"active"))
            listed = box.run(["systemctl", "list-timers", "--all", "--no-pager", "pelmotrine.timer"]).stdout
            self.assertIn(b"pelmotrine.timer", listed)
            print("\n" + listed.decode())
            # An enabled timer first fires at its host's own offset, not at once.
            self.assertEqual(box.run(["systemctl", "show", "-P", "NRestarts", "pelmotrine.service"]).stdout, b"0\n")
            self.assertEqual(box.run(["systemctl", "show", "-P", "ExecMainStartTimestampMonotonic",
                                      "pelmotrine.service"]).stdout, b"0\n")
            box.run(["dpkg", "-r", "pelmotrine"])
            self.assertEqual(active(), b"inactive")
            # A reinstall after removal arms the timer the administrator had enabled.
            self.install(box)
            self.assertEqual((enabled(), active()), (b"enabled", b"active"))
            # A run that failed, and the first build's options file as an
            # upgrade set it aside: removal forgets the one, purge the other.
            self.use_settings(box, "--bogus\n")
            box.run(["systemctl", "start", "pelmotrine.service"], check=False, timeout=TIMEOUT)
            failed = lambda: box.run(["systemctl", "list-units", "--failed", "--no-legend", "--all"]).stdout
            self.assertIn(b"pelmotrine.service", failed())
            box.shell("echo 'PELMOTRINE_OPTIONS=\"--idle 300\"' > /etc/default/pelmotrine.dpkg-old")
            box.run(["dpkg", "-r", "pelmotrine"])
            self.assertNotIn(b"pelmotrine", failed())
            box.run(["dpkg", "-P", "pelmotrine"])
            self.assertEqual(box.shell("ls /etc/default | grep pelmotrine || true").stdout, b"")
            self.assertEqual(links(), b"")
            self.assertEqual(box.shell("ls /var/log/pelmotrine /var/lib/systemd/deb-systemd-helper-enabled "
                                       "2>/dev/null | grep pelmotrine || true").stdout, b"")
            self.assertEqual(box.run(["systemctl", "list-unit-files", "--no-legend", "pelmotrine*"],
                                     check=False).stdout, b"")


@unittest.skipUnless(shutil.which("rpmbuild"), "needs rpmbuild")
class RpmPackage(unittest.TestCase):
    def test_rpm_metadata_files_and_a_run_from_a_scratch_root(self):
        rpm = cpack(BUILD, "RPM", fresh("rpm"))
        self.assertRegex(os.path.basename(rpm), r"^pelmotrine-" + re.escape(VERSION) + r"-1\.\w+\.rpm$")
        query = lambda *what: subprocess.run(["rpm", "-qp"] + list(what) + [rpm], stdout=subprocess.PIPE,
                                             stderr=subprocess.DEVNULL, text=True, check=True).stdout
        # Not relocatable: the service names a fixed path.
        self.assertRegex(query("--qf", "%{NAME} %{VERSION} %{LICENSE} %{PREFIXES}"),
                         r"^pelmotrine " + re.escape(VERSION) + r" LicenseRef-Proprietary \(none\)$")
        requires = query("-R")
        self.assertIn("libc.so.6()(64bit)", requires)  # taken from the binary
        self.assertEqual(sorted(query("-l").split()), sorted([
            "/etc/pelmotrine", "/etc/pelmotrine/settings", "/usr/share/pelmotrine",
            "/usr/share/pelmotrine/defaults",
            "/usr/share/pelmotrine/migrate-settings", "/usr/share/pelmotrine/publish-run",
            "/usr/lib/systemd/system-preset/50-pelmotrine.preset", "/usr/lib/systemd/system/pelmotrine.service",
            "/usr/lib/systemd/system/pelmotrine.timer", "/usr/lib/tmpfiles.d/pelmotrine.conf",
            "/usr/sbin/pelmotrine", "/usr/share/doc/pelmotrine",
            "/usr/share/doc/pelmotrine/changelog.gz", "/usr/share/doc/pelmotrine/copyright",
            "/usr/share/doc/pelmotrine/examples", "/usr/share/doc/pelmotrine/examples/pelmotrine.yml"] +
            ["/usr/share/doc/pelmotrine/examples/" + d for d in ROLE_DIRS] +
            ["/usr/" + f for f in ROLE_FILES] + ["/usr/share/doc/pelmotrine/run-document.schema.json",
                                                  "/usr/share/man/man8/pelmotrine.8.gz", "/var/log/pelmotrine"]))
        # An edited settings file is kept; the package names its packager
        # and its home.
        self.assertEqual(query("--configfiles").split(), ["/etc/pelmotrine/settings"])
        self.assertIn("cn /etc/pelmotrine/settings", query("--qf", "[%{FILEFLAGS:fflags} %{FILENAMES}\n]").splitlines())
        self.assertEqual(query("--qf", "%{PACKAGER}|%{URL}"),
                         "Pelmotrine developers <pelmotrine@example.org>|https://pelmotrine.example.org/")
        # The systemd macros' scriptlets: preset on first install, disabled
        # and stopped on removal, systemd told afterwards.
        scripts = query("--scripts")
        for step in ("systemctl --no-reload preset pelmotrine.timer",
                     "/usr/share/pelmotrine/migrate-settings /etc/sysconfig/pelmotrine /etc/pelmotrine/settings",
                     "systemctl --no-reload disable --now pelmotrine.timer pelmotrine.service",
                     "systemctl daemon-reload"):
            self.assertIn(step, scripts)
        root = fresh("rpm-root")
        subprocess.run(["rpm", "--root", root, "--nodeps", "-i", rpm], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=TIMEOUT)
        run = subprocess.run(OWN_PID_NAMESPACE + [os.path.join(root, "usr/sbin/pelmotrine")], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([b["name"] for b in parse_report(run.stdout)], [b"pelmotrine"])

    @unittest.skipUnless(shutil.which("rpmlint"), "needs rpmlint")
    def test_rpmlint_finds_no_error_or_warning(self):
        rpm = cpack(BUILD, "RPM", fresh("rpm-lint"))
        config = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rpmlint.toml")
        run = subprocess.run(["rpmlint", "-c", config, rpm], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=TIMEOUT)
        print("\n" + run.stdout.strip().splitlines()[-1])
        self.assertEqual([line for line in run.stdout.splitlines() if re.search(r": [EW]: ", line)], [], run.stdout)

    def test_rpm_u_replaces_the_first_build(self):
        built = first_release_packages()
        if not built:
            self.skipTest("this checkout has no commit " + FIRST_RELEASE)
        rpm = cpack(BUILD, "RPM", fresh("rpm-upgrade"))
        root = fresh("rpm-upgrade-root")
        # A scratch root has no shell for the scriptlets.
        install = ["rpm", "--root", root, "--nodeps", "--noscripts"]
        subprocess.run(install + ["-i", built["RPM"]], check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        binary = os.path.join(root, "usr/sbin/pelmotrine")
        old = subprocess.run([binary, "--version"], stdout=subprocess.PIPE).stdout
        upgrade = subprocess.run(install + ["-U", rpm], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 timeout=TIMEOUT)
        self.assertEqual(upgrade.returncode, 0, upgrade.stdout)
        new = subprocess.run([binary, "--version"], stdout=subprocess.PIPE).stdout
        print("\nrpm -U: %r -> %r" % (old, new))
        self.assertEqual(old, b"Pelmotrine 0.1b\n")
        self.assertRegex(new, BUILD_VERSION + rb"\n")
        self.assertNotEqual(new, old)
        installed = subprocess.run(["rpm", "--root", root, "-q", "pelmotrine"], stdout=subprocess.PIPE, text=True)
        self.assertEqual(installed.stdout.strip(), "pelmotrine-" + new.decode().split()[1] + "-1.x86_64")


PLAYBOOK = os.path.join(SOURCE, "packaging", "ansible", "pelmotrine.yml")


@unittest.skipUnless(shutil.which("ansible-lint") and shutil.which("yamllint"), "needs ansible-lint and yamllint")
class FleetLint(unittest.TestCase):
    def test_the_playbook_and_its_role_are_lint_clean(self):
        folder = os.path.dirname(PLAYBOOK)
        for command in (["yamllint", "--strict", "."], ["ansible-lint", "--offline", "--nocolor", "pelmotrine.yml"]):
            run = subprocess.run(command, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=TIMEOUT * 5, env=dict(os.environ, ANSIBLE_HOME=fresh("lint-home")))
            self.assertEqual(run.returncode, 0, run.stdout)


@unittest.skipUnless(IS_ROOT and shutil.which("ansible-playbook") and shutil.which("sudo") and MEMORY_CHILD,
                     "needs root, ansible-core, sudo and the memory child")
@unittest.skipIf(container.missing_tools(), "needs %s" % " ".join(container.missing_tools()))
class FleetPlaybook(unittest.TestCase):
    """The shipped playbook and role, run for real through Ansible's local
    connection against three booted containers, each a host whose Python
    runs inside it. box1 holds a process with 64 MiB of a disk file mapped;
    box3 is left out by a variable of its own."""

    HOSTS = ("box1", "box2", "box3")

    def write(self, name, text, mode=0o755):
        path = os.path.join(self.shared, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def playbook(self, *extra):
        """The shipped playbook, run from the folder that holds the package,
        as the docs have the operator do: (run, recap, seconds)."""
        # PWD as the operator's shell sets it.
        env = dict(os.environ, ANSIBLE_HOME=self.home, ANSIBLE_LOCAL_TEMP=os.path.join(self.home, "tmp"),
                   ANSIBLE_NOCOLOR="1", ANSIBLE_PIPELINING="1", ANSIBLE_FORCE_COLOR="0", PWD=self.controller)
        started = time.monotonic()
        run = subprocess.run(["ansible-playbook", "-i", self.inventory, PLAYBOOK] + list(extra),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, timeout=TIMEOUT * 5,
                             cwd=self.controller)
        seconds = time.monotonic() - started
        recap = dict(re.findall(r"^(\w+)\s+: (ok=.*?)\s*$", run.stdout, re.M))
        recap = {host: dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", line)) for host, line in recap.items()}
        said = [line.strip() for line in run.stdout.splitlines() if '"msg"' in line or line.startswith("changed:")]
        shown = run.stdout[run.stdout.index("PLAY RECAP"):].strip() if "PLAY RECAP" in run.stdout else run.stdout
        print("\n$ ansible-playbook %s (%.1f s)\n%s\n%s" % (" ".join(extra), seconds, "\n".join(said), shown))
        self.last_seconds = seconds
        return run, recap

    def boot_fleet(self, stack, skip=None):
        """The three hosts booted, and the inventory that names them."""
        boxes = {name: stack.enter_context(container.Container(self.shared)) for name in self.HOSTS}
        lines = ["[fleet]"]
        for name, box in boxes.items():
            # Into the container, unless already there (Ansible's async
            # wrapper starts the module again from inside).
            python = self.write("python-" + name, "#!/bin/sh\n"
                                "leader=/proc/%d/ns/mnt\n"
                                "if [ -e $leader ] && [ \"$(readlink /proc/self/ns/mnt)\" != \"$(readlink $leader)\" ]; then\n"
                                "    exec nsenter -t %d -a /usr/bin/python3 \"$@\"\n"
                                "fi\nexec /usr/bin/python3 \"$@\"\n" % (box.leader, box.leader))
            lines.append("%s ansible_connection=local ansible_python_interpreter=%s ansible_remote_tmp=%s%s"
                         % (name, python, os.path.join(self.shared, "tmp"),
                            " pelmotrine_skip=true" if name == skip else ""))
        self.inventory = self.write("hosts", "\n".join(lines) + "\n", 0o644)
        return boxes

    def runs_of(self, box):
        return box.run(["systemctl", "show", "-P", "ExecMainStartTimestampMonotonic",
                        "pelmotrine.service"]).stdout.strip()

    def settings_of(self, box):
        text = box.run(["cat", "/etc/pelmotrine/settings"]).stdout.decode()
        return [line for line in text.splitlines() if not line.startswith("#")]

    def test_failed_hosts_are_named_with_their_cause_and_the_play_keeps_its_totals(self):
        self.shared = fresh("fleet-shared")
        os.chmod(self.shared, 0o755)
        self.home = fresh("ansible")
        self.controller = fresh("fleet-package")
        deb = os.path.basename(cpack(BUILD, "DEB", self.controller))
        later = later_release(os.path.join(self.controller, deb), self.controller)
        os.makedirs(os.path.join(self.shared, "tmp"), mode=0o700)
        quick = ["-e", "pelmotrine_idle=1", "-e", "pelmotrine_only=pelmo-nothing", "-e", "pelmotrine_dry_run=true",
                 "-e", "pelmotrine_poll=1"]
        with contextlib.ExitStack() as stack:
            boxes = self.boot_fleet(stack)
            installed, _ = self.playbook("-e", "pelmotrine_package=./" + os.path.basename(later), *quick)
            self.assertEqual(installed.returncode, 0, installed.stdout)
            # A rollback is refused unless the operator asks for it.
            older = ["-e", "pelmotrine_package=./" + deb] + quick
            refused, recap = self.playbook(*older)
            self.assertNotEqual(refused.returncode, 0, refused.stdout)
            self.assertIn("later version is already installed", refused.stdout)
            back, recap = self.playbook("-e", "pelmotrine_allow_downgrade=true", *older)
            self.assertEqual(back.returncode, 0, back.stdout)
            version = re.search(r"_(.*)_amd64\.deb$", deb).group(1)
            for name, box in boxes.items():
                self.assertEqual(box.run(["dpkg-query", "-W", "-f", "${Version}", "pelmotrine"]).stdout.decode(),
                                 version, name)
                # Only the copy of the installed package stays.
                self.assertEqual(box.shell("ls /var/cache | grep '^pelmotrine-'").stdout.decode().split(),
                                 ["pelmotrine-" + deb], name)
            # Check mode says what it would do to the timer.
            check, _ = self.playbook("--check", "--tags", "enable", "-e", "pelmotrine_timer_enabled=false", *quick)
            self.assertEqual(check.returncode, 0, check.stdout)
            self.assertIn("check mode: would disable and stop pelmotrine.timer", check.stdout)
            self.assertEqual(boxes["box1"].run(["systemctl", "is-enabled", "pelmotrine.timer"]).stdout, b"enabled\n")

            # The last host's run fails (its log folder is gone): the others
            # report, the play's totals come, naming it with its cause.
            boxes["box3"].run(["rm", "-rf", "/var/log/pelmotrine"])
            last, recap = self.playbook("--tags", "run", *quick)
            self.assertNotEqual(last.returncode, 0, last.stdout)
            self.assertEqual([recap[n]["failed"] for n in self.HOSTS], [0, 0, 1], recap)
            play = re.findall(r'"msg": "(play: .*)"', last.stdout)
            self.assertEqual(len(play), 1, last.stdout)
            self.assertRegex(play[0], r"^play: 2 hosts ran, .*; 1 failed: box3 \(.*STDOUT.*\)$")
            boxes["box3"].run(["systemd-tmpfiles", "--create", "pelmotrine.conf"])

            # One host at a time, the first failing: Ansible stops the
            # rollout there, and the play says which hosts it did not reach.
            boxes["box1"].run(["rm", "-rf", "/var/log/pelmotrine"])
            before = {n: self.runs_of(boxes[n]) for n in ("box2", "box3")}
            stopped, recap = self.playbook("--tags", "run", "-e", "pelmotrine_serial=1", *quick)
            self.assertNotEqual(stopped.returncode, 0, stopped.stdout)
            self.assertIn("the rollout stops here, not reached: box2, box3", stopped.stdout)
            self.assertEqual({n: self.runs_of(boxes[n]) for n in ("box2", "box3")}, before)
            # With a share of failures allowed, it goes on, and still fails.
            goes_on, recap = self.playbook("--tags", "run", "-e", "pelmotrine_serial=1",
                                           "-e", "pelmotrine_max_fail_percentage=50", *quick)
            self.assertNotEqual(goes_on.returncode, 0, goes_on.stdout)
            self.assertTrue(all(self.runs_of(boxes[n]) != before[n] for n in ("box2", "box3")), goes_on.stdout)
            play = re.findall(r'"msg": "(play: .*)"', goes_on.stdout)
            self.assertEqual(len(play), 1, goes_on.stdout)
            self.assertRegex(play[0], r"^play: 2 hosts ran, .*; 1 failed: box1 \(.*\)$")
            self.assertIn("the run failed on box1, which pelmotrine_max_fail_percentage let the rollout pass",
                          goes_on.stdout)

            # Taken off the hosts: the package purged, the role's copies gone.
            removed, recap = self.playbook("-e", "pelmotrine_state=absent")
            self.assertEqual(removed.returncode, 0, removed.stdout)
            for name, box in boxes.items():
                self.assertNotEqual(box.run(["dpkg-query", "-W", "pelmotrine"], check=False).returncode, 0, name)
                self.assertEqual(box.shell("ls /var/cache /etc | grep pelmotrine || true").stdout, b"", name)

    def test_install_configure_check_serial_and_a_second_run(self):
        self.shared = fresh("fleet-shared")
        os.chmod(self.shared, 0o755)
        self.home = fresh("ansible")
        self.controller = fresh("fleet-package")  # the package on the controller only
        deb = os.path.basename(cpack(BUILD, "DEB", self.controller))
        synced_data_file(os.path.join(self.shared, "data"), 64)
        shutil.copy(MEMORY_CHILD, os.path.join(self.shared, "pelmo-fleet"))
        os.makedirs(os.path.join(self.shared, "tmp"), mode=0o700)
        with contextlib.ExitStack() as stack:
            boxes = self.boot_fleet(stack, skip="box3")
            package = "pelmotrine_package=./" + deb  # relative, as the docs write it

            # Check mode on a first rollout previews every step and fails none.
            check, recap = self.playbook("--check", "-e", package)
            self.assertEqual(check.returncode, 0, check.stdout)
            self.assertIn("check mode: would install " + deb, check.stdout)
            self.assertIn("check mode: would enable and start pelmotrine.timer", check.stdout)
            for name in self.HOSTS:
                self.assertEqual(recap[name]["failed"], 0, (name, recap))
                self.assertNotEqual(boxes[name].run(["dpkg-query", "-W", "pelmotrine"], check=False).returncode, 0)

            # Install, configure, enable: no run without its tag. A pattern
            # given as a plain string is one pattern.
            setup, recap = self.playbook("-e", package, "-e", "pelmotrine_idle=1", "-e", "pelmotrine_only=pelmo-fleet")
            self.assertEqual(setup.returncode, 0, setup.stdout)
            for name in ("box1", "box2"):
                self.assertEqual(recap[name]["failed"], 0, (name, recap))
                self.assertGreater(recap[name]["changed"], 0, (name, recap))
                box = boxes[name]
                self.assertEqual(box.run(["systemctl", "is-enabled", "pelmotrine.timer"]).stdout, b"enabled\n")
                self.assertEqual(self.settings_of(box), ["--idle 1", "--only=pelmo-fleet"])
                self.assertEqual(self.runs_of(box), b"0")
            self.assertEqual(recap["box3"]["changed"], 0, recap)
            self.assertNotEqual(boxes["box3"].run(["dpkg-query", "-W", "pelmotrine"], check=False).returncode, 0)

            # Values the settings cannot hold are refused, naming the
            # variable, before anything is written.
            for value, named in (("pelmotrine_idle=300s", "pelmotrine_idle"),
                                 ("pelmotrine_idle=3601", "pelmotrine_idle"),
                                 ('{"pelmotrine_exclude": ["a --dry-run"]}', "pelmotrine_exclude"),
                                 ('{"pelmotrine_only_unit": ["x\\n--dry-run"]}', "pelmotrine_only_unit"),
                                 ('{"pelmotrine_exclude_unit": {"a": 1}}', "pelmotrine_exclude_unit"),
                                 ('{"pelmotrine_idle": 0}', "pelmotrine_idle 0 with no other option")):
                refused, recap = self.playbook("--tags", "configure", "-e", value)
                self.assertNotEqual(refused.returncode, 0, value)
                self.assertIn(named, refused.stdout, value)
                self.assertEqual(self.settings_of(boxes["box1"]), ["--idle 1", "--only=pelmo-fleet"], value)
            # Every choice as a plain string is one pattern, and as a list
            # its patterns in order.
            for form in ("string", "list"):
                wrap = (lambda v: v) if form == "string" else (lambda v: [v, v + "2"])
                given = {"pelmotrine_idle": 5, "pelmotrine_only": wrap("a*"), "pelmotrine_exclude": wrap("b c"),
                         "pelmotrine_only_unit": wrap("x.slice"), "pelmotrine_exclude_unit": wrap("y@*.service")}
                configured, _ = self.playbook("--tags", "configure", "-e", json.dumps(given))
                self.assertEqual(configured.returncode, 0, configured.stdout)
                lines = ["--idle 5"] + ["--%s=%s" % (option, pattern) for option, variable in
                                        (("only", "pelmotrine_only"), ("exclude", "pelmotrine_exclude"),
                                         ("only-unit", "pelmotrine_only_unit"),
                                         ("exclude-unit", "pelmotrine_exclude_unit"))
                                        for pattern in ([given[variable]] if form == "string" else given[variable])]
                self.assertEqual(self.settings_of(boxes["box1"]), lines, form)
            # Each list as a list or as a string, with what shells and
            # systemd would have read in their own way.
            settings = ["-e", '{"pelmotrine_idle": 1, "pelmotrine_only": ["pelmo-fleet"], '
                              '"pelmotrine_exclude": "o\'brien $HOME\\\\x", '
                              '"pelmotrine_exclude_unit": ["postgresql@*.service", "machine.slice"]}']
            listed, recap = self.playbook("--tags", "configure", *settings)
            self.assertEqual(listed.returncode, 0, listed.stdout)
            self.assertEqual(self.settings_of(boxes["box1"]),
                             ["--idle 1", "--only=pelmo-fleet", "--exclude=o'brien $HOME\\x",
                              "--exclude-unit=postgresql@*.service", "--exclude-unit=machine.slice"])
            read = boxes["box1"].run(["/usr/sbin/pelmotrine", "--settings", "/etc/pelmotrine/settings", "--dry-run"])
            self.assertEqual(read.returncode, 0)

            # Check mode runs nothing and claims no totals.
            check, recap = self.playbook("--tags", "run", "--check", *settings)
            self.assertEqual(check.returncode, 0, check.stdout)
            self.assertIn("check mode: no run, so no totals", check.stdout)
            self.assertNotIn("KB given back", check.stdout)
            self.assertNotIn("play:", check.stdout)
            self.assertEqual([self.runs_of(boxes[n]) for n in ("box1", "box2")], [b"0", b"0"])

            # One host at a time; box3 left out. What box1 gives back is its
            # child's, unless another walk on the machine took it first.
            def attempt():
                for name in ("box1", "box2"):
                    forget_runs(boxes[name])
                child = subprocess.Popen(["nsenter", "-t", str(boxes["box1"].leader), "-a",
                                          "/srv/shared/pelmo-fleet", "file=/srv/shared/data", "mib=64"],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                try:
                    self.assertEqual(child.stdout.readline(), b"ready\n")
                    settle_page_lists(os.path.join(self.shared, "data"))
                    return self.playbook("--tags", "run", "-e", "pelmotrine_serial=1", "-e", "pelmotrine_poll=1",
                                         *settings)
                finally:
                    child.stdin.close()
                    child.wait(timeout=TIMEOUT)
                    child.stdout.close()

            # box1's run comes first; the playbook goes on to the others.
            box1_done = lambda: int(boxes["box1"].run(["systemctl", "show", "-P", "ExecMainExitTimestampMonotonic",
                                                       "pelmotrine.service"]).stdout) / 1e6
            first, recap = without_outside_page_outs(WATCH, attempt, "the fleet's run one host at a time",
                                                     lambda _: [(None, box1_done())])
            self.assertEqual(first.returncode, 0, first.stdout)
            self.assertEqual(first.stdout.count("PLAY [Pelmotrine]"), 3, first.stdout)
            self.assertEqual((recap["box1"]["changed"], recap["box2"]["changed"], recap["box3"]["changed"]),
                             (1, 0, 0), first.stdout)
            given = re.search(r'changed: \[box1\] => \{\n    "msg": "1 processes trimmed, (\d+) left, 0 refused, '
                              r'(\d+) KB given back, 0 KB came back since the last run"', first.stdout)
            self.assertIsNotNone(given, first.stdout)
            self.assertGreaterEqual(int(given.group(2)), 48 * 1024)
            # The play's totals once, after the last batch: box3 ran nothing.
            fleet = re.findall(r'"msg": "play: (\d+) hosts ran, (\d+) processes trimmed, 0 refused, (\d+) KB given '
                               r'back, \d+ KB came back"', first.stdout)
            print("\n" + "\n".join("play: %s hosts, %s trimmed, %s KB given back" % f for f in fleet))
            self.assertEqual(len(fleet), 1, first.stdout)
            self.assertEqual(fleet[0][0], "2")
            self.assertGreaterEqual(int(fleet[0][2]), int(given.group(2)))
            self.assertNotEqual(self.runs_of(boxes["box1"]), b"0")
            # The process that gave its memory back has gone: a run that gives
            # back nothing is ok, not changed.
            second, recap = self.playbook("--tags", "run", "-e", "pelmotrine_poll=1", *settings)
            self.assertEqual(second.returncode, 0, second.stdout)
            self.assertEqual([(recap[n]["changed"], recap[n]["failed"]) for n in self.HOSTS], [(0, 0)] * 3, recap)
            self.assertIn('ok: [box1] => {\n    "msg": "0 processes trimmed', second.stdout)

            # A run asked for while one is going waits for it and reports
            # its own.
            slow = ["-e", "pelmotrine_idle=8", "-e", "pelmotrine_only=pelmo-fleet", "-e", "pelmotrine_poll=1"]
            configured, _ = self.playbook("--tags", "configure", "--limit", "box1", *slow)
            self.assertEqual(configured.returncode, 0, configured.stdout)
            boxes["box1"].run(["systemctl", "start", "--no-block", "pelmotrine.service"])
            going = None
            for _ in range(100):
                shown = boxes["box1"].run(["systemctl", "show", "-P", "ActiveState", "pelmotrine.service"]).stdout
                if shown == b"activating\n":
                    going = self.runs_of(boxes["box1"])
                    break
                time.sleep(0.05)
            self.assertIsNotNone(going)
            waited, recap = self.playbook("--tags", "run", "--limit", "box1", *slow)
            self.assertEqual(waited.returncode, 0, waited.stdout)
            self.assertIn("a run was going when this one was asked for", waited.stdout)
            self.assertGreater(int(self.runs_of(boxes["box1"])), int(going))

            # Hosts wait together: three hosts with two forks take about one
            # wait, not two.
            everyone = ["-e", "pelmotrine_skip=false", "-e", "pelmotrine_idle=30", "-e", "pelmotrine_only=pelmo-fleet",
                        "-e", "pelmotrine_poll=1"]
            configured, _ = self.playbook("-e", package, *everyone)
            self.assertEqual(configured.returncode, 0, configured.stdout)
            one, _ = self.playbook("--tags", "run", "--limit", "box1", "--forks", "2", *everyone)
            self.assertEqual(one.returncode, 0, one.stdout)
            one_host = self.last_seconds
            three, recap = self.playbook("--tags", "run", "--forks", "2", *everyone)
            self.assertEqual(three.returncode, 0, three.stdout)
            three_hosts = self.last_seconds
            print("\n--idle 30 with two forks: one host %.1f s, three hosts %.1f s" % (one_host, three_hosts))
            self.assertEqual([recap[n]["failed"] for n in self.HOSTS], [0, 0, 0], recap)
            self.assertLessEqual(three_hosts, 1.5 * one_host)


@unittest.skipUnless(SOURCE and shutil.which("x86_64-w64-mingw32-g++-win32") and shutil.which("rpmbuild"),
                     "needs the source and both cross compilers")
class Reproducible(unittest.TestCase):
    def build_tree(self, name, epoch):
        """Copies the source (no build, no history) to a folder of its own,
        builds the packages and the exes there, and gives their digests."""
        tree = os.path.join(fresh(name), "source")
        shutil.copytree(SOURCE, tree, ignore=shutil.ignore_patterns("build", ".git"))
        env = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
        step = lambda *args, cwd=tree: subprocess.run(list(args), cwd=cwd, env=env, check=True,
                                                     stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        jobs = str(os.cpu_count() or 2)
        source_id = "-DPELMOTRINE_SOURCE_ID=" + SOURCE_ID
        step("cmake", "-S", ".", "-B", "build/native", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=OFF",
             source_id)
        step("cmake", "--build", "build/native", "-j", jobs, "--target", "pelmotrine", "man_page")
        step("cpack", "-B", "packages", cwd=os.path.join(tree, "build/native"))
        for preset in ("windows-x86_64", "windows-i686"):
            step("cmake", "--preset", preset, source_id)
            step("cmake", "--build", "--preset", preset, "-j", jobs, "--target", "pelmotrine")
        step("cpack", "-B", "packages", cwd=os.path.join(tree, "build/windows-i686"))
        built = {}
        for folder in ("build/native/packages", "build/windows-i686/packages"):
            for f in os.listdir(os.path.join(tree, folder)):
                if f.endswith((".deb", ".rpm", ".zip")):
                    built[f] = os.path.join(tree, folder, f)
        built["pelmotrine.exe"] = os.path.join(tree, "build/windows-i686/pelmotrine.exe")
        built["pelmotrine64.exe"] = os.path.join(tree, "build/windows-x86_64/pelmotrine64.exe")
        return {name: hashlib.sha256(read_bytes(path)).hexdigest() for name, path in built.items()}

    def test_two_builds_in_two_folders_give_the_same_bytes(self):
        history = subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        epoch = history.stdout.strip() or "1798156800"
        first = self.build_tree("first", epoch)
        second = self.build_tree("second-build-in-a-longer-folder", epoch)
        print("\n" + "\n".join("%s  %s" % (digest, name) for name, digest in sorted(first.items())))
        version = "0.1~b+git" + SOURCE_ID
        self.assertEqual(sorted(first), ["pelmotrine-%s-1.x86_64.rpm" % version, "pelmotrine-%s-win32-win64.zip" % version,
                                         "pelmotrine.exe", "pelmotrine64.exe", "pelmotrine_%s_amd64.deb" % version])
        self.assertEqual(first, second)


class MigrateSettings(unittest.TestCase):
    """The upgrade's helper, which carries the first build's
    PELMOTRINE_OPTIONS into the settings file, row by row."""

    def test_each_old_line_becomes_options_as_systemd_passed_them_or_a_warning(self):
        helper = os.path.join(SOURCE, "packaging", "migrate-settings")
        folder = fresh("migrate")
        old, new = os.path.join(folder, "old"), os.path.join(folder, "new")
        rows = [
            ('PELMOTRINE_OPTIONS="--idle 300"', []),
            ('PELMOTRINE_OPTIONS="--idle   300 "', []),
            ('#PELMOTRINE_OPTIONS="--dry-run"', []),
            ('PELMOTRINE_OPTIONS=""', []),
            ('PELMOTRINE_OPTIONS="--idle 300 --exclude=cron* --exclude-unit postgresql@*.service"',
             ["--idle 300", "--exclude=cron*", "--exclude-unit postgresql@*.service"]),
            ("PELMOTRINE_OPTIONS=--dry-run", ["--dry-run"]),
            ('PELMOTRINE_OPTIONS="--dry-run --only hog* --if-available-below=20"',
             ["--dry-run", "--only hog*", "--if-available-below=20"]),
            ('PELMOTRINE_OPTIONS="--idle 1"\nPELMOTRINE_OPTIONS="--idle 2"', ["--idle 2"]),
            # What systemd unquoted or unescaped, as it passed it (the
            # container test holds these rules to systemd's own).
            ("PELMOTRINE_OPTIONS=\"--idle 20 --exclude 'my prog*'\"", ["--idle 20", "--exclude my prog*"]),
            ("PELMOTRINE_OPTIONS='--idle 20'", ["--idle 20"]),
            ("PELMOTRINE_OPTIONS=\"--idle 300 --exclude=o'brien*\"", ["--idle 300", "--exclude=obrien*"]),
            ("PELMOTRINE_OPTIONS=\"--only foo\\* --exclude '-x' --only ' lead'\"",
             ["--only foo*", "--exclude=-x", "--only= lead"]),
            ('PELMOTRINE_OPTIONS="--only $X --exclude `id`"', ["--only $X", "--exclude `id`"]),
        ]
        for text, expected in rows:
            with open(old, "w") as f:
                f.write("# a comment\n" + text + "\n")
            with open(new, "w") as f:
                f.write("# shipped: comments only\n")
            run = subprocess.run(["sh", helper, old, new], check=True, stderr=subprocess.PIPE)
            with open(new) as f:
                lines = [line for line in f.read().splitlines() if line and not line.startswith("#")]
            self.assertEqual((lines, run.stderr), (expected, b""), text)
        # What cannot be carried, or is likely a mistake, is named with the
        # file it is in; the rest is carried.
        warned = [
            ('PELMOTRINE_OPTIONS="--dry-run stray"', ["--dry-run"], b"'stray' is no option with its value"),
            ('PELMOTRINE_OPTIONS="--idle 30 --bogus"', ["--idle 30", "--bogus"], b"'--bogus' is no option"),
            ('PELMOTRINE_OPTIONS="--only a \\', [], b"continued on the next line"),
        ]
        for text, expected, warning in warned:
            with open(old, "w") as f:
                f.write(text + "\n")
            with open(new, "w") as f:
                f.write("# shipped: comments only\n")
            run = subprocess.run(["sh", helper, old, new], check=True, stderr=subprocess.PIPE)
            with open(new) as f:
                lines = [line for line in f.read().splitlines() if line and not line.startswith("#")]
            self.assertEqual(lines, expected, text)
            self.assertIn(warning, run.stderr, text)
            self.assertTrue(run.stderr.startswith(b"pelmotrine: "), run.stderr)
        # A settings file that holds an option already is left alone.
        with open(new, "w") as f:
            f.write("--idle 60\n")
        subprocess.run(["sh", helper, old, new], check=True)
        with open(new) as f:
            self.assertEqual(f.read(), "--idle 60\n")


# The part of the Task Scheduler schema that the shipped task uses, written
# from Microsoft's reference and kept beside this test.
TASK_SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "task-schema.xsd")


@unittest.skipUnless(WINDOWS_BUILD, "needs the windows-i686 build")
class WindowsPackage(unittest.TestCase):
    """One zip for both kinds of Windows; the 32-bit build packs the 64-bit
    exe from the windows-x86_64 build beside its own."""

    def exes(self):
        exe64 = os.path.join(os.path.dirname(WINDOWS_BUILD), "windows-x86_64", "pelmotrine64.exe")
        return {"pelmotrine.exe": os.path.join(WINDOWS_BUILD, "pelmotrine.exe"), "pelmotrine64.exe": exe64}

    def test_zip_holds_both_exes_and_how_to_use_them(self):
        archive = cpack(WINDOWS_BUILD, "ZIP", fresh("zip"))
        with zipfile.ZipFile(archive) as z:
            members = {n.split("/", 1)[1]: n for n in z.namelist() if not n.endswith("/")}
            self.assertEqual(sorted(members), ["README.txt", "defaults.txt", "install.cmd", "pelmotrine-task.xml",
                                               "pelmotrine.exe", "pelmotrine64.exe", "run-document.schema.json",
                                               "run-task.cmd", "settings.txt", "uninstall.cmd", "which-exe.cmd"])
            self.assertRegex(os.path.basename(archive), r"^pelmotrine-" + re.escape(VERSION) + r"-win32-win64\.zip$")
            for name, built in self.exes().items():
                self.assertEqual(z.read(members[name]), read_bytes(built), name)
            readme = z.read(members["README.txt"])
            self.assertIn(b"pelmotrine.exe", readme)
            self.assertIn(b"pelmotrine64.exe", readme)
            # The shipped default, and the administrator's file of comments only.
            self.assertTrue(z.read(members["defaults.txt"]).endswith(b"\r\n--idle 300\r\n"))
            self.assertEqual([line for line in z.read(members["settings.txt"]).splitlines()
                              if line and not line.startswith(b"#")], [])
            for text in ("README.txt", "install.cmd", "uninstall.cmd", "run-task.cmd", "which-exe.cmd", "defaults.txt",
                         "settings.txt"):
                content = z.read(members[text])
                self.assertEqual(content.count(b"\n"), content.count(b"\r\n"), text)
            task = z.read(members["pelmotrine-task.xml"])
        self.check_scheduled_task(task)

    def check_scheduled_task(self, raw):
        self.assertTrue(raw.startswith(b"\xff\xfe"), raw[:4])  # UTF-16, as Task Scheduler exports it
        text = raw.decode("utf-16")
        self.assertEqual(text.count("\n"), text.count("\r\n"))
        ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
        # ElementTree takes text, not the declaration's encoding, from a str.
        task = ElementTree.fromstring(re.sub(r"^<\?xml[^>]*\?>", "", text.lstrip("\ufeff")))
        # The documented order and types, by a validating parser of the file as it is shipped.
        with tempfile.NamedTemporaryFile(suffix=".xml") as shipped:
            shipped.write(raw)
            shipped.flush()
            check = subprocess.run(["xmllint", "--noout", "--schema", TASK_SCHEMA, shipped.name],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print("\n" + check.stdout.strip().replace(shipped.name, "pelmotrine-task.xml"))
        self.assertEqual(check.returncode, 0, check.stdout)
        value = lambda path: task.find(path, ns).text
        self.assertEqual(task.get("version"), "1.2")
        # SYSTEM, with the highest privileges.
        self.assertEqual(value("t:Principals/t:Principal/t:UserId"), "S-1-5-18")
        self.assertEqual(value("t:Principals/t:Principal/t:RunLevel"), "HighestAvailable")
        self.assertEqual(task.find("t:Principals/t:Principal", ns).get("id"), task.find("t:Actions", ns).get("Context"))
        # A time limit, a rare and randomized start, no piling up.
        # The longest wait, --idle 3600, and ten minutes for the walk.
        for path, expected in (("t:Settings/t:ExecutionTimeLimit", "PT70M"),
                               ("t:Triggers/t:TimeTrigger/t:Repetition/t:Interval", "PT6H"),
                               ("t:Triggers/t:TimeTrigger/t:RandomDelay", "PT30M"),
                               ("t:Settings/t:MultipleInstancesPolicy", "IgnoreNew")):
            self.assertEqual(value(path), expected, path)
        # The script beside the exes runs on every trigger, with the options after it; the
        # exit status stays the exe's (the Wine test runs this command line).
        self.assertEqual(value("t:Actions/t:Exec/t:Command"), "%SystemRoot%\\System32\\cmd.exe")
        self.assertEqual(value("t:Actions/t:Exec/t:Arguments"), '/d /c ""%ProgramFiles%\\Pelmotrine\\run-task.cmd""')


if __name__ == "__main__":
    main_watching(globals())
