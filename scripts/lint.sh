#!/usr/bin/env bash
# Checks the house style: C++ formatting (clang-format, .clang-format) and the
# Python lint and formatting (ruff, pyproject.toml). The tools are pinned and
# installed into their own virtual environment (build/lintvenv), so every
# machine checks with the same versions. `--fix` rewrites the files instead;
# `--tidy` also runs clang-tidy (.clang-tidy) over the library's sources.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=build/lintvenv
python=${PYTHON:-python3}
if [ ! -x "$venv/bin/ruff" ] || [ ! -x "$venv/bin/clang-format" ]; then
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q clang-format==18.1.8 ruff==0.8.6
fi
tidy=0
if [ "${1:-}" = "--tidy" ]; then
  tidy=1
  [ -x "$venv/bin/clang-tidy" ] || "$venv/bin/python" -m pip install -q clang-tidy==18.1.8
fi

mapfile -t cxx < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.h.in')
if [ "${1:-}" = "--fix" ]; then
  "$venv/bin/clang-format" -i "${cxx[@]}"
  "$venv/bin/ruff" check --fix .
  "$venv/bin/ruff" format .
  exit 0
fi

status=0
if [ $tidy -eq 1 ]; then
  echo "== clang-tidy (library/src)"
  cmake -S . -B build/tidy -DNORLDB_BUILD_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  git ls-files 'library/src/*.cpp' | xargs -P2 -n1 "$venv/bin/clang-tidy" -p build/tidy --quiet || status=1
fi
echo "== clang-format"
"$venv/bin/clang-format" --dry-run --Werror "${cxx[@]}" || status=1
echo "== ruff check"
"$venv/bin/ruff" check . || status=1
echo "== ruff format"
"$venv/bin/ruff" format --check . || status=1
if [ $status -ne 0 ]; then
  echo "style check failed: run 'bash scripts/lint.sh --fix' and commit the result" >&2
fi
exit $status
