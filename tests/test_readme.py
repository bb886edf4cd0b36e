"""The README's commands and example, as a reader runs them."""
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")


def block_after(heading, language):
    """The first fenced block of `language` after the line `heading`."""
    tail = README[README.index("\n" + heading + "\n"):]
    return re.search(r"^```" + language + r"\n(.*?)^```", tail, re.S | re.M).group(1)


def test_using_it_runs_as_written(tmp_path):
    # The example reads the bundled run by its path from the root of a
    # clone; it runs here in a directory of its own that shows the same path.
    (tmp_path / "examples").symlink_to(ROOT / "examples", target_is_directory=True)
    script = tmp_path / "using_it.py"
    script.write_text(block_after("## Using it", "python"), encoding="utf-8")
    env = dict(os.environ, MPLBACKEND="Agg")
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    assert "(Intercept)" in result.stdout and "[(81, 2), (81, 2), (81, 2)]" in result.stdout
    assert sorted(p.name for p in (tmp_path / "reports").iterdir()) == [
        "summary_fixed.csv", "summary_fixed.html", "summary_hyperpar.csv", "summary_hyperpar.html"]

