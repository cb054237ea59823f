"""Publish/subscribe on a real server, checked with nats-py."""

import asyncio
import ctypes
import resource
import struct
import time

import nats
import numpy as np
import pytest

from .conftest import EXT, HEADER, SMALL_LIMIT, Endpoint, code, running, watched

TYPES = [("cf32", "CF", "CF32", np.float32), ("cf64", "CD", "CF64", np.float64), ("ci32", "CL", "CI32", np.int32),
         ("ci16", "CI", "CI16", np.int16), ("ci8", "CB", "CI8", np.int8)]


def inject(url, subject, payloads):
    async def go():
        nc = await nats.connect(url)
        for p in payloads:
            await nc.publish(subject, p)
        await nc.flush()
        await nc.close()

    asyncio.run(go())


def components(dtype, n, rng):
    if np.issubdtype(dtype, np.integer):
        lim = np.iinfo(dtype)
        return rng.integers(lim.min, lim.max, size=2 * n, endpoint=True, dtype=dtype)
    return rng.standard_normal(2 * n).astype(dtype)


def test_blocks_cross_the_bus_exactly(hx, server, name):
    rng = np.random.default_rng(1)
    blocks = [(t, c, subj, components(dt, 5 + i, rng)) for i, (t, c, subj, dt) in enumerate(TYPES)]

    def send():
        with Endpoint(hx, "pub", f"{server.url}/{name}", code("CF")) as pub:
            rcs = []
            for i, (t, _, _, comp) in enumerate(blocks):
                if i == 1:
                    hx.hx_ctx_set_timestamp_ns(pub.ctx, 5)
                fn = getattr(hx, f"hx_pub_send_{t}")
                rcs.append(fn(pub.ctx, comp.ctypes.data, len(comp) // 2, 1e6 + i, -2.5e3 * i))
            rcs.append(hx.hx_pub_send_eos(pub.ctx))
            rcs.append(hx.hx_pub_flush(pub.ctx, 0))
            return rcs

    before = time.time_ns()
    rcs, msgs = watched(server.url, f"iq.{name}.>", send, len(blocks) + 1)
    assert rcs == [0] * (len(blocks) + 2)
    for seq, ((t, c, subj, comp), m) in enumerate(zip(blocks, msgs)):
        assert m.subject == f"iq.{name}.{subj}"
        h = HEADER.unpack_from(m.data)
        n = len(comp) // 2
        assert h[:8] == (b"HXSTREAM", b"EEEI", code(c), 0, 2, 0, comp.nbytes, seq)
        assert h[9:] == (1e6 + seq, -2.5e3 * seq, n)
        if seq == 1:
            assert h[8] == 5  # the one-shot timestamp
        else:
            assert before <= h[8] <= time.time_ns()
        assert m.data[64:] == comp.tobytes() and len(m.data) == 64 + comp.nbytes
    eos = msgs[-1]
    assert eos.subject == f"iq.{name}.EOS"
    assert len(eos.data) == 64
    assert HEADER.unpack(eos.data)[:8] == (b"HXSTREAM", b"EEEI", 0, 2, 2, 0, 0, len(blocks))
    assert HEADER.unpack(eos.data)[9:] == (0.0, 0.0, 0)


def test_cf32_block_of_five_is_104_bytes(hx, server, name):
    x = np.arange(5, dtype=np.complex64)

    def send():
        with Endpoint(hx, "pub", f"{server.url}/{name}", code("CF")) as pub:
            return pub.send(x), hx.hx_pub_flush(pub.ctx, 0)

    rcs, (m,) = watched(server.url, f"iq.{name}.>", send, 1)
    assert rcs == (0, 0) and len(m.data) == 104 and m.data[:12] == b"HXSTREAMEEEI"
    assert struct.unpack_from("<I", m.data, 20)[0] == 40 and struct.unpack_from("<Q", m.data, 56)[0] == 5


def test_telemetry_frames_and_family_checks(hx, server, name):
    recs = np.arange(8, dtype=np.uint32)  # two 16-byte records
    x = np.zeros(4, np.complex64)

    def send():
        tlm = hx.hx_pub_create_tlm(f"{server.url}/{name}".encode())
        assert tlm
        # A sample function on a telemetry context would read 16 bytes per
        # element from an 8-byte-per-element buffer; a telemetry function on a
        # sample context has no element size.
        bad = hx.hx_pub_send_cf32(tlm, x.ctypes.data, 4, 0.0, 0.0)
        rc = hx.hx_pub_send_tlm16(tlm, recs.ctypes.data, 2, 0.0, 0.0)
        hx.hx_pub_flush(tlm, 0)
        hx.hx_pub_destroy(tlm)
        with Endpoint(hx, "pub", f"{server.url}/{name}", code("CF")) as pub:
            bad2 = hx.hx_pub_send_tlm16(pub.ctx, recs.ctypes.data, 2, 0.0, 0.0)
            zero = hx.hx_pub_send_cf32(pub.ctx, x.ctypes.data, 0, 0.0, 0.0)
            null = hx.hx_pub_send_cf32(pub.ctx, None, 4, 0.0, 0.0)
        return bad, rc, bad2, zero, null

    rcs, (m,) = watched(server.url, f"iq.{name}.>", send, 1)
    assert rcs == (-4, 0, -4, -4, -4)
    assert m.subject == f"iq.{name}.TLM16"
    h = HEADER.unpack_from(m.data)
    assert (h[2], h[3], h[6], h[7], h[11]) == (0, 1, 32, 0, 2)  # type 0, kind 1, 32 bytes, seq 1 (after the refused send)
    assert m.data[64:] == recs.tobytes()


@pytest.mark.parametrize("suffix,subject", [("", "iq.default.CF32"), ("/", "iq.default.CF32"),
                                            ("/a.b_c-9", "iq.a.b_c-9.CF32"), ("/a/b", "iq.a/b.CF32"),
                                            ("/a\\b.c", "iq.a\\b.c.CF32")])
def test_endpoint_names(hx, server, suffix, subject):
    x = np.ones(3, np.complex64)

    def send():
        with Endpoint(hx, "pub", server.url + suffix, code("CF")) as pub:
            return pub.send(x), hx.hx_pub_flush(pub.ctx, 0)

    rcs, (m,) = watched(server.url, subject, send, 1)
    assert rcs == (0, 0) and m.subject == subject


BAD_NAMES = ["a.b c", "a\r\nPUB x 1", "a\tb", "a\x7fb", "*", "a.*", "a.>", ">", "a..b", ".a", "a.", "x" * 700]


@pytest.mark.parametrize("bad", BAD_NAMES, ids=range(len(BAD_NAMES)))
def test_unsafe_names_are_refused(hx, server, bad):
    ep = f"{server.url}/{bad}".encode()
    assert hx.hx_pub_create(ep, code("CF")) is None
    assert hx.hx_sub_create(ep) is None
    assert hx.hx_push_create(ep, code("CF")) is None


@pytest.mark.parametrize("name", ["a/b", "a\\b", "x/y\\z.w"])
def test_separators_are_refused_only_where_the_name_names_a_stored_stream(hx, server, name):
    ep = f"{server.url}/{name}".encode()
    assert hx.hx_push_create(ep, code("CF")) is None and hx.hx_pull_create(ep) is None
    for make, destroy in ((lambda: hx.hx_pub_create(ep, code("CF")), hx.hx_pub_destroy),
                          (lambda: hx.hx_sub_create(ep), hx.hx_sub_destroy)):
        ctx = make()
        assert ctx is not None
        destroy(ctx)


def test_create_failures(hx, server):
    assert hx.hx_pub_create(f"{server.url}/ok".encode(), code("XX")) is None
    assert hx.hx_pub_create(f"tcp://127.0.0.1:{server.port}/ok".encode(), code("CF")) is None
    assert hx.hx_pub_create(None, code("CF")) is None
    assert hx.hx_sub_create(b"nats://127.0.0.1:1/ok") is None  # nobody listens
    assert hx.hx_pub_create(("nats://" + "h" * 600 + "/ok").encode(), code("CF")) is None
    # Work-queue names have the shortest room.
    assert hx.hx_push_create(f"{server.url}/{'w' * 243}".encode(), code("CF")) is None
    for fn in ("pub", "sub", "push", "pull", "req", "rep"):
        getattr(hx, f"hx_{fn}_destroy")(None)


def test_subscriber_receives_frames_and_end_of_stream(hx, server, name):
    rng = np.random.default_rng(2)
    x = (rng.standard_normal(300) + 1j * rng.standard_normal(300)).astype(np.complex64)
    with Endpoint(hx, "sub", f"{server.url}/{name}") as sub, \
            Endpoint(hx, "pub", f"{server.url}/{name}", code("CF")) as pub:
        sub.timeout(5000)
        assert pub.send(x, 2e6, 1e3) == 0 and hx.hx_pub_send_eos(pub.ctx) == 0
        rc, h, data, f = sub.recv()
        assert rc == 0 and data == x.tobytes() and f["n"] == 300 and f["code"] == code("CF") and f["kind"] == 0
        assert (h.seq, h.fs, h.fc, h.num_samples, h.payload_bytes) == (0, 2e6, 1e3, 300, 2400)
        assert f["ack"] == -2  # a plain subscription has nothing to acknowledge
        rc, h, data, f = sub.recv()
        assert rc == -10 and data is None and h.kind == 2 and h.seq == 1


def test_mean_power_of_a_received_message(hx, server, name):
    x = np.array([0.5 + 0.5j, 1.0 + 0j], np.complex64)
    with Endpoint(hx, "sub", f"{server.url}/{name}") as sub, \
            Endpoint(hx, "pub", f"{server.url}/{name}", code("CF")) as pub:
        sub.timeout(5000)
        assert pub.send(x) == 0
        msg = ctypes.c_void_p()
        assert hx.hx_sub_recv(sub.ctx, ctypes.byref(msg), None) == 0
        assert hx.hx_msg_mean_power(msg) == pytest.approx(np.mean(np.abs(x) ** 2))
        hx.hx_msg_free(msg)


def fragments_of(msgs):
    out = []
    for m in msgs:
        h = HEADER.unpack_from(m.data)
        x = EXT.unpack_from(m.data, 64)
        out.append((h, x, m.data[88:]))
    return out


@pytest.mark.parametrize("where,n,chunk_samples", [("default", 200000, 131061), ("small", 1500, 501)])
def test_fragmentation(hx, server, small_server, name, where, n, chunk_samples):
    srv = server if where == "default" else small_server
    limit = 1048576 if where == "default" else SMALL_LIMIT
    assert chunk_samples == (limit - 88) // 8  # the oracle: whole elements in the room after 88 bytes
    rng = np.random.default_rng(3)
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    count = -(-x.nbytes // (chunk_samples * 8))
    with Endpoint(hx, "sub", f"{srv.url}/{name}") as sub:
        sub.timeout(10000)

        def send():
            with Endpoint(hx, "pub", f"{srv.url}/{name}", code("CF")) as pub:
                return pub.send(x, 3e6, 7.0), hx.hx_pub_flush(pub.ctx, 0)

        rcs, msgs = watched(srv.url, f"iq.{name}.>", send, count)
        assert rcs == (0, 0)
        frags = fragments_of(msgs)
        chunk = chunk_samples * 8
        for i, (h, ext, body) in enumerate(frags):
            size = min(chunk, x.nbytes - i * chunk)
            assert h[5] == 1 and h[6] == size and h[11] == size // 8 and h[7] == 0 and h[9:11] == (3e6, 7.0)
            assert ext == (i, count, x.nbytes, i * chunk)
            assert body == x.tobytes()[i * chunk:i * chunk + size]
            assert len(msgs[i].data) <= limit
        if where == "default":
            assert [len(b) for _, _, b in frags] == [1048488, 551512]
        rc, h, data, f = sub.recv()
        assert rc == 0 and data == x.tobytes() and f["n"] == n and f["ack"] == 0
        assert (h.flags, h.payload_bytes, h.num_samples, h.seq, h.fs) == (0, x.nbytes, n, 0, 3e6)


def test_too_big_for_a_work_queue(hx, server, name):
    x = np.zeros(200000, np.complex64)
    with Endpoint(hx, "push", f"{server.url}/{name}", code("CF")) as push:
        assert push.send(x) == -7


def frag(seq, index, count, total, offset, payload, ts=9, fs=1.0, st="CF"):
    h = HEADER.pack(b"HXSTREAM", b"EEEI", code(st), 0, 2, 1, len(payload), seq, ts, fs, 0.0, len(payload) // 8)
    return h + EXT.pack(index, count, total, offset) + payload


def plain(seq, payload):
    return HEADER.pack(b"HXSTREAM", b"EEEI", code("CF"), 0, 2, 0, len(payload), seq, 1, 1.0, 0.0,
                       len(payload) // 8) + payload


EOS = HEADER.pack(b"HXSTREAM", b"EEEI", 0, 2, 2, 0, 0, 50, 1, 0.0, 0.0, 0)
P8 = bytes(range(8))
P16 = bytes(range(16))
MALFORMED = {
    "huge_total": [frag(1, 0, 2, 1 << 40, 0, P16)],
    "total_over_32_bits": [frag(1, 0, 2, 1 << 32, 0, P16)],
    "count_beyond_elements": [frag(1, 0, 5, 32, 0, P8)],
    "zero_count": [frag(1, 0, 0, 16, 0, P8)],
    "total_not_whole_elements": [frag(1, 0, 2, 20, 0, P8)],
    "index_beyond_count": [frag(1, 2, 2, 16, 0, P8)],
    "beyond_total": [frag(1, 0, 2, 16, 12, P8)],
    "offset_wraps": [frag(1, 0, 2, 16, (1 << 64) - 8, P16)],
    "overlap": [frag(1, 0, 3, 24, 0, P16), frag(1, 1, 3, 24, 8, P8)],
    "hole": [frag(1, 0, 2, 24, 0, P8), frag(1, 1, 2, 24, 16, P8)],
    "repeat_moved": [frag(1, 0, 3, 24, 0, P8), frag(1, 0, 3, 24, 8, P8)],
    "covered_before_count": [frag(1, 0, 2, 32, 0, P16 + P16)],
    "garbage_inside": [frag(1, 0, 2, 16, 0, P8), b"not a frame at all" * 4],
}


@pytest.mark.parametrize("case", list(MALFORMED))
def test_malformed_fragments_are_refused(hx, server, name, case):
    good = np.arange(4, dtype=np.complex64)
    with Endpoint(hx, "sub", f"{server.url}/{name}") as sub:
        sub.timeout(3000)
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        inject(server.url, f"iq.{name}.CF32", MALFORMED[case] + [plain(7, good.tobytes())])
        rc, *_ = sub.recv()
        assert rc == -4
        rc, h, data, _ = sub.recv()
        assert rc == 0 and h.seq == 7 and data == good.tobytes()
        assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss < 64 * 1024  # KiB: nothing large
        sub.timeout(1)
        assert sub.recv()[0] == -5  # nothing left behind


@pytest.mark.parametrize("cut", ["eos", "other_frame", "other_timestamp"])
def test_interrupted_reassembly_keeps_the_interrupting_message(hx, server, name, cut):
    x = np.arange(4, dtype=np.complex64).tobytes()
    nxt = {"eos": EOS, "other_frame": plain(2, x), "other_timestamp": frag(1, 0, 2, 32, 0, x[:16], ts=10)}[cut]
    with Endpoint(hx, "sub", f"{server.url}/{name}") as sub:
        sub.timeout(3000)
        inject(server.url, f"iq.{name}.CF32", [frag(1, 0, 2, 32, 0, x[:16]), nxt, frag(1, 1, 2, 32, 16, x[16:], ts=10)])
        assert sub.recv()[0] == -4
        rc, h, data, _ = sub.recv()
        if cut == "eos":
            assert rc == -10 and h.kind == 2
        elif cut == "other_frame":
            assert rc == 0 and h.seq == 2 and data == x
        else:
            assert rc == 0 and h.timestamp_ns == 10 and data == x  # the second frame is whole


def test_repeated_fragment_is_ignored(hx, server, name):
    x = np.arange(4, dtype=np.complex64).tobytes()
    with Endpoint(hx, "sub", f"{server.url}/{name}") as sub:
        sub.timeout(3000)
        inject(server.url, f"iq.{name}.CF32", [frag(4, 1, 2, 32, 16, x[16:]), frag(4, 1, 2, 32, 16, x[16:]),
                                             frag(4, 0, 2, 32, 0, x[:16])])
        rc, h, data, _ = sub.recv()
        assert rc == 0 and data == x and h.seq == 4 and h.num_samples == 4


def test_flush_drain_and_closed(hx, server, name):
    x = np.ones(16, np.complex64)
    with Endpoint(hx, "pub", f"{server.url}/{name}", code("CF")) as pub:
        assert pub.send(x) == 0
        assert hx.hx_pub_flush(pub.ctx, 500) == 0
        assert hx.hx_stream_drain(pub.ctx, 0) == 0
        assert pub.send(x) == -9
        assert hx.hx_pub_send_eos(pub.ctx) == -9
    assert hx.hx_stream_drain(None, 0) == -4 and hx.hx_pub_flush(None, 0) == -4


def test_publisher_survives_a_server_restart(hx, name):
    with running(jetstream=False) as srv:
        x = np.arange(64, dtype=np.complex64)

        async def go():
            seen = []
            nc = await nats.connect(srv.url, reconnect_time_wait=0.1, max_reconnect_attempts=-1)
            sub = await nc.subscribe(f"iq.{name}.>", cb=None)
            await nc.flush()
            loop = asyncio.get_running_loop()
            pub = Endpoint(hx, "pub", f"{srv.url}/{name}", code("CF")).__enter__()
            try:
                for _ in range(3):
                    assert pub.send(x) == 0
                await loop.run_in_executor(None, hx.hx_pub_flush, pub.ctx, 2000)
                for _ in range(3):
                    seen.append(HEADER.unpack_from((await sub.next_msg(5)).data)[7])
                srv.stop()
                await asyncio.sleep(0.3)
                await loop.run_in_executor(None, srv.start)
                # Keep sending until the subscriber (also reconnected) sees new frames.
                after = []
                deadline = time.monotonic() + 60  # generous: a loaded sanitizer run reconnects slowly
                while len(after) < 3 and time.monotonic() < deadline:
                    assert pub.send(x) in (0,)
                    try:
                        m = await sub.next_msg(0.1)
                        after.append(HEADER.unpack_from(m.data)[7])
                    except nats.errors.TimeoutError:
                        pass
                return seen, after
            finally:
                pub.__exit__()
                await nc.close()

        seen, after = asyncio.run(go())
        assert seen == [0, 1, 2]
        assert len(after) == 3 and all(s >= 3 for s in after) and after == sorted(after)
