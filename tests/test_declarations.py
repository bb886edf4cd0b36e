"""Every function of the six extension modules, declared in one table: its
signature, whether it has a docstring, and the errors of calling it wrongly
(the function layer's calling errors and the exact type of declared dict
parameters).  The behaviour of each function is tested with its area."""
import importlib
import inspect

import pytest

# (module, function, signature, has a docstring)
DECLARATIONS = [
    ("_safety", "_is_truthy", "(value: 'Any') -> 'bool'", True),
    ("_safety", "capture_user_call", "(args: 'Tuple[Any, ...]', kwargs: 'Dict[str, Any]') -> 'Dict[str, Any]'", True),
    ("_safety", "_normalize_family_spec", "(family: 'Any') -> 'List[str]'", False),
    ("_safety", "_normalize_link_value", "(link_val: 'Any') -> 'Optional[str]'", True),
    ("_safety", "enforce_allowed_family",
     "(kwargs: 'Dict[str, Any]', *, allowed: 'Iterable[str]' = ('gaussian', 'poisson', 'binomial', "
     "'xbinomial', 'gamma', 'nbinomial', 'nbinomial2', 'beta', 'betabinomial', 'exponential', "
     "'exponentialsurv', 'gammasurv', 'lognormal', 'lognormalsurv', 'logistic', 'loglogistic', "
     "'loglogisticsurv', 'sn', 't', 'weibull', 'weibullsurv')) -> 'Tuple[str, ...]'",
     True),
    ("_safety", "_validate_gaussian_family_block", "(family_block: 'Dict[str, Any]') -> 'None'", False),
    ("_safety", "enforce_gaussian_hyperstructure",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     False),
    ("_safety", "enforce_gamma_hyperstructure",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     False),
    ("_safety", "enforce_beta_hyperstructure",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     False),
    ("_safety", "enforce_logistic_hyperstructure",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     False),
    ("_safety", "enforce_loglogistic_hyperstructure",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     False),
    ("_safety", "enforce_sn_hyperstructure",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     False),
    ("_safety", "enforce_t_hyperstructure",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     False),
    ("_safety", "enforce_scale_usage",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     False),
    ("_safety", "enforce_control_structure",
     "(kwargs: 'Dict[str, Any]', families: 'Tuple[str, ...]' = ()) -> 'None'",
     False),
    ("_safety", "_normalize_positive_sequence", "(name: 'str', values: 'Any') -> 'List[float]'", False),
    ("_safety", "_as_float_list", "(name: 'str', values: 'Any') -> 'List[float]'", False),
    ("_safety", "_coerce_length", "(value: 'Any') -> 'Optional[int]'", False),
    ("_safety", "_infer_observation_count", "(kwargs: 'Dict[str, Any]') -> 'Optional[int]'", False),
    ("_safety", "_get_response_object", "(kwargs: 'Dict[str, Any]') -> 'Any'", False),
    ("_safety", "_extract_response_array", "(kwargs: 'Dict[str, Any]') -> 'Any'", False),
    ("_safety", "_normalize_hyper_entries",
     "(family_block: 'Dict[str, Any]', *, "
     "allowed_names: 'Optional[Iterable[str]]' = None) -> 'List[Tuple[Optional[str], Dict[str, Any]]]'",
     False),
    ("_safety", "enforce_compute_section", "(kwargs: 'Dict[str, Any]') -> 'None'", False),
    ("_safety", "enforce_exposure_usage",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     False),
    ("_safety", "enforce_random_structure", "(kwargs: 'Dict[str, Any]') -> 'None'", False),
    ("_safety", "enforce_poisson_exposure",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     False),
    ("_safety", "enforce_nbinomial_exposure",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_binomial_trials",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     False),
    ("_safety", "enforce_binomial_family_variant",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     False),
    ("_safety", "enforce_gamma_support",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_beta_support",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_survival_response",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     False),
    ("_safety", "enforce_untested_arguments", "(kwargs: 'Dict[str, Any]') -> 'None'", False),
    ("_safety", "enforce_poisson_support",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_nbinomial_support",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_binomial_support",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_exponential_support",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_lognormal_support",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_weibull_support",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_loglogistic_support",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_gaussian_support",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_logistic_support",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_t_support",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_sn_support",
     "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'",
     True),
    ("_safety", "enforce_offset_values", "(kwargs: 'Dict[str, Any]') -> 'None'", True),
    ("_safety", "enforce_weights_values", "(kwargs: 'Dict[str, Any]') -> 'None'", True),
    ("options", "_cpu_default_string", "() -> 'str'", False),
    ("options", "vesk_get_option_default", "() -> 'Dict[str, Any]'", False),
    ("options", "vesk_get_option", "(option: 'Optional[Union[str, list]]' = None) -> 'Any'", False),
    ("options", "_set_one", "(option: 'str', value: 'Any') -> 'None'", False),
    ("options", "_post_set_checks", "() -> 'None'", False),
    ("options", "vesk_set_option", "(*args, **kwargs) -> 'None'", False),
    ("options", "vesk_enabled_VESKjoint_features", "() -> 'bool'", False),
    ("vesk_call", "_bits", "() -> 'str'", False),
    ("vesk_call", "_system", "() -> 'str'", False),
    ("vesk_call", "_machine", "() -> 'str'", False),
    ("vesk_call", "_package_root", "() -> 'str'", False),
    ("vesk_call", "_resolve_path", "(*parts) -> 'Optional[str]'", False),
    ("vesk_call", "vesk_call_builtin", "() -> 'str'", False),
    ("vesk_call", "tessel_call_builtin", "() -> 'str'", False),
    ("vesk_call", "vesk_remote_script", "() -> 'Optional[str]'", False),
    ("vesk_call", "vesk_call_no_remote", "() -> 'str'", False),
    ("binary", "vesk_read_binary_file", "(path: 'str | Path') -> 'Optional[np.ndarray]'", False),
    ("binary", "_split_vector_blocks", "(vec: 'Sequence[float]') -> 'List[Tuple[float, np.ndarray]]'", False),
    ("binary", "vesk_interpret_vector", "(vec: 'Optional[Sequence[float]]') -> 'Optional[np.ndarray]'", False),
    ("binary", "vesk_interpret_vector_list",
     "(vec: 'Optional[Sequence[float]]') -> 'Optional[List[np.ndarray]]'",
     False),
    ("gmrfnorm", "_to_dense", '(Q: "Union[np.ndarray, \'sp.spmatrix\']") -> \'np.ndarray\'', False),
    ("gmrfnorm", "_connected_components_from_Q",
     '(Q: "Union[np.ndarray, \'sp.spmatrix\']") -> \'List[np.ndarray]\'',
     True),
    ("gmrfnorm", "_nullspace", "(A: 'np.ndarray', rtol: 'float' = 1e-12) -> 'np.ndarray'", True),
    ("gmrfnorm", "_rowwise_diag_of_USUt", "(U: 'np.ndarray', Sinv: 'np.ndarray') -> 'np.ndarray'", True),
    ("gmrfnorm", "gmrfnorm_internal",
     '(Q: "Union[np.ndarray, \'sp.spmatrix\']", constr: \'Optional[Dict[str, np.ndarray]]\' = None, '
     "eps: 'float' = 1.4901161193847656e-08) -> 'Dict[str, object]'",
     True),
    ("gmrfnorm", "gmrfnorm",
     '(Q: "Union[np.ndarray, \'sp.spmatrix\']", constr: \'Optional[Dict[str, np.ndarray]]\' = None, '
     'eps: \'float\' = 1.4901161193847656e-08) -> "Union[np.ndarray, \'sp.spmatrix\']"',
     True),
    ("corvel_report", "_is_result_like", "(obj: 'Any') -> 'bool'", False),
    ("corvel_report", "ensure_results",
     "(entry: 'Union[str, os.PathLike, Any]', *, debug: 'bool' = False) -> 'Dict[str, Any]'",
     True),
    ("corvel_report", "_fmt_df", '(df: "\'pd.DataFrame\'", *, digits: \'int\' = 3) -> "\'pd.DataFrame\'"', False),
    ("corvel_report", "summary_fixed_df",
     '(results: \'Mapping[str, Any]\', *, digits: \'int\' = 3) -> "Optional[\'pd.DataFrame\']"',
     False),
    ("corvel_report", "summary_hyper_df",
     '(results: \'Mapping[str, Any]\', *, digits: \'int\' = 3) -> "Optional[\'pd.DataFrame\']"',
     False),
    ("corvel_report", "save_summary_tables",
     "(results: 'Mapping[str, Any]', *, out_dir: 'Union[str, os.PathLike]', "
     "include: 'Sequence[str]' = ('fixed', 'hyper'), digits: 'int' = 3) -> 'List[Path]'",
     True),
    ("corvel_report", "_sanitize", "(name: 'str') -> 'str'", False),
    ("corvel_report", "_plot_xy", '(ax, xy: "\'pd.DataFrame\'", label: \'str\') -> \'None\'', False),
    ("corvel_report", "plot_fixed_marginals",
     "(results: 'Mapping[str, Any]', *, names: 'Optional[Sequence[str]]' = None, ncols: 'int' = 3, "
     "figsize: 'Optional[Tuple[float, float]]' = None) -> 'Any'",
     False),
    ("corvel_report", "save_fixed_marginals_grid",
     "(results: 'Mapping[str, Any]', *, out_dir: 'Union[str, os.PathLike]', "
     "names: 'Optional[Sequence[str]]' = None, ncols: 'int' = 3, fmt: 'str' = 'png', "
     "dpi: 'int' = 150) -> 'Path'",
     False),
    ("corvel_report", "save_fixed_marginals_individual",
     "(results: 'Mapping[str, Any]', *, out_dir: 'Union[str, os.PathLike]', "
     "names: 'Optional[Sequence[str]]' = None, fmt: 'str' = 'png', dpi: 'int' = 150) -> 'List[Path]'",
     False),
    ("corvel_report", "save_hyper_marginals_individual",
     "(results: 'Mapping[str, Any]', *, out_dir: 'Union[str, os.PathLike]', "
     "names: 'Optional[Sequence[str]]' = None, fmt: 'str' = 'png', dpi: 'int' = 150) -> 'List[Path]'",
     False),
    ("corvel_report", "_parse_args", "(argv: 'Optional[Sequence[str]]' = None)", False),
    ("corvel_report", "main", "(argv: 'Optional[Sequence[str]]' = None) -> 'int'", False),
]


def function(module, name):
    return getattr(importlib.import_module("corvel." + module), name)


def every():
    return [pytest.param(*row, id=f"{row[0]}.{row[1]}") for row in DECLARATIONS]


def test_the_table_lists_every_function():
    listed = {(module, name) for module, name, _, _ in DECLARATIONS}
    defined = set()
    for module in {row[0] for row in DECLARATIONS}:
        mod = importlib.import_module("corvel." + module)
        for attr, value in vars(mod).items():
            if type(value).__name__ == "function" and getattr(value, "__module__", None) == mod.__name__:
                defined.add((module, attr))
    assert defined == listed


@pytest.mark.parametrize("module, name, signature, documented", every())
def test_signature_and_docstring(module, name, signature, documented):
    f = function(module, name)
    assert str(inspect.signature(f)) == signature
    assert f.__name__ == f.__qualname__ == name and f.__module__ == "corvel." + module
    assert isinstance(f.__doc__, str) if documented else f.__doc__ is None


def positional(f):
    params = inspect.signature(f).parameters.values()
    names = [p.name for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    required = [p.name for p in params if p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty]
    return names, required


def kinds(f):
    return {p.kind for p in inspect.signature(f).parameters.values()}


def arguments(n):
    return "argument" if n == 1 else "arguments"


@pytest.mark.parametrize("module, name, signature, documented", every())
def test_calling_errors(module, name, signature, documented):
    f = function(module, name)
    names, required = positional(f)
    fill = [None] * len(required)
    if inspect.Parameter.VAR_POSITIONAL not in kinds(f):
        word = "exactly" if len(names) == len(required) else "at most"
        with pytest.raises(TypeError) as info:
            f(*[None] * (len(names) + 1))
        assert str(info.value) == (f"{name}() takes {word} {len(names)} positional {arguments(len(names))} "
                                   f"({len(names) + 1} given)")
    if required:
        word = "exactly" if len(names) == len(required) else "at least"
        with pytest.raises(TypeError) as info:
            f()
        assert str(info.value) == (f"{name}() takes {word} {len(required)} positional "
                                   f"{arguments(len(required))} (0 given)")
        with pytest.raises(TypeError) as info:
            f(*fill, **{required[0]: None})
        assert str(info.value) == f"{name}() got multiple values for keyword argument '{required[0]}'"
    keyword_only = [p.name for p in inspect.signature(f).parameters.values()
                    if p.kind is p.KEYWORD_ONLY and p.default is p.empty]
    if keyword_only:
        with pytest.raises(TypeError) as info:
            f(*fill)
        assert str(info.value) == f"{name}() needs keyword-only argument {keyword_only[0]}"
    if inspect.Parameter.VAR_KEYWORD not in kinds(f):
        with pytest.raises(TypeError) as info:
            f(*fill, **{k: None for k in keyword_only}, unexpected_argument=1)
        assert str(info.value) == f"{name}() got an unexpected keyword argument 'unexpected_argument'"


class Mapping(dict):
    pass


# Parameters declared as exactly a dict, with the arguments before them.
EXACT_DICTS = [(module, name, param.name, [() for _ in range(index)])
               for module, name, _, _ in DECLARATIONS
               for index, param in enumerate(inspect.signature(function(module, name)).parameters.values())
               if param.annotation == "Dict[str, Any]"]


@pytest.mark.parametrize("module, name, param, before", EXACT_DICTS,
                         ids=[f"{m}.{n}.{p}" for m, n, p, _ in EXACT_DICTS])
@pytest.mark.parametrize("value, got", [(Mapping(), "Mapping"), ([], "list"), (None, "NoneType")])
def test_declared_dicts_are_exactly_dicts(module, name, param, before, value, got):
    with pytest.raises(TypeError, match=rf"^Argument '{param}' has incorrect type \(expected dict, got {got}\)"):
        function(module, name)(*before, value)


def test_an_optional_dict_may_be_none():
    gmrfnorm = importlib.import_module("corvel.gmrfnorm")
    with pytest.raises(TypeError, match=r"^Argument 'constr' has incorrect type \(expected dict, got list\)"):
        gmrfnorm.gmrfnorm([[1.0]], [])
    assert gmrfnorm.gmrfnorm([[2.0]], None).shape == (1, 1)
