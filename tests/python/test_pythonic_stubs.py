"""The stubs of the Pythonic modules name exactly what the modules have, and
every public function, class and method of them has a docstring at run time
(what help() shows)."""

import ast
import importlib
import inspect
from pathlib import Path

import norldb4py
import pytest

MODULES = ["norldb4py", "norldb4py.database", "norldb4py.frames", "norldb4py.tiles", "norldb4py.cli"]
# Members every class has from Python itself, and dataclass fields (data, not API).
IGNORED = {"__init__", "__enter__", "__exit__", "__len__", "__iter__", "__getitem__", "__contains__", "__call__"}


def stub_of(name):
    module = importlib.import_module(name)
    path = Path(module.__file__).with_suffix(".pyi")
    assert path.exists(), f"{path} is not installed beside the module"
    return module, ast.parse(path.read_text())


def public_runtime_names(module):
    names = getattr(module, "__all__", None)
    if names is not None:
        return set(names) - {"__version__"}
    return {
        n
        for n, v in vars(module).items()
        if not n.startswith("_")
        and (inspect.isfunction(v) or inspect.isclass(v))
        and getattr(v, "__module__", None) == module.__name__
    }


def stub_members(tree):
    top, classes = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        if isinstance(node, ast.ClassDef):
            classes[node.name] = {i.name for i in node.body if isinstance(i, ast.FunctionDef)}
        elif isinstance(node, ast.ImportFrom):
            # Only `import x as x` re-exports; other imports serve the annotations.
            top.update(alias.name for alias in node.names if alias.asname == alias.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            top.add(node.target.id)
    return top, classes


@pytest.mark.parametrize("name", MODULES)
def test_stub_and_module_name_the_same_things(name):
    module, tree = stub_of(name)
    top, classes = stub_members(tree)
    missing = public_runtime_names(module) - top
    assert not missing, f"{name}: {sorted(missing)} missing from the stub"
    for stub_name in top:
        assert hasattr(module, stub_name) or stub_name in ("Ragged", "Source"), f"{name}.{stub_name} does not exist"
    for class_name, members in classes.items():
        cls = getattr(module, class_name)
        runtime = {
            m
            for m, v in vars(cls).items()
            if not m.startswith("_") and (callable(v) or isinstance(v, (property, classmethod)))
        }
        assert members - IGNORED <= set(dir(cls)), f"{class_name}: the stub names {sorted(members - set(dir(cls)))}"
        assert runtime <= members, f"{class_name}: {sorted(runtime - members)} missing from the stub"


@pytest.mark.parametrize("name", MODULES)
def test_every_public_function_and_class_has_a_docstring(name):
    module = importlib.import_module(name)
    undocumented = []
    for attribute in public_runtime_names(module):
        value = getattr(module, attribute)
        if inspect.ismodule(value):
            continue
        if not inspect.getdoc(value):
            undocumented.append(attribute)
        if inspect.isclass(value):
            for member, item in vars(value).items():
                if member.startswith("_") or not (
                    inspect.isfunction(item) or isinstance(item, (property, classmethod))
                ):
                    continue
                target = item.fget if isinstance(item, property) else getattr(item, "__func__", item)
                if not inspect.getdoc(target):
                    undocumented.append(f"{attribute}.{member}")
    assert not undocumented, f"{name}: no docstring on {sorted(undocumented)}"


def test_help_shows_the_package_entry_points():
    for function in (norldb4py.open, norldb4py.read_dataframe, norldb4py.read_arrow, norldb4py.write_dataframe):
        assert "\n" in function.__doc__
