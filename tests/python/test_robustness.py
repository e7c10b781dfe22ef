"""Robustness of the binding: every public method, called with arguments of
the wrong type, None, huge and negative integers, empty and non-contiguous
arrays, read-only and released buffers, and on closed and destroyed objects,
returns or raises a Python exception.

The calls are made by robustness_groups.py, one child process per group, so
that a crash of the interpreter fails that group with the call that caused
it instead of ending the test run. NORLDB_ROBUSTNESS_EXAMPLES raises the
number of hypothesis examples per group for a longer run.
"""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
GROUPS = ["builder", "destroyed", "ingest", "reader", "streams", "values"]


def test_every_group_is_run():
    # The group list above is what pytest shows; it must name them all.
    code = "import robustness_groups; print(' '.join(sorted(robustness_groups.GROUPS)))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=HERE, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1].split() == GROUPS


@pytest.mark.parametrize("group", GROUPS)
def test_calls_return_or_raise(group, tmp_path):
    trace = tmp_path / "calls.txt"
    env = dict(os.environ, NORLDB_ROBUSTNESS_TRACE=str(trace))
    examples = int(env.get("NORLDB_ROBUSTNESS_EXAMPLES", "150"))
    result = subprocess.run(
        [sys.executable, "-X", "faulthandler", os.path.join(HERE, "robustness_groups.py"), group],
        capture_output=True,
        text=True,
        env=env,
        timeout=max(600, examples),
    )
    if result.returncode != 0:
        calls = trace.read_text().splitlines() if trace.exists() else []
        pytest.fail(
            "group %s ended with status %d after %d calls; the last one:\n  %s\n%s"
            % (group, result.returncode, len(calls), calls[-1] if calls else "(none)", result.stderr[-4000:])
        )
    summary = result.stdout.strip().splitlines()[-1]
    assert summary.startswith(group + ": ")
    print(summary)
