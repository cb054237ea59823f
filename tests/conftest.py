import os

import pytest

from hxtest import SANITIZED, native, proto  # noqa: F401  (re-exported for older imports)


@pytest.fixture(scope="session")
def kelvo_lib():
    import halvex.kelvo

    return native(halvex.kelvo)


# FFT plans from FFTW's heuristics alone: the algorithm (and so the last bit of
# a transform) depends on nothing but the problem, in this process and in every
# process a test starts; no test writes to the user's wisdom cache. Tests of
# the measuring planner set these themselves.
os.environ.setdefault("HALVEX_FFTW_PLANNER", "estimate")
os.environ.setdefault("HALVEX_FFTW_WISDOM", "")


@pytest.fixture()
def browser():
    """A headless chromium driven by selenium (skipped where it is not installed)."""
    from browser import open_browser

    drv = open_browser()
    yield drv
    drv.quit()
