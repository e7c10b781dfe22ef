"""The package's version is the one of the VERSION file the library is built from."""

from pathlib import Path

import norldb4py


def test_version_comes_from_the_version_file():
    version_file = Path(__file__).resolve().parents[2] / "VERSION"
    assert norldb4py.__version__ == version_file.read_text().strip()
