"""Reads a report back into its blocks, failing on anything outside the
block grammar: every line CR LF ended, no stray CR or LF inside a line."""
import re

HEADER = [b"Pelmotrine 0.1b", b"(Brindlewick)", b"", b"ProcessList:"]
NAME = re.compile(rb"^(.*): (\d+)$", re.S)
BEFORE = re.compile(rb"^Before: (\d+) KB$")
AFTER = re.compile(rb"^After : (\d+) KB$")
FAILURE = b"ERROR - PROCEEDING"


class GrammarError(AssertionError):
    pass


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
                 "before": None, "trimmed": True, "after": None}
        i += 1
        if lines[i] == FAILURE:
            block["opened"] = False
            i += 1
        else:
            m = BEFORE.match(lines[i])
            if m:
                block["before"] = int(m.group(1))
            elif lines[i] != b"Before: ERROR - PROCEEDING":
                raise GrammarError("expected a Before line: %r" % lines[i])
            i += 1
            if lines[i] == FAILURE:
                block["trimmed"] = False
                i += 1
            m = AFTER.match(lines[i])
            if m:
                block["after"] = int(m.group(1))
            elif lines[i] != b"After : ERROR - PROCEEDING":
                raise GrammarError("expected an After line: %r" % lines[i])
            i += 1
        if i >= len(lines) or lines[i] != b"":
            raise GrammarError("block of %r lacks its closing empty line" % block["name"])
        i += 1
        blocks.append(block)
    return blocks
