#!/usr/bin/python3
"""Checks that the modules of the tool's directory include each other without a cycle.

    scripts/check-includes.py [--layers] [DIRECTORY]   (default: src/zelkctl of this checkout)

A module is a file stem: foo.hpp and foo.cpp are module foo. A unit test (foo_test.cpp) sits above all the
code it tests, and no file includes it, so it can close no cycle: tests are not read.
Module A depends on module B when a file of A includes B's header with a quoted include, written from the
include root ("zelkctl/b.hpp", DIRECTORY's parent being the root) or beside the file ("b.hpp"). A cycle
(A reaches B and B reaches A, directly or through others) means neither can be understood, tested or
changed without the other: each cycle is named with the includes that make it, and the check fails. When
there is none, the modules are printed in layers from the bottom: each uses only modules of the layers
before it.

With --layers the check is the same, but a tree without a cycle is printed as one line per module, "<layer>
<module>", from the top layer down and by name within a layer: the first two columns of the layer picture in
ARCHITECTURE.md, which can so be compared with the code.
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def module_of(path: Path) -> str:
    return path.stem


def read_graph(directory: Path) -> tuple[dict[str, set[str]], dict[tuple[str, str], list[str]]]:
    """(module -> the modules it depends on, (A, B) -> the includes of A's files that name B's header)."""
    files = sorted(p for p in directory.iterdir()
                   if p.is_file() and p.suffix in (".hpp", ".cpp") and not p.stem.endswith("_test"))
    headers = {p.name: module_of(p) for p in files if p.suffix == ".hpp"}
    graph: dict[str, set[str]] = {module_of(p): set() for p in files}
    because: dict[tuple[str, str], list[str]] = {}
    for path in files:
        a = module_of(path)
        for included in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            parent, _, name = included.rpartition("/")
            if parent not in ("", directory.name) or name not in headers:
                continue
            b = headers[name]
            if b == a:
                continue
            graph[a].add(b)
            because.setdefault((a, b), []).append(f"{path.name} includes {name}")
    return graph, because


def strongly_connected(graph: dict[str, set[str]]) -> list[list[str]]:
    """Tarjan's components, each sorted; iterative, so a long chain does not hit the recursion limit."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    components = []
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            for succ in successors:
                if succ not in index:
                    index[succ] = low[succ] = len(index)
                    stack.append(succ)
                    on_stack.add(succ)
                    work.append((succ, iter(sorted(graph[succ]))))
                    break
                if succ in on_stack:
                    low[node] = min(low[node], index[succ])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component.append(member)
                        if member == node:
                            break
                    components.append(sorted(component))
    return components


def shortest_cycle(graph: dict[str, set[str]], members: list[str]) -> list[str]:
    """A shortest cycle through the first member, inside the component: [a, b, ..., a]."""
    inside = set(members)
    start = members[0]
    previous = {start: start}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for succ in sorted(graph[node] & inside):
            if succ == start:
                path = [node]
                while path[-1] != start:
                    path.append(previous[path[-1]])
                return [*reversed(path), start]
            if succ not in previous:
                previous[succ] = node
                queue.append(succ)
    return members


def layers(graph: dict[str, set[str]]) -> list[list[str]]:
    level: dict[str, int] = {}

    def depth(module: str) -> int:
        if module not in level:
            level[module] = 1 + max((depth(b) for b in graph[module]), default=-1)
        return level[module]

    for module in graph:
        depth(module)
    result: list[list[str]] = [[] for _ in range(max(level.values(), default=-1) + 1)]
    for module in sorted(level):
        result[level[module]].append(module)
    return result


def main(argv: list[str]) -> int:
    args = argv[1:]
    one_per_line = bool(args) and args[0] == "--layers"
    if one_per_line:
        args = args[1:]
    if len(args) > 1 or (args and args[0].startswith("-")):
        print(f"usage: {argv[0]} [--layers] [DIRECTORY]", file=sys.stderr)
        return 2
    directory = Path(args[0]) if args else Path(__file__).resolve().parent.parent / "src" / "zelkctl"
    if not directory.is_dir():
        print(f"check-includes: no directory {directory}", file=sys.stderr)
        return 2
    graph, because = read_graph(directory)
    cycles = [c for c in strongly_connected(graph) if len(c) > 1]
    if cycles:
        for members in sorted(cycles):
            cycle = shortest_cycle(graph, members)
            wider = f" (and through it all of {', '.join(members)})" if len(members) > len(cycle) - 1 else ""
            print(f"check-includes: modules including each other: {' -> '.join(cycle)}{wider}", file=sys.stderr)
            for a in members:
                for b in sorted(graph[a] & set(members)):
                    for line in because[(a, b)]:
                        print(f"  {line}", file=sys.stderr)
        print(f"check-includes: {len(cycles)} include cycle(s) among the modules of {directory}", file=sys.stderr)
        return 1
    if one_per_line:
        for number, modules in reversed(list(enumerate(layers(graph)))):
            for module in modules:
                print(f"{number} {module}")
        return 0
    print(f"check-includes: no include cycle among the {len(graph)} modules of {directory}; in layers from the "
          "bottom, each using only layers before it:")
    for number, modules in enumerate(layers(graph)):
        print(f"  {number}: {' '.join(modules)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
