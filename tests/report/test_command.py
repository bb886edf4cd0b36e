"""The report command: options, files written, printed line, exit status."""

import os
import shutil
import subprocess
import sys
import traceback
from pathlib import Path

import matplotlib.pyplot as plt
import pytest

# Under AddressSanitizer a C++ allocation that fails ends the process: its
# operator new does not throw.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
FIXED_FIGURES = ["marginals_fixed_grid.png", "marginal_fixed__Intercept_.png", "marginal_fixed_x.png"]
HYPER_FIGURES = ["marginal_hyper_Precision.png"]
FIXED_TABLES = ["summary_fixed.csv", "summary_fixed.html"]
HYPER_TABLES = ["summary_hyperpar.csv", "summary_hyperpar.html"]
EXAMPLE_FILES = [
    "marginals_fixed_grid.png",
    "marginal_fixed__Intercept_.png", "marginal_fixed_age.png", "marginal_fixed_dose_mg_kg.png",
    "marginal_hyper_Precision_for_the_observations.png", "marginal_hyper_Precision_for_group.png",
    "summary_fixed.csv", "summary_fixed.html", "summary_hyperpar.csv", "summary_hyperpar.html",
]
SAVERS = ["save_fixed_marginals_grid", "save_fixed_marginals_individual", "save_hyper_marginals_individual",
          "save_summary_tables"]


@pytest.fixture
def written(report, monkeypatch):
    """Files in the order the command's savers return them."""
    order = []
    for name in SAVERS:
        original = getattr(report, name)

        def spy(*args, _original=original, **kwargs):
            out = _original(*args, **kwargs)
            order.extend(p.name for p in (out if isinstance(out, list) else [out]))
            return out

        monkeypatch.setattr(report, name, spy)
    return order


def run_main(report, out_dir, *options, model="run"):
    return report.main(["--model", model, "--out", str(out_dir), *options])


def test_default_command(report, collector, results, tmp_path, capsys, written):
    collector.returns = results
    out_dir = tmp_path / "a" / "reports"
    assert run_main(report, out_dir) == 0
    assert written == FIXED_FIGURES + HYPER_FIGURES + FIXED_TABLES + HYPER_TABLES
    assert sorted(p.name for p in out_dir.iterdir()) == sorted(written)
    assert capsys.readouterr().out == "Wrote reports to {}\n".format(out_dir)
    assert collector.calls == [("run", True, False)]


@pytest.mark.parametrize("options, expected", [
    (["--which"], []),
    (["--which", "hyper", "hyper"], HYPER_FIGURES + HYPER_TABLES),
    (["--which", "hyper", "fixed"], FIXED_FIGURES + HYPER_FIGURES + FIXED_TABLES + HYPER_TABLES),
    (["--which", "fixed", "--which", "hyper"], HYPER_FIGURES + HYPER_TABLES),
    (["--fmt", "svg", "--which", "fixed"], [n.replace(".png", ".svg") for n in FIXED_FIGURES] + FIXED_TABLES),
], ids=["none", "hyper-twice", "reversed", "last-wins", "svg"])
def test_which_and_fmt(report, collector, results, tmp_path, capsys, written, options, expected):
    collector.returns = results
    assert run_main(report, tmp_path / "out", *options) == 0
    assert written == expected
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(expected)
    assert capsys.readouterr().out.startswith("Wrote reports to ")


def test_dpi_and_cols_reach_the_figures(report, collector, results, tmp_path, monkeypatch):
    collector.returns = results
    grids = []
    original = report.plot_fixed_marginals
    monkeypatch.setattr(report, "plot_fixed_marginals",
                        lambda r, **kw: grids.append(kw["ncols"]) or original(r, **kw))
    run_main(report, tmp_path, "--dpi", "20", "--cols", "0")
    assert grids == [0]
    assert plt.imread(tmp_path / "marginals_fixed_grid.png").shape[:2] == (112, 80)
    assert plt.imread(tmp_path / "marginal_fixed_x.png").shape[:2] == (64, 100)


def test_existing_reports_are_overwritten(report, collector, results, tmp_path):
    collector.returns = results
    (tmp_path / "summary_fixed.csv").write_text("old")
    (tmp_path / "notes.txt").write_text("mine")
    run_main(report, tmp_path)
    assert (tmp_path / "summary_fixed.csv").read_text() != "old"
    assert (tmp_path / "notes.txt").read_text() == "mine"


def test_parse_args_defaults(report):
    args = report._parse_args(["--model", "m", "--out", "o"])
    assert (args.model, args.out, args.which, args.fmt, args.dpi, args.cols) == ("m", "o", ["fixed", "hyper"], "png",
                                                                                 150, 3)


def test_parse_args_reads_the_process_command_line(report, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["corvel-report", "--model", "m", "--out", "o", "--dpi", "7"])
    assert report._parse_args().dpi == 7


@pytest.mark.parametrize("options, message", [
    (["--out", "o"], "the following arguments are required: --model"),
    (["--model", "m"], "the following arguments are required: --out"),
    (["--model", "m", "--out", "o", "--which", "all"], "argument --which: invalid choice: 'all'"),
    (["--model", "m", "--out", "o", "--dpi", "high"], "argument --dpi: invalid int value: 'high'"),
    (["--model", "m", "--out", "o", "--cols", "2.5"], "argument --cols: invalid int value: '2.5'"),
    (["--model", "m", "--out", "o", "--bogus"], "unrecognized arguments: --bogus"),
], ids=["no-model", "no-out", "which", "dpi", "cols", "unknown"])
def test_command_line_errors(report, collector, tmp_path, capsys, options, message):
    with pytest.raises(SystemExit) as info:
        report.main(options)
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: ") and message in err
    assert collector.calls == []


def test_help(report, capsys):
    with pytest.raises(SystemExit) as info:
        report.main(["-h"])
    assert info.value.code == 0
    out = capsys.readouterr().out
    for text in ("Create plots/tables for Corvel results without altering original outputs.",
                 "Path to vesk.model* directory or its parent (latest will be used)",
                 "Output directory for reports", "Which blocks to export", "Image format for plots (default: png)",
                 "DPI for saved images", "Columns in fixed marginals grid"):
        assert " ".join(text.split()) in " ".join(out.split())
    assert out.index("--model") < out.index("--out") < out.index("--which") < out.index("--fmt") < \
        out.index("--dpi") < out.index("--cols")


def test_collection_error_creates_nothing(report, collector, tmp_path):
    collector.returns = None
    with pytest.raises(RuntimeError, match="collect_vesk_results returned no results."):
        run_main(report, tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_hyperparameters_only(report, collector, results, tmp_path, written):
    del results["marginals.fixed"]
    collector.returns = results
    with pytest.raises(ValueError, match="No marginals.fixed available to plot."):
        run_main(report, tmp_path / "out")
    assert list((tmp_path / "out").iterdir()) == []
    assert run_main(report, tmp_path / "out", "--which", "hyper") == 0
    assert written == HYPER_FIGURES + HYPER_TABLES


def test_fixed_effects_only(report, collector, results, tmp_path, written):
    for key in ("marginals.hyperpar", "summary.hyperpar"):
        del results[key]
    collector.returns = results
    assert run_main(report, tmp_path) == 0
    assert written == FIXED_FIGURES + FIXED_TABLES


def test_without_pandas_figures_come_first(report, collector, results, tmp_path, monkeypatch, capsys):
    collector.returns = results
    monkeypatch.setattr(report, "pd", None)
    with pytest.raises(RuntimeError, match="pandas is required to export summary tables."):
        run_main(report, tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(FIXED_FIGURES + HYPER_FIGURES)
    with pytest.raises(RuntimeError, match="pandas"):
        run_main(report, tmp_path / "none", "--which")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("options, fails", [([], True), (["--which", "hyper"], True), (["--which"], False)],
                         ids=["default", "hyper", "none"])
def test_without_matplotlib(report, collector, results, tmp_path, monkeypatch, options, fails):
    collector.returns = results
    monkeypatch.setattr(report, "plt", None)
    if fails:
        with pytest.raises(RuntimeError, match="matplotlib is required for plotting."):
            run_main(report, tmp_path / "out", *options)
    else:
        assert run_main(report, tmp_path / "out", *options) == 0
    assert (tmp_path / "out").is_dir() and list((tmp_path / "out").iterdir()) == []


def test_bundled_example(report, example_dir, tmp_path, written):
    assert report.main(["--model", str(example_dir), "--out", str(tmp_path)]) == 0
    assert written == EXAMPLE_FILES


def test_parent_of_run_directories(report, example_dir, tmp_path, written):
    assert report.main(["--model", str(example_dir.parent), "--out", str(tmp_path), "--which", "hyper"]) == 0
    assert written == EXAMPLE_FILES[4:6] + EXAMPLE_FILES[8:]


def run_command(args, cwd):
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run(args, capture_output=True, text=True, cwd=cwd, env=env, timeout=300)


def test_run_as_module_from_a_checkout(example_dir, tmp_path):
    repo = example_dir.parents[1]
    out_dir = tmp_path / "reports"
    proc = run_command([sys.executable, "-m", "corvel.corvel_report", "--model", "examples/vesk.model.example",
                        "--out", str(out_dir)], cwd=repo)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "Wrote reports to {}\n".format(out_dir)
    assert sorted(p.name for p in out_dir.iterdir()) == sorted(EXAMPLE_FILES)


@pytest.mark.parametrize("options, status, text", [
    (["--which", "nope"], 2, "invalid choice"),
    ([], 1, "RuntimeError: collect_vesk_results returned no results."),
], ids=["usage", "no-results"])
def test_run_as_module_failures(tmp_path, options, status, text):
    empty = tmp_path / "empty"
    empty.mkdir()
    proc = run_command([sys.executable, "-m", "corvel.corvel_report", "--model", str(empty),
                        "--out", str(tmp_path / "out"), *options], cwd=tmp_path)
    assert proc.returncode == status
    assert text in proc.stderr
    assert not (tmp_path / "out").exists()


def test_console_script(example_dir, tmp_path):
    script = shutil.which("corvel-report", path=str(Path(sys.executable).parent))
    if script is None:
        pytest.skip("corvel-report is not installed beside this interpreter")
    proc = run_command([script, "--model", str(example_dir), "--out", str(tmp_path), "--which", "hyper"],
                       cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "Wrote reports to {}\n".format(tmp_path)


@pytest.fixture
def console(report):
    from corvel.corvel_report._command import console_main
    return console_main


def damaged_run(tmp_path, example_dir):
    run = tmp_path / "vesk.model.damaged"
    shutil.copytree(example_dir, run)
    dat = run / "results.files" / "fixed" / "marginals.dat"
    dat.write_bytes(dat.read_bytes()[:-3])
    return run, dat


def without_fixed_names(tmp_path, example_dir):
    run = tmp_path / "vesk.model.hyper"
    shutil.copytree(example_dir, run)
    (run / "results.files" / "fixed" / "names.txt").unlink()
    return run


def unwritable(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    return locked / "out"


@pytest.mark.parametrize("setup, options, message", [
    (lambda t, e: (t / "absent", t / "out"), [], "No run directory at"),
    (lambda t, e: (t, t / "out"), [], "no results to report in"),
    (lambda t, e: (e, t / "file.txt"), [], "File exists: '{out}'"),
    (lambda t, e: (e, unwritable(t)), [], "Permission denied: '{out}'"),
    (lambda t, e: (damaged_run(t, e)[0], t / "out"), [],
     "corrupt results file: {model}/results.files/fixed/marginals.dat: truncated or corrupt"),
    (lambda t, e: (e, t / "out"), ["--fmt", ""], "--fmt: fmt must be a non-empty image format"),
    (lambda t, e: (e, t / "out"), ["--fmt", "../png"], "--fmt: fmt must be a bare image format"),
    (lambda t, e: (e, t / "new" / "out"), ["--fmt", "xyz"], "--fmt: Format 'xyz' is not supported (supported formats: "),
    (lambda t, e: (without_fixed_names(t, e), t / "out"), [],
     "the run holds no fixed-effect marginals ('{model}/results.files/fixed/names.txt' is missing); use --which hyper"),
    # Matplotlib's raster canvas refuses the size: out of its range (a
    # ValueError), too large to allocate (a MemoryError where its range is
    # wider), past its native integers (a TypeError), a dpi that is not
    # positive.
    (lambda t, e: (e, t / "new" / "out"), ["--dpi", "1000000"],
     "cannot draw the figures at --dpi 1000000: Image size of 12000000x2800000 pixels is too large."),
    pytest.param(lambda t, e: (e, t / "new" / "out"), ["--dpi", "100000"], "cannot draw the figures at --dpi 100000: ",
                 marks=pytest.mark.skipif(SANITIZED, reason="AddressSanitizer ends the process when new fails")),
    (lambda t, e: (e, t / "new" / "out"), ["--dpi", "10000000000"], "cannot draw the figures at --dpi 10000000000: "),
    (lambda t, e: (e, t / "new" / "out"), ["--dpi", "0", "--fmt", "jpg"], "cannot draw the figures at --dpi 0: "),
], ids=["missing-run", "no-results", "out-is-file", "out-not-writable", "corrupt", "empty-fmt", "fmt-with-path",
        "unknown-fmt", "no-fixed-names", "dpi-out-of-range", "dpi-too-large-to-allocate", "dpi-past-native-ints",
        "dpi-zero"])
def test_console_user_errors(console, example_dir, tmp_path, capsys, setup, options, message):
    (tmp_path / "file.txt").write_text("x")
    model, out = setup(tmp_path, example_dir)
    if "Permission" in message and os.geteuid() == 0:
        pytest.skip("root may write anywhere")
    assert console(["--model", str(model), "--out", str(out), *options]) == 1
    captured = capsys.readouterr()
    err_lines = captured.err.splitlines()
    assert len(err_lines) == 1 and err_lines[0].startswith("corvel-report: error: ")
    assert message.format(out=out, model=model) in err_lines[0]
    assert captured.out == ""
    # An output directory that the failed command created is not left behind.
    assert not out.is_dir() and not (tmp_path / "new").exists()


@pytest.mark.parametrize("error", ["_MissingLibraryError", "_NoResultsError", "_NoFixedMarginalsError",
                                   "_FormatError"])
def test_console_tells_user_errors_by_type(console, report, tmp_path, capsys, monkeypatch, error):
    def fails(*args, **kwargs):
        raise getattr(report, error)("worded differently")

    monkeypatch.setattr(report, "ensure_results", fails)
    assert console(["--model", str(tmp_path), "--out", str(tmp_path / "out")]) == 1
    assert capsys.readouterr().err.startswith("corvel-report: error: ")


@pytest.mark.parametrize("fail, base, message", [
    (lambda r, c, t: r.save_fixed_marginals_grid({}, out_dir=t, fmt=""), ValueError, "fmt must be a non-empty"),
    (lambda r, c, t: r.save_fixed_marginals_grid({"marginals.fixed": {"a": c(0.0)}}, out_dir=t, fmt="xyz"),
     ValueError, "Format 'xyz' is not supported"),
    (lambda r, c, t: r.plot_fixed_marginals({}), ValueError, "No marginals.fixed available to plot."),
    (lambda r, c, t: r.ensure_results(t), RuntimeError, "collect_vesk_results returned no results."),
], ids=["fmt", "unknown-fmt", "no-fixed", "no-results"])
def test_user_errors_keep_their_documented_form(report, collector, make_density, tmp_path, fail, base, message):
    collector.returns = None
    with pytest.raises(base) as raised:
        fail(report, make_density, tmp_path)
    # A traceback ends as it would for the documented class itself.
    last = traceback.format_exception_only(raised.type, raised.value)[-1]
    assert last.startswith("{}: {}".format(base.__name__, message))
    assert raised.type.__name__ == base.__name__ and raised.type is not base


@pytest.mark.parametrize("library, text", [("plt", "matplotlib is required for plotting."),
                                           ("pd", "pandas is required to export summary tables.")])
def test_console_missing_library(console, report, example_dir, tmp_path, capsys, monkeypatch, library, text):
    monkeypatch.setattr(report, library, None)
    assert console(["--model", str(example_dir), "--out", str(tmp_path)]) == 1
    err = capsys.readouterr().err
    assert err == "corvel-report: error: {} (install the optional libraries with: pip install 'corvel[all]')\n" \
        .format(text)


def test_console_keeps_program_errors_and_usage(console, report, example_dir, tmp_path, monkeypatch):
    with pytest.raises(SystemExit) as info:
        console(["--model", "m"])
    assert info.value.code == 2

    def broken(*args, **kwargs):
        raise ZeroDivisionError("a fault of ours")

    monkeypatch.setattr(report, "save_summary_tables", broken)
    with pytest.raises(ZeroDivisionError):
        console(["--model", str(example_dir), "--out", str(tmp_path), "--which"])


def test_console_script_error_exit(tmp_path):
    script = shutil.which("corvel-report", path=str(Path(sys.executable).parent))
    if script is None:
        pytest.skip("corvel-report is not installed beside this interpreter")
    proc = run_command([script, "--model", str(tmp_path / "absent"), "--out", str(tmp_path / "out")], cwd=tmp_path)
    assert proc.returncode == 1
    assert proc.stderr == "corvel-report: error: No run directory at {!r}\n".format(str(tmp_path / "absent"))
