"""The layering of src/, read from its #include lines.

Each rule names the files it constrains and what they must never reach. Includes are followed
through every header of the tree, so a file breaks a rule also when one of its headers (or theirs)
brings the forbidden thing in. A break the tree has to live with for a while is listed in KNOWN_BREAKS
(rule name, file) and left out of its rule's check.
"""

import re
from collections import deque
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

SRC = Path(__file__).resolve().parents[1] / "src"
SOURCE_SUFFIXES = (".h", ".cc", ".in")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.M)
ROADS = frozenset({"api", "jobs", "flight", "client", "python", "project", "scan", "config"})


@dataclass(frozen=True)
class Node:
    """A reached include: a file of the tree (path relative to src/) or an outside header."""

    path: str
    in_tree: bool

    @property
    def folder(self) -> str:
        return self.path.split("/")[0] if self.in_tree else ""

    def __str__(self) -> str:
        return f"src/{self.path}" if self.in_tree else f"<{self.path}>"


class IncludeGraph:
    """The #include lines of every source file under `root`, resolved as the compiler would with
    `root` on the include path: beside the including file first, then from `root`."""

    def __init__(self, root: Path):
        self.root = root
        self.files = sorted(p.relative_to(root).as_posix() for p in root.rglob("*")
                            if p.is_file() and p.name.endswith(SOURCE_SUFFIXES))
        self.edges = {f: [self._resolve(f, target) for _, target in INCLUDE.findall((root / f).read_text())]
                      for f in self.files}

    def _resolve(self, including: str, target: str) -> Node:
        for candidate in ((self.root / including).parent / target, self.root / target):
            if candidate.is_file():
                return Node(candidate.resolve().relative_to(self.root.resolve()).as_posix(), True)
        return Node(target, False)

    def reached(self, start: str, gateways: frozenset):
        """Each node reached from `start` with the chain of includes that reaches it first. The
        includes of a gateway header are not followed: it is the allowed way through."""
        chains = {Node(start, True): [Node(start, True)]}
        queue = deque([Node(start, True)])
        while queue:
            node = queue.popleft()
            if node.path in gateways and len(chains[node]) > 1:
                continue
            for nxt in self.edges.get(node.path, []):
                if nxt not in chains:
                    chains[nxt] = chains[node] + [nxt]
                    if nxt.in_tree:
                        queue.append(nxt)
        del chains[Node(start, True)]
        return chains


@dataclass(frozen=True)
class Rule:
    name: str
    applies: Callable[[Node], bool]  # the files the rule constrains
    forbidden: Callable[[Node, Node], bool]  # (constrained file, reached include)
    # A file that breaks the rule through a header of its own folder, and one that may include
    # what it includes: (file, its include, files the include needs in the tree).
    broken: tuple
    allowed: tuple
    gateways: frozenset = field(default_factory=frozenset)

    def breaks(self, graph: IncludeGraph) -> dict:
        out = {}
        for f in graph.files:
            source = Node(f, True)
            if not self.applies(source):
                continue
            for node, chain in graph.reached(f, self.gateways).items():
                if self.forbidden(source, node):
                    out[f] = " -> ".join(str(n) for n in chain)
                    break
        return out


def is_python_h(node: Node) -> bool:
    return not node.in_tree and node.path.split("/")[-1] == "Python.h"


def is_generated(node: Node) -> bool:
    return not node.in_tree and node.path.endswith(".pb.h")


def is_arrow_code(node: Node) -> bool:
    if node.in_tree:
        return node.folder == "flight" and node.path != "flight/abi.h"
    return node.path.startswith("arrow/")


RULES = [
    Rule("Python.h only in src/python",
         applies=lambda f: f.folder != "python",
         forbidden=lambda f, n: is_python_h(n),
         broken=("client/a.cc", "<Python.h>", []), allowed=("python/a.cc", "<Python.h>", [])),
    Rule("src/api and src/jobs never include each other",
         applies=lambda f: f.folder in ("api", "jobs"),
         forbidden=lambda f, n: n.in_tree and {f.folder, n.folder} == {"api", "jobs"},
         broken=("api/a.cc", '"jobs/b.h"', ["jobs/b.h"]), allowed=("api/a.cc", '"util/b.h"', ["util/b.h"])),
    Rule("generated code only inside src/jobs",
         applies=lambda f: f.folder != "jobs",
         forbidden=lambda f, n: is_generated(n),
         broken=("client/a.cc", '"mrvn_proto/x.grpc.pb.h"', []), allowed=("jobs/a.cc", '"mrvn_proto/x.pb.h"', [])),
    # The .cc files of src/jobs include stub.h themselves; its headers name messages through
    # jobs/protocol_decl.h. Checking every header is enough: a .cc file reaching stub.h through a
    # header shows as that header's break.
    Rule("headers of src/jobs reach neither stub.h nor generated code",
         applies=lambda f: f.folder == "jobs" and f.path.endswith(".h") and f.path != "jobs/stub.h",
         forbidden=lambda f, n: is_generated(n) or n.path == "jobs/stub.h",
         broken=("jobs/a.h", '"jobs/stub.h"', ["jobs/stub.h"]),
         allowed=("jobs/a.h", '"jobs/protocol_decl.h"', ["jobs/protocol_decl.h"])),
    Rule("_arrow.so reached only through flight/abi.h",
         applies=lambda f: f.folder != "flight",
         forbidden=lambda f, n: is_arrow_code(n),
         gateways=frozenset({"flight/abi.h"}),
         broken=("client/a.cc", '"flight/fetch.h"', ["flight/fetch.h"]),
         allowed=("client/a.cc", '"flight/abi.h"', ["flight/abi.h"])),
    # The binding converts, calls the core and wraps its result: a scan's statement is the core's
    # query flow (client/query.h), its failures those of the one failure map.
    Rule("src/python reaches nothing of src/scan",
         applies=lambda f: f.folder == "python",
         forbidden=lambda f, n: n.in_tree and n.folder == "scan",
         broken=("python/a.cc", '"scan/b.h"', ["scan/b.h"]), allowed=("python/a.cc", '"client/b.h"', ["client/b.h"])),
    Rule("src/common and src/util include no road",
         applies=lambda f: f.folder in ("common", "util"),
         forbidden=lambda f, n: n.in_tree and n.folder in ROADS,
         broken=("util/a.cc", '"config/b.h"', ["config/b.h"]), allowed=("util/a.cc", '"common/b.h"', ["common/b.h"])),
]
RULE_BY_NAME = {rule.name: rule for rule in RULES}

KNOWN_BREAKS = {}


@pytest.fixture(scope="module")
def graph():
    found = IncludeGraph(SRC)
    assert "python/module.cc" in found.files, f"no source tree at {SRC}"
    return found


@pytest.mark.parametrize("rule", RULES, ids=lambda r: r.name)
def test_rule_holds(graph, rule):
    breaks = {f: chain for f, chain in rule.breaks(graph).items() if (rule.name, f) not in KNOWN_BREAKS}
    assert not breaks, f"{rule.name}:\n" + "\n".join(breaks.values())


# What a planted header holds beyond its guard: the gateway brings in the Arrow C interface.
PLANTED_TEXT = {"flight/abi.h": "#include <arrow/c/abi.h>\n"}


def plant(root: Path, file: str, include: str, needed: list) -> str:
    """`file` including a header of its own folder that includes `include`; returns that header."""
    relay = f"{file.split('/')[0]}/relay.h"
    texts = {file: f'#include "{relay}"\n', relay: f"#pragma once\n#include {include}\n"}
    texts.update({n: "#pragma once\n" + PLANTED_TEXT.get(n, "") for n in needed})
    for path, text in texts.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    return relay


@pytest.mark.parametrize("rule", RULES, ids=lambda r: r.name)
def test_rule_sees_a_break_through_a_header(tmp_path, rule):
    file, include, needed = rule.broken
    relay = plant(tmp_path / "broken", file, include, needed)
    shown = f"src/{include[1:-1]}" if needed else f"<{include[1:-1]}>"
    assert rule.breaks(IncludeGraph(tmp_path / "broken")) == {
        file: f"src/{file} -> src/{relay} -> {shown}",
        relay: f"src/{relay} -> {shown}",
    }
    plant(tmp_path / "allowed", *rule.allowed)
    assert rule.breaks(IncludeGraph(tmp_path / "allowed")) == {}
