import contextlib

import pytest


@pytest.fixture
def refused(safety):
    """Context manager: the block must raise SafetyError with exactly
    `message`, chained to an exception of type `cause` (or to none)."""

    @contextlib.contextmanager
    def expect(message, cause=None):
        with pytest.raises(safety.SafetyError) as info:
            yield info
        assert info.value.args == (message,)
        if cause is None:
            assert info.value.__cause__ is None
        else:
            assert type(info.value.__cause__) is cause
            assert info.value.__context__ is info.value.__cause__

    return expect

