"""Push/pull work queues and request/reply on a real server."""

import asyncio
import ctypes
import time

import nats
import numpy as np
import pytest
from nats.js.api import AckPolicy, RetentionPolicy, StorageType

from .conftest import Endpoint, code


async def _js(url, fn):
    nc = await nats.connect(url)
    try:
        return await fn(nc.jetstream())
    finally:
        await nc.close()


def stream_info(url, stream):
    return asyncio.run(_js(url, lambda js: js.stream_info(stream)))


def consumer_info(url, stream, durable):
    return asyncio.run(_js(url, lambda js: js.consumer_info(stream, durable)))


def test_frames_pulled_in_order_and_acknowledged(hx, server, name):
    rng = np.random.default_rng(4)
    blocks = [(rng.standard_normal(2 * n) + 0).astype(np.float32).view(np.complex64) for n in (1, 17, 300, 4)]
    with Endpoint(hx, "push", f"{server.url}/{name}", code("CI")) as push, \
            Endpoint(hx, "pull", f"{server.url}/{name}") as pull:
        pull.timeout(5000)
        for i, b in enumerate(blocks):
            assert push.send(b, 1e3 * i, 5.0) == 0
        assert hx.hx_pub_send_eos(push.ctx) == 0
        for i, b in enumerate(blocks):
            rc, h, data, f = pull.recv()
            assert rc == 0 and h.seq == i and h.fs == 1e3 * i and data == b.tobytes()
            assert f["n"] == len(b) and f["code"] == code("CF") and f["ack"] == 0
        rc, h, *_ = pull.recv()
        assert rc == -10 and h.kind == 2

    si = stream_info(server.url, f"HX_WORK_{name}")
    assert si.config.subjects == [f"work.{name}.>"]
    assert si.config.retention == RetentionPolicy.WORK_QUEUE
    assert si.config.storage == StorageType.FILE and si.config.num_replicas == 1
    ci = consumer_info(server.url, f"HX_WORK_{name}", f"HX_PULL_{name}")
    assert ci.config.durable_name == f"HX_PULL_{name}" and ci.config.ack_policy == AckPolicy.EXPLICIT
    assert ci.config.ack_wait == pytest.approx(5.0) and ci.config.max_ack_pending == 1000
    for _ in range(50):  # acknowledgements are asynchronous
        if stream_info(server.url, f"HX_WORK_{name}").state.messages == 0:
            break
        time.sleep(0.05)
    assert stream_info(server.url, f"HX_WORK_{name}").state.messages == 0


def test_unacknowledged_frame_comes_back(hx, server, name):
    x = np.arange(10, dtype=np.complex64)
    with Endpoint(hx, "push", f"{server.url}/{name}", code("CF")) as push, \
            Endpoint(hx, "pull", f"{server.url}/{name}") as pull:
        pull.timeout(3000)
        assert push.send(x) == 0
        msg = ctypes.c_void_p()
        assert hx.hx_pull_recv(pull.ctx, ctypes.byref(msg), None) == 0
        hx.hx_msg_free(msg)  # not acknowledged
        assert pull.recv()[0] == -5
        pull.timeout(10000)  # the acknowledgement wait is 5 s
        rc, h, data, f = pull.recv()
        assert rc == 0 and h.seq == 0 and data == x.tobytes() and f["ack"] == 0


def test_pull_before_any_push_and_sanitised_names(hx, server, name):
    dotted = f"{name}.q"
    with Endpoint(hx, "pull", f"{server.url}/{dotted}") as pull:
        si = stream_info(server.url, f"HX_WORK_{name}_q")
        assert si.config.subjects == [f"work.{dotted}.>"]
        assert consumer_info(server.url, f"HX_WORK_{name}_q", f"HX_PULL_{name}_q").config.durable_name
        # A name that maps to the same stream name must not bind to that stream.
        assert hx.hx_push_create(f"{server.url}/{name}_q".encode(), code("CF")) is None
        assert hx.hx_pull_create(f"{server.url}/{name}_q".encode()) is None
        with Endpoint(hx, "push", f"{server.url}/{dotted}", code("CF")) as push:
            x = np.ones(3, np.complex64)
            assert push.send(x) == 0
            pull.timeout(5000)
            rc, h, data, _ = pull.recv()
            assert rc == 0 and data == x.tobytes()


def test_durable_consumer_survives_its_endpoint(hx, server, name):
    x = np.arange(6, dtype=np.complex64)
    with Endpoint(hx, "pull", f"{server.url}/{name}"):
        pass
    with Endpoint(hx, "push", f"{server.url}/{name}", code("CF")) as push:
        assert push.send(x) == 0
    assert consumer_info(server.url, f"HX_WORK_{name}", f"HX_PULL_{name}").num_pending == 1
    with Endpoint(hx, "pull", f"{server.url}/{name}") as pull:
        pull.timeout(5000)
        rc, _, data, f = pull.recv()
        assert rc == 0 and data == x.tobytes() and f["ack"] == 0


def raw_recv(hx, ep):
    msg, n = ctypes.c_void_p(), ctypes.c_size_t()
    rc = getattr(hx, f"hx_{ep.family}_recv")(ep.ctx, ctypes.byref(msg), ctypes.byref(n))
    if rc:
        return rc, None, None
    size = hx.hx_msg_size(msg)
    fields = (hx.hx_msg_kind(msg), hx.hx_msg_sample_type(msg), hx.hx_msg_num_samples(msg), n.value)
    data = ctypes.string_at(hx.hx_msg_data(msg), size)
    hx.hx_msg_free(msg)
    return rc, data, fields


def test_request_reply(hx, server, name):
    with Endpoint(hx, "rep", f"{server.url}/{name}") as rep, Endpoint(hx, "req", f"{server.url}/{name}") as req:
        rep.timeout(5000)
        req.timeout(5000)
        assert hx.hx_rep_send(rep.ctx, b"early", 5) == -2  # nobody asked yet
        assert hx.hx_req_send(req.ctx, b"ping", 4) == 0
        assert raw_recv(hx, rep) == (0, b"ping", (0, code("CD"), 0, 4))
        assert hx.hx_rep_send(rep.ctx, b"pong!", 5) == 0
        assert raw_recv(hx, req) == (0, b"pong!", (0, code("CD"), 0, 5))
        # Framed both ways.
        q = np.array([1, -2, 3, -4], np.int16)
        a = np.array([0.25 - 1j], np.complex128)
        assert hx.hx_req_send_ci16(req.ctx, q.ctypes.data, 2, 8e3, 1.0) == 0
        rc, h, data, f = rep.recv("hx_rep_recv_signal")
        assert rc == 0 and h.sample_type == code("CI") and data == q.tobytes() and f["n"] == 2
        assert hx.hx_rep_send_cf64(rep.ctx, a.ctypes.data, 1, 8e3, 1.0) == 0
        rc, h, data, f = req.recv("hx_req_recv_signal")
        assert rc == 0 and h.sample_type == code("CD") and data == a.tobytes()


def test_wrong_family_calls(hx, server, name):
    with Endpoint(hx, "pub", f"{server.url}/{name}", code("CF")) as pub, \
            Endpoint(hx, "sub", f"{server.url}/{name}") as sub:
        assert hx.hx_req_send(pub.ctx, b"x", 1) == -4  # unframed sends are request/reply only
        assert hx.hx_rep_send(sub.ctx, b"x", 1) == -4
        x = np.ones(2, np.complex64)
        assert hx.hx_req_send_cf32(sub.ctx, x.ctypes.data, 2, 0.0, 0.0) == -4  # a subscriber cannot send
        assert pub.recv("hx_sub_recv")[0] == -4  # nothing to receive from
        assert hx.hx_sub_set_timeout(None, 5) == -4
