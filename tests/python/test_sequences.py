"""Sequences of calls, not single ones: the programs of sequence_programs.py
create, derive, free, reset and read objects in any order, with a second
thread making one mutating call now and then, in a child process under
Python's debug allocator. None may crash it. NORLDB_SEQUENCE_PROGRAMS sets
the number of programs for a longer run.
"""

import os
import subprocess
import sys

import pytest

# The children run under the debug allocator whatever the parent runs under:
# the pass of the suite under PYTHONMALLOC=debug has nothing to add.
pytestmark = pytest.mark.skipif(
    os.environ.get("PYTHONMALLOC") == "debug", reason="run once, in the first pass of the suite"
)

HERE = os.path.dirname(os.path.abspath(__file__))


def test_no_program_reaches_freed_memory(tmp_path):
    count = int(os.environ.get("NORLDB_SEQUENCE_PROGRAMS", "300"))
    trace = tmp_path / "steps.txt"
    env = dict(os.environ, PYTHONMALLOC="debug", NORLDB_SEQUENCE_TRACE=str(trace))
    result = subprocess.run(
        [sys.executable, "-X", "faulthandler", os.path.join(HERE, "sequence_programs.py"), str(count)],
        capture_output=True,
        text=True,
        env=env,
        cwd=HERE,
        timeout=max(600, count),
    )
    if result.returncode != 0:
        steps = trace.read_text().splitlines() if trace.exists() else []
        start = max((i for i, line in enumerate(steps) if line.startswith("== ")), default=0)
        pytest.fail(
            "the programs ended with status %d; the last one:\n  %s\n%s"
            % (result.returncode, "\n  ".join(steps[start:]), result.stderr[-4000:])
        )
    assert "sequences: %d programs" % count in result.stdout.splitlines()
