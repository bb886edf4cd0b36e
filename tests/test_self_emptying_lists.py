"""Lists whose items empty them while numpy converts them.

numpy reads a list's item storage while it converts the items, so an item
whose __float__ clears the list makes it read freed memory (numpy 1.x and 2.x
up to at least 2.3 crash on the first such call).  The modules hand numpy
lists that cannot change, so the call sees the values the list held when it
was made, or refuses them as it would refuse the unchanged list.
"""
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
