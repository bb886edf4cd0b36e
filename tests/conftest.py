import hashlib
import os
import platform
import subprocess
import sys
import time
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


def _run_scripts(scripts, timeout=60, allow_timeout=False):
    """Runs each script in a fresh interpreter of its own, a few at a time,
    for the faults that end or freeze a process; returns (returncode,
    stdout, stderr) of each, in order.  A child still running `timeout`
    seconds after its start is killed: the test fails naming its script, or,
    with `allow_timeout`, its entry is None."""
    results = [None] * len(scripts)
    pending = list(enumerate(scripts))
    running = []
    width = max(2, min(8, os.cpu_count() or 2))
    while pending or running:
        while pending and len(running) < width:
            i, script = pending.pop(0)
            child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            running.append((i, child, time.monotonic()))
        i, child, started = running.pop(0)
        try:
            out, err = child.communicate(timeout=max(1.0, timeout - (time.monotonic() - started)))
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            if allow_timeout:
                continue
            for _, other, _ in running:
                other.kill()
                other.communicate()
            pytest.fail("a child did not finish:\n" + scripts[i])
        results[i] = (child.returncode, out, err)
    return results


@pytest.fixture
def run_scripts():
    """_run_scripts(scripts, timeout=60, allow_timeout=False)."""
    return _run_scripts
