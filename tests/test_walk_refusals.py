"""Sequences that the walk before numpy cannot read, refused as numpy refuses them.

numpy does not read every sequence it is handed: once a row's shape is
known, a later sequence where a number belongs makes the array ragged,
unread.  When the walk's own read of a sequence fails with an ordinary
error, it leaves the sequence to numpy, so that the call ends as numpy's own
conversion of the value does.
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

ENTRY_POINTS = {
    "vesk_interpret_vector": binary.vesk_interpret_vector,
    "vesk_interpret_vector_list": binary.vesk_interpret_vector_list,
    "gmrfnorm": gmrfnorm.gmrfnorm,
    "_to_dense": gmrfnorm._to_dense,
}


def refusal(call):
    try:
        call()
    except Exception as e:
        return type(e).__name__, str(e)
    return "accepted"


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
@pytest.mark.parametrize("value", list(VALUES))
def test_unreadable_sequence_refused_as_numpy_refuses_it(value, entry):
    make = VALUES[value]
    want = refusal(lambda: np.asarray(make(), dtype=float))
    assert want[0] == "ValueError"
    assert refusal(lambda: ENTRY_POINTS[entry](make())) == want
