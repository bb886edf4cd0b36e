"""corvel: Bayesian regression models fitted with the VESK engine.

The native modules of this package are

- ``corvel._safety``: the gate that accepts or refuses a model request;
- ``corvel.options`` and ``corvel.vesk_call``: engine options and the locator
  of the engine executables;
- ``corvel.binary``: the decoder of the engine's binary result files;
- ``corvel.gmrfnorm``: scaling of a precision matrix;
- ``corvel.corvel_report``: summary tables and marginal plots of a run.
"""

__version__ = "0.1.0"


class CorvelResult:
    """Result of one model request: ``results`` (the collected results
    dictionary, or None before collection) and ``args`` (a dictionary holding
    at least ``vesk_dir``, the run directory)."""

    def __init__(self, results=None, args=None):
        self.results = results
        self.args = dict(args) if args is not None else {"vesk_dir": None}

    def __repr__(self):
        return "CorvelResult(vesk_dir={!r}, collected={})".format(
            self.args.get("vesk_dir"), self.results is not None)


def corvel(*args, vesk_dir=None, **kwargs):
    """Entry point of a model request.

    This installation carries no VESK engine: the request is checked by the
    safety gate and, when ``vesk_dir`` names the run directory of an earlier
    engine run, a result object pointing at it is returned so that its
    results can be collected and reported.
    """
    from ._safety import capture_user_call

    capture_user_call(args, kwargs)
    if vesk_dir is None:
        raise RuntimeError(
            "The VESK engine is not part of this installation; pass "
            "vesk_dir=<run directory> to work with the results of an earlier run.")
    return CorvelResult(results=None, args={"vesk_dir": vesk_dir})
