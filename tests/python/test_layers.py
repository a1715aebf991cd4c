"""The package's modules import one another one way only: results, then the
analyses that read them, then the public profile classes, then the joins
that make them, then the command line. Every import of a sibling counts,
at module level, inside a function or under ``if TYPE_CHECKING:``."""
import ast
import pkgutil
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Set

import corvane

PACKAGE = Path(corvane.__file__).parent
MODULES = {module.name for module in pkgutil.iter_modules(corvane.__path__)} | {"__init__"}

# A module may import those of its own layer or below. A new module must be
# placed here.
LAYERS = {
    # What everything reads: argument checks, the engine, result types.
    "_engine": 0, "_inputs": 0, "_interrupts": 0, "_progress": 0, "_tables": 0,
    "example": 0, "_results": 0,
    # Analyses of results.
    "distance_profile": 1, "match": 1, "motifs": 1, "chains": 1, "regimes": 1,
    "subspace": 1, "mmotifs": 1, "_suggestions": 1, "plot": 1,
    # The public profile classes: results with their analyses as methods.
    "_profiles": 2,
    # The joins, which make profiles.
    "matrix_profile": 3, "multi_profile": 3, "anytime": 3, "stream": 3, "pan": 3,
    "_distributed": 3,
    # The package's face and the command line.
    "__init__": 4, "cli": 4, "__main__": 4,
}


def sibling_imports(source: str) -> Iterator[str]:
    """The modules of the package that `source`, a module of it, imports
    anywhere; ``__init__`` for a name taken from the package itself."""
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            for alias in node.names:
                package, _, module = alias.name.partition(".")
                if package == "corvane":
                    yield module.partition(".")[0] or "__init__"
        elif isinstance(node, ast.ImportFrom):
            if node.level == 0:
                package, _, module = (node.module or "").partition(".")
                if package != "corvane":
                    continue
            else:
                assert node.level == 1, f"an import from outside the package: line {node.lineno}"
                module = node.module or ""
            if module:
                yield module.partition(".")[0]
            else:
                yield from (a.name if a.name in MODULES else "__init__" for a in node.names)


def import_graph() -> Dict[str, Set[str]]:
    return {path.stem: set(sibling_imports(path.read_text(encoding="utf-8")))
            for path in PACKAGE.glob("*.py")}


def find_cycle(graph: Dict[str, Set[str]]) -> Optional[List[str]]:
    """Modules that import one another in a circle, the first one again at
    the end; None when there are none (a depth-first search)."""
    done: Set[str] = set()

    def visit(path: List[str]) -> Optional[List[str]]:
        for target in sorted(graph.get(path[-1], ())):
            if target in path:
                return path[path.index(target):] + [target]
            if target not in done:
                cycle = visit(path + [target])
                if cycle:
                    return cycle
        done.add(path[-1])
        return None

    for module in sorted(graph):
        cycle = None if module in done else visit([module])
        if cycle:
            return cycle
    return None


def test_imports_are_found_wherever_they_are():
    source = """
from __future__ import annotations
import numpy, corvane.plot
from typing import TYPE_CHECKING
from . import _engine, __version__
from corvane import cli
if TYPE_CHECKING:
    from .pan import PanMatrixProfile
def draw():
    from ._results import Motif
"""
    assert set(sibling_imports(source)) == {"plot", "_engine", "__init__", "cli", "pan",
                                            "_results"}


def test_a_circle_is_found():
    graph = {"a": {"b"}, "b": {"c"}, "c": {"b"}, "d": set()}
    assert find_cycle(graph) == ["b", "c", "b"]
    assert find_cycle({"a": {"b"}, "b": set()}) is None


def test_every_module_has_a_layer():
    assert set(LAYERS) == MODULES


def test_no_module_imports_itself_back():
    cycle = find_cycle(import_graph())
    assert cycle is None, "modules import one another in a circle: " + " -> ".join(cycle or [])


def test_imports_go_down_the_layers():
    upward = [f"{module} (layer {LAYERS[module]}) imports {target} (layer {LAYERS[target]})"
              for module, targets in sorted(import_graph().items())
              for target in sorted(targets) if LAYERS[target] > LAYERS[module]]
    assert not upward, "\n".join(upward)
