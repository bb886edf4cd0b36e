"""Declarations of the gaussian block and hyperparameter checks."""
import inspect

import pytest

FAMILY_CHECK = "(kwargs: 'Dict[str, Any]', *, families: 'Optional[Tuple[str, ...]]' = None) -> 'None'"


@pytest.mark.parametrize("name, signature", [
    ("_validate_gaussian_family_block", "(family_block: 'Dict[str, Any]') -> 'None'"),
    ("enforce_gaussian_hyperstructure", FAMILY_CHECK),
    ("enforce_gamma_hyperstructure", FAMILY_CHECK),
    ("enforce_beta_hyperstructure", FAMILY_CHECK),
    ("enforce_logistic_hyperstructure", FAMILY_CHECK),
    ("enforce_loglogistic_hyperstructure", FAMILY_CHECK),
    ("enforce_sn_hyperstructure", FAMILY_CHECK),
    ("enforce_t_hyperstructure", FAMILY_CHECK),
])
def test_declarations(safety, name, signature):
    f = getattr(safety, name)
    assert str(inspect.signature(f)) == signature
    assert f.__name__ == f.__qualname__ == name and f.__module__ == "corvel._safety"
    assert f.__doc__ is None and f.__defaults__ is None
    if name.startswith("enforce_"):
        assert f.__kwdefaults__ == {"families": None}
        with pytest.raises(TypeError, match="^Argument 'kwargs' has incorrect type"):
            f([])
        with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
            f({}, ())
        with pytest.raises(TypeError, match="got an unexpected keyword argument 'family'"):
            f({}, family="t")
