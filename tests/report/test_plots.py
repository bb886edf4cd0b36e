"""Marginal-density figures: the grid and the single-marginal files."""

import re
import sys
from collections import UserDict
from collections.abc import Mapping
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
import pytest
from matplotlib.collections import PolyCollection


def reference_sanitize(name):
    return "".join(ch if ch.isalnum() or ch in "-_." else "_" for ch in name) or "item"


@pytest.mark.parametrize("name, expected", [
    ("", "item"),
    ("/\\ ", "___"),
    ("(Intercept)", "_Intercept_"),
    ("dose mg/kg", "dose_mg_kg"),
    ("../etc/passwd", ".._etc_passwd"),
    ("a\x00b:c", "a_b_c"),
    ("Émile-β_1.x٣", "Émile-β_1.x٣"),
    ("精度", "精度"),
    ("e\u0301", "e_"),
    ("😀", "_"),
], ids=["empty", "separators", "brackets", "slash", "parent", "nul-colon", "scripts", "cjk", "combining", "emoji"])
def test_sanitize(report, name, expected):
    out = report._sanitize(name)
    assert out == expected
    assert "/" not in out and "\\" not in out


def test_sanitize_agrees_with_the_unicode_database_everywhere(report):
    every = "".join(map(chr, range(sys.maxunicode + 1)))
    assert report._sanitize(every) == reference_sanitize(every)


def test_plot_xy_draws_a_styled_density(report, make_density):
    fig, ax = plt.subplots()
    assert report._plot_xy(ax, make_density(0.0), "beta one") is None
    (line,) = ax.get_lines()
    assert line.get_linewidth() == 1.6 and line.get_color() == "#0d6efd"
    np.testing.assert_allclose(line.get_xdata(), make_density(0.0)["x"])
    (area,) = [c for c in ax.collections if isinstance(c, PolyCollection)]
    assert area.get_alpha() == 0.12
    assert ax.get_title() == "beta one"
    grid = ax.xaxis.get_gridlines()[0]
    assert grid.get_visible() and grid.get_linestyle() == ":" and grid.get_alpha() == 0.2


def test_plot_xy_accepts_plain_sequences(report):
    fig, ax = plt.subplots()
    report._plot_xy(ax, {"x": [0, 1, 2], "y": (0, "1.5", 0)}, "t")
    assert list(ax.get_lines()[0].get_ydata()) == [0.0, 1.5, 0.0]


@pytest.mark.parametrize("xy, error", [
    ({"x": [1, 2]}, KeyError),
    ({"x": [1, 2], "y": ["a", "b"]}, ValueError),
    ({"x": [1, 2, 3], "y": [1, 2]}, ValueError),
], ids=["missing-y", "not-numbers", "unequal"])
def test_plot_xy_density_errors(report, xy, error):
    fig, ax = plt.subplots()
    with pytest.raises(error):
        report._plot_xy(ax, xy, "t")


def fixed(make_density, n):
    return {"marginals.fixed": {"m{}".format(i): make_density(float(i)) for i in range(n)}}


def grid_shape(fig):
    axes = fig.get_axes()
    rows, cols = axes[0].get_subplotspec().get_gridspec().get_geometry()
    hidden = sum(not ax.axison for ax in axes)
    return rows, cols, tuple(fig.get_size_inches()), hidden


@pytest.mark.parametrize("n, ncols, expected", [
    (1, 3, (1, 3, (12.0, 2.8), 2)),
    (7, 3, (3, 3, (12.0, 8.4), 2)),
    (3, 0, (3, 1, (4.0, 8.4), 0)),
    (2, -2, (2, 1, (4.0, 5.6), 0)),
    (4, 2.9, (2, 2, (8.0, 5.6), 0)),
    (2, 5, (1, 5, (20.0, 2.8), 3)),
    (2, -2**64, (2, 1, (4.0, 5.6), 0)),
    (2, -10**100, (2, 1, (4.0, 5.6), 0)),
], ids=["one", "seven", "zero", "negative", "float", "wider-than-n", "beyond-c-long", "huge-negative"])
def test_grid_geometry(report, make_density, n, ncols, expected):
    fig = report.plot_fixed_marginals(fixed(make_density, n), ncols=ncols)
    rows, cols, size, hidden = grid_shape(fig)
    assert (rows, cols, size, hidden) == (expected[0], expected[1], pytest.approx(expected[2]), expected[3])
    assert plt.fignum_exists(fig.number)


def test_grid_fills_row_major_and_keeps_block_order(report, make_density):
    fig = report.plot_fixed_marginals(fixed(make_density, 5), names=["m4", "m0", "m2", "absent"], ncols=2)
    titles = [ax.get_title() for ax in fig.get_axes()]
    assert titles == ["m0", "m2", "m4", ""]


def test_grid_given_figsize_is_used_unchanged(report, make_density):
    fig = report.plot_fixed_marginals(fixed(make_density, 7), figsize=(3.0, 2.0))
    assert tuple(fig.get_size_inches()) == (3.0, 2.0)


def test_grid_names_as_text_match_single_characters(report, make_density):
    results = {"marginals.fixed": {"a": make_density(0), "ab": make_density(1), "b": make_density(2)}}
    fig = report.plot_fixed_marginals(results, names="ab")
    assert [ax.get_title() for ax in fig.get_axes() if ax.axison] == ["a", "b"]


def test_grid_lists_the_block_before_reading_names(report, make_density):
    log = []

    class Block(UserDict):
        def items(self):
            log.append("items")
            return super().items()

    def names():
        log.append("names")
        yield "a"

    report.plot_fixed_marginals({"marginals.fixed": Block(a=make_density(0))}, names=names())
    assert log == ["items", "names"]


class PairsBlock(Mapping):
    """A mapping whose items() hands out the given entries as they are."""

    def __init__(self, *entries):
        self.entries = entries

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return len(self.entries)

    def items(self):
        return list(self.entries)


def test_grid_name_filter_is_the_interpreters_membership_test(report, monkeypatch, make_density):
    drawn = []
    monkeypatch.setattr(report, "_plot_xy", lambda ax, xy, label: drawn.append(label))
    block = PairsBlock(({"a"}, make_density(0)), ("b", make_density(1)))
    report.plot_fixed_marginals({"marginals.fixed": block}, names=[frozenset({"a"})])
    assert drawn == [{"a"}]


@pytest.mark.parametrize("saver", ["plot_fixed_marginals", "save_fixed_marginals_individual"])
@pytest.mark.parametrize("entry, error, message", [
    (5, TypeError, "cannot unpack non-iterable int object"),
    (("a",), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (("a", {}, 3), ValueError, "too many values to unpack (expected 2)"),
], ids=["not-iterable", "one", "three"])
def test_block_items_that_are_not_pairs(report, tmp_path, saver, entry, error, message):
    kwargs = {} if saver == "plot_fixed_marginals" else {"out_dir": tmp_path}
    with pytest.raises(error) as info:
        getattr(report, saver)({"marginals.fixed": PairsBlock(entry)}, **kwargs)
    assert str(info.value) == message
    assert plt.get_fignums() == []


def test_grid_accepts_any_mapping(report, make_density):
    results = UserDict({"marginals.fixed": UserDict({"u": make_density(0)})})
    fig = report.plot_fixed_marginals(results)
    assert fig.get_axes()[0].get_title() == "u"


@pytest.mark.parametrize("results", [
    None, [("marginals.fixed", {})], {}, {"marginals.fixed": None}, {"marginals.fixed": [("a", {})]},
    {"marginals.fixed": {}},
], ids=["None", "list", "no-key", "value-None", "not-mapping", "empty"])
def test_grid_without_block(report, results):
    with pytest.raises(ValueError) as info:
        report.plot_fixed_marginals(results)
    assert str(info.value) == "No marginals.fixed available to plot."


def test_grid_names_matching_nothing(report, make_density):
    with pytest.raises(ValueError) as info:
        report.plot_fixed_marginals(fixed(make_density, 2), names=[])
    assert str(info.value) == "Requested names not found in marginals.fixed."


def test_grid_without_matplotlib(report, monkeypatch, make_density):
    monkeypatch.setattr(report, "plt", None)
    with pytest.raises(RuntimeError) as info:
        report.plot_fixed_marginals(fixed(make_density, 1))
    assert str(info.value) == "matplotlib is required for plotting."


def test_grid_calls_plot_xy_through_the_module(report, monkeypatch, make_density):
    drawn = []
    monkeypatch.setattr(report, "_plot_xy", lambda ax, xy, label: drawn.append(label))
    report.plot_fixed_marginals(fixed(make_density, 2))
    assert drawn == ["m0", "m1"]


def test_save_grid(report, make_density, tmp_path):
    out_dir = tmp_path / "new" / "dir"
    p = report.save_fixed_marginals_grid(fixed(make_density, 2), out_dir=str(out_dir), dpi=50.5)
    assert p == out_dir / "marginals_fixed_grid.png" and isinstance(p, Path)
    assert plt.imread(p).shape[:2] == (140, 600)
    assert len(plt.get_fignums()) == 1


def test_save_grid_never_passes_figsize(report, make_density, tmp_path, monkeypatch):
    calls = []
    original = report.plot_fixed_marginals

    def spy(results, **kwargs):
        calls.append(kwargs)
        return original(results, **kwargs)

    monkeypatch.setattr(report, "plot_fixed_marginals", spy)
    report.save_fixed_marginals_grid(fixed(make_density, 1), out_dir=tmp_path, names=["m0"], ncols=2.5)
    report.save_fixed_marginals_grid(fixed(make_density, 1), out_dir=tmp_path, names=["m0"], ncols=-2**64)
    assert calls == [{"names": ["m0"], "ncols": 2}, {"names": ["m0"], "ncols": -2**64}]


def test_save_grid_other_format(report, make_density, tmp_path):
    p = report.save_fixed_marginals_grid(fixed(make_density, 1), out_dir=tmp_path, fmt="svg")
    assert p.name == "marginals_fixed_grid.svg" and p.read_text().lstrip().startswith("<?xml")


@pytest.mark.parametrize("setup, error, message", [
    (lambda r, mp: None, ValueError, "No marginals.fixed available to plot."),
    (lambda r, mp: mp.setattr(r, "plt", None), RuntimeError, "matplotlib is required for plotting."),
], ids=["no-block", "no-matplotlib"])
def test_save_grid_fails_after_creating_directory(report, tmp_path, monkeypatch, setup, error, message):
    setup(report, monkeypatch)
    out_dir = tmp_path / "out"
    with pytest.raises(error) as info:
        report.save_fixed_marginals_grid({}, out_dir=out_dir)
    assert str(info.value) == message
    assert out_dir.is_dir() and not any(out_dir.iterdir())


def test_save_grid_unknown_format(report, make_density, tmp_path):
    with pytest.raises(ValueError, match="not supported"):
        report.save_fixed_marginals_grid(fixed(make_density, 1), out_dir=tmp_path, fmt="nope")


SAVERS = [("save_fixed_marginals_individual", "marginals.fixed", "marginal_fixed_"),
          ("save_hyper_marginals_individual", "marginals.hyperpar", "marginal_hyper_")]
SAVER_IDS = ["fixed", "hyper"]


@pytest.mark.parametrize("saver, key, prefix", SAVERS, ids=SAVER_IDS)
def test_individual_files(report, make_density, tmp_path, saver, key, prefix):
    results = {key: {"(Intercept)": make_density(0), "dose mg/kg": make_density(1), "b": make_density(2)}}
    out = getattr(report, saver)(results, out_dir=str(tmp_path), dpi=40)
    expected = [tmp_path / (prefix + stem + ".png") for stem in ("_Intercept_", "dose_mg_kg", "b")]
    assert out == expected
    assert sorted(tmp_path.iterdir()) == sorted(expected)
    assert plt.imread(out[0]).shape[:2] == (128, 200)
    assert plt.get_fignums() == []


@pytest.mark.parametrize("saver, key, prefix", SAVERS, ids=SAVER_IDS)
def test_individual_names_filter(report, make_density, tmp_path, saver, key, prefix):
    results = {key: {"a": make_density(0), "ab": make_density(1), "c": make_density(2)}}
    save = getattr(report, saver)
    assert [p.name for p in save(results, out_dir=tmp_path / "1", names=["c", "a"])] == [
        prefix + "a.png", prefix + "c.png"]
    assert [p.name for p in save(results, out_dir=tmp_path / "2", names="xab")] == [
        prefix + "a.png", prefix + "ab.png"]
    assert save(results, out_dir=tmp_path / "3", names=[]) == []
    assert not any((tmp_path / "3").iterdir())


@pytest.mark.parametrize("saver, key, prefix", SAVERS, ids=SAVER_IDS)
@pytest.mark.parametrize("results", [None, {}, {"marginals.fixed": {}, "marginals.hyperpar": {}}, [1]],
                         ids=["None", "no-key", "empty", "list"])
def test_individual_without_block(report, tmp_path, saver, key, prefix, results):
    out_dir = tmp_path / "x" / "y"
    assert getattr(report, saver)(results, out_dir=out_dir) == []
    assert out_dir.is_dir() and not any(out_dir.iterdir())


@pytest.mark.parametrize("saver, key, prefix", SAVERS, ids=SAVER_IDS)
def test_individual_without_matplotlib_creates_nothing(report, monkeypatch, tmp_path, saver, key, prefix):
    monkeypatch.setattr(report, "plt", None)
    out_dir = tmp_path / "out"
    with pytest.raises(RuntimeError) as info:
        getattr(report, saver)({}, out_dir=out_dir)
    assert str(info.value) == "matplotlib is required for plotting."
    assert not out_dir.exists()


@pytest.mark.parametrize("names, stems", [
    (["a b", "a_b"], ["a_b", "a_b_2"]),
    (["a b", "a_b", "a/b"], ["a_b", "a_b_2", "a_b_3"]),
    (["a b", "a_b", "a_b_2"], ["a_b", "a_b_2", "a_b_2_2"]),
    (["Beta", "beta", "BETA"], ["Beta", "beta_2", "BETA_3"]),
    (["", "item"], ["item", "item_2"]),
], ids=["space-underscore", "three", "suffix-taken", "case", "empty-item"])
def test_individual_names_sanitising_alike_get_suffixes(report, make_density, tmp_path, names, stems):
    results = {"marginals.hyperpar": {name: make_density(i) for i, name in enumerate(names)}}
    out = report.save_hyper_marginals_individual(results, out_dir=tmp_path)
    assert out == [tmp_path / "marginal_hyper_{}.png".format(stem) for stem in stems]
    assert len(list(tmp_path.iterdir())) == len(names)


def test_suffixes_restart_with_each_call(report, make_density, tmp_path):
    results = {"marginals.fixed": {"a b": make_density(0)}}
    first = report.save_fixed_marginals_individual(results, out_dir=tmp_path)
    second = report.save_fixed_marginals_individual({"marginals.fixed": {"a_b": make_density(1)}}, out_dir=tmp_path)
    assert first == second == [tmp_path / "marginal_fixed_a_b.png"]


SEPARATOR = "fmt must be a bare image format"
# A name ending in "." has no extension to Matplotlib, which would append
# ".png" to it: the returned path would name no file.
NO_EXTENSION = "fmt must be a non-empty image format that does not end in '.'"
BAD_FMTS = [("../png", SEPARATOR), ("sub/png", SEPARATOR), ("png\\..", SEPARATOR), ("png\x00.txt", SEPARATOR),
            ("", NO_EXTENSION), (".", NO_EXTENSION), ("png.", NO_EXTENSION)]


@pytest.mark.parametrize("saver", ["save_fixed_marginals_grid", "save_fixed_marginals_individual",
                                   "save_hyper_marginals_individual"])
@pytest.mark.parametrize("fmt, message", BAD_FMTS,
                         ids=["parent", "slash", "backslash", "nul", "empty", "dot", "trailing-dot"])
def test_bad_fmt_is_refused_before_writing(report, make_density, tmp_path, saver, fmt, message):
    results = {"marginals.fixed": {"a": make_density(0)}, "marginals.hyperpar": {"h": make_density(1)}}
    out_dir = tmp_path / "out"
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(report, saver)(results, out_dir=out_dir, fmt=fmt)
    assert list(tmp_path.iterdir()) == []
    assert plt.get_fignums() == []


@pytest.mark.parametrize("saver, key, prefix", SAVERS, ids=SAVER_IDS)
@pytest.mark.parametrize("entry, fmt, error", [
    ((3, {"x": [0, 1], "y": [1, 0]}), "png", TypeError),
    (("bad", {"x": [0, 1]}), "png", KeyError),
    (("c", {"x": [0, 1], "y": [1, 0]}), "nope", ValueError),
], ids=["int-name", "no-y", "no-writer"])
def test_failed_figure_is_closed(report, make_density, tmp_path, saver, key, prefix, entry, fmt, error):
    block = {"ok": make_density(0)}
    block[entry[0]] = entry[1]
    with pytest.raises(error):
        getattr(report, saver)({key: block}, out_dir=tmp_path, fmt=fmt)
    assert plt.get_fignums() == []
    written = [p.name for p in tmp_path.iterdir()]
    assert written == ([prefix + "ok.png"] if fmt == "png" else [])


def test_individual_joins_the_sanitised_name_as_text(report, make_density, tmp_path, monkeypatch):
    monkeypatch.setattr(report, "_sanitize", lambda name: 7)
    with pytest.raises(TypeError, match="can only concatenate str"):
        report.save_fixed_marginals_individual({"marginals.fixed": {"a": make_density(0)}}, out_dir=tmp_path)
    assert list(tmp_path.iterdir()) == [] and plt.get_fignums() == []


def test_individual_calls_module_functions(report, make_density, tmp_path, monkeypatch):
    monkeypatch.setattr(report, "_sanitize", lambda name: "same")
    results = {"marginals.fixed": {"a": make_density(0), "b": make_density(1)}}
    out = report.save_fixed_marginals_individual(results, out_dir=tmp_path)
    assert [p.name for p in out] == ["marginal_fixed_same.png", "marginal_fixed_same_2.png"]
