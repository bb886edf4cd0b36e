"""The `corvel-report` console script: the report command of
``python -m corvel.corvel_report``, with the errors a user causes reported as
one line ("corvel-report: error: <message>", exit status 1) instead of a
traceback."""

import sys

PROG = "corvel-report"
INSTALL_HINT = "install the optional libraries with: pip install 'corvel[all]'"

# Errors of the report functions that come from the run or the environment,
# not from a fault of the program.
_MISSING_LIBRARY = ("matplotlib is required for plotting.", "pandas is required to export summary tables.")
_NO_RESULTS = "collect_vesk_results returned no results."
_NO_FIXED = "No marginals.fixed available to plot."
_BAD_FMT = "fmt must be "  # the savers' refusals of an image format they cannot save under


def _user_message(error, model):
    """The one-line message for an error the user caused, else None."""
    if isinstance(error, OSError):
        if error.filename is None:
            return str(error)
        reason = error.strerror or str(error)
        names = [str(error.filename)] + ([str(error.filename2)] if error.filename2 is not None else [])
        return "{}: {}".format(reason, ", ".join(repr(n) for n in names))
    if isinstance(error, RuntimeError) and error.args:
        text = error.args[0]
        if text in _MISSING_LIBRARY:
            return "{} ({})".format(text, INSTALL_HINT)
        if text == _NO_RESULTS:
            return "no results to report in {!r} (no vesk.model* run with results.files)".format(str(model))
    if isinstance(error, ValueError):
        if type(error).__name__ == "ResultsFileError":
            return "corrupt results file: {}".format(error)
        if error.args and error.args[0] == _NO_FIXED:
            return "the run holds no fixed-effect marginals; use --which hyper"
        if error.args and isinstance(error.args[0], str) and error.args[0].startswith(_BAD_FMT):
            return "--fmt: {}".format(error.args[0])
    if isinstance(error, ImportError) and getattr(error, "name", None) in ("pandas", "matplotlib"):
        return "{} ({})".format(error, INSTALL_HINT)
    return None


def console_main(argv=None):
    """Entry point of the `corvel-report` script; returns the exit status."""
    from corvel import corvel_report

    argv = sys.argv[1:] if argv is None else list(argv)
    # Command-line errors end here, with argparse's usage and status 2.
    model = corvel_report._parse_args(argv).model
    try:
        return corvel_report.main(argv)
    except Exception as error:
        message = _user_message(error, model)
        if message is None:
            raise
        print("{}: error: {}".format(PROG, message), file=sys.stderr)
        return 1
