"""Reads a report back into its blocks, failing on anything outside the
block grammar: every line CR LF ended, no stray CR or LF inside a line; and
the abort report's form."""
import re

HEADER = [b"Pelmotrine 0.1b", b"(Brindlewick)", b"", b"ProcessList:"]
# What --version prints, before its line end: the release, and the commit's
# UTC time and short hash where the build knew them.
BUILD_VERSION = rb"\APelmotrine 0\.1~b(\+git[0-9]{14}\.[0-9a-f]{7,})?"
NAME = re.compile(rb"^(.*): (\d+)$", re.S)
BEFORE = re.compile(rb"^Before: (\d+) KB$")
AFTER = re.compile(rb"^After : (\d+) KB$")
FAILURE = b"ERROR - PROCEEDING"
# Lines in the trim step's place where a run under its options does not trim.
# The one line after the name of a process that the run's choice leaves.
NOT_CHOSEN = b"NOT CHOSEN - LEFT AS IT IS"
STEP_LINES = {b"IN USE - LEFT AS IT IS", b"NOT MARKED - LEFT AS IT IS", b"DRY RUN - WOULD TRIM",
              b"DRY RUN - WOULD TRIM UNUSED RANGES"}


ABORT_OFFSET = re.compile(rb" bei [0-9A-F]{8}\.")


def masked(stderr):
    """An abort report with its failure offset's digits made X: they differ
    from build to build."""
    return ABORT_OFFSET.sub(b" bei XXXXXXXX.", stderr)


def abort_report(message, module=b"pelmotrine", kind=b"EInOutError"):
    """The whole masked abort report of a failure with `message`."""
    return b"Exception " + kind + b" in Modul " + module + b" bei XXXXXXXX.\r\n" + message + b"\r\n\r\n"


class GrammarError(AssertionError):
    pass


def measurement(line, pattern, prefix):
    """The KB figure of a Before or After line; None for its failure line."""
    m = pattern.match(line)
    if m:
        return int(m.group(1))
    if line != prefix + FAILURE:
        raise GrammarError("expected a %r line: %r" % (prefix, line))
    return None


def parse_report(data):
    if not data.endswith(b"\r\n"):
        raise GrammarError("report does not end with CR LF: %r" % data[-20:])
    lines = data[:-2].split(b"\r\n")
    for line in lines:
        if b"\r" in line or b"\n" in line:
            raise GrammarError("stray line break in %r" % line)
    if lines[:4] != HEADER:
        raise GrammarError("bad banner or heading: %r" % lines[:4])
    blocks, i = [], 4
    while i < len(lines):
        m = NAME.match(lines[i])
        if not m:
            raise GrammarError("expected a name line at %d: %r" % (i, lines[i]))
        block = {"name": m.group(1), "pid": int(m.group(2)), "opened": True,
                 "before": None, "trimmed": True, "step": None, "after": None}
        i += 1
        if lines[i] in (FAILURE, NOT_CHOSEN):
            block["opened"] = False
            block["step"] = lines[i] if lines[i] == NOT_CHOSEN else None
            i += 1
        else:
            block["before"] = measurement(lines[i], BEFORE, b"Before: ")
            i += 1
            if lines[i] == FAILURE or lines[i] in STEP_LINES:
                block["trimmed"] = False
                block["step"] = lines[i]
                i += 1
            block["after"] = measurement(lines[i], AFTER, b"After : ")
            i += 1
        if i >= len(lines) or lines[i] != b"":
            raise GrammarError("block of %r lacks its closing empty line" % block["name"])
        i += 1
        blocks.append(block)
    return blocks
