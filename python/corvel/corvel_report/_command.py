"""The `corvel-report` console script: the report command of
``python -m corvel.corvel_report``, with the errors a user causes reported as
one line ("corvel-report: error: <message>", exit status 1) instead of a
traceback, and no output directory left behind that the failed command
created empty."""

import sys
from pathlib import Path

PROG = "corvel-report"
INSTALL_HINT = "install the optional libraries with: pip install 'corvel[all]'"


def _user_message(error, args):
    """The one-line message for an error the user caused, else None.  The
    report module raises those as subclasses of the documented RuntimeError
    and ValueError, told apart here by type (Matplotlib's refusal of an image
    size by where it was raised), never by message."""
    from corvel import corvel_report as report

    model = args.model
    if isinstance(error, OSError):
        if error.filename is None:
            return str(error)
        reason = error.strerror or str(error)
        names = [str(error.filename)] + ([str(error.filename2)] if error.filename2 is not None else [])
        return "{}: {}".format(reason, ", ".join(repr(n) for n in names))
    if isinstance(error, report._MissingLibraryError):
        return "{} ({})".format(error, INSTALL_HINT)
    if isinstance(error, report._NoResultsError):
        return "no results to report in {!r} (no vesk.model* run with results.files)".format(str(model))
    if isinstance(error, report._NoFixedMarginalsError):
        return "the run holds no fixed-effect marginals{}; use --which hyper".format(_fixed_marginals_gap(model))
    if isinstance(error, report._FormatError):
        return "--fmt: {}".format(error)
    # Loaded by the report when it collected the run (the collector may be a
    # stand-in without the class).
    if isinstance(error, getattr(sys.modules.get("collect"), "ResultsFileError", ())):
        return "corrupt results file: {}".format(error)
    if isinstance(error, ImportError) and getattr(error, "name", None) in ("pandas", "matplotlib"):
        return "{} ({})".format(error, INSTALL_HINT)
    if _canvas_refused(error):
        # A ValueError is worded by Matplotlib for the user ("Image size of
        # ... is too large", "dpi must be positive"); the others are not.
        reason = str(error) if isinstance(error, ValueError) else "Matplotlib cannot make an image of that size"
        return "cannot draw the figures at --dpi {}: {}".format(args.dpi, reason)
    return None


def _canvas_refused(error):
    """True when Matplotlib's raster canvas (the Agg renderer behind png, jpg
    and the other image formats) refused the size that the figure and the dpi
    ask for: a ValueError (a size out of its range, a dpi that is not
    positive), a MemoryError for a canvas it cannot allocate, a TypeError for
    a size past its native integers.  Told by where it was raised, the
    renderer's set-up, so that the same types raised anywhere else stay
    faults with their traceback."""
    agg = sys.modules.get("matplotlib.backends.backend_agg")
    if agg is None or not isinstance(error, (ValueError, MemoryError, TypeError)) or error.__traceback__ is None:
        return False
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    init = getattr(getattr(agg, "RendererAgg", None), "__init__", None)
    return tb.tb_frame.f_code is getattr(init, "__code__", None)


def _fixed_marginals_gap(model):
    """Why the run directory of ``model`` gave no fixed-effect marginals: the
    file that is missing, or the names file that lists none ("" when that
    cannot be told)."""
    try:
        import collect

        run = collect._run_directory(Path(model), True)
        folder = run / collect.RESULTS_DIR / "fixed"
    except (RecursionError, MemoryError):
        raise
    except Exception:
        return ""
    for name in ("names.txt", "marginals.dat"):
        if not (folder / name).is_file():
            return " ({!r} is missing)".format(str(folder / name))
    return " ({!r} lists no names)".format(str(folder / "names.txt"))


def _missing_directories(path):
    """The directories that creating ``path`` with its parents would make,
    deepest first."""
    missing = []
    path = Path(path).absolute()
    while not path.exists() and not path.is_symlink() and path.parent != path:
        missing.append(path)
        path = path.parent
    return missing


def _remove_empty(directories):
    for directory in directories:
        try:
            directory.rmdir()  # only an empty directory goes
        except OSError:
            break


def console_main(argv=None):
    """Entry point of the `corvel-report` script; returns the exit status."""
    from corvel import corvel_report

    argv = sys.argv[1:] if argv is None else list(argv)
    # Command-line errors end here, with argparse's usage and status 2.
    args = corvel_report._parse_args(argv)
    new_directories = _missing_directories(args.out)
    try:
        return corvel_report.main(argv)
    except Exception as error:
        message = _user_message(error, args)
        if message is None:
            raise
        _remove_empty(new_directories)
        print("{}: error: {}".format(PROG, message), file=sys.stderr)
        return 1
