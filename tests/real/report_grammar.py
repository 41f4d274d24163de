"""Reads a report back into its blocks, failing on anything outside the
block grammar: every line CR LF ended, no stray CR or LF inside a line; and
the abort report's form."""
import os
import re


def build_texts():
    """The report's texts as the build under test made them, so that the
    version is set once, in the build: REPORT_TEXTS names its header."""
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.environ.get("REPORT_TEXTS") or os.path.join(here, "..", "..", "build", "native", "generated",
                                                            "pelmotrine", "report_texts.h")
    with open(path, "rb") as f:
        return dict(re.findall(rb'constexpr char (\w+)\[\] = "([^"\\]*)";', f.read()))


TEXTS = build_texts()
HEADER = [TEXTS[b"BannerTitle"], TEXTS[b"BannerSubtitle"], b"", TEXTS[b"Heading"]]
# What --version prints, before its line end: the release, and the commit's
# UTC time and short hash where the build knew them.
BUILD_VERSION = rb"\APelmotrine " + re.escape(TEXTS[b"BuildVersion"])
# The same for the packages' names and the version resource.
VERSION = TEXTS[b"BuildVersion"].decode()
RELEASE = VERSION.split("+")[0]
NAME = re.compile(rb"^(.*): (\d+)$", re.S)
BEFORE = re.compile(rb"^Before: (\d+) KB$")
AFTER = re.compile(rb"^After : (\d+) KB$")
FAILURE = b"ERROR - PROCEEDING"
# Lines in the trim step's place where a run under its options does not trim.
# The one line after the name of a process that the run's choice leaves.
NOT_CHOSEN = b"NOT CHOSEN - LEFT AS IT IS"
STEP_LINES = {b"IN USE - LEFT AS IT IS", b"NOTHING TO TAKE - LEFT AS IT IS", b"NOT MARKED - LEFT AS IT IS",
              b"DRY RUN - WOULD TRIM",
              b"DRY RUN - WOULD TRIM UNUSED RANGES", b"CAME BACK - LEFT AS IT IS",
              b"MEMORY PRIORITY VERY LOW - TAKEN FIRST WHEN NEEDED", b"DRY RUN - WOULD LOWER MEMORY PRIORITY",
              b"STALL BUDGET SPENT - LEFT AS IT IS"}
# In the trim's place, under --stall-budget, where a page-out stopped part of
# the way: the process was trimmed in part.
PART_LINES = {b"PRESSURE ROSE - REST LEFT AS IT IS", b"STALL BUDGET SPENT - REST LEFT AS IT IS"}
# Before the step, where a run sets back a process that it left low in
# memory priority (Windows 8 and later).
PRIORITY_LINES = {b"MEMORY PRIORITY BACK TO NORMAL", b"DRY RUN - WOULD SET MEMORY PRIORITY BACK TO NORMAL",
                  b"Memory priority: ERROR - PROCEEDING"}
# Lines that options add to a block: what came back since the last run
# (after Before), a dry run's estimate (after its step line), and what an
# idle run found in use (after the step).
# Came back, given, seconds, faults, major faults, regained (KB): the last
# three where the system counts them.
CAME_BACK = re.compile(rb"^Came back: (\d+) KB of (\d+) KB in (\d+) s(?:, (\d+) faults)?"
                       rb"(?:(?: \(|, )(\d+) major(?:\)| faults); regained (\d+) KB)?$")
ESTIMATE = re.compile(rb"^Estimate: (\d+) KB$")
IN_USE = re.compile(rb"^In use: (\d+) KB$")
# Under --swap-estimate, after In use: what only swap would have taken.
WOULD_SWAP = re.compile(rb"^Would go with swap: (\d+) KB$")
# After After, in a run that records what it did: its trim took nothing.
NOTHING_TAKEN = b"Left: nothing to take"
# The totals block after the last one: "Label: value" lines.
TOTALS_LINE = re.compile(rb"^([A-Za-z/ ]+?) ?: (.*)$")
TOTALS_LABELS = [b"Processes", b"Trimmed", b"Trimmed in part", b"Left in use", b"Left with nothing to take",
                 b"Left not marked", b"Left not chosen", b"Spared", b"Would trim", b"Would trim in part", b"Refused",
                 b"Ended", b"Failed", b"Before", b"After", b"Given back", b"Counted"]
# Where the system keeps a memory priority (Windows 8 and later), after
# "Would trim in part".
PRIORITY_LABELS = [b"Lowered in memory priority", b"Would lower"]
# Under --stall-budget, after those.
STALL_LABEL = b"Left for the stall budget"
# Under --swap-estimate, after "Given back".
SWAP_LABEL = b"Would go with swap"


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


def parse_report(data, with_totals=False):
    """The blocks; with `with_totals`, and the totals block as a dict of
    label to value text (None where the report has none)."""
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
        if lines[i] == b"Totals:":
            totals, i = parse_totals(lines, i + 1)
            if i != len(lines):
                raise GrammarError("lines after the totals: %r" % lines[i:])
            return (blocks, totals) if with_totals else blocks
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
            m = CAME_BACK.match(lines[i])
            if m:
                block["came_back"] = tuple(None if g is None else int(g) for g in m.groups())
                i += 1
            if lines[i] in PRIORITY_LINES:
                block["priority"] = lines[i]
                i += 1
            if lines[i] == FAILURE or lines[i] in STEP_LINES:
                block["trimmed"] = False
                block["step"] = lines[i]
                i += 1
            elif lines[i] in PART_LINES:
                block["stall_stop"] = lines[i]
                i += 1
            m = ESTIMATE.match(lines[i])
            if m or lines[i] == b"Estimate: " + FAILURE:
                block["estimate"] = int(m.group(1)) if m else None
                i += 1
            m = IN_USE.match(lines[i])
            if m:
                block["in_use"] = int(m.group(1))
                i += 1
            m = WOULD_SWAP.match(lines[i])
            if m:
                block["would_swap"] = int(m.group(1))
                i += 1
            block["after"] = measurement(lines[i], AFTER, b"After : ")
            i += 1
            if i < len(lines) and lines[i] == NOTHING_TAKEN:
                block["nothing_taken"] = True
                i += 1
        if i >= len(lines) or lines[i] != b"":
            raise GrammarError("block of %r lacks its closing empty line" % block["name"])
        i += 1
        blocks.append(block)
    return (blocks, None) if with_totals else blocks


def parse_totals(lines, i):
    """The totals block from line `i` to its closing empty line, each of its
    labels in order, figures checked where they are KB."""
    totals = {}
    while i < len(lines) and lines[i] != b"":
        m = TOTALS_LINE.match(lines[i])
        if not m:
            raise GrammarError("bad totals line: %r" % lines[i])
        totals[m.group(1)] = m.group(2)
        i += 1
    if i >= len(lines):
        raise GrammarError("the totals lack their closing empty line")
    labels = list(totals)
    at = TOTALS_LABELS.index(b"Refused")
    if labels[at:at + len(PRIORITY_LABELS)] == PRIORITY_LABELS:
        del labels[at:at + len(PRIORITY_LABELS)]
    if labels[at:at + 1] == [STALL_LABEL]:
        del labels[at]
    at = labels.index(b"Given back") + 1 if b"Given back" in labels else 0
    if labels[at:at + 1] == [SWAP_LABEL]:
        del labels[at]
    if labels[:len(TOTALS_LABELS)] != TOTALS_LABELS:
        raise GrammarError("the totals' labels: %r" % list(totals))
    for label in (b"Before", b"After", b"Given back"):
        if not re.match(rb"^\d+ KB$", totals[label]):
            raise GrammarError("bad %r: %r" % (label, totals[label]))
    return totals, i + 1
