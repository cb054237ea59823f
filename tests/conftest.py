import pytest

from hxtest import SANITIZED, native, proto  # noqa: F401  (re-exported for older imports)


@pytest.fixture(scope="session")
def kelvo_lib():
    import halvex.kelvo

    return native(halvex.kelvo)


@pytest.fixture()
def browser():
    """A headless chromium driven by selenium (skipped where it is not installed)."""
    from browser import open_browser

    drv = open_browser()
    yield drv
    drv.quit()
