"""The type stubs: generated from the functions' own declarations, shipped with
the package, consistent with the runtime (stubtest) and usable by a type
checker for the README's usage."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import corvel
import collect

ROOT = Path(__file__).resolve().parent.parent


def test_checked_in_stubs_match_the_declarations(tmp_path):
    # A fresh interpreter: the stubs follow the modules as they load, in the
    # order they define their names, whatever other tests rebound since.
    result = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_stubs.py"), "--check"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, "run python tools/gen_stubs.py:\n" + result.stdout + result.stderr
    assert len(list((ROOT / "python").rglob("*.pyi"))) == 10


def test_stubs_ship_with_the_package():
    for package in (corvel, collect):
        installed = Path(package.__file__).parent
        source = ROOT / "python" / package.__name__
        assert (installed / "py.typed").is_file()
        for stub in source.rglob("*.pyi"):
            shipped = installed / stub.relative_to(source)
            assert shipped.read_text(encoding="utf-8") == stub.read_text(encoding="utf-8"), shipped


def test_stub_signatures_are_the_declared_ones():
    text = (ROOT / "python" / "corvel" / "gmrfnorm.pyi").read_text(encoding="utf-8")
    # Wider than the declaration: SciPy's sparse arrays are taken too.
    assert re.search(r"^def gmrfnorm\(Q: Union\[np\.ndarray, sp\.spmatrix, sp\.sparray\], "
                     r"constr: Optional\[Dict\[str, np\.ndarray\]\] = None, eps: float = 1\.49\d*e-08\) "
                     r"-> Union\[np\.ndarray, sp\.spmatrix\]:$", text, re.M)
    report = (ROOT / "python" / "corvel" / "corvel_report" / "__init__.pyi").read_text(encoding="utf-8")
    assert ("def save_summary_tables(results: Mapping[str, Any], *, out_dir: Union[str, os.PathLike], "
            "include: Sequence[str] = ('fixed', 'hyper'), digits: int = 3) -> List[Path]:") in report


# The commands of CONTRIBUTING.md, with the configuration in pyproject.toml.
STUBTEST = ["mypy.stubtest", "corvel", "collect", "--mypy-config-file", "pyproject.toml"]


def run(args, cwd, cache):
    env = dict(os.environ, MYPY_CACHE_DIR=str(cache))
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=600)


def test_stubtest_against_the_installed_package(tmp_path):
    pytest.importorskip("mypy.stubtest")
    assert " ".join(STUBTEST) in (ROOT / "CONTRIBUTING.md").read_text(encoding="utf-8")
    # Run elsewhere than the clone: stubtest writes a .mypy_cache folder into
    # its working directory whatever MYPY_CACHE_DIR says.
    command = STUBTEST[:-1] + [str(ROOT / STUBTEST[-1])]
    cache_in_clone = (ROOT / ".mypy_cache").exists()
    result = run(command, tmp_path, tmp_path / "cache")
    assert result.returncode == 0, result.stdout + result.stderr
    assert (ROOT / ".mypy_cache").exists() == cache_in_clone


def readme_snippet():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    return next(b for b in blocks if "from corvel import" in b)


def test_user_script_type_checks(tmp_path):
    pytest.importorskip("mypy")
    script = tmp_path / "user.py"
    script.write_text(
        readme_snippet()
        + "from corvel import vesk_call\n"
        "from corvel.options import vesk_get_option, vesk_set_option\n"
        "from corvel.surv import vesk_surv\n"
        "import corvel\n"
        "vesk_set_option('num.threads', '2:1')\n"
        "path: str = vesk_call.vesk_call_builtin()\n"
        "frame = corvel.corvel_report.summary_fixed_df({}, digits=3)\n"
        "response = vesk_surv(time=[1.0, 2.0], event=[1, 0])\n"
        "result = corvel.corvel(family='gaussian', vesk_dir='run')\n"
        "rows: int = scaled.shape[0]\n")
    mypy = ["mypy", "--strict", "--config-file", str(ROOT / "pyproject.toml"), str(script)]
    result = run(mypy, tmp_path, tmp_path / "cache")
    assert result.returncode == 0, result.stdout + result.stderr
    script.write_text(script.read_text() + "gmrfnorm.gmrfnorm(Q, eps='small')\n")
    result = run(mypy, tmp_path, tmp_path / "cache")
    assert result.returncode == 1 and 'Argument "eps" to "gmrfnorm"' in result.stdout
