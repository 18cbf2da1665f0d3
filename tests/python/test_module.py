import _sorvane


def test_version():
    assert _sorvane.version() == "0.6.0"
