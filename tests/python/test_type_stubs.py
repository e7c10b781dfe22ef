"""The type stubs installed with norldb4py.core name exactly what the module
has: every class, method, attribute and constant of the stub exists, and every
public method of the classes is in the stub."""

import ast
import inspect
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
