"""The scaling's private product helper, `_rowwise_diag_of_USUt`, called
directly: object operands (numpy's own matmul of object arrays releases an
item once too often when a product raises, and the process dies later, so
each runs in a subprocess), also with numpy's Python functions replaced, and
numeric operands, whose results stay those of numpy's matmul."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

TIMEOUT = 60

# `a` is an item that the broken product would release once too often.
CHILD = """
    import sys
    from fractions import Fraction
    import numpy as np
    from corvel import gmrfnorm

    class NoSum:
        def __mul__(self, other):
            return self
        __rmul__ = __mul__
        def __add__(self, other):
            raise TypeError("no sum")
        __radd__ = __add__

    def outcome(f):
        try:
            r = f(U, Sinv)
        except Exception as error:
            return f"{{type(error).__name__}}: {{error}}"
        return (type(r), getattr(r, "dtype", None), np.shape(r), [(type(x), x) for x in np.ravel(r)])

    a = np.array(3, dtype=np.int8)
    {setup}
    before = sys.getrefcount(a)
    got = outcome(gmrfnorm._rowwise_diag_of_USUt)
    if {compare}:
        print("as numpy" if got == outcome(lambda U, S: np.sum(U * (U @ S), axis=1)) else got)
    else:
        print(got)
    print(sys.getrefcount(a) - before, a)
"""

AS_NUMPY = None  # numpy's own product, safe where no product raises, gives the same

OBJECT_OPERANDS = [
    ("row = (a, None)\nU, Sinv = np.eye(2), (row, row)",
     "TypeError: unsupported operand type(s) for *: 'float' and 'NoneType'"),
    ("U, Sinv = np.eye(2), np.array([[a, None], [a, None]], dtype=object)",
     "TypeError: unsupported operand type(s) for *: 'float' and 'NoneType'"),
    ("U, Sinv = np.array([[[a, None]] * 2] * 2, dtype=object), np.eye(2)",
     "TypeError: unsupported operand type(s) for *: 'NoneType' and 'float'"),
    ("U, Sinv = np.eye(2), np.array([[a, NoSum()], [NoSum(), a]], dtype=object)", "TypeError: no sum"),
    ("U, Sinv = np.array([[Fraction(1, 2), a], [a, Fraction(1, 3)]], dtype=object), np.eye(2)", AS_NUMPY),
    ("U = np.array([[Fraction(1, 2), 2], [a, -1]], dtype=object)\nSinv = U.T.copy()", AS_NUMPY),
    ("U, Sinv = np.arange(12).reshape(3, 2, 2).astype(object), np.array([[1, 2], [3, 4]], dtype=object)", AS_NUMPY),
    ("U, Sinv = np.eye(2), np.arange(8).reshape(2, 2, 2).astype(object)", AS_NUMPY),
    ("U, Sinv = np.array([a, 1], dtype=object), np.eye(2)", AS_NUMPY),
    ("U, Sinv = np.zeros((2, 0), dtype=object), np.zeros((0, 0))", AS_NUMPY),
    ("U, Sinv = np.array([[a, None, 1]] * 2, dtype=object), np.eye(2)", AS_NUMPY),
    ("U, Sinv = np.array([[a, None]] * 2, dtype=object), None", AS_NUMPY),
    ("class Shrinks:\n    def __mul__(self, other):\n        U.resize((1, 1), refcheck=False)\n        return 1\n"
     "U, Sinv = np.array([[Shrinks()] + [1] * 199] * 200, dtype=object), np.eye(200)",
     "ValueError: an operand of the product was resized during the product"),
]


@pytest.mark.parametrize("setup, expected", OBJECT_OPERANDS,
                         ids=["tuple-rows-with-None", "object-array-with-None", "stack-with-None",
                              "sum-raises", "fractions", "objects-both-sides", "object-stacks",
                              "numeric-by-object-stack", "vector", "empty", "shapes-do-not-match",
                              "no-matrix", "resized-during-the-product"])
def test_object_operands(setup, expected):
    _assert_child_gives(setup, expected)


# numpy's functions replaced by ones whose results do not fit the product:
# the product takes none of them.
REPLACED = {
    "empty-gives-one-item": "empty = np.empty\nnp.empty = lambda shape, dtype=None: empty(1, dtype=dtype)",
    "broadcast_to-gives-one-item": "broadcast_to = np.broadcast_to\n"
                                   "np.broadcast_to = lambda x, shape: broadcast_to(np.ravel(x)[:1], (1,) * len(shape))",
    "matmul-gives-another-shape": "matmul = np.matmul\nnp.matmul = lambda x, y: matmul(x, y)[..., :1, :1]",
}


@pytest.mark.parametrize("replacement", REPLACED.values(), ids=REPLACED.keys())
def test_object_operands_with_numpy_functions_replaced(replacement):
    operands = "U = np.arange(12).reshape(3, 2, 2).astype(object)\n" \
               "Sinv = np.array([[Fraction(1, 2), a], [a, Fraction(1, 3)]], dtype=object)\n"
    _assert_child_gives(operands + replacement, AS_NUMPY)


def _assert_child_gives(setup, expected):
    script = textwrap.dedent(CHILD).format(setup=setup, compare=expected is AS_NUMPY)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=TIMEOUT)
    assert (child.returncode, child.stdout, child.stderr) == (0, f"{expected or 'as numpy'}\n0 3\n", "")


def _outcome(f, U, Sinv):
    try:
        r = f(U, Sinv)
    except Exception as error:
        return type(error), str(error)
    return type(r), r.dtype, r.shape, r.tobytes()


RNG = np.random.default_rng(7)
NUMERIC_OPERANDS = {
    "float64": (RNG.standard_normal((5, 3)), RNG.standard_normal((3, 3))),
    "float32": (RNG.standard_normal((4, 4)).astype(np.float32), RNG.standard_normal((4, 4)).astype(np.float32)),
    "mixed-precision": (RNG.standard_normal((4, 2)).astype(np.float32), RNG.standard_normal((2, 2))),
    "integers": (RNG.integers(-9, 9, (4, 3)), RNG.integers(-9, 9, (3, 3)).astype(np.int8)),
    "booleans": (RNG.random((3, 3)) > 0.5, RNG.random((3, 3)) > 0.5),
    "complex": (RNG.standard_normal((3, 2)) + 1j, RNG.standard_normal((2, 2))),
    "list": (RNG.standard_normal((3, 2)), [[1.5, -2], [0, 3]]),
    "tuple": (RNG.standard_normal((3, 2)), ((1, 2), (3, 4))),
    "list-by-array": ([[1, 2], [3, 4], [5, 6]], RNG.standard_normal((2, 2))),
    "stack": (RNG.standard_normal((2, 3, 3)), RNG.standard_normal((3, 3))),
    "fortran-order": (np.asfortranarray(RNG.standard_normal((4, 3))), RNG.standard_normal((3, 3)).T),
    "shapes-do-not-match": (RNG.standard_normal((3, 2)), RNG.standard_normal((3, 3))),
    "scalar": (RNG.standard_normal((3, 3)), 2.0),
    "vector": (RNG.standard_normal(3), RNG.standard_normal((3, 3))),
}


@pytest.mark.parametrize("U, Sinv", NUMERIC_OPERANDS.values(), ids=NUMERIC_OPERANDS.keys())
def test_numeric_operands_as_numpy(gm, U, Sinv):
    def numpy_product(U, Sinv):
        return np.sum(U * (U @ Sinv), axis=1)

    assert _outcome(gm._rowwise_diag_of_USUt, U, Sinv) == _outcome(numpy_product, U, Sinv)
