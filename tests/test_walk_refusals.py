"""Sequences that the walk before numpy cannot read, refused as numpy refuses them.

numpy does not read every sequence it is handed: once a row's shape is
known, a later sequence where a number belongs makes the array ragged,
unread.  When the walk's own read of a sequence fails with an ordinary
error, numpy is handed a stand-in that raises the read's error again: the
call ends as numpy's own conversion of the value does, and no second read of
the sequence can succeed.
"""
import collections

import numpy as np
import pytest

from corvel import binary, gmrfnorm


class NoIterator(list):
    """A list whose iteration is broken: iter() of it raises TypeError."""

    def __iter__(self):
        return 5


class IterationFails(collections.UserList):
    def __iter__(self):
        raise LookupError("no items")


VALUES = {
    "broken list after a number": lambda: (2.5, NoIterator([1.0, 2.0])),
    "broken list where a row holds numbers": lambda: [[1.0, 2.0], [3.0, NoIterator([1.0])]],
    "failing iteration after a number": lambda: [2.5, IterationFails([1.0, 2.0])],
}

ENTRY_POINTS = [
    "binary.vesk_interpret_vector",
    "binary.vesk_interpret_vector_list",
    "gmrfnorm.gmrfnorm",
    "gmrfnorm._to_dense",
]


def entry_point(name):
    module, _, function = name.partition(".")
    return getattr({"binary": binary, "gmrfnorm": gmrfnorm}[module], function)


def refusal(call):
    try:
        call()
    except Exception as e:
        return type(e).__name__, str(e)
    return "accepted"


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("value", list(VALUES))
def test_unreadable_sequence_refused_as_numpy_refuses_it(value, entry):
    make = VALUES[value]
    want = refusal(lambda: np.asarray(make(), dtype=float))
    assert want[0] == "ValueError"
    assert refusal(lambda: entry_point(entry)(make())) == want


# A sequence whose read fails once and then succeeds, holding a row whose
# item empties it: handed to numpy as it is, numpy would read it the second
# time and then the emptied row's freed storage (a crash on numpy 1.24).
FLAKY = """
from corvel import binary, gmrfnorm

class Emptier:
    def __init__(self, holder):
        self.holder = holder

    def __float__(self):
        self.holder.clear()
        return 1.0

class Flaky(list):
    def __iter__(self):
        self.reads += 1
        if self.reads == 1:
            raise LookupError("not yet")
        return iter(self.rows)

def flaky():
    row = [0.0] * 1000
    row[500] = Emptier(row)
    value = Flaky()
    value.reads, value.rows = 0, [row]
    return [value]

for _ in range(20):
    try:
        {call}(flaky())
        print("accepted")
    except Exception as e:
        print(type(e).__name__)
"""


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_sequence_read_once_is_not_read_again(entry, run_scripts):
    [(code, out, err)] = run_scripts([FLAKY.format(call=entry)])
    assert code == 0, err
    assert set(out.split()) == {"LookupError"}
