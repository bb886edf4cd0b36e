"""Summary tables handed out as frames and written as CSV and HTML."""

from collections import UserDict
from pathlib import Path

import pandas as pd
import numpy as np
import pytest

FIXED = ["summary_fixed.csv", "summary_fixed.html"]
HYPER = ["summary_hyperpar.csv", "summary_hyperpar.html"]


@pytest.mark.parametrize("getter, key", [("summary_fixed_df", "summary.fixed"),
                                         ("summary_hyper_df", "summary.hyperpar")])
def test_getter_returns_an_independent_copy(report, results, getter, key):
    stored = results[key]
    before = stored.copy()
    out = getattr(report, getter)(results)
    assert out is not stored
    pd.testing.assert_frame_equal(out, stored)
    out.iloc[0, 0] = 99.0
    pd.testing.assert_frame_equal(stored, before)


@pytest.mark.parametrize("results", [None, [1, 2], {}, {"summary.fixed": None}, {"summary.hyperpar": 1}],
                         ids=["None", "list", "empty", "value-None", "other-key"])
def test_getter_without_block(report, results):
    assert report.summary_fixed_df(results) is None


def test_getter_accepts_any_mapping(report, results):
    out = report.summary_hyper_df(UserDict(results))
    pd.testing.assert_frame_equal(out, results["summary.hyperpar"])


def test_getter_without_pandas_returns_the_stored_object(report, results, monkeypatch):
    monkeypatch.setattr(report, "pd", None)
    assert report.summary_fixed_df(results) is results["summary.fixed"]
    assert report._fmt_df(results["summary.fixed"]) is results["summary.fixed"]


def test_getter_goes_through_fmt_df(report, results, monkeypatch):
    seen = []
    monkeypatch.setattr(report, "_fmt_df", lambda df, *, digits: seen.append(digits) or "formatted")
    assert report.summary_fixed_df(results, digits=2.9) == "formatted"
    assert seen == [2]


def test_fmt_df_leaves_display_format_unchanged(report, results):
    before = pd.get_option("display.float_format")
    out = report._fmt_df(results["summary.fixed"], digits=1)
    assert pd.get_option("display.float_format") is before
    assert repr(out) == repr(results["summary.fixed"])


def test_fmt_df_restores_display_format_when_copy_fails(report):
    class NoCopy:
        def copy(self):
            raise MemoryError("too big")

    before = pd.get_option("display.float_format")
    with pytest.raises(MemoryError):
        report._fmt_df(NoCopy())
    assert pd.get_option("display.float_format") is before


def test_save_writes_csv_and_html(report, results, tmp_path):
    out_dir = tmp_path / "a" / "b" / "c"
    written = report.save_summary_tables(results, out_dir=str(out_dir))
    assert written == [out_dir / name for name in FIXED + HYPER]
    assert all(isinstance(p, Path) for p in written)
    back = pd.read_csv(out_dir / "summary_fixed.csv", index_col=0)
    pd.testing.assert_frame_equal(back, results["summary.fixed"])
    assert "(Intercept)" in (out_dir / "summary_fixed.html").read_text()


def test_save_uses_relative_paths_as_given(report, results, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    written = report.save_summary_tables(results, out_dir="rel", include="hyper")
    assert written == [Path("rel") / name for name in HYPER]


@pytest.mark.parametrize("include, expected", [
    (("fixed", "hyper"), FIXED + HYPER),
    (("hyper", "fixed"), FIXED + HYPER),
    (["hyper", "hyper"], HYPER),
    ("fixed", FIXED),
    ("fixed+hyper", FIXED + HYPER),
    ((), []),
    (("other",), []),
], ids=["default", "reversed", "repeated", "text", "text-both", "empty", "unknown"])
def test_save_include(report, results, tmp_path, include, expected):
    written = report.save_summary_tables(results, out_dir=tmp_path, include=include)
    assert [p.name for p in written] == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(expected)


@pytest.mark.parametrize("results, expected", [
    ({"summary.fixed": pd.DataFrame({"a": [1]})}, FIXED),
    ({"summary.fixed": pd.DataFrame({"a": [1]}), "summary.hyperpar": None}, FIXED),
    (None, []),
    ([("summary.fixed", 1)], []),
], ids=["fixed-only", "hyper-None", "None", "list"])
def test_save_with_missing_blocks(report, tmp_path, results, expected):
    out_dir = tmp_path / "out"
    assert [p.name for p in report.save_summary_tables(results, out_dir=out_dir)] == expected
    assert out_dir.is_dir()


def test_save_without_pandas(report, results, tmp_path, monkeypatch):
    monkeypatch.setattr(report, "pd", None)
    out_dir = tmp_path / "out"
    with pytest.raises(RuntimeError) as info:
        report.save_summary_tables(results, out_dir=out_dir, include=())
    assert str(info.value) == "pandas is required to export summary tables."
    assert out_dir.is_dir() and not any(out_dir.iterdir())


@pytest.mark.parametrize("include", [None, 3])
def test_save_include_without_membership(report, results, tmp_path, include):
    out_dir = tmp_path / "out"
    with pytest.raises(TypeError):
        report.save_summary_tables(results, out_dir=out_dir, include=include)
    assert out_dir.is_dir()


def test_save_bad_digits_creates_nothing(report, results, tmp_path):
    out_dir = tmp_path / "out"
    with pytest.raises(TypeError):
        report.save_summary_tables(results, out_dir=out_dir, digits="2")
    assert not out_dir.exists()


@pytest.mark.parametrize("digits, shown", [
    (3, "3.14"), (1.7, "3"), (0, "3"), (-5, "3"), (17, "3.1415926535897931"), (10**100, "3.1415926535897931"),
    (-10**100, "3"), (True, "3"),
], ids=["3", "float", "zero", "negative", "17", "huge", "huge-negative", "bool"])
def test_html_shows_digits_csv_keeps_all(report, tmp_path, digits, shown):
    frame = pd.DataFrame({"mean": [np.pi, 12345.678], "n": [1, 2]}, index=["a", "b"])
    stored = frame.copy()
    results = {"summary.fixed": frame}
    report.save_summary_tables(results, out_dir=tmp_path, digits=digits)
    html = (tmp_path / "summary_fixed.html").read_text()
    assert "<td>{}</td>".format(shown) in html
    assert "<td>1</td>" in html and "<td>2</td>" in html
    back = pd.read_csv(tmp_path / "summary_fixed.csv", index_col=0)
    pd.testing.assert_frame_equal(back, stored)
    assert back.loc["a", "mean"] == np.pi
    pd.testing.assert_frame_equal(frame, stored)
    pd.testing.assert_frame_equal(report.summary_fixed_df(results, digits=digits), stored)


def test_save_value_without_writer(report, tmp_path):
    with pytest.raises(AttributeError):
        report.save_summary_tables({"summary.fixed": "not a frame"}, out_dir=tmp_path)


def test_save_directory_that_is_a_file(report, results, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(FileExistsError):
        report.save_summary_tables(results, out_dir=blocker)


def test_save_overwrites_earlier_tables(report, results, tmp_path):
    (tmp_path / "summary_fixed.csv").write_text("old")
    (tmp_path / "keep.txt").write_text("keep")
    report.save_summary_tables(results, out_dir=tmp_path, include=["fixed"])
    assert (tmp_path / "summary_fixed.csv").read_text() != "old"
    assert (tmp_path / "keep.txt").read_text() == "keep"
