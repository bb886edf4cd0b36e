"""Lists whose items empty them while numpy converts them.

numpy reads a list's item storage while it converts the items, so an item
whose __float__ clears the list makes it read freed memory (numpy 1.x and 2.x
up to at least 2.3 crash on the first such call).  Other sequences (a deque,
a UserList, a class of the caller's) numpy takes as list(seq), whose items
are the caller's live lists again.  The modules hand numpy sequences that
cannot change, taken as numpy takes them, so the call sees the values the
sequences held when it was made, or refuses them as it would refuse the
unchanged ones; arrays and array-likes are handed over as they are.
"""
import array
import collections
import subprocess
import sys
import textwrap

import matplotlib
import numpy as np
import pytest

from corvel import binary, gmrfnorm
from corvel import _safety as safety
import corvel.corvel_report as report

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


class Emptier:
    """Converts to `value`, emptying the list that holds it on the way."""

    def __init__(self, value):
        self.value = value
        self.holder = None

    def __float__(self):
        if self.holder is not None:
            self.holder.clear()
        return float(self.value)



def emptying(values):
    """`values` as a list whose first item empties it when converted."""
    items = [Emptier(values[0])] + list(values[1:])
    items[0].holder = items
    return items


PATH = [[2.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, 2.0]]
STREAM = [0.0, 2.0, 1.0, 10.0, 2.0, 20.0, 1.0, 1.0, 3.0, 30.0]


def scaled_rows(rows):
    return gmrfnorm.gmrfnorm(rows)


def emptying_outer(rows):
    """`rows` as a list of rows whose first item empties the outer list."""
    first = emptying(rows[0])
    outer = [first] + [list(r) for r in rows[1:]]
    first[0].holder = outer
    return outer


def scaled_with_constraint(row):
    return gmrfnorm.gmrfnorm_internal(np.array(PATH), {"A": [row]})["var"]


CASES = {
    "precision matrix row": (lambda: scaled_rows([emptying(PATH[0])] + PATH[1:]), lambda: scaled_rows(PATH)),
    "precision matrix, outer list": (lambda: scaled_rows(emptying_outer(PATH)), lambda: scaled_rows(PATH)),
    "constraint row": (lambda: scaled_with_constraint(emptying([1.0, 1.0, 1.0])),
                       lambda: scaled_with_constraint([1.0, 1.0, 1.0])),
    "vector stream (dense)": (lambda: binary.vesk_interpret_vector(emptying(STREAM)),
                              lambda: binary.vesk_interpret_vector(STREAM)),
    "vector stream (list)": (lambda: binary.vesk_interpret_vector_list(emptying(STREAM)),
                             lambda: binary.vesk_interpret_vector_list(STREAM)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_values_as_they_were_when_called(case):
    hostile, plain = CASES[case]
    got, want = hostile(), plain()
    if isinstance(want, list):
        assert len(got) == len(want)
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)
    else:
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("key, values", [
    ("weights", [1.0, 0.5, 2.0]),
    ("E", [2.5, 2.5, 2.5]),
    ("offset", [0.0, 0.1, 0.2]),
])
def test_gate_reads_an_emptying_list_without_crashing(key, values):
    kwargs = {"family": "poisson", "model": {"response": [0, 3, 1]}, key: emptying(values)}
    try:
        safety.capture_user_call((), kwargs)
    except safety.SafetyError:
        pass  # the list may already be empty when a later check reads it again
    assert kwargs[key] == []  # the caller's own list, emptied by its own item


def test_report_curve_from_an_emptying_list():
    fig, ax = plt.subplots()
    try:
        report._plot_xy(ax, {"x": emptying([0.0, 1.0, 2.0]), "y": [1.0, 4.0, 9.0]}, "theta")
        x, y = ax.lines[0].get_data()
        np.testing.assert_array_equal(x, [0.0, 1.0, 2.0])
    finally:
        plt.close(fig)


# --- other sequences ----------------------------------------------------------

# Run in a fresh interpreter: on the numpy versions that crash, the call kills
# the process.
PRELUDE = """
import collections
import numpy as np
from corvel import binary, gmrfnorm
from corvel import _safety as safety


class Emptier:
    def __init__(self, value, holder):
        self.value, self.holder = value, holder

    def __float__(self):
        self.holder.clear()
        return float(self.value)


class Seq:
    \"\"\"A sequence of the caller's: a length and items, nothing else.\"\"\"

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def emptying(values):
    row = list(values)
    row[0] = Emptier(values[0], row)
    return row


def outcome(fn):
    \"\"\"The result or the error, as text (a NaN equals a NaN).\"\"\"
    try:
        result = fn()
    except Exception as e:
        return repr((type(e).__name__, str(e)))
    if isinstance(result, list) and result and isinstance(result[0], np.ndarray):
        return repr([a.tolist() for a in result])
    return repr(np.asarray(result).tolist())


PATH = [[2.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, 2.0]]
STREAM = [0.0, 2.0, 1.0, 10.0, 2.0, 20.0, 1.0, 1.0, 3.0, 30.0]
"""

# call(wrap, first): the call on rows wrapped in a sequence kind, whose first
# row (or row of the stream) comes from first(values).
OTHER_SEQUENCE_CALLS = {
    "precision matrix": "gmrfnorm.gmrfnorm(wrap([first(PATH[0])] + PATH[1:]))",
    "precision matrix in a tuple": "gmrfnorm.gmrfnorm((wrap([first(PATH[0])] + PATH[1:]),))",
    "constraint rows": "gmrfnorm.gmrfnorm_internal(np.array(PATH), {'A': wrap([first([1.0, 1.0, 1.0])])})['var']",
    "vector stream": "binary.vesk_interpret_vector(wrap([first(STREAM)]))",
    "vector stream list": "binary.vesk_interpret_vector_list(wrap([first(STREAM)]))",
    "float list": "safety._as_float_list('x', wrap([first([0.5, 1.5, 2.5])]))",
}


@pytest.mark.parametrize("call", list(OTHER_SEQUENCE_CALLS))
def test_other_sequences_as_they_were_when_called(call):
    code = PRELUDE + textwrap.dedent(f"""
        for wrap in (collections.deque, collections.UserList, Seq):
            got = outcome(lambda: {OTHER_SEQUENCE_CALLS[call].replace("first", "emptying")})
            want = outcome(lambda: {OTHER_SEQUENCE_CALLS[call].replace("first", "list")})
            assert got == want, (wrap, got, want)
        print("same")
    """)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the call hung")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["same"]


class WithArray(list):
    """A list that names its own array."""

    def __array__(self, dtype=None, copy=None):
        return np.array([1000.0, 2000.0], dtype=dtype)


class WithInterface:
    def __init__(self, values):
        self._keep = np.array(values, dtype=float)
        self.__array_interface__ = self._keep.__array_interface__


class NoLength:
    def __getitem__(self, i):
        if i < 2:
            return 1.0
        raise IndexError(i)


class IterFails(collections.UserList):
    def __iter__(self):
        yield 1.0
        raise LookupError("stopped")


class KeyErrors:
    def __len__(self):
        return 2

    def __getitem__(self, key):
        raise KeyError(key)


# Values whose conversion numpy decides by its protocols or by list(v):
# corvel's conversion gives the same values and the same errors.
CONVERSIONS = {
    "list subclass with __array__": lambda: WithArray([1, 2]),
    "__array_interface__": lambda: WithInterface([1.5, -2.0]),
    "buffer": lambda: array.array("d", [1.5, 2.5]),
    "deque": lambda: collections.deque([1, 2.5, True]),
    "nested UserList": lambda: collections.UserList([collections.deque([1.0, 2.0]), (3, 4)]),
    "range": lambda: range(4),
    "texts in a deque": lambda: collections.deque(["1.5", "x"]),
    "no length": lambda: NoLength(),
    "iteration fails": lambda: IterFails([1.0, 2.0]),
    "items raise KeyError": lambda: [KeyErrors()],
    "dict": lambda: collections.deque([{"a": 1}]),
}


def converted(fn):
    try:
        return fn().tolist()
    except Exception as e:
        return type(e).__name__, str(e)


@pytest.mark.parametrize("key", list(CONVERSIONS))
def test_conversions_match_numpy(key):
    make = CONVERSIONS[key]
    assert converted(lambda: gmrfnorm._to_dense(make())) == converted(lambda: np.asarray(make(), dtype=float))
    want = converted(lambda: np.asarray(make()).ravel().astype(float))
    got = converted(lambda: np.asarray(safety._as_float_list("x", make())))
    if isinstance(want, list):
        assert got == want
