"""Generators of every kind of value a caller could hand the native modules,
and the outcome check that the property tests share."""

import collections
import datetime
import faulthandler
import os
import decimal
import fractions
import math
import pathlib
import re
import warnings

import numpy as np
from hypothesis import strategies as st

import corvel

try:
    import pandas as pd
except Exception:  # pragma: no cover - pandas is in the test extra
    pd = None
try:
    import scipy.sparse as sp
except Exception:  # pragma: no cover
    sp = None


# --- hostile objects ---------------------------------------------------------


class Boom(Exception):
    """Raised by the hostile objects below; it may pass through any function."""


def _boom(*_args, **_kwargs):
    raise Boom("hostile object")


class _Hostile:
    """Base: which dunders raise is chosen by the subclass."""

    def __repr__(self):
        return "<%s>" % type(self).__name__


class FloatRaises(_Hostile):
    __float__ = _boom


class IndexRaises(_Hostile):
    __index__ = _boom
    __int__ = _boom


class LenRaises(_Hostile):
    __len__ = _boom

    def __getitem__(self, i):
        if i < 3:
            return 1.0
        raise IndexError(i)


class IterRaises(_Hostile):
    __iter__ = _boom

    def __len__(self):
        return 3


class EqRaises(_Hostile):
    __eq__ = _boom
    __ne__ = _boom
    __hash__ = object.__hash__


class BoolRaises(_Hostile):
    __bool__ = _boom


class StrRaises(_Hostile):
    __str__ = _boom


class FloatSeqRaises(list):
    """A list whose items convert but whose iteration raises halfway."""

    def __iter__(self):
        yield 1.0
        raise Boom("iteration stopped")


class UserSeq:
    """A sequence of the caller's: a length and items, nothing else."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def clear(self):
        self.items.clear()

    def __repr__(self):
        return "UserSeq(%r)" % (self.items,)


class ArrayList(list):
    """A list that converts through its own __array__ (all ones)."""

    def __array__(self, dtype=None, copy=None):
        return np.ones(len(self), dtype=dtype)


# Sequences that numpy expands through list(v), whose items it then reads.
SEQUENCE_KINDS = (collections.deque, collections.UserList, UserSeq)
# What a Mutator empties when it holds it.
EMPTIED = (dict, list) + SEQUENCE_KINDS


class Mutator(_Hostile):
    """Converts like a number or a flag, but empties the list, dict or other
    sequence that holds it (set after generation), or overwrites the array
    that holds it, while being converted, compared or counted."""

    def __init__(self):
        self.targets = []

    def _mutate(self):
        for target in self.targets:
            try:
                if isinstance(target, EMPTIED):
                    target.clear()
                elif isinstance(target, np.ndarray) and target.flags.writeable:
                    # Overwrite, never resize: an array resized with
                    # refcheck=False frees the buffer under whoever reads it,
                    # numpy's own casts included, and crashes them all.
                    target[...] = 0
            except Exception:
                pass

    def __float__(self):
        self._mutate()
        return 1.0

    def __index__(self):
        self._mutate()
        return 1

    __int__ = __index__

    def __bool__(self):
        self._mutate()
        return True

    def __len__(self):
        self._mutate()
        return 0

    def __iter__(self):
        self._mutate()
        return iter(())

    def __eq__(self, other):
        self._mutate()
        return False

    __hash__ = object.__hash__

    def __str__(self):
        self._mutate()
        return "gaussian"


HOSTILE_TYPES = (FloatRaises, IndexRaises, LenRaises, IterRaises, EqRaises, BoolRaises, StrRaises)


def hostile():
    return st.one_of(
        st.sampled_from(HOSTILE_TYPES).map(lambda cls: cls()),
        st.just(None).map(lambda _: FloatSeqRaises([1.0, 2.0])),
        st.builds(Mutator),
    )


def wire_mutators(value, parent=None, seen=None):
    """Point every Mutator at each container that (transitively) holds it."""
    if seen is None:
        seen = set()
    if id(value) in seen:
        return []
    seen.add(id(value))
    found = []
    if isinstance(value, Mutator):
        return [value]
    if isinstance(value, dict):
        for k, v in list(value.items()):
            found += wire_mutators(k, value, seen) + wire_mutators(v, value, seen)
    elif isinstance(value, (list, tuple)):
        # by index: a hostile subclass may override iteration
        for v in [value[i] for i in range(len(value))]:
            found += wire_mutators(v, value, seen)
    elif isinstance(value, SEQUENCE_KINDS):
        for v in list(value.items if isinstance(value, UserSeq) else value):
            found += wire_mutators(v, value, seen)
    elif isinstance(value, (set, frozenset)):
        for v in list(value):
            found += wire_mutators(v, value, seen)
    elif isinstance(value, np.ndarray) and value.dtype == object:
        for v in value.ravel().tolist():
            found += wire_mutators(v, value, seen)
    if isinstance(value, EMPTIED + (np.ndarray,)):
        for m in found:
            m.targets.append(value)
    return found


# --- subclasses of the built-in types ---------------------------------------


class SubDict(dict):
    pass


class SubStr(str):
    pass


class SubInt(int):
    pass


class SubFloat(float):
    pass


class SubList(list):
    pass


class SubTuple(tuple):
    pass


# --- scalars -----------------------------------------------------------------

# No mid-sized magnitudes: a value from 1e5 to 1e12 taken as a count or size
# would make a legitimate allocation of gigabytes on a shared machine.
SPECIAL_FLOATS = [0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, 2.5, 3.5, -0.5, 0.4, 1e-300, 1e13, 1e300]
SPECIAL_INTS = [0, 1, -1, 2, 3, 2**31 - 1, -(2**31), 2**32 + 1, 2**63 - 1, -(2**63), 2**63, 2**64, -(2**64), 10**30, -(10**30), 10**400]


def small_floats():
    return st.floats(min_value=-1000, max_value=1000, allow_nan=False, allow_infinity=False)


def floats():
    return st.one_of(small_floats(), st.sampled_from(SPECIAL_FLOATS))


def ints():
    return st.one_of(st.integers(-50, 50), st.sampled_from(SPECIAL_INTS))


def texts():
    return st.one_of(
        st.text(max_size=12),
        st.text(alphabet=st.characters(codec=None, min_codepoint=0, max_codepoint=0x10FFFF), max_size=8),
        st.sampled_from(["", " ", "\x00", "a\x00b", "\udc80", "\ud800x", "é", "日本語", "😀", "gaussian",
                         " Poisson ", "T", "nan", "inf", "-1", "1e400", "fixed", "hyper", "remote", "/"]),
    )


def scalars():
    return st.one_of(
        st.none(),
        st.booleans(),
        ints(),
        floats(),
        texts(),
        st.binary(max_size=10),
        st.complex_numbers(max_magnitude=1e3, allow_nan=False, allow_infinity=False),
        st.sampled_from([SubInt(3), SubInt(-(2**70)), SubFloat(math.nan), SubFloat(-0.0), SubStr("gaussian"),
                         SubStr("x\x00"), decimal.Decimal("1.5"), decimal.Decimal("NaN"), fractions.Fraction(1, 3),
                         datetime.datetime(2020, 1, 1), datetime.date(1970, 1, 1), datetime.timedelta(days=1),
                         pathlib.Path("."), object(), Ellipsis, NotImplemented, type, len, np.float64(np.nan),
                         np.int64(-5), np.bool_(True), np.float32(np.inf), np.uint8(255), np.datetime64("NaT", "ns"),
                         np.str_("gaussian"), np.complex128(1j)]),
        hostile(),
    )


# --- arrays and frames --------------------------------------------------------

_DTYPES = ["f8", "f4", "f2", "i1", "i8", "u8", "?", "c16", "M8[s]", "m8[D]", "U5", "S3", "O", "V4",
           [("a", "f8"), ("b", "i4")]]


@st.composite
def arrays(draw):
    dtype = np.dtype(draw(st.sampled_from(_DTYPES)))
    ndim = draw(st.integers(0, 3))
    shape = tuple(draw(st.lists(st.integers(0, 4), min_size=ndim, max_size=ndim)))
    size = int(np.prod(shape)) if shape else 1
    if dtype.kind == "f" or dtype.kind == "c":
        raw = draw(st.lists(floats(), min_size=size, max_size=size))
        with np.errstate(all="ignore"):
            arr = np.array(raw, dtype=np.float64).astype(dtype).reshape(shape)
    elif dtype.kind in "iu":
        info = np.iinfo(dtype)
        raw = draw(st.lists(st.integers(int(info.min), int(info.max)), min_size=size, max_size=size))
        arr = np.array(raw, dtype=dtype).reshape(shape)
    elif dtype.kind == "b":
        arr = np.array(draw(st.lists(st.booleans(), min_size=size, max_size=size)), dtype=bool).reshape(shape)
    elif dtype.kind == "O":
        items = draw(st.lists(scalars(), min_size=size, max_size=size))
        arr = np.empty(size, dtype=object)
        for i, item in enumerate(items):
            arr[i] = item
        arr = arr.reshape(shape)
    else:
        arr = np.zeros(shape, dtype=dtype)
    if arr.ndim >= 1 and arr.shape[0] > 1 and draw(st.booleans()):
        arr = arr[::2]  # non-contiguous view
    if arr.ndim == 2 and draw(st.booleans()):
        arr = arr.T
    if dtype.kind == "b" and arr.size and draw(st.booleans()):
        # booleans stored as other non-zero bytes, which numpy reads as True
        raw = draw(st.lists(st.integers(0, 255), min_size=arr.size, max_size=arr.size))
        arr = np.array(raw, dtype=np.uint8).view(np.bool_).reshape(arr.shape)
    if dtype.kind != "O" and arr.size and draw(st.booleans()):
        # the same values at an odd address
        raw = b"\0" + np.ascontiguousarray(arr).tobytes()
        arr = np.frombuffer(raw, dtype=arr.dtype, count=arr.size, offset=1).reshape(arr.shape)
    if draw(st.booleans()):
        arr = arr.view()
        arr.flags.writeable = False
    return arr


@st.composite
def frames(draw):
    n = draw(st.integers(0, 4))
    cols = draw(st.lists(st.sampled_from(["y", "x", "E", "a b", "\x00", "日"]), max_size=3, unique=True))
    data = {c: draw(st.lists(floats(), min_size=n, max_size=n)) for c in cols}
    if draw(st.booleans()):
        return pd.DataFrame(data)
    return pd.Series(draw(st.lists(floats(), min_size=n, max_size=n)), dtype=draw(st.sampled_from(["float64", "object", "Float64"])))


_SPARSE = ["csr_matrix", "csc_matrix", "coo_matrix", "lil_matrix", "dok_matrix", "bsr_matrix", "dia_matrix",
           "csr_array", "csc_array", "coo_array"]


@st.composite
def sparse(draw, max_n=5):
    n = draw(st.integers(0, max_n))
    m = draw(st.sampled_from([n, n, max(n - 1, 0), n + 1]))
    dense = np.array(draw(st.lists(floats(), min_size=n * m, max_size=n * m)), dtype=float).reshape(n, m)
    kind = draw(st.sampled_from(_SPARSE))
    dtype = draw(st.sampled_from(["f8", "f4", "i8", "c16", "?"]))
    with np.errstate(all="ignore"):
        dense = np.nan_to_num(dense, nan=0.0, posinf=1.0, neginf=-1.0).astype(dtype) if dtype in ("i8", "?") else dense.astype(dtype)
    return getattr(sp, kind)(dense)


def leaves():
    options = [scalars(), arrays()]
    if pd is not None:
        options.append(frames())
    if sp is not None:
        options.append(sparse())
    return st.one_of(*options)


def values(leaf=None):
    """Any value: scalars, arrays, frames, sparse matrices and containers."""
    base = leaf if leaf is not None else leaves()
    return st.recursive(
        base,
        lambda inner: st.one_of(
            st.lists(inner, max_size=4),
            st.lists(inner, max_size=4).map(tuple),
            st.lists(inner, max_size=3).map(SubList),
            st.lists(inner, max_size=3).map(SubTuple),
            st.tuples(st.sampled_from(SEQUENCE_KINDS), st.lists(inner, max_size=3)).map(
                lambda kind_items: kind_items[0](kind_items[1])),
            st.lists(inner, max_size=3).map(ArrayList),
            st.dictionaries(st.one_of(texts(), ints()), inner, max_size=3),
            st.dictionaries(texts(), inner, max_size=3).map(SubDict),
            st.frozensets(st.one_of(ints(), texts()), max_size=3),
        ),
        max_leaves=8,
    )


# --- outcome check -------------------------------------------------------------

TIMEOUT = float(os.environ.get("CORVEL_PROPERTY_TIMEOUT", "60"))
# The interpreter's and numpy's own errors when a hostile value changes the
# container that is being read.
MUTATED = re.compile(r"changed size during iteration|mutated during iteration|Inconsistent object during array")
LEAK = re.compile(r"std::|basic_string|incompatible function arguments|Unable to cast")


def _raised_by_library(exc):
    """True when the innermost frame is Python code of a third-party library
    (matplotlib's own bindings word their errors as they like)."""
    tb = exc.__traceback__
    if tb is None:
        return False
    while tb.tb_next is not None:
        tb = tb.tb_next
    filename = tb.tb_frame.f_code.co_filename.replace(os.sep, "/")
    return "site-packages/" in filename and "site-packages/corvel/" not in filename


_PACKAGE_DIR = os.path.dirname(corvel.__file__) + os.sep


def _held_values(roots):
    """Every value inside roots, by id, walked as wire_mutators walks them."""
    held = {}
    stack = list(roots)
    while stack:
        value = stack.pop()
        if id(value) in held:
            continue
        held[id(value)] = value
        if isinstance(value, dict):
            for k, v in dict.items(value):
                stack += (k, v)
        elif isinstance(value, (list, tuple)):
            stack += [value[i] for i in range(len(value))]
        elif isinstance(value, SEQUENCE_KINDS):
            stack += list(value.items if isinstance(value, UserSeq) else value)
        elif isinstance(value, (set, frozenset)):
            stack += list(value)
        elif isinstance(value, np.ndarray) and value.dtype == object:
            stack += value.ravel().tolist()
    return held


def _is_method_of(code, value):
    for klass in type(value).__mro__:
        attr = vars(klass).get(code.co_name)
        attr = getattr(attr, "fget", attr)  # a property
        if getattr(getattr(attr, "__func__", attr), "__code__", None) is code:
            return True
    return False


def _raised_by_callers_value(exc, held):
    """True when exc comes out of a method of one of the caller's values, which
    the function called: the caller's own error, for the function to pass on
    as it is, whatever its type and message (SciPy's bsr_matrix raises a bare
    NotImplementedError when iterated).  An error of ours is raised by the
    function itself or by code it called on values of its own making."""
    tb = exc.__traceback__
    if tb is None or tb.tb_next is None:
        return False
    frame = tb.tb_next.tb_frame  # the first frame below the call of fn
    code = frame.f_code
    if code.co_filename.startswith(_PACKAGE_DIR) or code.co_argcount == 0:
        return False
    first = frame.f_locals.get(code.co_varnames[0], None)
    return first is not None and held.get(id(first)) is first and _is_method_of(code, first)


def check_outcome(fn, args=(), kwargs=None, allowed=(), extra=None):
    """Call fn; return its result, or None when it raised an allowed exception
    or passed on an error raised by one of the caller's values.

    Anything else fails the example: a SystemError, an exception of a type
    the function is not allowed to raise, a message that shows C++ internals,
    or a RuntimeError without a message."""
    kwargs = kwargs or {}
    # Taken before the call: a Mutator empties the containers that hold it.
    held = _held_values((args, kwargs))
    faulthandler.dump_traceback_later(TIMEOUT, exit=True)
    try:
        # generated values make the libraries warn (log of a negative
        # variance, a complex cast, a doubtful option); only the outcome counts
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return fn(*args, **kwargs)
    except SystemError:
        raise
    except BaseException as exc:
        if isinstance(exc, (KeyboardInterrupt, SystemExit)) and not isinstance(exc, tuple(allowed)):
            raise
        chain = exc
        while chain is not None:
            text = str(chain)
            if not _raised_by_library(chain):
                assert not LEAK.search(text), "C++ text leaks: %s: %s" % (type(chain).__name__, text)
            assert not isinstance(chain, SystemError), "SystemError in the chain: %r" % (chain,)
            chain = chain.__cause__ or chain.__context__
        if _raised_by_callers_value(exc, held):
            return None
        if isinstance(exc, RuntimeError):
            assert str(exc).strip(), "RuntimeError without a message"
        if isinstance(exc, Boom):
            return None
        if isinstance(exc, RuntimeError) and MUTATED.search(str(exc)):
            return None
        if extra is not None and extra(exc):
            return None
        if not isinstance(exc, tuple(allowed)):
            raise AssertionError("unexpected %s: %s" % (type(exc).__name__, str(exc)[:300])) from exc
        return None
    finally:
        faulthandler.cancel_dump_traceback_later()
