"""Writes the docstrings of norldb4py.core into its type stubs.

Each docstring of the binding has one home: the interface files
(python/*.i, %feature("docstring") and the method tables of the glue), from
which the module gets its help() text. The type stubs
(python/norldb4py/core/__init__.pyi and _norldb4py.pyi) carry the same text for
editors; this script copies it there from the installed package, and
`--check` lists every stub docstring that differs from the module's instead
(tests/python/test_type_stubs.py runs that check in CI).

The stubs stay the home of what the module cannot carry: their module
docstrings, the constants (plain ints) and the description of the pointer
type (_SwigPointer), whose methods' docstrings are the module's.

Usage, with norldb4py installed (bash scripts/test-python.sh or pip install .):

    python scripts/stub_docstrings.py [--check]

then `bash scripts/lint.sh --fix` for the blank lines the formatter wants.
"""

import ast
import inspect
import sys
from pathlib import Path

SOURCE_STUBS = Path(__file__).resolve().parent.parent / "python" / "norldb4py" / "core"
# Members every class has from the generator, documented nowhere.
GENERATED = {"this", "thisown"}
# Stub classes for types the module does not name: how to reach the type.
UNNAMED_TYPES = {"_SwigPointer": lambda core: type(core.KyMemoryStream().this)}


def runtime_docstring(obj):
    doc = getattr(obj, "__doc__", None)
    if not isinstance(doc, str) or not doc.strip():
        return None
    return inspect.cleandoc(doc)


def _stub_docstring_node(body):
    if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant):
        if isinstance(body[0].value.value, str):
            return body[0]
    return None


def _class_member_docstring(cls, name):
    if name == "__init__":
        # A constructor without a docstring of its own shows the class's.
        init = cls.__dict__.get("__init__")
        doc = runtime_docstring(init)
        return None if doc == runtime_docstring(cls) else doc
    return runtime_docstring(getattr(cls, name, None))


def targets(tree, module):
    """(node, docstring node or None, docstring at run time) of every stub
    definition whose docstring is the module's."""
    core = sys.modules[module.__name__.rsplit("._norldb4py", 1)[0]]
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("__"):
            yield node, _stub_docstring_node(node.body), runtime_docstring(getattr(module, node.name, None))
        elif isinstance(node, ast.ClassDef):
            if node.name in UNNAMED_TYPES:
                cls = UNNAMED_TYPES[node.name](core)
            else:
                cls = getattr(module, node.name)
                yield node, _stub_docstring_node(node.body), runtime_docstring(cls)
            seen = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    # Of overloads, the first carries the docstring.
                    doc = None if item.name in seen else _class_member_docstring(cls, item.name)
                    seen.add(item.name)
                    yield item, _stub_docstring_node(item.body), doc


def differences_in_text(text, module, name="stub"):
    """The stub definitions whose docstring is not the module's, as
    'file:line name: stub ... | module ...' lines."""
    found = []
    for node, stub_node, doc in targets(ast.parse(text), module):
        stub_doc = inspect.cleandoc(stub_node.value.value) if stub_node else None
        if stub_doc != doc:
            found.append(f"{name}:{node.lineno} {node.name}: stub {stub_doc!r} | module {doc!r}")
    return found


def differences(stub_path, module):
    return differences_in_text(Path(stub_path).read_text(), module, Path(stub_path).name)


def _render(doc, indent):
    doc = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if doc.endswith('"'):
        doc = doc[:-1] + '\\"'
    lines = doc.split("\n")
    return '"""' + lines[0] + "".join("\n" + (indent + line if line else "") for line in lines[1:]) + '"""'


def rewrite(text, module):
    """The stub text with the module's docstrings in place of its own."""
    starts = [0]
    for line in text.splitlines(keepends=True):
        starts.append(starts[-1] + len(line))

    def offset(line, column):
        return starts[line - 1] + column

    edits = []
    for node, stub_node, doc in targets(ast.parse(text), module):
        old = inspect.cleandoc(stub_node.value.value) if stub_node else None
        if old == doc:
            continue
        indent = " " * (node.col_offset + 4)
        if stub_node and doc:
            start = offset(stub_node.lineno, stub_node.col_offset)
            edits.append((start, offset(stub_node.end_lineno, stub_node.end_col_offset), _render(doc, indent)))
        elif stub_node:
            end = offset(stub_node.end_lineno, stub_node.end_col_offset)
            if len(node.body) == 1:
                # The docstring was the whole body: `def f(...) -> T: ...`.
                edits.append((starts[stub_node.lineno - 1] - 1, end, " ..."))
            else:
                edits.append((starts[stub_node.lineno - 1], starts[stub_node.end_lineno], ""))
        else:
            first = node.body[0]
            if isinstance(node, ast.ClassDef):
                at = starts[first.lineno - 1]
                edits.append((at, at, indent + _render(doc, indent) + "\n\n"))
            else:
                # The body is the `...` after the signature.
                start = offset(first.lineno, first.col_offset)
                end = offset(first.end_lineno, first.end_col_offset)
                edits.append((start - 1, end, "\n" + indent + _render(doc, indent)))
    for start, end, replacement in sorted(edits, reverse=True):
        text = text[:start] + replacement + text[end:]
    return text


def stubs():
    from norldb4py import core

    return [(SOURCE_STUBS / "__init__.pyi", core), (SOURCE_STUBS / "_norldb4py.pyi", core._norldb4py)]


def main(argv):
    if argv[1:] == ["--check"]:
        found = [line for path, module in stubs() for line in differences(path, module)]
        for line in found:
            print(line)
        if found:
            print("the stubs' docstrings differ from the module's: run python scripts/stub_docstrings.py")
        return 1 if found else 0
    if argv[1:]:
        print(__doc__)
        return 2
    for path, module in stubs():
        text = path.read_text()
        new = rewrite(text, module)
        if new != text:
            path.write_text(new)
            print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
