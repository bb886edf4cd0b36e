"""Collector of the results of one VESK engine run (a small stand-in).

``collect_vesk_results(path, *, allow_parent=False, debug=False)`` turns a run
directory into the results dictionary that ``corvel.corvel_report`` works
with::

    {"summary.fixed":      DataFrame (one row per fixed effect),
     "summary.hyperpar":   DataFrame (one row per hyperparameter),
     "marginals.fixed":    {name: density with "x" and "y"},
     "marginals.hyperpar": {name: density with "x" and "y"}}

Only the blocks that the run holds appear.  A density is a DataFrame with the
columns "x" and "y" (a dict of two float64 arrays when pandas is missing).

Layout read from a run directory (``vesk.model*``)::

    vesk.model.NAME/
        Model.ini, data.files/       the run's input (not read here)
        results.files/
            fixed/                   the fixed effects
            hyperpar/                the hyperparameters, same files:
                names.txt            UTF-8, one name per line, in block order
                marginals.dat        "vector-of-vectors" stream: one block
                                     (idx, n, x1, y1, ..., xn, yn) per name,
                                     in the order of names.txt
                summary.dat          float64 little-endian, one row per name
                                     (row-major), columns SUMMARY_COLUMNS

``.dat`` files are bare little-endian float64 streams, decoded with
``corvel.binary``.  A block folder without ``names.txt`` is absent; a missing
``marginals.dat`` or ``summary.dat`` leaves out that part of the block.  The
summary tables need pandas: without it they are left out.
"""

import sys
from pathlib import Path

import numpy as np

from corvel.binary import vesk_interpret_vector_list, vesk_read_binary_file

try:
    import pandas as pd
except (RecursionError, MemoryError):
    # These say nothing about pandas: leaving it out for good would hide them.
    raise
except Exception:  # pandas is optional: no summary tables then
    pd = None

SUMMARY_COLUMNS = ("mean", "sd", "q0.025", "q0.5", "q0.975", "mode")
RUN_PREFIX = "vesk.model"
RESULTS_DIR = "results.files"

# (folder under results.files, summary key, marginals key)
BLOCKS = (
    ("fixed", "summary.fixed", "marginals.fixed"),
    ("hyperpar", "summary.hyperpar", "marginals.hyperpar"),
)


class ResultsFileError(ValueError):
    """A result file of a run is truncated, corrupt or inconsistent; the
    message begins with the file's path."""


def collect_vesk_results(path, *, allow_parent=False, debug=False):
    """Collect the results of the VESK run directory ``path``.

    With ``allow_parent`` true, ``path`` may also be a directory that holds
    run directories: when it is not a run directory itself (its name does not
    begin with "vesk.model" and it has no "results.files" folder), the latest
    ``vesk.model*`` directory inside it is used (latest modification time,
    then the greatest name).  With ``debug`` true, what is read is reported on
    standard error.

    Returns the results dictionary, or None when there is nothing to collect
    (no run directory found, no "results.files", or no block in it).  Raises
    FileNotFoundError when ``path`` is not an existing directory, and
    ResultsFileError (a ValueError) naming the file when a result file is
    truncated or corrupt (a marginal whose count claims more pairs than the
    file holds after it is refused before anything is decoded) or disagrees
    with the others (a name listed twice, a name count that differs from the
    number of marginals or summary rows, or a marginal that holds non-finite
    values).
    """
    base = Path(path)
    if not base.is_dir():
        raise FileNotFoundError("No run directory at {!r}".format(str(path)))
    run = _run_directory(base, allow_parent)
    if run is None:
        _say(debug, "no {}* directory in {}".format(RUN_PREFIX, base))
        return None
    results_dir = run / RESULTS_DIR
    _say(debug, "collecting {}".format(results_dir))
    if not results_dir.is_dir():
        return None

    results = {}
    for folder, summary_key, marginals_key in BLOCKS:
        block_dir = results_dir / folder
        names = _read_names(block_dir / "names.txt")
        if names is None:
            continue
        marginals = _read_marginals(block_dir / "marginals.dat", names)
        if marginals is not None:
            results[marginals_key] = marginals
            _say(debug, "{}: {} marginals".format(marginals_key, len(marginals)))
        summary = _read_summary(block_dir / "summary.dat", names)
        if summary is not None:
            results[summary_key] = summary
            _say(debug, "{}: {} rows".format(summary_key, len(names)))
    return results or None


def _say(debug, message):
    if debug:
        print("collect: " + message, file=sys.stderr)


def _run_directory(base, allow_parent):
    """The run directory that the directory ``base`` names: itself, or with
    ``allow_parent`` the latest run directory in it when it is not one (None
    when it holds none)."""
    if allow_parent and not _is_run_dir(base):
        return _latest_run_dir(base)
    return base


def _is_run_dir(directory):
    return directory.name.startswith(RUN_PREFIX) or (directory / RESULTS_DIR).is_dir()


def _latest_run_dir(parent):
    runs = [p for p in parent.iterdir() if p.name.startswith(RUN_PREFIX) and p.is_dir()]
    if not runs:
        return None
    return max(runs, key=lambda p: (p.stat().st_mtime, p.name))


def _read_names(path):
    if not path.is_file():
        return None
    try:
        lines = path.read_text(encoding="utf-8").split("\n")
    except UnicodeDecodeError as e:
        raise ResultsFileError("{}: not UTF-8 text ({})".format(path, e)) from e
    if lines and lines[-1] == "":
        lines.pop()
    names = [line.rstrip("\r") for line in lines]
    if len(set(names)) != len(names):
        raise ResultsFileError("{}: a name is listed twice".format(path))
    return names


def _decode(path, step, *args):
    """``step(*args)``, which reads or decodes the .dat file ``path``; a file
    that cannot be decoded is reported with its path."""
    try:
        return step(*args)
    except (ValueError, OverflowError, MemoryError) as e:
        raise ResultsFileError("{}: truncated or corrupt result file ({})".format(path, e)) from e


def _check_block_counts(path, values):
    """Refuses a block whose count claims more pairs than the file holds after
    its header: the decoder would pad the missing pairs with NaN, and a
    damaged count (10^8 in a 4 KB file) costs gigabytes before the padding is
    found to be corrupt."""
    i, block, n = 0, 0, values.size
    while i + 1 < n:
        count = values[i + 1]
        if not np.isfinite(count):
            return  # the decoder's own error names the bad count
        count = int(round(float(count)))
        i += 2
        if count > 0:
            if 2 * count > n - i:
                raise ResultsFileError("{}: truncated or corrupt result file (block {} claims {} pairs, {} values "
                                       "follow its header)".format(path, block + 1, count, n - i))
            i += 2 * count
        block += 1


def _read_marginals(path, names):
    if not path.exists():
        return None
    values = _decode(path, vesk_read_binary_file, path)
    _check_block_counts(path, values)
    pairs = _decode(path, vesk_interpret_vector_list, values) or []
    if len(pairs) != len(names):
        raise ResultsFileError("{}: {} marginals for {} names".format(path, len(pairs), len(names)))
    marginals = {}
    for name, xy in zip(names, pairs):
        if not np.all(np.isfinite(xy)):
            raise ResultsFileError("{}: the marginal of {!r} holds non-finite values "
                             "(truncated or corrupt stream)".format(path, name))
        x, y = xy[:, 0].copy(), xy[:, 1].copy()
        marginals[name] = pd.DataFrame({"x": x, "y": y}) if pd is not None else {"x": x, "y": y}
    return marginals


def _read_summary(path, names):
    if pd is None:
        return None
    values = _decode(path, vesk_read_binary_file, path)
    if values is None:
        return None
    if values.size != len(names) * len(SUMMARY_COLUMNS):
        raise ResultsFileError("{}: {} values, expected {} rows of {} columns".format(
            path, values.size, len(names), len(SUMMARY_COLUMNS)))
    table = values.reshape(len(names), len(SUMMARY_COLUMNS))
    return pd.DataFrame(table, index=list(names), columns=list(SUMMARY_COLUMNS))


__all__ = ["collect_vesk_results", "ResultsFileError", "SUMMARY_COLUMNS"]
