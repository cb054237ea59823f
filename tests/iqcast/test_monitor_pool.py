"""`halvex worker --monitor`: one page shows the stream in hand and every
stream of the pool (owner, position, lag, checkpoint age), in a real browser."""
import json
import time

from browser import free_port, screenshot, text, wait_listening

from .conftest import running
import pytest

from .test_distributed import check_results, halvex, start, stop, wait_done


def pool_rows(drv):
    """The pool table's cells, read in one go (the page redraws it)."""
    return drv.execute_script("""return Array.from(document.querySelectorAll('#streams tbody tr'))
        .map((tr) => Array.from(tr.cells).map((td) => td.textContent));""")


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    """Two captures of about 1.5 s each and their uninterrupted decode."""
    d = tmp_path_factory.mktemp("pool")
    out = []
    for i in range(2):
        path = d / f"p{i}.sigmf-data"
        r = halvex("synth", path, "--bursts", 20, "--cn0", 56, "--seed", 40 + i, "--spacing", 150000, "--quiet")
        assert r.returncode == 0, r.stderr
        r = halvex("decode", path, "--out", "-", "--quiet")
        assert r.returncode == 0, r.stderr
        out.append((path, [json.loads(s) for s in r.stdout.splitlines()]))
    return out


def test_worker_page_shows_the_pool(captures, browser):
    port = free_port()
    with running() as srv:
        names = ["m0", "m1"]
        pubs = [start("publish", captures[i][0], n, "--server", srv.url, "--rate", "realtime", "--block", 8192)
                for i, n in enumerate(names)]
        w = start("worker", "--server", srv.url, "--checkpoint-every", 0.2, "--idle-exit", 60, "--monitor", port)
        try:
            wait_listening(port, w)
            browser.get(f"http://127.0.0.1:{port}/")
            owned, counts = set(), set()
            end = time.monotonic() + 90
            while time.monotonic() < end:
                rows = {r[0]: r for r in pool_rows(browser)}
                for n, r in rows.items():
                    if r[1] == "owned":
                        owned.add(n)
                        assert r[2], "an owned stream names its owner"
                counts.add(int(text(browser, "n-bursts") or 0))
                if len(rows) == 2 and all(r[1] == "finished" for r in rows.values()):
                    break
                time.sleep(0.1)
            rows = {r[0]: r for r in pool_rows(browser)}
            assert set(rows) == set(names) and all(r[1] == "finished" for r in rows.values()), rows
            assert owned, "a stream was seen in hand"
            wait_done(srv.url, names, [w])
            total = sum(len(want) for _, want in captures[:2])
            end = time.monotonic() + 10
            while int(text(browser, "n-bursts")) < total and time.monotonic() < end:
                time.sleep(0.1)
            assert int(text(browser, "n-bursts")) == total
            assert any(0 < c < total for c in counts), sorted(counts)
            screenshot(browser, "monitor-worker.png")
        finally:
            stop([w, *pubs])
        check_results(srv.url, names, captures)
