"""Property tests: every public function of the six native modules, called
with generated arguments of every shape a caller could pass.

A short run (a few dozen examples per function, about a minute for the folder)
is part of the ordinary suite.  For a long run select the ``long`` profile:

    CORVEL_HYPOTHESIS_PROFILE=long python -m pytest -q tests/properties \\
        -p no:cacheprovider --hypothesis-show-statistics

The long profile runs 1000 examples per test, about 10 CPU-minutes in all
and about 5 GB at its peak (see CONTRIBUTING.md); the files (or ``-k``
selections of test_safety.py) can run as separate processes side by side,
each with a ``--basetemp`` of its own, as CONTRIBUTING.md shows.
``CORVEL_HYPOTHESIS_EXAMPLES=N`` sets the number of examples per test
directly.

Every checked call arms a watchdog: a call that does not return within
``CORVEL_PROPERTY_TIMEOUT`` seconds (default 60) dumps every thread's stack
and ends the process, so a hang fails the run instead of stalling it.
"""

import os
import sys

os.environ.setdefault("MPLBACKEND", "Agg")

from hypothesis import HealthCheck, settings

sys.path.insert(0, os.path.dirname(__file__))

_COMMON = dict(
    deadline=None,
    derandomize=False,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much,
                           HealthCheck.function_scoped_fixture],
    print_blob=True,
    # No example database: nothing is kept between runs but Hypothesis's
    # caches, which tests/conftest.py keeps out of the clone.
    database=None,
)
# The ordinary suite draws the same examples on every run, so that CI is
# reproducible; the long run explores afresh each time.
settings.register_profile("short", max_examples=30, **dict(_COMMON, derandomize=True))
settings.register_profile("long", max_examples=1000, **_COMMON)
settings.load_profile(os.environ.get("CORVEL_HYPOTHESIS_PROFILE", "short"))
if os.environ.get("CORVEL_HYPOTHESIS_EXAMPLES"):
    settings.register_profile("custom", settings.default,
                              max_examples=int(os.environ["CORVEL_HYPOTHESIS_EXAMPLES"]))
    settings.load_profile("custom")
