"""Generated calls of the report functions; every file goes to a temporary
directory, which is also the working directory during the calls."""

import os
import sys
import types
from pathlib import Path

import numpy as np
import pytest
from hypothesis import example, given, strategies as st

pd = pytest.importorskip("pandas")
plt = pytest.importorskip("matplotlib.pyplot")

import corvel.corvel_report as report
from strategies import SubDict, SubStr, check_outcome, hostile, texts, values, wire_mutators

# The report's own RuntimeErrors and ValueErrors, the interpreter's TypeError
# for arguments, and whatever pandas, Matplotlib, numpy or the file system
# raise on a value they cannot use (KeyError of a missing "x", AttributeError
# of a stored value without copy(), OSError of a write, OverflowError of a
# figure size Matplotlib cannot convert, ...).
ALLOWED = (TypeError, ValueError, KeyError, AttributeError, RuntimeError, OSError, IndexError, ImportError,
           OverflowError)

# Under AddressSanitizer a C++ allocation that fails ends the process (its
# operator new does not throw), so the sanitizer run asks only for images that
# Matplotlib refuses before allocating them.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
HUGE_DPI = 10**9 if SANITIZED else 10**6

anything = values()
names = st.one_of(st.sampled_from(["(Intercept)", "x", "a b", "a/b", "..", "", "日本", "x\x00", "\udc80", "a_b"]),
                  texts(), st.sampled_from(["x"]).map(SubStr))


def _density(n, kind):
    x = np.linspace(-2, 2, n)
    y = np.exp(-x * x)
    if kind == "frame":
        return pd.DataFrame({"x": x, "y": y})
    if kind == "dict":
        return {"x": x.tolist(), "y": y.tolist()}
    if kind == "unequal":
        return {"x": x, "y": y[:-1]}
    if kind == "missing":
        return {"x": x}
    return {"x": ["a"] * n, "y": y}


densities = st.one_of(st.builds(_density, st.integers(0, 5), st.sampled_from(["frame", "dict", "unequal",
                                                                               "missing", "text"])), anything)
marginals = st.one_of(st.dictionaries(names, densities, max_size=3), st.none(),
                      st.dictionaries(names, densities, max_size=2).map(SubDict), anything)
tables = st.one_of(st.builds(lambda n: pd.DataFrame({"mean": np.arange(n, dtype=float), "sd": np.ones(n)},
                                                    index=["r%d" % i for i in range(n)]), st.integers(0, 3)),
                   st.none(), anything)
results = st.one_of(
    st.fixed_dictionaries({}, optional={"summary.fixed": tables, "summary.hyperpar": tables,
                                        "marginals.fixed": marginals, "marginals.hyperpar": marginals,
                                        "other": anything}),
    st.fixed_dictionaries({"marginals.fixed": marginals}).map(SubDict),
    anything)
# Declared int: any number through int().  A huge positive ncols asks for that
# many axes, which is the caller's own request, so it is not generated.
int_params = st.one_of(st.integers(-3, 5), st.floats(-3, 5), st.booleans(), st.sampled_from([-(2**70), 10**400 * -1]),
                       st.none(), texts(), hostile())
dpis = st.one_of(st.integers(-5, 40), st.sampled_from([0, HUGE_DPI, -(2**70), 2.5]), st.none(), texts(), hostile())
fmts = st.one_of(st.sampled_from(["png", "svg", "pdf", "PNG", "bad", "", "p\x00g"]), st.just("png").map(SubStr),
                 texts(), anything)
include = st.one_of(st.sampled_from([("fixed", "hyper"), ("hyper", "fixed"), (), "fixed", "fixedhyper", ["hyper"]]),
                    anything)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    yield tmp_path
    plt.close("all")


@st.composite
def out_dirs(draw):
    kind = draw(st.sampled_from(["new", "nested", "existing", "file", "path", "bytes", "named", "other"]))
    if kind == "named":
        name = draw(texts())
        if "/" in name or name in (".", ".."):
            name = "n"
        return ("named", name)
    return (kind, draw(anything) if kind == "other" else None)


def _resolve(workdir, spec):
    kind, value = spec
    base = workdir / ("run%d" % len(os.listdir(workdir)))
    if kind == "new":
        return str(base)
    if kind == "nested":
        return str(base / "a" / "b")
    if kind == "existing":
        base.mkdir()
        return str(base)
    if kind == "file":
        base.write_text("x")
        return str(base)
    if kind == "path":
        return base
    if kind == "bytes":
        return os.fsencode(str(base))
    if kind == "named":
        return str(base) + value
    return value


def _canvas_refused(exc):
    """A MemoryError of Matplotlib's raster canvas, which could not allocate an
    image of the size the caller's figure and dpi ask for: raised in the set-up
    of its Agg renderer.  A MemoryError raised anywhere else is a failure."""
    agg = sys.modules.get("matplotlib.backends.backend_agg")
    tb = exc.__traceback__
    if agg is None or not isinstance(exc, MemoryError) or tb is None:
        return False
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code is agg.RendererAgg.__init__.__code__


def _call(fn, *args, **kwargs):
    wire_mutators((args, kwargs))
    try:
        return check_outcome(fn, args, kwargs, ALLOWED, extra=_canvas_refused)
    finally:
        plt.close("all")


@given(res=results, digits=int_params)
def test_summary_getters(workdir, res, digits):
    for fn in (report.summary_fixed_df, report.summary_hyper_df):
        _call(fn, res, digits=digits)


@given(res=results, out=out_dirs(), inc=include, digits=int_params)
def test_save_summary_tables(workdir, res, out, inc, digits):
    paths = _call(report.save_summary_tables, res, out_dir=_resolve(workdir, out), include=inc, digits=digits)
    for p in paths or ():
        assert Path(p).is_file()


@given(res=results, nm=st.one_of(st.none(), st.lists(names, max_size=3), anything), ncols=int_params,
       figsize=st.one_of(st.none(), st.tuples(st.floats(0.5, 4), st.floats(0.5, 4)), st.just([3.0, 2.0]), anything))
def test_plot_fixed_marginals(workdir, res, nm, ncols, figsize):
    _call(report.plot_fixed_marginals, res, names=nm, ncols=ncols, figsize=figsize)


@pytest.mark.parametrize("name", ["save_fixed_marginals_grid", "save_fixed_marginals_individual",
                                  "save_hyper_marginals_individual"])
@given(res=results, out=out_dirs(), nm=st.one_of(st.none(), st.lists(names, max_size=3), anything),
       ncols=int_params, fmt=fmts, dpi=dpis)
@example(res={"marginals.fixed": {"x": _density(3, "dict")}}, out=("new", None), nm=None, ncols=1, fmt="png",
         dpi=HUGE_DPI)
def test_savers(workdir, name, res, out, nm, ncols, fmt, dpi):
    kwargs = dict(out_dir=_resolve(workdir, out), names=nm, fmt=fmt, dpi=dpi)
    if name == "save_fixed_marginals_grid":
        kwargs["ncols"] = ncols
    out = _call(getattr(report, name), res, **kwargs)
    for p in ([out] if isinstance(out, Path) else out or ()):
        assert isinstance(p, Path) and p.is_file()
        assert workdir in p.resolve().parents


class Result:
    def __init__(self, results, args):
        if results is not _MISSING:
            self.results = results
        self.args = args


_MISSING = object()


@pytest.fixture
def collector(monkeypatch):
    module = types.ModuleType("collect")
    module.returns = None

    def collect_vesk_results(path, *, allow_parent, debug):
        assert type(allow_parent) is bool and type(debug) is bool
        if isinstance(module.returns, BaseException):
            raise module.returns
        return module.returns

    module.collect_vesk_results = collect_vesk_results
    monkeypatch.setitem(sys.modules, "collect", module)
    return module


@given(entry=st.one_of(st.builds(Result, st.one_of(st.just(_MISSING), results), st.one_of(
           st.fixed_dictionaries({"vesk_dir": st.one_of(texts(), anything)}), anything)), texts(), anything),
       returns=st.one_of(results, st.just(ValueError("no run")), st.none()), debug=anything)
def test_ensure_results(workdir, collector, entry, returns, debug):
    collector.returns = returns
    out = _call(report.ensure_results, entry, debug=debug)
    assert out is None or type(out) is dict


@given(model=st.one_of(st.just("run"), texts()), out=out_dirs(), returns=st.one_of(results, st.none()),
       which=st.one_of(st.none(), st.lists(st.sampled_from(["fixed", "hyper", "bad"]), max_size=2)),
       fmt=st.one_of(st.none(), st.sampled_from(["png", "svg", "bad"])),
       dpi=st.one_of(st.none(), st.sampled_from(["10", "0", "-1", "x", "1e3", "99999999999999999999"])),
       cols=st.one_of(st.none(), st.sampled_from(["1", "0", "-5", "x", "-99999999999999999999"])),
       other=st.one_of(st.none(), anything))
def test_main(workdir, collector, model, out, returns, which, fmt, dpi, cols, other):
    collector.returns = returns
    if other is not None:
        argv = other
    else:
        target = _resolve(workdir, out)
        argv = ["--model", model, "--out", os.fsdecode(target) if isinstance(target, (bytes, Path)) else target]
        if which is not None:
            argv += ["--which"] + which
        for flag, value in (("--fmt", fmt), ("--dpi", dpi), ("--cols", cols)):
            if value is not None:
                argv += [flag, value]
    wire_mutators(argv)
    status = _call(lambda: _quiet(report.main, argv))
    assert status in (None, 0)


def _quiet(fn, argv):
    import contextlib
    import io
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        try:
            return fn(argv)
        except SystemExit as exc:
            # the parser's own refusal of a malformed command line
            assert exc.code == 2
            return None
