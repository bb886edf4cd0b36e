import hashlib
import os
import platform
import sys
from pathlib import Path

import pytest

# The fixtures import the modules they need when they run: a build of some
# modules only (CORVEL_MODULES, see CONTRIBUTING.md) runs the tests of those.


# Hypothesis's files (its caches; the example database is off, see
# tests/properties/conftest.py) go to a directory of this clone's own under the
# user's cache directory, not into the clone; a storage directory given by the
# caller is kept (.ci/run gives HYPOTHESIS_STORAGE_DIRECTORY).


def _cache_outside_clone():
    """The clone's name and a digest of its path, so two clones keep apart."""
    clone = Path(__file__).resolve().parent.parent
    base = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
    digest = hashlib.sha256(str(clone).encode()).hexdigest()[:12]
    return base / "corvel" / "{}-{}".format(clone.name, digest)


# Before any test module imports Hypothesis, which reads the variable once,
# when it first writes a file.
os.environ.setdefault("HYPOTHESIS_STORAGE_DIRECTORY", str(_cache_outside_clone() / "hypothesis"))


ENV_VARS = ("VESK_BIN", "TESSEL_BIN", "VESK_REMOTE_BIN")
WIDE = 2**63 - 1


class Layout:
    """A package directory of our own for the locator, filled on demand."""

    def __init__(self, root):
        self.root = root

    def path(self, *parts):
        return os.path.join(str(self.root), *parts)

    def add(self, *parts):
        target = self.root.joinpath(*parts)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text("#!/bin/sh\nexit 0\n")
        return str(target)


@pytest.fixture
def layout(tmp_path, monkeypatch):
    """No overriding variables, an empty package layout and an empty option
    store; the store is restored afterwards.  The option and locator tests
    use it for every test."""
    import corvel.options as options
    import corvel.vesk_call as vesk_call

    for name in ENV_VARS:
        monkeypatch.delenv(name, raising=False)
    root = tmp_path / "site" / "corvel"
    root.mkdir(parents=True)
    monkeypatch.setattr(vesk_call, "__file__", str(root / "vesk_call.so"))
    saved = dict(options._VESK_OPTIONS)
    options._VESK_OPTIONS.clear()
    yield Layout(root)
    options._VESK_OPTIONS.clear()
    options._VESK_OPTIONS.update(saved)


@pytest.fixture
def platform_as(monkeypatch):
    """Pins the system name, machine name and interpreter width."""

    def pin(system="Linux", machine="x86_64", maxsize=WIDE):
        monkeypatch.setattr(platform, "system", lambda: system)
        monkeypatch.setattr(platform, "machine", lambda: machine)
        monkeypatch.setattr(sys, "maxsize", maxsize)

    return pin


@pytest.fixture
def engines(tmp_path, monkeypatch):
    """Both executables found through their environment variables."""
    found = {}
    for name, var in (("vesk", "VESK_BIN"), ("tessel", "TESSEL_BIN")):
        path = tmp_path / "engines" / (name + ".run")
        path.parent.mkdir(exist_ok=True)
        path.write_text("")
        monkeypatch.setenv(var, str(path))
        found[name] = str(path)
    return found
