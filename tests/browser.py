"""A real headless browser (Debian's chromium and chromium-driver through
selenium) for the tests of the monitor page."""
import os
import shutil
import socket
import time

import pytest

CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
ARTIFACTS = os.environ.get("HX_TEST_ARTIFACTS",
                           os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "test-artifacts"))


def open_browser():
    webdriver = pytest.importorskip("selenium.webdriver")
    if not (os.path.exists(CHROMEDRIVER) and os.path.exists(CHROMIUM)):
        pytest.skip("chromium and chromium-driver are not installed (scripts/bootstrap installs them)")
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    opts = Options()
    opts.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1400,1400"):
        opts.add_argument(a)
    # the browser is no part of what is tested: it runs without the sanitizer runtime the suite may preload
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    drv = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=opts)
    drv.set_page_load_timeout(20)
    return drv


def text(drv, el_id):
    return drv.find_element("id", el_id).text


def canvas_ink(drv, el_id):
    """Fraction of the canvas's pixels that differ from its background colour."""
    return drv.execute_script("""
        const c = document.getElementById(arguments[0]), g = c.getContext('2d');
        const d = g.getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4)
            if (Math.abs(d[i] - 16) + Math.abs(d[i+1] - 21) + Math.abs(d[i+2] - 28) > 30) n++;
        return n / (c.width * c.height);""", el_id)


def screenshot(drv, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    drv.save_screenshot(os.path.join(ARTIFACTS, name))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise AssertionError(f"halvex ended early: {proc.stderr.read()}")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise AssertionError("the monitor never listened")
