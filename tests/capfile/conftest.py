import ctypes

import pytest


@pytest.fixture(scope="session")
def capfile():
    import halvex.capfile

    return halvex.capfile


@pytest.fixture(scope="session")
def caplib(capfile):
    """The module's shared library (its exported native functions)."""
    return ctypes.CDLL(capfile.__file__)
