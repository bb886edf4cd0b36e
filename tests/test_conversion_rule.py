"""One rule for an error raised by a caller's code.

Wherever a call would handle an error raised by a caller's code (a
__float__, __len__, __array__, an attribute, an import of an optional
library) by swallowing it, trying the value another way or turning it into
a refusal, only a recoverable error is handled so: an Exception other than
RecursionError and MemoryError.  Those two and interrupts pass on as they
are and end the call: a conversion that calls back into the modules fails
with RecursionError near the recursion limit, and handled at each level it
would run its chain again per level, or end as a refusal that hides why.

Each row of SITES reaches one place that handles such an error, through a
function of its module, with a hook that raises the given error; ORDINARY
shows that an ordinary error at some of those places is still handled as
documented.
"""
import importlib
import sys
import types

import numpy as np
import pytest

from corvel import _safety, corvel_report, gmrfnorm
from corvel.surv import vesk_surv

PASSED_ON = [RecursionError, MemoryError, KeyboardInterrupt]


# ---------------------------------------------------------------- the caller's values
# Each takes `boom`, a function that raises the error of the row.

def number(boom):
    class Number:
        def __float__(self):
            boom()

    return Number()


def array_like(boom):
    class ArrayLike:
        def __array__(self, dtype=None, copy=None):
            boom()

    return ArrayLike()


def sized(boom):
    class Sized:
        def __len__(self):
            boom()

    return Sized()


def sequence(boom):
    class Sequence:
        def __len__(self):
            boom()

        def __getitem__(self, i):
            return 1.0

    return Sequence()


def generator(boom):
    yield 1.0
    boom()


def raising_property(boom):
    return property(lambda self: boom())


class FailingImport:
    """A finder that fails the import of one module with the row's error."""

    def __init__(self, name, boom):
        self.name, self.boom = name, boom

    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            self.boom()
        return None


def fail_import(monkeypatch, name, boom):
    monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.setattr(sys, "meta_path", [FailingImport(name, boom)] + sys.meta_path)


class Context:
    def __init__(self, monkeypatch, tmp_path):
        self.monkeypatch, self.tmp_path = monkeypatch, tmp_path


@pytest.fixture
def ctx(monkeypatch, tmp_path):
    return Context(monkeypatch, tmp_path)


# ---------------------------------------------------------------- _safety

def survival_kwargs(time):
    return {"family": "weibullsurv", "data": {}, "model": {"response": vesk_surv(time=time, event=[1, 1])}}


def refusal_of_plain_conversion(boom, ctx):
    # numpy takes a generator as one object that float() refuses; the items
    # are then converted one by one.
    return _safety._as_float_list("x", generator(boom))


def survival_record(boom, ctx):
    return _safety.enforce_survival_response(survival_kwargs([1.0, number(boom)]))


def length_of_a_value(boom, ctx):
    return _safety._coerce_length(sized(boom))


def first_axis_of_a_value(boom, ctx):
    def refuses(name, values):
        raise _safety.SafetyError("not numbers")

    ctx.monkeypatch.setattr(_safety, "_as_float_list", refuses)
    return _safety._coerce_length(array_like(boom))


def element_count_through_numpy(boom, ctx):
    return _safety._coerce_length(array_like(boom))


def element_count_item_by_item(boom, ctx):
    return _safety._coerce_length(generator(boom))


def array_path_of_float_list(boom, ctx):
    return _safety._as_float_list("x", array_like(boom))


def float64_conversion(boom, ctx):
    ctx.monkeypatch.setattr(_safety, "_extract_response_array", lambda kwargs: array_like(boom))
    return _safety.enforce_binomial_trials({"family": "binomial", "model": {"response": "y"}})


def replaced_numpy(ctx, asarray):
    fake = types.ModuleType("numpy")
    fake.asarray = asarray
    ctx.monkeypatch.setitem(sys.modules, "numpy", fake)


def dtype_of_a_replaced_numpys_array(boom, ctx):
    class Converted:
        dtype = raising_property(boom)

    kwargs = survival_kwargs([1.0, 2.0])
    replaced_numpy(ctx, lambda value, dtype=None: Converted())
    return _safety.enforce_survival_response(kwargs)


def numeric_vector_on_the_plain_path(boom, ctx):
    # The array path gives up when numpy refuses the value, also as floats;
    # the plain path then hands the numeric vector to numpy again.
    asked_for_floats = False

    def asarray(value, dtype=None):
        nonlocal asked_for_floats
        if not asked_for_floats:
            asked_for_floats = dtype is float
            raise ValueError("not as numbers")
        boom()

    ctx.monkeypatch.setattr(_safety, "_extract_response_array", lambda kwargs: np.array([1.0, 2.0]))
    replaced_numpy(ctx, asarray)
    return _safety.enforce_poisson_support({"family": "poisson", "model": {"response": "y"}})


def numpy_found_in_sys_modules(boom, ctx):
    class Key(str):
        armed = False

        def __hash__(self):
            return hash("numpy")

        def __eq__(self, other):
            if Key.armed:
                boom()
            return str.__eq__(self, other)

    # Met ahead of "numpy" itself when sys.modules is searched for numpy.
    modules = {Key("numpy-like"): None}
    modules.update(sys.modules)
    Key.armed = True
    ctx.monkeypatch.setattr(sys, "modules", modules)
    # Texts: the array path refuses them, and the plain path looks for numpy.
    return _safety.enforce_poisson_support({"family": "poisson", "model": {"response": ["a"]}})


def season_length_as_a_float(boom, ctx):
    term = {"model": "seasonal", "id": "s", "season.length": number(boom)}
    return _safety.enforce_random_structure({"model": {"random": [term]}})


def response_as_an_array(boom, ctx):
    return _safety._extract_response_array({"model": {"response": array_like(boom)}})


def response_support_on_the_array_path(boom, ctx):
    return _safety.enforce_poisson_support({"family": "poisson", "model": {"response": [1.0, number(boom)]}})


def optional_library_import(boom, ctx):
    fail_import(ctx.monkeypatch, "pandas", boom)
    return _safety._infer_observation_count({"data": [1.0, 2.0]})


def walk_before_numpy(boom, ctx):
    return _safety._as_float_list("x", [sequence(boom)])


# ---------------------------------------------------------------- corvel_report

def run_directory_of_a_result(boom, ctx):
    class Result:
        results = None
        args = raising_property(boom)

    return corvel_report.ensure_results(Result())


class UnwritableFigure:
    """A figure whose savefig refuses its format as Matplotlib does."""

    def savefig(self, path, dpi=None):
        raise ValueError("Format 'png' is not supported")


def save_grid(ctx, figure):
    ctx.monkeypatch.setattr(corvel_report, "plot_fixed_marginals", lambda results, **kw: figure)
    return corvel_report.save_fixed_marginals_grid({}, out_dir=ctx.tmp_path, fmt="png")


def canvas_of_a_figure(boom, ctx):
    class Figure(UnwritableFigure):
        canvas = raising_property(boom)

    return save_grid(ctx, Figure())


def print_method_of_a_canvas(boom, ctx):
    class Canvas:
        def __getattr__(self, name):
            boom()

    class Figure(UnwritableFigure):
        canvas = Canvas()

    return save_grid(ctx, Figure())


def failing_figure(ctx, close, plot_error):
    """save_fixed_marginals_individual over a plotting library whose figure
    fails to plot with `plot_error` and whose close is `close`."""

    class Plt:
        @staticmethod
        def subplots(**kw):
            return object(), object()

    Plt.close = staticmethod(close)

    def plot(ax, xy, name):
        raise plot_error

    ctx.monkeypatch.setattr(corvel_report, "plt", Plt)
    ctx.monkeypatch.setattr(corvel_report, "_plot_xy", plot)
    results = {"marginals.fixed": {"a": {"x": [0.0, 1.0], "y": [1.0, 1.0]}}}
    return corvel_report.save_fixed_marginals_individual(results, out_dir=ctx.tmp_path)


def closing_a_failed_figure(boom, ctx):
    return failing_figure(ctx, boom, ValueError("could not plot"))


# ---------------------------------------------------------------- gmrfnorm

def stored_positions_of_a_sparse_matrix(boom, ctx):
    sparse = pytest.importorskip("scipy.sparse")
    dense = np.array([[2.0, -1.0], [-1.0, 2.0]])

    class Q(sparse.csr_matrix):
        # The dense form as the native road takes it as its working copy.
        def toarray(self, *args, **kwargs):
            return dense.copy()

        def tocsr(self, copy=False):
            boom()

    return gmrfnorm.gmrfnorm(Q(dense))


# ---------------------------------------------------------------- the Python side

def pandas_for_the_collector(boom, ctx):
    ctx.monkeypatch.delitem(sys.modules, "collect", raising=False)
    fail_import(ctx.monkeypatch, "pandas", boom)
    return importlib.import_module("collect")


def run_directory_in_a_command_message(boom, ctx):
    import collect
    from corvel.corvel_report import _command

    ctx.monkeypatch.setattr(collect, "_run_directory", lambda *args: boom())
    return _command._fixed_marginals_gap(str(ctx.tmp_path))


# ---------------------------------------------------------------- places handled elsewhere

def file_of_a_module_without_the_name(boom, ctx):
    class Collect(types.ModuleType):
        def __getattr__(self, name):
            if name == "__file__":
                boom()
            raise AttributeError(name)

    ctx.monkeypatch.setitem(sys.modules, "collect", Collect("collect"))
    return corvel_report.ensure_results(str(ctx.tmp_path))


def keyword_name_of_a_call(boom, ctx):
    class Key(str):
        def __hash__(self):
            return hash("value")

        def __eq__(self, other):
            boom()

    return _safety._coerce_length(**{Key("value"): [1.0]})


def dtype_of_a_rebound_dense_form(boom, ctx):
    class Dense:
        dtype = raising_property(boom)

        def copy(self):
            return self

    ctx.monkeypatch.setattr(gmrfnorm, "_to_dense", lambda Q: Dense())
    return gmrfnorm.gmrfnorm(np.eye(2))


def dtype_in_the_null_space(boom, ctx):
    class Matrix:
        size = 4
        shape = (2, 2)
        dtype = raising_property(boom)

    return gmrfnorm._nullspace(Matrix())


SITES = [
    # _safety
    refusal_of_plain_conversion,
    survival_record,
    length_of_a_value,
    first_axis_of_a_value,
    element_count_through_numpy,
    element_count_item_by_item,
    array_path_of_float_list,
    float64_conversion,
    dtype_of_a_replaced_numpys_array,
    numeric_vector_on_the_plain_path,
    numpy_found_in_sys_modules,
    season_length_as_a_float,
    response_as_an_array,
    response_support_on_the_array_path,
    optional_library_import,
    walk_before_numpy,
    # corvel_report
    run_directory_of_a_result,
    canvas_of_a_figure,
    print_method_of_a_canvas,
    closing_a_failed_figure,
    # gmrfnorm
    stored_positions_of_a_sparse_matrix,
    # the Python side
    pandas_for_the_collector,
    run_directory_in_a_command_message,
    # the function layer and the imports of the modules
    file_of_a_module_without_the_name,
    keyword_name_of_a_call,
    # gmrfnorm's reads of a dtype
    dtype_of_a_rebound_dense_form,
    dtype_in_the_null_space,
]


def site_id(site):
    fn = site.values[0] if hasattr(site, "values") else site
    return fn.__name__.replace("_", " ")


class Boom:
    """Raises `error` each time it is called, and counts the calls."""

    def __init__(self, error):
        self.error = error
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1
        raise self.error


@pytest.mark.parametrize("error_type", PASSED_ON)
@pytest.mark.parametrize("site", SITES, ids=site_id)
def test_error_passes_on_as_it_is(site, error_type, ctx):
    error = error_type("raised by the caller's code")
    boom = Boom(error)
    with pytest.raises(error_type) as caught:
        site(boom, ctx)
    assert caught.value is error
    # The call ended there: nothing tried the value again.
    assert boom.calls == 1


def test_error_closing_a_failed_figure_is_chained_to_the_plotting_error(ctx):
    plot_error = ValueError("could not plot")
    error = MemoryError("raised by close")
    with pytest.raises(MemoryError) as caught:
        failing_figure(ctx, Boom(error), plot_error)
    assert caught.value is error
    assert caught.value.__context__ is plot_error


# ---------------------------------------------------------------- ordinary errors

def refused_because_of_it(outcome, error):
    assert isinstance(outcome, _safety.SafetyError)
    assert outcome.__cause__ is error


def refused_by_int(outcome, error):
    # float() failing leaves the verdict to int(), whose TypeError the refusal carries.
    assert str(outcome) == "corvel safety check: seasonal 'season.length' must be a positive integer."
    assert isinstance(outcome.__cause__, TypeError)


def refused_as_unreadable(outcome, error):
    # float() of the text is what fails, not the look-up.
    assert str(outcome) == "corvel safety check: could not interpret response values for poisson likelihood."
    assert type(outcome.__cause__) is ValueError and outcome.__cause__ is not error


def nothing(outcome, error):
    assert outcome is None


def two_observations(outcome, error):
    assert outcome == 2


def no_run_directory(outcome, error):
    assert type(outcome) is ValueError
    assert str(outcome) == "Result object has no collected results and no vesk_dir to collect from."


def savefig_error(outcome, error):
    # Any doubt about the format counts as a writable one.
    assert type(outcome) is ValueError
    assert str(outcome) == "Format 'png' is not supported"


def plotting_error(outcome, error):
    assert type(outcome) is ValueError
    assert str(outcome) == "could not plot"


def no_gap_told(outcome, error):
    assert outcome == ""


ORDINARY = [
    (refusal_of_plain_conversion, ValueError("not a number"), refused_because_of_it),
    # The record passes when an entry does not convert.
    (survival_record, TypeError("not a number"), nothing),
    (length_of_a_value, TypeError("no length"), nothing),
    (first_axis_of_a_value, ValueError("no array"), nothing),
    # A dtype that cannot be read is no numeric one; the replaced numpy then
    # gives no buffer, and the record passes.
    (dtype_of_a_replaced_numpys_array, ValueError("no dtype"), nothing),
    # A failed look-up counts as numpy not imported.
    (numpy_found_in_sys_modules, ValueError("no answer"), refused_as_unreadable),
    (season_length_as_a_float, ValueError("not a number"), refused_by_int),
    (optional_library_import, ImportError("no pandas"), two_observations),
    (run_directory_of_a_result, ValueError("no args"), no_run_directory),
    (canvas_of_a_figure, ValueError("no canvas"), savefig_error),
    (print_method_of_a_canvas, ValueError("no method"), savefig_error),
    (closing_a_failed_figure, RuntimeError("cannot close"), plotting_error),
    (run_directory_in_a_command_message, OSError("no directory"), no_gap_told),
]


@pytest.mark.parametrize("site, error, check", ORDINARY,
                         ids=["{} ({})".format(site_id(row[0]), type(row[1]).__name__) for row in ORDINARY])
def test_ordinary_error_is_handled_as_documented(site, error, check, ctx):
    try:
        outcome = site(Boom(error), ctx)
    except Exception as e:  # the refusal or error that the handling gives
        outcome = e
    check(outcome, error)
