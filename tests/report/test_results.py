"""Result objects and run directories turned into the results dictionary."""

import sys
import types
from collections import OrderedDict
from pathlib import Path

import pytest

from corvel import CorvelResult


class Obj:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class RaisingResults:
    @property
    def results(self):
        raise ValueError("broken property")


@pytest.mark.parametrize("obj, expected", [
    (Obj(results=None), True),
    (Obj(summary_fixed=1), True),
    (Obj(marginals_fixed=None), True),
    (CorvelResult(), True),
    (Obj(args={"vesk_dir": "x"}), False),
    ("vesk.model.1", False),
    ({"results": 1}, False),
    (None, False),
], ids=["results-None", "summary_fixed", "marginals_fixed", "CorvelResult", "args-only", "text", "dict", "None"])
def test_is_result_like(report, obj, expected):
    assert report._is_result_like(obj) is expected


def test_is_result_like_propagates_other_lookup_errors(report):
    with pytest.raises(ValueError, match="broken property"):
        report._is_result_like(RaisingResults())


def test_results_are_copied_without_collecting(report, collector, results):
    entry = CorvelResult(results=results)
    out = report.ensure_results(entry)
    assert type(out) is dict and out is not results and out == results
    out["new"] = 1
    assert "new" not in entry.results
    assert out["summary.fixed"] is results["summary.fixed"]
    assert collector.calls == []


def test_empty_results_need_no_collector(report, monkeypatch):
    monkeypatch.setitem(sys.modules, "collect", None)
    empty = {}
    out = report.ensure_results(CorvelResult(results=empty))
    assert out == {} and out is not empty


def test_mapping_results_are_turned_into_a_dict(report, collector):
    out = report.ensure_results(Obj(results=OrderedDict(a=1)))
    assert type(out) is dict and out == {"a": 1}


def test_undictable_results_raise_the_constructors_error(report, collector):
    with pytest.raises(TypeError):
        report.ensure_results(Obj(results=5))


def test_result_object_collects_its_run_directory(report, collector):
    run = "runs/vesk.model.42"
    out = report.ensure_results(CorvelResult(args={"vesk_dir": run}), debug="yes")
    assert out is collector.returns
    assert collector.calls == [(run, False, True)]
    assert type(collector.calls[0][1]) is bool and type(collector.calls[0][2]) is bool


def test_run_directory_is_passed_as_found(report, collector):
    run = Path("somewhere")
    report.ensure_results(Obj(results=None, args={"vesk_dir": run}))
    assert collector.calls[0][0] is run


class NoGet:
    pass


class BrokenArgs:
    results = None

    @property
    def args(self):
        raise KeyError("no args")


@pytest.mark.parametrize("entry", [
    Obj(results=None, args={}),
    Obj(results=None, args={"vesk_dir": ""}),
    Obj(results=None, args={"vesk_dir": None}),
    Obj(results=None),
    Obj(results=None, args=NoGet()),
    BrokenArgs(),
    Obj(summary_fixed=object()),
], ids=["no-key", "empty-text", "None", "no-args", "no-get", "args-raises", "summary_fixed-only"])
def test_result_object_without_run_directory(report, collector, entry):
    with pytest.raises(ValueError) as info:
        report.ensure_results(entry)
    assert str(info.value) == "Result object has no collected results and no vesk_dir to collect from."
    assert collector.calls == []


@pytest.mark.parametrize("entry, text", [
    ("runs", "runs"),
    (Path("runs") / "vesk.model.1", str(Path("runs") / "vesk.model.1")),
    ({"summary.fixed": None}, "{'summary.fixed': None}"),
], ids=["text", "path", "dict"])
def test_other_entries_are_paths(report, collector, entry, text):
    report.ensure_results(entry)
    assert collector.calls == [(text, True, False)]
    assert type(collector.calls[0][0]) is str


@pytest.mark.parametrize("debug, expected", [(None, False), (0, False), ("x", True), ([1], True)])
def test_debug_by_truth_value(report, collector, debug, expected):
    report.ensure_results("run", debug=debug)
    assert collector.calls[0][2] is expected


def test_collector_returning_none(report, collector):
    collector.returns = None
    with pytest.raises(RuntimeError) as info:
        report.ensure_results("run")
    assert str(info.value) == "collect_vesk_results returned no results."


def test_collector_returning_dict_subclass(report, collector):
    collector.returns = OrderedDict()
    with pytest.raises(TypeError) as info:
        report.ensure_results("run")
    assert str(info.value) == "Expected dict, got collections.OrderedDict"


def test_collector_errors_pass_unchanged(report, collector):
    error = OSError("disk gone")
    collector.returns = error
    with pytest.raises(OSError) as info:
        report.ensure_results("run")
    assert info.value is error


def test_missing_collect_module(report, monkeypatch):
    monkeypatch.setitem(sys.modules, "collect", None)
    with pytest.raises(ImportError):
        report.ensure_results("run")


def test_collect_module_without_collector(report, monkeypatch):
    monkeypatch.setitem(sys.modules, "collect", types.ModuleType("collect"))
    with pytest.raises(ImportError, match="cannot import name 'collect_vesk_results' from 'collect'"):
        report.ensure_results("run")


def test_rebound_is_result_like_is_used(report, collector, monkeypatch):
    monkeypatch.setattr(report, "_is_result_like", lambda obj: False)
    report.ensure_results(CorvelResult(results={"a": 1}))
    assert collector.calls[0][1] is True


def test_collect_is_imported_on_first_use(report, example_dir, monkeypatch):
    monkeypatch.delitem(sys.modules, "collect", raising=False)
    out = report.ensure_results(str(example_dir))
    assert "collect" in sys.modules
    assert set(out) == {"summary.fixed", "summary.hyperpar", "marginals.fixed", "marginals.hyperpar"}
