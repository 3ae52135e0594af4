"""Shared fixtures: the built programs and temporary installation roots.

scripts/test.sh sets ZELTA_BUILD_DIR (the build tree with the programs) and the
ZELTA_TEST_DB_* variables of the throwaway MariaDB it started.
"""
import os
import shutil
import stat
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("ZELTA_BUILD_DIR", REPO / "build" / "test"))


def program(relpath: str) -> pathlib.Path:
    p = build_dir() / relpath
    if not p.exists():
        pytest.fail(f"{p} is not built")
    return p


@pytest.fixture
def make_root(tmp_path):
    """Returns a function that lays out an installation root with a copy of
    vantor (a copy, since the root is found through the resolved executable
    path) and the web/conf and web/static folders."""

    def make(name="zelta"):
        root = tmp_path / name
        (root / "web" / "conf").mkdir(parents=True)
        (root / "web" / "static").mkdir(parents=True)
        shutil.copy2(program("src/vantor/vantor"), root / "vantor")
        return root

    return make
