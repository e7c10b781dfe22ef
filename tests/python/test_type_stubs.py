"""The type stubs installed with norldb4py.core name exactly what the module
has: every class, method, attribute and constant of the stub exists, and every
public method of the classes is in the stub."""

import ast
import inspect
import sys
from pathlib import Path

import pytest
from norldb4py import core

STUB = Path(core.__file__).with_name("__init__.pyi")
# Stub-only helpers that describe objects the module does not name.
STUB_ONLY = {"_SwigPointer"}
# Runtime attributes of every class that are the generator's, not the API's.
GENERATED = {"thisown", "this"}


def stub_tree():
    assert STUB.exists(), f"{STUB} is not installed beside the module"
    return ast.parse(STUB.read_text())


def stub_classes():
    classes = {}
    for node in stub_tree().body:
        if isinstance(node, ast.ClassDef) and node.name not in STUB_ONLY:
            members = set()
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name != "__init__":
                    members.add(item.name)
                elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                    members.add(item.target.id)
            classes[node.name] = members
    return classes


def runtime_members(cls):
    names = set()
    for klass in cls.__mro__:
        if klass is object:
            continue
        for name, value in vars(klass).items():
            if name.startswith("__") or name in GENERATED:
                continue
            if (
                callable(value)
                or isinstance(value, (property, staticmethod, classmethod))
                or inspect.isdatadescriptor(value)
            ):
                names.add(name)
    return names


def test_every_stub_name_exists():
    tree = stub_tree()
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            assert hasattr(core, node.target.id), node.target.id
        elif isinstance(node, ast.FunctionDef):
            assert hasattr(core, node.name), node.name
    for name, members in stub_classes().items():
        assert hasattr(core, name), name
        missing = members - GENERATED - runtime_members(getattr(core, name))
        assert not missing, f"{name}: the stub names {sorted(missing)}, the class has no such member"


@pytest.mark.parametrize(
    "name", sorted(n for n in dir(core) if isinstance(getattr(core, n), type) and not n.startswith("_"))
)
def test_every_class_member_is_in_the_stub(name):
    classes = stub_classes()
    assert name in classes, f"the stub has no class {name}"
    inherited = set()
    for base in getattr(core, name).__mro__[1:]:
        inherited |= classes.get(base.__name__, set())
    undocumented = runtime_members(getattr(core, name)) - classes[name] - inherited
    assert not undocumented, f"{name}: {sorted(undocumented)} missing from the stub"


# ---- docstrings: the module's, copied into the stubs by scripts/stub_docstrings.py

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import stub_docstrings  # noqa: E402

STUBS = [(STUB, core), (STUB.with_name("_norldb4py.pyi"), core._norldb4py)]


@pytest.mark.parametrize("path, module", STUBS, ids=["core", "_norldb4py"])
def test_stub_docstrings_are_the_module_docstrings(path, module):
    differences = stub_docstrings.differences(path, module)
    assert not differences, "\n".join(differences + ["run python scripts/stub_docstrings.py"])


def mangled(text):
    """The stub with one docstring taken out, one changed and one added where
    the module has none."""
    lines = text.split("\n")
    methods = [m for m in ast.walk(ast.parse(text)) if isinstance(m, ast.FunctionDef)]
    documented = [m for m in methods if ast.get_docstring(m) and len(m.body) == 1]
    undocumented = [m for m in methods if not ast.get_docstring(m) and m.lineno == m.end_lineno]
    taken, changed, added = documented[0], documented[1], undocumented[-1]
    edits = {
        taken.body[0].lineno - 2: lines[taken.body[0].lineno - 2] + " ...",
        changed.body[0].lineno - 1: " " * changed.body[0].col_offset + '"""Stale."""',
        added.lineno - 1: lines[added.lineno - 1].removesuffix(" ...")
        + "\n"
        + " " * (added.col_offset + 4)
        + '"""Not the module\'s."""',
    }
    dropped = set(range(taken.body[0].lineno - 1, taken.body[0].end_lineno))
    dropped |= set(range(changed.body[0].lineno, changed.body[0].end_lineno))
    return "\n".join(edits.get(i, line) for i, line in enumerate(lines) if i not in dropped)


def test_rewriting_the_stub_restores_the_module_docstrings():
    text = STUB.read_text()
    assert stub_docstrings.rewrite(text, core) == text
    wrong = mangled(text)
    assert len(stub_docstrings.differences_in_text(wrong, core)) == 3
    assert stub_docstrings.rewrite(wrong, core) == text
