"""Survival responses.

``vesk_surv`` builds the response of a survival likelihood: a dictionary with
the keys ``time``, ``lower``, ``upper``, ``event`` and ``truncation`` (absent
parts are None), marked so that ``is_vesk_surv`` recognises it.
"""


class VeskSurv(dict):
    """A survival response built by :func:`vesk_surv`."""

    def __repr__(self):
        return "vesk_surv(" + ", ".join(
            "{}={!r}".format(k, v) for k, v in self.items() if v is not None) + ")"


def vesk_surv(time=None, event=None, lower=None, upper=None, truncation=None):
    """Build a survival response.

    ``time``: observed times (right/left censored or exact events);
    ``event``: event indicators (0 right censored, 1 event, 2 left censored,
    3 interval censored, 4 in-interval event); ``lower``/``upper``: interval
    bounds; ``truncation``: left truncation times.  A single event value is
    recycled over all times.
    """
    if time is None and lower is None and upper is None:
        raise ValueError("vesk_surv needs 'time' or interval bounds 'lower'/'upper'.")
    if event is None and time is not None:
        event = [1] * len(time)
    return VeskSurv(time=time, lower=lower, upper=upper, event=event, truncation=truncation)


def is_vesk_surv(obj):
    """True when ``obj`` is a survival response built by :func:`vesk_surv`."""
    return isinstance(obj, VeskSurv)
