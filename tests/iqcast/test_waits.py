"""Receive timeouts and interrupts."""

import subprocess
import sys
import threading
import time

import pytest

from .conftest import Endpoint
from .test_pubsub import frag, inject


@pytest.fixture(params=["sub", "pull"])
def receiver(request, hx, server, name):
    with Endpoint(hx, request.param, f"{server.url}/{name}") as ep:
        yield ep


def test_timeout_waits_the_whole_time(hx, receiver):
    # The time left is measured, not assumed from the slices: a wait that
    # ends early (as the client's fetch can) does not shorten the timeout.
    receiver.timeout(250)
    for _ in range(5):
        t0 = time.monotonic()
        assert receiver.recv()[0] == -5
        assert time.monotonic() - t0 >= 0.249
    receiver.timeout(0)  # taken as 1 ms
    assert receiver.recv()[0] == -5


def raise_later(hx, delay):
    t = threading.Timer(delay, hx.hx_stream_interrupt)
    t.start()
    return t


def test_interrupt_from_another_thread_ends_a_wait(hx, receiver):
    hx.hx_stream_set_interrupt_latency_ms(50)
    receiver.timeout(-1)  # forever
    t = raise_later(hx, 0.2)
    assert receiver.recv()[0] == -8
    t.join()
    assert receiver.recv()[0] == -8  # still raised: at once
    hx.hx_stream_resume()
    receiver.timeout(50)
    assert receiver.recv()[0] == -5


def test_interrupt_during_reassembly(hx, server, name):
    with Endpoint(hx, "sub", f"{server.url}/{name}") as sub:
        inject(server.url, f"iq.{name}.CF32", [frag(3, 0, 2, 32, 0, bytes(16))])
        t = raise_later(hx, 0.2)
        assert sub.recv()[0] == -8
        t.join()


def test_zero_latency_in_the_record_does_not_spin(hx, receiver):
    from halvex.interrupt import interrupt as outside

    outside._record.latency_ms = 0
    receiver.timeout(-1)
    t = raise_later(hx, 0.2)
    assert receiver.recv()[0] == -8
    t.join()
    assert hx.hx_interrupt_latency_ms() == 100


SIGNAL_WAIT = r"""
import ctypes, signal, sys
sys.path[:0] = {path!r}
import halvex.iqcast
lib = ctypes.CDLL(halvex.iqcast.__file__)
lib.hx_sub_create.restype = ctypes.c_void_p
lib.hx_sub_recv.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
lib.hx_sub_destroy.argtypes = [ctypes.c_void_p]
ctx = lib.hx_sub_create({ep!r})
assert ctx
assert lib.hx_interrupt_on_signal(signal.SIGALRM) == 0
signal.setitimer(signal.ITIMER_REAL, 0.3)
msg = ctypes.c_void_p()
print(lib.hx_sub_recv(ctx, ctypes.byref(msg), None))
lib.hx_sub_destroy(ctx)
"""


def test_signal_ends_a_blocking_receive(server, name):
    code = SIGNAL_WAIT.format(path=sys.path, ep=f"{server.url}/{name}".encode())
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["-8"]
