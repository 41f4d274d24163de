"""What a user installs: cmake --install, the .deb (installed into a scratch
root and run from there), the man page, the Windows zip and the exe's
version resource."""
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report_grammar import parse_report  # noqa: E402

BUILD = os.environ.get("NATIVE_BUILD", "")
WINDOWS_BUILD = os.environ.get("WINDOWS_BUILD", "")
SOURCE = os.environ.get("SOURCE_DIR", "")
SCRATCH = os.environ.get("SCRATCH", "/var/tmp/pelmotrine-packaging")
TIMEOUT = 300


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


def version_strings(exe):
    """The StringFileInfo values of the exe's VS_VERSION_INFO resource."""
    data = read_bytes(exe)
    start = data.find("VS_VERSION_INFO".encode("utf-16-le")) - 6
    assert start >= 0, "no version resource"

    def block(at):
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        end_key = at + 6
        while data[end_key:end_key + 2] != b"\0\0":
            end_key += 2
        key = data[at + 6:end_key].decode("utf-16-le")
        value_at = (end_key + 2 + 3) & ~3
        return key, length, value_length, kind, value_at

    key, length, value_length, _, value_at = block(start)
    signature = struct.unpack_from("<I", data, value_at)[0]
    assert signature == 0xFEEF04BD, hex(signature)
    strings = {}

    def walk(at, end):
        while at < end:
            key, length, value_length, kind, value_at = block(at)
            if length == 0:
                break
            if kind == 1 and value_length and key not in ("StringFileInfo",):
                raw = data[value_at:value_at + value_length * 2]
                strings[key] = raw.decode("utf-16-le").rstrip("\0")
            children = (value_at + (value_length * 2 if kind == 1 else value_length) + 3) & ~3
            if key in ("StringFileInfo", "VarFileInfo") or (len(key) == 8 and kind == 1 and not value_length):
                walk(children, at + length)
            at = (at + length + 3) & ~3

    walk((value_at + value_length + 3) & ~3, start + length)
    return strings


class LinuxInstall(unittest.TestCase):
    def test_cmake_install_layout(self):
        prefix = fresh("prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        files = sorted(os.path.relpath(os.path.join(d, f), prefix) for d, _, fs in os.walk(prefix) for f in fs)
        self.assertEqual(files, ["bin/pelmotrine", "share/man/man8/pelmotrine.8.gz"])
        self.assertTrue(os.access(os.path.join(prefix, "bin/pelmotrine"), os.X_OK))

    def test_man_page_renders_without_warnings(self):
        page = os.path.join(BUILD, "pelmotrine.8")  # made from docs/pelmotrine.8.in
        groff = subprocess.run(["groff", "-ww", "-z", "-man", "-Tutf8", page], stderr=subprocess.PIPE, text=True)
        self.assertEqual((groff.returncode, groff.stderr), (0, ""))
        shown = subprocess.run(["man", "-l", page], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, MANPAGER="cat", MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
        self.assertEqual(shown.returncode, 0, shown.stderr)
        plain = re.sub(r".\x08", "", shown.stdout)  # the pager's overstrike bold
        for heading in ("EXIT STATUS", "PRIVILEGES", "ProcessList:", "MADV_PAGEOUT"):
            self.assertIn(heading, plain)

    def test_deb_installs_into_a_scratch_root_and_runs(self):
        deb = cpack(BUILD, "DEB", fresh("deb"))
        self.assertRegex(os.path.basename(deb), r"^pelmotrine_0\.1b_\w+\.deb$")
        depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], stdout=subprocess.PIPE, text=True).stdout
        self.assertIn("libc6", depends)
        root = fresh("root")
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "usr/bin"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        dpkg = ["dpkg", "--root=" + root, "--force-depends", "--force-script-chrootless", "--log=/dev/null"]
        subprocess.run(dpkg + ["-i", deb], check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        installed = os.path.join(root, "usr/bin/pelmotrine")
        run = subprocess.run([installed], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(any(b["name"] == b"pelmotrine" for b in parse_report(run.stdout)))
        with gzip.open(os.path.join(root, "usr/share/man/man8/pelmotrine.8.gz"), "rt") as page:
            self.assertTrue(page.read().startswith(".TH PELMOTRINE 8"))
        subprocess.run(dpkg + ["-r", "pelmotrine"], check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        self.assertFalse(os.path.exists(installed))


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
            self.assertEqual(sorted(members), ["README.txt", "pelmotrine.exe", "pelmotrine64.exe"])
            for name, built in self.exes().items():
                self.assertEqual(z.read(members[name]), read_bytes(built), name)
            readme = z.read(members["README.txt"])
            self.assertIn(b"pelmotrine.exe", readme)
            self.assertIn(b"pelmotrine64.exe", readme)

    def test_each_exe_carries_its_version_resource(self):
        for name, built in self.exes().items():
            strings = version_strings(built)
            self.assertEqual(strings.get("ProductName"), "Pelmotrine")
            self.assertEqual(strings.get("ProductVersion"), "0.1b")
            self.assertEqual(strings.get("FileVersion"), "0.1b")
            self.assertEqual(strings.get("OriginalFilename"), name)
            self.assertIn("physical memory", strings.get("FileDescription", ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
