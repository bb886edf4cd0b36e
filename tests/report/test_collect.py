"""The `collect` stand-in and the bundled example run directory."""

import os
import runpy
import shutil

import numpy as np
import pandas as pd
import pytest

import collect
from collect import SUMMARY_COLUMNS, collect_vesk_results


def write_block(folder, names, densities, summary=None):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "names.txt").write_text("".join(n + "\n" for n in names), encoding="utf-8")
    if densities is not None:
        stream = []
        for idx, (x, y) in enumerate(densities):
            stream += [idx, len(x)] + np.column_stack([x, y]).ravel().tolist()
        np.asarray(stream, dtype="<f8").tofile(folder / "marginals.dat")
    if summary is not None:
        np.asarray(summary, dtype="<f8").tofile(folder / "summary.dat")


@pytest.fixture
def run(tmp_path):
    run = tmp_path / "vesk.model.7"
    write_block(run / "results.files" / "fixed", ["b0", "x 1"],
                [([0.0, 1.0, 2.0], [0.1, 0.8, 0.1]), ([5.0, 6.0], [0.5, 0.5])],
                summary=np.arange(12.0).reshape(2, 6))
    return run


def test_collects_blocks_present(run):
    out = collect_vesk_results(str(run))
    assert list(out) == ["marginals.fixed", "summary.fixed"]
    assert list(out["marginals.fixed"]) == ["b0", "x 1"]
    margin = out["marginals.fixed"]["x 1"]
    assert list(margin.columns) == ["x", "y"] and margin["x"].tolist() == [5.0, 6.0]
    expected = pd.DataFrame(np.arange(12.0).reshape(2, 6), index=["b0", "x 1"], columns=list(SUMMARY_COLUMNS))
    pd.testing.assert_frame_equal(out["summary.fixed"], expected)


def test_parent_directory_uses_latest_run(run, tmp_path):
    older = tmp_path / "vesk.model.1"
    write_block(older / "results.files" / "hyperpar", ["h"], [([1.0, 2.0], [0.5, 0.5])])
    os.utime(older, (1_000_000, 1_000_000))
    (tmp_path / "unrelated").mkdir()
    assert "marginals.fixed" in collect_vesk_results(tmp_path, allow_parent=True)
    os.utime(run, (1_000, 1_000))
    assert list(collect_vesk_results(tmp_path, allow_parent=True)) == ["marginals.hyperpar"]


def test_parent_is_not_searched_without_allow_parent(run, tmp_path):
    assert collect_vesk_results(tmp_path) is None


@pytest.mark.parametrize("layout", ["empty", "no-vesk-child", "no-names"])
def test_nothing_to_collect(tmp_path, layout):
    if layout == "no-vesk-child":
        (tmp_path / "results").mkdir()
    if layout == "no-names":
        (tmp_path / "results.files" / "fixed").mkdir(parents=True)
    assert collect_vesk_results(tmp_path, allow_parent=True) is None


def test_missing_directory(tmp_path):
    with pytest.raises(FileNotFoundError):
        collect_vesk_results(tmp_path / "absent", allow_parent=True)


def truncate(path, size):
    path.write_bytes(path.read_bytes()[:size])


def set_value(path, index, value):
    values = np.fromfile(path, "<f8")
    values[index] = value
    values.tofile(path)


@pytest.mark.parametrize("damage, file, message", [
    (lambda f: f.joinpath("names.txt").write_text("b0\nx 1\nextra\n"), "marginals.dat", "2 marginals for 3 names"),
    (lambda f: f.joinpath("names.txt").write_text("b0\nb0\n"), "names.txt", "listed twice"),
    (lambda f: f.joinpath("names.txt").write_bytes(b"b0\n\xff\n"), "names.txt", "not UTF-8"),
    (lambda f: truncate(f / "marginals.dat", -8), "marginals.dat",
     r"truncated or corrupt result file \(block 2 claims 2 pairs, 3 values follow its header\)"),
    (lambda f: set_value(f / "marginals.dat", 1, 1e8), "marginals.dat",
     r"block 1 claims 100000000 pairs, 12 values follow"),
    (lambda f: set_value(f / "marginals.dat", 3, np.nan), "marginals.dat", "the marginal of 'b0' holds non-finite"),
    (lambda f: truncate(f / "marginals.dat", -3), "marginals.dat", "truncated or corrupt"),
    (lambda f: f.joinpath("marginals.dat").write_bytes(np.array([0.0, np.nan], "<f8").tobytes()),
     "marginals.dat", "truncated or corrupt"),
    (lambda f: f.joinpath("marginals.dat").write_bytes(np.array([0.0, np.inf], "<f8").tobytes()),
     "marginals.dat", "truncated or corrupt"),
    (lambda f: truncate(f / "summary.dat", 8 * 11 + 5), "summary.dat", "truncated or corrupt"),
    (lambda f: f.joinpath("summary.dat").write_bytes(b"\0" * 8 * 11), "summary.dat", "expected 2 rows of 6 columns"),
], ids=["count", "duplicate", "not-utf8", "truncated-block", "huge-count", "nan-value", "truncated-value",
        "nan-count", "inf-count", "summary-truncated", "summary-size"])
def test_damaged_results_name_the_file(run, damage, file, message):
    folder = run / "results.files" / "fixed"
    damage(folder)
    with pytest.raises(collect.ResultsFileError, match=message) as raised:
        collect_vesk_results(run)
    assert isinstance(raised.value, ValueError)
    assert str(raised.value).startswith(str(folder / file) + ": ")


def test_debug_reports_on_stderr(run, capsys):
    collect_vesk_results(run, debug=True)
    captured = capsys.readouterr()
    assert captured.out == "" and "marginals.fixed: 2 marginals" in captured.err


def test_without_pandas(run, monkeypatch):
    monkeypatch.setattr(collect, "pd", None)
    out = collect_vesk_results(run)
    assert list(out) == ["marginals.fixed"]
    assert out["marginals.fixed"]["b0"]["y"].tolist() == [0.1, 0.8, 0.1]


def test_example_holds_realistic_densities(example_dir):
    out = collect_vesk_results(str(example_dir))
    assert list(out["marginals.fixed"]) == ["(Intercept)", "age", "dose mg/kg"]
    assert list(out["marginals.hyperpar"]) == ["Precision for the observations", "Precision for group"]
    for block in ("fixed", "hyperpar"):
        summary = out["summary." + block]
        for name, xy in out["marginals." + block].items():
            x, y = xy["x"].to_numpy(), xy["y"].to_numpy()
            assert np.all(np.diff(x) > 0) and np.all(y >= 0)
            assert np.sum(0.5 * (y[1:] + y[:-1]) * np.diff(x)) == pytest.approx(1.0, abs=1e-3)
            row = summary.loc[name]
            assert row["q0.025"] < row["q0.5"] < row["q0.975"]
            assert x[0] < row["mean"] < x[-1]
    assert (out["marginals.hyperpar"]["Precision for group"]["x"] > 0).all()


def test_make_example_regenerates_the_bundled_files(example_dir, tmp_path):
    script = example_dir.parent / "make_example.py"
    runpy.run_path(str(script), run_name="make_example")["make_example"](tmp_path / "again")
    bundled = sorted(p.relative_to(example_dir) for p in example_dir.rglob("*") if p.is_file())
    again = sorted(p.relative_to(tmp_path / "again") for p in (tmp_path / "again").rglob("*") if p.is_file())
    assert again == bundled
    for rel in bundled:
        old, new = example_dir / rel, tmp_path / "again" / rel
        if rel.suffix == ".dat":
            np.testing.assert_allclose(np.fromfile(new, "<f8"), np.fromfile(old, "<f8"), rtol=1e-12, atol=1e-300)
        else:
            assert new.read_bytes() == old.read_bytes()


def test_example_can_be_copied_and_collected(example_dir, tmp_path):
    copy = tmp_path / "vesk.model.copy"
    shutil.copytree(example_dir, copy)
    assert list(collect_vesk_results(tmp_path, allow_parent=True)["marginals.fixed"]) == [
        "(Intercept)", "age", "dose mg/kg"]
