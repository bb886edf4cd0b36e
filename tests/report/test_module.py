"""Start-up of corvel.corvel_report: names, signatures, optional libraries."""

import os
import subprocess
import sys
import textwrap
import typing

import numpy as np
import pytest

FUNCTIONS = [
    ("_is_result_like", "(obj: 'Any') -> 'bool'"),
    ("ensure_results", "(entry: 'Union[str, os.PathLike, Any]', *, debug: 'bool' = False) -> 'Dict[str, Any]'"),
    ("_fmt_df", "(df: \"'pd.DataFrame'\", *, digits: 'int' = 3) -> \"'pd.DataFrame'\""),
    ("summary_fixed_df", "(results: 'Mapping[str, Any]', *, digits: 'int' = 3) -> \"Optional['pd.DataFrame']\""),
    ("summary_hyper_df", "(results: 'Mapping[str, Any]', *, digits: 'int' = 3) -> \"Optional['pd.DataFrame']\""),
    ("save_summary_tables",
     "(results: 'Mapping[str, Any]', *, out_dir: 'Union[str, os.PathLike]', "
     "include: 'Sequence[str]' = ('fixed', 'hyper'), digits: 'int' = 3) -> 'List[Path]'"),
    ("_sanitize", "(name: 'str') -> 'str'"),
    ("_plot_xy", "(ax, xy: \"'pd.DataFrame'\", label: 'str') -> 'None'"),
    ("plot_fixed_marginals",
     "(results: 'Mapping[str, Any]', *, names: 'Optional[Sequence[str]]' = None, ncols: 'int' = 3, "
     "figsize: 'Optional[Tuple[float, float]]' = None) -> 'Any'"),
    ("save_fixed_marginals_grid",
     "(results: 'Mapping[str, Any]', *, out_dir: 'Union[str, os.PathLike]', "
     "names: 'Optional[Sequence[str]]' = None, ncols: 'int' = 3, fmt: 'str' = 'png', dpi: 'int' = 150) -> 'Path'"),
    ("save_fixed_marginals_individual",
     "(results: 'Mapping[str, Any]', *, out_dir: 'Union[str, os.PathLike]', "
     "names: 'Optional[Sequence[str]]' = None, fmt: 'str' = 'png', dpi: 'int' = 150) -> 'List[Path]'"),
    ("save_hyper_marginals_individual",
     "(results: 'Mapping[str, Any]', *, out_dir: 'Union[str, os.PathLike]', "
     "names: 'Optional[Sequence[str]]' = None, fmt: 'str' = 'png', dpi: 'int' = 150) -> 'List[Path]'"),
    ("_parse_args", "(argv: 'Optional[Sequence[str]]' = None)"),
    ("main", "(argv: 'Optional[Sequence[str]]' = None) -> 'int'"),
]


def test_functions_are_defined_in_order(report):
    defined = [name for name, value in vars(report).items() if callable(value) and name in dict(FUNCTIONS)]
    assert defined == [name for name, _ in FUNCTIONS]
    assert not hasattr(report, "__all__")


def test_defaults_are_shared_values(report):
    assert report.save_summary_tables.__kwdefaults__ == {"include": ("fixed", "hyper"), "digits": 3}
    assert report.main.__defaults__ == (None,)
    assert report.save_summary_tables.__kwdefaults__["include"] is report.save_summary_tables.__kwdefaults__["include"]


def test_docstrings(report):
    doc = report.__doc__
    for text in ("Model.ini", "data.files", "results.files", "ensure_results", "plot_fixed_marginals",
                 "save_fixed_marginals_grid", "save_summary_tables", "out_dir='reports'",
                 "--model", "--out reports --which fixed hyper"):
        assert text in doc
    assert "collect_vesk_results" in report.ensure_results.__doc__
    assert "vesk.model*" in report.ensure_results.__doc__
    assert "CSV and HTML" in report.save_summary_tables.__doc__
    assert report._sanitize.__doc__ is None


def test_module_values(report):
    import pandas
    import pathlib
    import matplotlib.pyplot

    assert report.np is np and report.pd is pandas and report.plt is matplotlib.pyplot
    assert report.os is os and report.Path is pathlib.Path
    for name in ("Any", "Dict", "Iterable", "List", "Mapping", "Optional", "Sequence", "Tuple", "Union"):
        assert getattr(report, name) is getattr(typing, name)


@pytest.mark.parametrize("call, param, expected", [
    (lambda r, t: r._sanitize(b"x"), "name", "str"),
    (lambda r, t: r._plot_xy(None, {}, 1), "label", "str"),
    (lambda r, t: r.summary_fixed_df({}, digits="3"), "digits", "int"),
    (lambda r, t: r.plot_fixed_marginals({}, ncols=None), "ncols", "int"),
    (lambda r, t: r.plot_fixed_marginals({}, figsize=[4, 3]), "figsize", "tuple"),
    (lambda r, t: r.save_fixed_marginals_grid({}, out_dir=t, fmt=b"png"), "fmt", "str"),
    (lambda r, t: r.save_fixed_marginals_individual({}, out_dir=t, dpi="high"), "dpi", "int"),
], ids=["name", "label", "digits", "ncols", "figsize", "fmt", "dpi"])
def test_declared_types(report, tmp_path, call, param, expected):
    out = tmp_path / "never"
    with pytest.raises(TypeError, match=r"Argument '{}' has incorrect type \(expected {}, got ".format(param, expected)):
        call(report, out)
    assert not out.exists()


def test_str_subclass_is_refused(report):
    class Name(str):
        pass

    with pytest.raises(TypeError, match="incorrect type.*subclasses"):
        report._sanitize(Name("x"))


START_UP = textwrap.dedent("""
    import sys
    {block}
    import corvel.corvel_report as r
    print(r.pd is None, r.plt is None, "collect" in sys.modules)
    {after}
""")

BLOCK_BOTH = "sys.modules['pandas'] = None; sys.modules['matplotlib'] = None; sys.modules['argparse'] = None"

NO_LIBRARY_CALLS = textwrap.dedent("""
    import os, tempfile
    for call in (lambda: r.plot_fixed_marginals({}),
                 lambda: r.save_fixed_marginals_individual({}, out_dir=os.path.join(tempfile.mkdtemp(), "a")),
                 lambda: r.save_summary_tables({}, out_dir=tempfile.mkdtemp(), include=())):
        try:
            call()
        except RuntimeError as e:
            print(e)
    print(r.summary_fixed_df({"summary.fixed": "stored"}))
""")


def run_python(code, **env):
    full_env = dict(os.environ, MPLBACKEND="Agg", **env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=120)


@pytest.mark.parametrize("block, expected", [
    ("", "False False False"),
    ("sys.modules['pandas'] = None", "True False False"),
    ("sys.modules['matplotlib'] = None", "False True False"),
    (BLOCK_BOTH, "True True False"),
], ids=["both", "no-pandas", "no-matplotlib", "neither"])
def test_optional_libraries_at_start_up(block, expected):
    # Without pandas and matplotlib nothing else loads argparse, so it is
    # blocked there: importing it at start-up would fail the import.
    proc = run_python(START_UP.format(block=block, after=""))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[0] == expected


def test_functions_without_pandas_and_matplotlib(tmp_path):
    # The directories that the calls make go below the test's own.
    proc = run_python(START_UP.format(block=BLOCK_BOTH, after=NO_LIBRARY_CALLS), TMPDIR=str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[1:] == [
        "matplotlib is required for plotting.",
        "matplotlib is required for plotting.",
        "pandas is required to export summary tables.",
        "stored",
    ]


def test_failing_library_start_up_is_tolerated():
    code = textwrap.dedent("""
        import sys, types
        class Broken:
            def find_spec(self, name, path=None, target=None):
                if name == "pandas":
                    raise ValueError("pandas is broken here")
        sys.meta_path.insert(0, Broken())
        import corvel.corvel_report as r
        print(r.pd)
    """)
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "None"


@pytest.mark.parametrize("blocked, raised", [
    ("class Blocker:\n"
     "    def find_spec(self, name, path=None, target=None):\n"
     "        if name == 'matplotlib':\n"
     "            raise KeyboardInterrupt\n"
     "sys.meta_path.insert(0, Blocker())", "KeyboardInterrupt"),
    ("sys.modules['numpy'] = None", "ModuleNotFoundError"),
], ids=["interrupt", "no-numpy"])
def test_start_up_failures_fail_the_import_unchanged(blocked, raised):
    code = "import sys\n" + blocked + textwrap.dedent("""
        try:
            import corvel.corvel_report
        except BaseException as e:
            print(type(e).__name__, e.__cause__, "corvel.corvel_report" in sys.modules)
    """)
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == raised + " None False"


def test_rebinding_pd_takes_effect_on_next_call(report, monkeypatch, results):
    monkeypatch.setattr(report, "pd", None)
    assert report.summary_fixed_df(results) is results["summary.fixed"]
    monkeypatch.undo()
    assert report.summary_fixed_df(results) is not results["summary.fixed"]
