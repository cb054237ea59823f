import pytest

from hxtest import SANITIZED, native, proto  # noqa: F401  (re-exported for older imports)


@pytest.fixture(scope="session")
def kelvo_lib():
    import halvex.kelvo

    return native(halvex.kelvo)
