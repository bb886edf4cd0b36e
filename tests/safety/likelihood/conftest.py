import copy

import pytest


@pytest.fixture
def unchanged():
    """Asserts that a check left the request exactly as the user gave it."""

    class Unchanged:
        def __init__(self, value):
            self.value = value
            self.before = copy.deepcopy(value)

        def check(self):
            assert self.value == self.before

    return Unchanged


class RaisingGet(dict):
    """A control mapping whose lookups fail: shows that nothing was read."""

    def get(self, *args):
        raise AssertionError("read")

    def keys(self):
        raise AssertionError("read")


@pytest.fixture
def unreadable():
    return RaisingGet(family={"hyper": "junk"})
