"""_normalize_hyper_entries: the three forms of control['family']['hyper']."""
import pytest

NOT_ENTRY = "corvel safety check: hyperparameter entries must be dicts (with 'prior', 'param', etc.)."
NOT_LIST_OR_DICT = ("corvel safety check: control['family']['hyper'] must be a list or dict when overriding "
                    "hyperparameters.")
PROVIDE = "corvel safety check: provide hyperparameters as a list or map by known keys for this likelihood."


def unsupported(keys):
    return f"corvel safety check: unsupported hyperparameter keys {keys} for this likelihood."


@pytest.mark.parametrize("block", [{}, {"hyper": None}, {"link": "log"}])
def test_no_hyper_leaves_the_block_alone(safety, block):
    before = dict(block)
    assert safety._normalize_hyper_entries(block) == []
    assert block == before


def test_list_form(safety):
    first, second = {"prior": "loggamma", "param": [1, 2]}, {"initial": 3}
    block = {"hyper": [first, second]}
    pairs = safety._normalize_hyper_entries(block, allowed_names=["prec"])
    assert pairs == [(None, first), (None, second)]
    assert block["hyper"] == [first, second]
    stored = block["hyper"]
    assert stored[0] is pairs[0][1] and stored[0] is not first
    assert stored[0]["param"] is first["param"]
    pairs[1][1]["fixed"] = True
    assert stored[1] == {"initial": 3, "fixed": True} and second == {"initial": 3}


def test_list_form_empty(safety):
    original = []
    block = {"hyper": original}
    assert safety._normalize_hyper_entries(block) == []
    assert block["hyper"] == [] and block["hyper"] is not original


def test_entries_become_plain_dicts(safety):
    class Entry(dict):
        pass

    block = {"hyper": [Entry(prior="pc.prec")]}
    (name, entry), = safety._normalize_hyper_entries(block)
    assert type(entry) is dict and entry == {"prior": "pc.prec"}


@pytest.mark.parametrize("allowed, name", [(["prec"], "prec"), (None, None), ([], None), (("a", "b"), "a"),
                                           ({"only"}, "only")])
def test_one_entry(safety, allowed, name):
    entry = {"prior": "loggamma", "prec": 1}
    block = {"hyper": entry}
    pairs = safety._normalize_hyper_entries(block, allowed_names=allowed)
    assert pairs == [(name, entry)]
    assert block["hyper"] == [entry] and block["hyper"][0] is pairs[0][1] and pairs[0][1] is not entry


def test_by_name_form_follows_the_likelihoods_order(safety):
    dof, prec = {"prior": "dof"}, {"prior": "prec"}
    block = {"hyper": {"dof": dof, "prec": prec}}
    pairs = safety._normalize_hyper_entries(block, allowed_names=("prec", "dof", "skew"))
    assert pairs == [("prec", prec), ("dof", dof)]
    assert list(block["hyper"]) == ["prec", "dof"]
    assert block["hyper"]["prec"] is pairs[0][1] and pairs[0][1] is not prec


def test_by_name_form_empty_with_names(safety):
    original = {}
    block = {"hyper": original}
    assert safety._normalize_hyper_entries(block, allowed_names=["prec"]) == []
    assert block["hyper"] == {} and block["hyper"] is not original


@pytest.mark.parametrize("hyper, allowed, message", [
    ([{"prior": "a"}, "text"], None, NOT_ENTRY),
    (({"prior": "a"},), None, NOT_LIST_OR_DICT),
    ("loggamma", None, NOT_LIST_OR_DICT),
    (3, ["prec"], NOT_LIST_OR_DICT),
    ({"prec": {"prior": "a"}}, None, PROVIDE),
    ({}, None, PROVIDE),
    ({"prec": {"prior": "a"}}, [], PROVIDE),
    ({"prec": {"prior": "a"}, "skew": {}}, ["prec"], unsupported("skew")),
    ({"prec": {}, "b": {}, "a": {}}, ["prec"], unsupported("a, b")),
    ({"prec": "text"}, ["prec"], NOT_ENTRY),
    ({"prec": {}, "dof": 1, "bad": 2}, ["prec", "dof"], unsupported("bad")),
])
def test_refusals_leave_the_block_as_given(safety, hyper, allowed, message):
    block = {"hyper": hyper}
    with pytest.raises(safety.SafetyError) as info:
        safety._normalize_hyper_entries(block, allowed_names=allowed)
    assert str(info.value) == message
    assert block["hyper"] is hyper


def test_non_text_unknown_keys_fail_the_message(safety):
    with pytest.raises(TypeError):
        safety._normalize_hyper_entries({"hyper": {"prec": {}, 5: {}}}, allowed_names=["prec"])

