"""What the module raised, as the tests read it."""

import json

import pytest

import _sorvane


def error_record(call):
    """Runs `call`, which must raise SorvaneNativeError with one argument, and returns that
    argument's error record, parsed."""
    with pytest.raises(_sorvane.SorvaneNativeError) as info:
        call()
    assert len(info.value.args) == 1
    return json.loads(info.value.args[0])
