"""The program's files include only what lies below them, as the layer
table of docs/design.md draws them: no file under platform/ reaches into
console/ or the logic, none under console/ into the logic, no two files
include each other even through others, and the logic has no #ifdef. The
report texts include nothing, so that the benchmark's floor writes the
report without the program's Win32 vocabulary."""
import os
import re
import sys
import unittest

SOURCE = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PROGRAM = ("pelmotrine", "console", "platform")


def program_files():
    for top in PROGRAM:
        for folder, _, names in os.walk(os.path.join(SOURCE, top)):
            for name in names:
                if name.endswith((".h", ".cpp", ".h.in")):
                    yield os.path.relpath(os.path.join(folder, name), SOURCE)


def includes(path):
    if not os.path.exists(os.path.join(SOURCE, path)) and os.path.exists(os.path.join(SOURCE, path + ".in")):
        path += ".in"  # made by the build
    with open(os.path.join(SOURCE, path)) as f:
        return re.findall(r'^#include "([^"]+)"', f.read(), re.M)


DESIGN = os.path.join(SOURCE, "docs", "design.md")


def layer_table():
    """The rows of docs/design.md's layer table, bottom first: (layer, the
    program files it names), a name `x.*` standing for x.h and x.cpp."""
    with open(DESIGN) as f:
        text = f.read()
    table = text[text.index("| layer | files | holds |"):].split("\n\n")[0].splitlines()[2:]
    rows = []
    for line in table:
        layer, files = [cell.strip() for cell in line.strip("|").split("|")][:2]
        present, missing = [], []
        for name in re.findall(r"`([^`]+)`", files):
            found = [n for n in ([name[:-1] + end for end in ("h", "cpp")] if name.endswith(".*") else [name])
                     if os.path.exists(os.path.join(SOURCE, n))]
            present += found
            missing += [] if found else [name]
        rows.append((layer, present, missing))
    return rows


def reached_from(path):
    seen, todo = set(), [path]
    while todo:
        for target in includes(todo.pop()):
            if target not in seen:
                seen.add(target)
                todo.append(target)
    return seen


class Layers(unittest.TestCase):
    def test_each_layer_includes_only_what_lies_below(self):
        for path in program_files():
            for target in includes(path):
                if path.startswith("platform/"):
                    self.assertTrue(target.startswith("platform/"), (path, target))
                if path.startswith("console/"):
                    self.assertFalse(target.startswith("pelmotrine/"), (path, target))

    def test_no_file_includes_itself_through_others(self):
        graph = {p: [t for t in includes(p) if t.startswith(PROGRAM)] for p in program_files()}
        # A .cpp and its own header are one unit.
        unit = lambda p: re.sub(r"\.(h|cpp)$", "", p)
        edges = {}
        for p, targets in graph.items():
            edges.setdefault(unit(p), set()).update(unit(t) for t in targets if unit(t) != unit(p))
        state = {}

        def visit(node, trail):
            if state.get(node) == "done":
                return
            self.assertNotEqual(state.get(node), "open", " -> ".join(trail + [node]))
            state[node] = "open"
            for nxt in edges.get(node, ()):
                visit(nxt, trail + [node])
            state[node] = "done"

        for node in list(edges):
            visit(node, [])

    def test_the_logic_has_no_ifdef(self):
        for path in program_files():
            if path.startswith("pelmotrine/"):
                with open(os.path.join(SOURCE, path)) as f:
                    self.assertNotRegex(f.read(), r"^\s*#\s*if", path)


    def test_the_design_table_names_every_file_once_and_each_include_goes_down(self):
        rows = layer_table()
        place = {}
        for number, (layer, present, missing) in enumerate(rows):
            self.assertEqual(missing, [], "%s names files that are not there" % layer)
            for name in present:
                self.assertNotIn(name, place, "%s is in two layers" % name)
                place[name] = number
        files = sorted(program_files())
        self.assertEqual(sorted(f for f in files if f not in place), [], "files in no layer")
        for path in files:
            for target in includes(path):
                target = target if target in place else target + ".in"
                self.assertIn(target, place, (path, target))
                self.assertLessEqual(place[target], place[path], "%s (%s) includes %s (%s), a layer above"
                                     % (path, rows[place[path]][0], target, rows[place[target]][0]))
        print("\n" + "\n".join("%-17s %d files" % (layer, len(present)) for layer, present, _ in rows))

    def test_the_floor_writes_the_report_without_the_win32_vocabulary(self):
        self.assertEqual(includes("pelmotrine/report_texts.h"), [])
        reached = reached_from("bench/walk_floor.cpp")
        self.assertIn("pelmotrine/report_texts.h", reached)
        self.assertNotIn("platform/win32_base.h", reached, sorted(reached))


if __name__ == "__main__":
    unittest.main(verbosity=2)
