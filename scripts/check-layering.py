#!/usr/bin/python3
"""Checks that the folders of the plug-in's sources depend on each other one way.

Usage: scripts/check-layering.py [ROOT]      (default: src/ of this checkout)

Reads the #include lines of every source and header under ROOT, resolves each
to a folder of ROOT and builds the folder graph. Fails (exit 1, one line per
offending include, as FILE:LINE) when a folder includes one of a higher layer
(the stack plugin > effects > background > settings > pipeline > driver >
session > base and platform: only plugin/ may include plugin/, base/ and
platform/ include no subsystem), when folders of one layer include each
other in a cycle, when an include
resolves to no file, or when a folder has no place in LAYERS. On success it
prints the graph (folder -> folders it includes) and exits 0. Exit 2: ROOT is
not a folder.

An include is looked up where the build finds it: relative to ROOT
("base/ByteBuffer.h"), in ROOT/platform/ (bare host and Win32 header names,
"Win32.h"), then beside the including file ("JpegCodec.h"). A name that finds
two different files is an error: the compiler takes the one beside the file
first, so the folder the check sees could differ from the build's. Includes
written with <...> count as well when they name a file of ROOT (ROOT is on the
include path, so <plugin/X.h> would compile); otherwise they are system or
third-party headers and are skipped. A quoted name found nowhere is an error,
except the few outside headers listed in RESTRICTED_EXTERNAL.
"""
import os
import re
import sys

# The allowed rank of the folders, top layer first. A folder may include its
# own files, any folder of its own layer (as long as that makes no cycle) and
# any folder of a lower layer; never one of a higher layer. The subsystems
# form one stack, each above the next: the order the plug-in object composes
# them in, so that none reaches back up to the one that calls it.
LAYERS = (
    # The plug-in object and the module entry: the only users of plugin/.
    ("plugin",),
    # The effect table, the libraries' loader, activation and chain.
    ("effects",),
    # The background picture or video the background effect gets.
    ("background",),
    # The settings record and its store.
    ("settings",),
    # Frame formats, codec, JPEG wrapper, pictures, switch-off frame, frame rate.
    ("pipeline",),
    # The driver's wire, the device session and the frame exchange.
    ("driver",),
    # The console user and telemetry.
    ("session",),
    # What every folder uses: the platform's interfaces and the small base.
    ("platform", "base"),
)

# Headers outside ROOT that only some folders may name (however written), and
# those folders. Any other quoted include must be a file of ROOT. The
# portability layer's header is reached only through platform/Win32.h, so the
# rest of the code sees one platform header on both systems.
RESTRICTED_EXTERNAL = {
    "win32compat.h": ("platform",),
}

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp", ".c", ".cc", ".cpp", ".cxx")

INCLUDE = re.compile(r"^[ \t]*#[ \t]*include\b[ \t]*(.*)$")
INCLUDE_TARGET = re.compile(r'^(?:"([^"]+)"|<([^>]+)>)')
RAW_STRING = re.compile(r'"([^()\\ \t\n]{0,16})\(')
RAW_PREFIXES = ("R", "LR", "uR", "UR", "u8R")
CHAR_PREFIXES = ("", "L", "u", "U", "u8")

RANK = {folder: rank for rank, layer in enumerate(LAYERS) for folder in layer}


def literal_prefix(text, i):
    """The identifier characters right before text[i] (a literal's prefix, or a number)."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] == "_"):
        j -= 1
    return text[j:i]


def strip_comments(text):
    """Blanks comments (keeping line breaks) so commented-out includes are not read.

    String and character literals are skipped over, so a "/*" or "//" inside
    one does not start a comment; a digit separator (1'000) is not taken for a
    character literal. Raw string literals are blanked too: they may span
    lines, and a line of one is not a directive.
    """
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == '"' and literal_prefix(text, i) in RAW_PREFIXES and (m := RAW_STRING.match(text, i)):
            close = ")" + m.group(1) + '"'
            end = text.find(close, m.end())
            end = n if end < 0 else end + len(close)
            out.append(re.sub(r"[^\n]", " ", text[i:end]))  # it may span lines
            i = end
        elif c == '"' or (c == "'" and literal_prefix(text, i) in CHAR_PREFIXES):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def folder_of(rel):
    """The top folder of a path relative to ROOT, or None for a file at ROOT itself."""
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else None


class Checker:
    def __init__(self, root, shown_root):
        self.root = os.path.realpath(root)
        self.shown_root = shown_root
        self.errors = []
        # (from folder, to folder) -> [(file, line, written include)]
        self.edges = {}
        self.includes = 0

    def show(self, rel):
        return os.path.join(self.shown_root, rel) if self.shown_root != "." else rel

    def error(self, rel, line, message):
        where = f"{self.show(rel)}:{line}" if line else self.show(rel)
        self.errors.append(f"{where}: error: {message}")

    def inside(self, path):
        """The path relative to ROOT of an existing file under ROOT, else None."""
        real = os.path.realpath(path)
        if not os.path.isfile(real) or os.path.commonpath([self.root, real]) != self.root:
            return None
        return os.path.relpath(real, self.root).replace(os.sep, "/")

    def resolve(self, rel, name, quoted):
        candidates = [os.path.join(self.root, name), os.path.join(self.root, "platform", name)]
        if quoted:
            candidates.append(os.path.join(self.root, os.path.dirname(rel), name))
        found = []
        for candidate in candidates:
            hit = self.inside(candidate)
            if hit is not None and hit not in found:
                found.append(hit)
        return found

    def scan(self):
        sources = []
        for dirpath, dirnames, filenames in os.walk(self.root):
            dirnames.sort()
            for filename in sorted(filenames):
                if filename.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(dirpath, filename)
                    sources.append(os.path.relpath(path, self.root).replace(os.sep, "/"))
        for rel in sources:
            self.scan_file(rel)

    def scan_file(self, rel):
        folder = folder_of(rel)
        if folder is None:
            self.error(rel, 0, "source outside any folder; put it in the folder of its layer")
            return
        if folder not in RANK:
            self.error(rel, 0, f"folder '{folder}' has no place in the layering; add it to LAYERS in "
                               f"scripts/check-layering.py")
            return
        with open(os.path.join(self.root, rel), "rb") as f:
            text = strip_comments(f.read().decode("utf-8", errors="replace"))
        for number, line in enumerate(text.split("\n"), start=1):
            m = INCLUDE.match(line)
            if m:
                self.check_include(rel, folder, number, m.group(1).strip())

    def check_include(self, rel, folder, number, written):
        target = INCLUDE_TARGET.match(written)
        if not target:
            self.error(rel, number, f"#include {written}: only \"...\" and <...> includes can be checked")
            return
        quoted = target.group(1) is not None
        name = target.group(1) if quoted else target.group(2)
        shown = f'"{name}"' if quoted else f"<{name}>"
        found = self.resolve(rel, name, quoted)
        if not found:
            allowed = RESTRICTED_EXTERNAL.get(name)
            if allowed is not None:
                if folder not in allowed:
                    self.error(rel, number, f"{folder}/ includes {shown}, which only "
                                            f"{', '.join(f + '/' for f in allowed)} may include")
            elif quoted:
                self.error(rel, number, f"{shown} is found neither under {self.shown_root}/, nor in "
                                        f"{self.show('platform')}/, nor beside the file")
            return  # otherwise a system or third-party header
        if len(found) > 1:
            self.error(rel, number, f"{shown} names more than one file ({', '.join(map(self.show, found))}); "
                                    f"write the path from {self.shown_root}/")
            return
        self.includes += 1
        to = folder_of(found[0])
        if to is None or to not in RANK:
            return  # the included file itself is reported where it is scanned
        if to == folder:
            return
        self.edges.setdefault((folder, to), []).append((rel, number, shown))
        if RANK[to] < RANK[folder]:
            if to == "plugin":
                why = "only plugin/ may include plugin/ (the plug-in object is the top layer)"
            else:
                allowed = [f for f in LAYERS[RANK[folder]] if f != folder]
                allowed += [f for layer in LAYERS[RANK[folder] + 1:] for f in layer]
                why = (f"{to}/ is in a higher layer; {folder}/ may include only "
                       f"{', '.join(f + '/' for f in allowed) if allowed else 'its own files'}")
            self.error(rel, number, f"{folder}/ includes {shown} of {to}/: {why}")

    def check_cycles(self):
        """Reports every folder cycle, with the includes that make each of its edges.

        Upward includes are already errors of their own; cycles are looked for
        among the includes the layers allow, i.e. between folders of one layer.
        """
        graph = {}
        for (a, b) in self.edges:
            if RANK[b] >= RANK[a]:
                graph.setdefault(a, set()).add(b)
        for component in strongly_connected(graph):
            if len(component) < 2:
                continue
            members = set(component)
            start = min(component)
            path = shortest_cycle(graph, start, members)
            cycle = " -> ".join(path)
            lines = [f"error: folders include each other in a cycle: {cycle}; every include between "
                     f"{', '.join(sorted(members))}:"]
            for (a, b), sites in sorted(self.edges.items()):
                if a in members and b in members:
                    for rel, number, shown in sites:
                        lines.append(f"  {self.show(rel)}:{number}: {a}/ includes {shown} of {b}/")
            self.errors.append("\n".join(lines))

    def graph_lines(self):
        folders = sorted({f for edge in self.edges for f in edge} | self.scanned_folders(),
                         key=lambda f: (RANK.get(f, len(LAYERS)), f))
        out = []
        for folder in folders:
            targets = sorted((b for (a, b) in self.edges if a == folder), key=lambda f: (RANK[f], f))
            out.append(f"  {folder} -> {', '.join(targets) if targets else '(nothing)'}")
        return out

    def scanned_folders(self):
        return {name for name in os.listdir(self.root)
                if name in RANK and os.path.isdir(os.path.join(self.root, name))}


def strongly_connected(graph):
    """Tarjan's algorithm, iterative; the graph is small but recursion need not be assumed."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    nodes = sorted(set(graph) | {b for targets in graph.values() for b in targets})
    for node in nodes:
        if node in index:
            continue
        work = [(node, iter(sorted(graph.get(node, ()))))]
        index[node] = low[node] = counter
        counter += 1
        stack.append(node)
        on_stack.add(node)
        while work:
            v, children = work[-1]
            advanced = False
            for w in children:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph.get(w, ())))))
                    advanced = True
                    break
                if w in on_stack:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == v:
                        break
                result.append(sorted(component))
    return result


def shortest_cycle(graph, start, members):
    """The shortest folder path from start back to itself inside one component."""
    previous = {start: None}
    queue = [start]
    for v in queue:
        for w in sorted(graph.get(v, ())):
            if w not in members:
                continue
            if w == start:
                path = [v]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if w not in previous:
                previous[w] = v
                queue.append(w)
    return [start, start]


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if len(argv) == 2:
        root = argv[1].rstrip("/") or "/"
    else:
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    if not os.path.isdir(root):
        print(f"check-layering: {root}: not a folder", file=sys.stderr)
        return 2
    shown = os.path.relpath(root)
    if shown.startswith(".."):
        shown = os.path.abspath(root)

    checker = Checker(root, shown)
    checker.scan()
    checker.check_cycles()
    print(f"layering: folder graph of {shown}/ (folder -> folders it includes):")
    print("\n".join(checker.graph_lines()))
    if checker.errors:
        sys.stdout.flush()
        for message in checker.errors:
            print(message, file=sys.stderr)
        print(f"layering: FAILED, {len(checker.errors)} error(s); the allowed layers, top first: "
              + "; ".join(", ".join(layer) for layer in LAYERS), file=sys.stderr)
        return 1
    print(f"layering: OK ({checker.includes} includes of {shown}/ checked)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
