"""Life cycle of a wrapper through the binding frame, exercised with
PolynomialPhaseEstimator (a class without state methods)."""
import threading

import numpy as np
import pytest

import halvex.kelvo as kelvo
from hxtest import SANITIZED
from halvex.kelvo import PolynomialPhaseEstimator as PPE

X = np.exp(2j * np.pi * 0.1 * np.arange(64)).astype(np.complex64)
PROPS = ("max_len", "nfft", "max_rate", "n_rate")


def test_type_and_members():
    assert kelvo.PolynomialPhaseEstimator is PPE
    assert PPE.__name__ == "PolynomialPhaseEstimator" and PPE.__module__ == "kelvo"
    assert PPE.__doc__ == "Create a polynomial-phase estimator."
    assert PPE.reset.__doc__ == "Do nothing \u2014 the estimator keeps no running state between calls."
    for absent in ("state_bytes", "get_state", "set_state"):
        assert not hasattr(PPE, absent)


def test_record_type_is_shared_and_named():
    a, b = PPE(64, 1e-3), PPE(128)
    ra, rb = a.estimate(X), b.estimate(X)
    t = type(ra)
    assert t is type(rb) and t is type(a.estimate(X[:3]))
    assert t.__name__ == "PolynomialPhaseEstimate" and t.__module__ == "halvex.kelvo"
    assert t.n_fields == 3 and len(ra) == 3
    assert ra == (ra.freq_norm, ra.rate_norm, ra.snr_db)
    assert all(isinstance(v, float) for v in ra)


@pytest.mark.parametrize(
    "args,kw,exc",
    [
        ((), {"max_len": "8"}, TypeError),
        ((), {"max_rate": "x"}, TypeError),
        ((8.0,), {}, TypeError),
        ((8, 0.0, 1), {}, TypeError),
        ((), {"bogus": 1}, TypeError),
        ((3,), {}, MemoryError),
        ((16, -1.0), {}, MemoryError),
    ],
)
def test_construction_errors(args, kw, exc):
    with pytest.raises(exc):
        PPE(*args, **kw)


def test_destroy_twice_and_destroyed_members():
    e = PPE(64, 1e-3)
    r = e.estimate(X)
    assert e.destroy() is None and e.destroy() is None
    for call in (lambda: e.estimate(X), e.reset, *(lambda p=p: getattr(e, p) for p in PROPS)):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        e.estimate("not even an array")  # the destroyed check comes before parsing
    assert e.__enter__() is e  # destroy, __enter__ and __exit__ never raise it
    assert e.__exit__(None, None, None) is None
    assert r.freq_norm == pytest.approx(0.1, abs=1e-3)  # results outlive the wrapper


def test_with_destroys_on_exit_also_when_the_body_raises():
    with PPE(64) as e:
        assert e.max_len == 64
        e.estimate(X)
    with pytest.raises(RuntimeError, match="destroyed"):
        e.reset()
    with pytest.raises(KeyError):
        with PPE(64) as f:
            raise KeyError("body")
    with pytest.raises(RuntimeError, match="destroyed"):
        f.nfft


def test_reinit_replaces_the_native_object():
    e = PPE(64)
    e.__init__(128, 1e-4)
    assert (e.max_len, e.n_rate) == (128, 7)
    with pytest.raises(MemoryError):
        e.__init__(3)
    assert e.max_len == 128  # a failed re-init keeps the working object
    e.destroy()
    e.__init__(32)  # and a destroyed one can be rebuilt
    assert e.nfft == 128


def test_busy_while_estimate_runs_in_another_thread():
    # A long estimate: 8193 hypotheses of an 8192-point transform.
    e = PPE(2048, 1.0)
    x = np.ones(2048, np.complex64)
    seen = []
    t = threading.Thread(target=lambda: seen.append(e.estimate(x)))
    t.start()
    busy = []
    while t.is_alive() and not busy:
        try:
            e.max_len
        except RuntimeError as err:
            busy.append(str(err))
            for call in (e.destroy, e.reset, lambda: e.estimate(x), lambda: e.__init__(64)):
                with pytest.raises(RuntimeError, match="busy"):
                    call()
    t.join()
    assert busy == ["object is busy in another thread"]
    assert len(seen) == 1 and e.max_len == 2048  # the estimate finished; the object is intact
    e.destroy()


def test_distinct_objects_run_in_parallel():
    es = [PPE(256, 1e-4) for _ in range(3)]
    xs = [np.exp(2j * np.pi * (f * np.arange(256))).astype(np.complex64) for f in (0.1, -0.2, 0.3)]
    want = [e.estimate(x) for e, x in zip(es, xs)]
    got = [None] * 3

    def run(i):
        got[i] = es[i].estimate(xs[i])

    ts = [threading.Thread(target=run, args=(i,)) for i in range(3)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert got == want


@pytest.mark.skipif(SANITIZED, reason="fork of a threaded process under the sanitizer")
def test_object_busy_at_fork_can_only_be_destroyed_in_the_child():
    import os

    e = PPE(2048, 1.0)
    x = np.ones(2048, np.complex64)
    t = threading.Thread(target=lambda: [e.estimate(x) for _ in range(4)])
    t.start()
    pid = -1
    while t.is_alive() and pid < 0:
        try:
            e.max_len
        except RuntimeError:
            pid = os.fork()  # the estimating thread does not exist in the child
    if pid == 0:
        code = 0
        try:
            for call in (lambda: e.max_len, e.reset, lambda: e.estimate(x), lambda: e.__init__(64)):
                try:
                    call()
                    code |= 1
                except RuntimeError as err:
                    code |= 0 if "only destroy() is possible" in str(err) else 2
            e.destroy()
            try:
                e.max_len
                code |= 4
            except RuntimeError as err:
                code |= 0 if str(err) == "destroyed" else 8
            PPE(64, 1.0).estimate(x[:64])  # the module itself works on
        except BaseException:
            code |= 16
        os._exit(code)
    t.join()
    assert pid > 0, "the estimate finished before the fork"
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert e.max_len == 2048  # the parent's object is untouched
    e.destroy()
