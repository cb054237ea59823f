"""The process-wide interrupt flag, signal forwarding and the guard."""

import ctypes
import signal
import subprocess
import sys
import textwrap

import pytest


CAPSULE = b"halvex.hx_interrupt_guard._kq_procglobal"


def capsule_pointer(cap):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return get(cap, CAPSULE)


def test_import_adopts_the_outside_record(hx):
    from halvex.interrupt import interrupt as outside

    assert hx.hx_interrupt_guard_state_ptr() == capsule_pointer(outside._kq_pg_hx_interrupt_guard)
    outside.interrupt()
    assert hx.hx_interrupted() == 1 and hx.hx_stream_interrupted() == 1 and hx.hx_interrupt_guard_interrupted() == 1
    hx.hx_stream_resume()
    assert not outside.interrupted()
    hx.hx_set_interrupt_latency_ms(35)
    assert outside.latency_ms() == 35 and hx.hx_stream_interrupt_latency_ms() == 35


def test_latency_rules(hx):
    from halvex.interrupt import interrupt as outside

    assert hx.hx_interrupt_latency_ms() == 100 and hx.hx_interrupted() == 0
    hx.hx_set_interrupt_latency_ms(0)
    assert hx.hx_interrupt_latency_ms() == 100
    # A record written elsewhere may hold 0: that is the default, not a zero-length wait.
    outside._record.latency_ms = 0
    assert hx.hx_interrupt_latency_ms() == 100 and hx.hx_interrupt_guard_latency_ms() == 100


def test_fresh_library_uses_its_own_record(hx):
    # Run in a child: the library alone (without the module import) starts
    # with its own record, latency 100 and the flag down.
    code = textwrap.dedent(f"""
        import ctypes, sys
        sys.path[:0] = {sys.path!r}
        import importlib.util
        found = importlib.util.find_spec("halvex.iqcast")
        lib = ctypes.CDLL(found.origin)
        lib.hx_interrupt_guard_state_ptr.restype = ctypes.c_void_p
        print(lib.hx_interrupt_latency_ms(), lib.hx_interrupted(), bool(lib.hx_interrupt_guard_state_ptr()))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["100", "0", "True"]


SIGS = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP, signal.SIGALRM, signal.SIGTERM, signal.SIGPIPE,
        signal.SIGCHLD, signal.SIGWINCH, signal.SIGURG]


@pytest.fixture
def saved_handlers():
    before = {s: signal.getsignal(s) for s in SIGS}
    yield
    for s, h in before.items():
        if h is not None:
            signal.signal(s, h)


def test_slots(hx, saved_handlers):
    assert hx.hx_interrupt_on_signal(SIGS[0]) == 0
    assert hx.hx_interrupt_on_signal(SIGS[0]) == 0  # same signal: the same slot
    for s in SIGS[1:8]:
        assert hx.hx_interrupt_on_signal(s) == 0
    assert hx.hx_interrupt_on_signal(SIGS[8]) == -4  # a ninth signal
    for s in SIGS[:8]:
        assert hx.hx_restore_signal(s) == 0
    assert hx.hx_restore_signal(SIGS[0]) == -4  # already restored
    assert hx.hx_restore_signal(signal.SIGQUIT) == -4  # never installed
    assert hx.hx_interrupt_on_signal(signal.SIGKILL) == -4  # the system refuses
    # Restoring put back the Python handlers.
    assert signal.getsignal(SIGS[0]) is not None


def guard(hx, sigs, latency):
    arr = (ctypes.c_int * max(1, len(sigs)))(*sigs)
    return hx.hx_interrupt_guard_create(arr, len(sigs), latency)


def test_guard_latency_and_limits(hx, saved_handlers):
    assert hx.hx_interrupt_guard_create(None, 1, 0) is None
    assert guard(hx, list(SIGS), 0) is None  # 9 signals
    hx.hx_set_interrupt_latency_ms(70)
    hx.hx_interrupt()
    g = guard(hx, [], 0)
    assert g and hx.hx_interrupted() == 0 and hx.hx_interrupt_latency_ms() == 70  # flag cleared, latency kept
    hx.hx_interrupt_guard_destroy(g)
    g = guard(hx, [signal.SIGUSR1], 20)
    assert hx.hx_interrupt_latency_ms() == 20
    hx.hx_interrupt_guard_interrupt()
    hx.hx_interrupt_guard_destroy(g)
    assert hx.hx_interrupt_latency_ms() == 70 and hx.hx_interrupted() == 1  # the flag is left alone
    assert hx.hx_restore_signal(signal.SIGUSR1) == -4  # the guard restored it
    hx.hx_interrupt_guard_destroy(None)


def test_failed_guard_restores_only_its_own(hx, saved_handlers):
    hx.hx_set_interrupt_latency_ms(70)
    assert hx.hx_interrupt_on_signal(signal.SIGUSR1) == 0  # forwarded before the guard
    assert guard(hx, [signal.SIGUSR1, signal.SIGUSR2, signal.SIGKILL], 25) is None
    assert hx.hx_interrupt_latency_ms() == 70
    assert hx.hx_restore_signal(signal.SIGUSR2) == -4  # installed by the guard, undone
    assert hx.hx_restore_signal(signal.SIGUSR1) == 0  # still forwarding until now


CHAIN = r"""
import ctypes, os, signal, sys
sys.path[:0] = {path!r}
import halvex.iqcast
lib = ctypes.CDLL(halvex.iqcast.__file__)
calls = []
signal.signal(signal.SIGUSR1, lambda s, f: calls.append(s))
sigs = (ctypes.c_int * 2)(signal.SIGUSR1, signal.SIGUSR2)
lib.hx_interrupt_guard_create.restype = ctypes.c_void_p
lib.hx_interrupt_guard_destroy.argtypes = [ctypes.c_void_p]
g = lib.hx_interrupt_guard_create(sigs, 2, 0)
assert g
os.kill(os.getpid(), signal.SIGUSR1)
for _ in range(1000):
    if calls: break
print("python-handler", len(calls), "flag", lib.hx_interrupted())
# SIGUSR2 had the default action (terminate): forwarding does not re-raise it.
lib.hx_resume()
os.kill(os.getpid(), signal.SIGUSR2)
print("default-not-raised flag", lib.hx_interrupted())
lib.hx_interrupt_guard_destroy(g)
lib.hx_resume()
os.kill(os.getpid(), signal.SIGUSR1)
for _ in range(1000):
    if len(calls) > 1: break
print("after-guard", len(calls), "flag", lib.hx_interrupted())
"""


def test_signal_chains_to_earlier_python_handler():
    out = subprocess.run([sys.executable, "-c", CHAIN.format(path=sys.path)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["python-handler 1 flag 1", "default-not-raised flag 1",
                                       "after-guard 2 flag 0"]
