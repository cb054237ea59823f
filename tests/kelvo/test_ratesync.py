"""Rate synchroniser: creation rules and stage plans, the first symbol's
latency against a twin converter, convergence on root-raised-cosine QPSK at
8.0008 samples per symbol, loud input against a twin loop driven sample by
sample, capacity, reset and blobs."""
import ctypes as C
import math
import struct

import numpy as np
import pytest

from demod_native import Demod, cf, run


@pytest.fixture(scope="module")
def D(kelvo_lib):
    return Demod(kelvo_lib)


@pytest.fixture
def own(D):
    made = []

    def mk(h, kind="ratesync"):
        assert h
        made.append((kind, h))
        return h

    yield mk
    for kind, h in made:
        getattr(D, kind + "_destroy")(h)


DEF = dict(pulse=1, span=8, sps=2, bank_phases=64, ted=0, in_sps=8.0, beta=0.35, bn=0.01, zeta=0.707)


def create(D, **kw):
    a = {**DEF, **kw}
    return D.ratesync_create(a["pulse"], a["span"], a["sps"], a["bank_phases"], a["ted"], a["in_sps"], a["beta"],
                             a["bn"], a["zeta"])


@pytest.mark.parametrize("bad", [dict(sps=3), dict(sps=1), dict(sps=10), dict(sps=0), dict(bank_phases=3),
                                 dict(bank_phases=1), dict(beta=1.5), dict(beta=math.nan), dict(in_sps=1.9),
                                 dict(in_sps=math.nan), dict(span=0), dict(pulse=2), dict(ted=2), dict(bn=-0.1),
                                 dict(zeta=0.0)])
def test_create_rejections(D, bad):
    assert not create(D, **bad)


def stages(D, h):
    rc = D.ratesync_get_converter(h)
    return [D.RateConverter_stages_value(rc, i).decode() for i in range(D.RateConverter_num_stages(rc))]


def test_stage_plans(D, own):
    assert stages(D, own(create(D))) == ["HalfbandDecimator", "HalfbandDecimator", "Resampler(1,rrc)"]
    assert stages(D, own(create(D, pulse=0))) == ["HalfbandDecimator", "HalfbandDecimator", "Resampler(1,iandd)"]
    assert stages(D, own(create(D, in_sps=16.0))) == ["CIC(8)", "Resampler(1,rrc)"]


def rrc(beta, t):
    """Root-raised-cosine pulse (unit symbol period) at times t."""
    t = np.asarray(t, float)
    out = np.empty_like(t)
    z = np.abs(t) < 1e-12
    s = np.abs(np.abs(t) - 1 / (4 * beta)) < 1e-9
    o = ~(z | s)
    out[z] = 1 - beta + 4 * beta / np.pi
    out[s] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * beta)) + (1 - 2 / np.pi) * np.cos(np.pi / (4 * beta)))
    tt = t[o]
    out[o] = (np.sin(np.pi * tt * (1 - beta)) + 4 * beta * tt * np.cos(np.pi * tt * (1 + beta))) / (
        np.pi * tt * (1 - (4 * beta * tt) ** 2))
    return out


def rrc_qpsk(n_sym, sps_true, delay, beta=0.35, span=8, seed=3):
    rng = np.random.default_rng(seed)
    a = np.exp(1j * (np.pi / 4 + np.pi / 2 * rng.integers(0, 4, n_sym)))
    t = np.arange(int(n_sym * sps_true)) / sps_true - delay
    x = np.zeros(t.size, complex)
    k0 = np.floor(t).astype(int)
    for d in range(-span, span + 1):
        k = k0 + d
        ok = (k >= 0) & (k < n_sym)
        x[ok] += a[k[ok]] * rrc(beta, t[ok] - k[ok])
    return cf(x)


@pytest.fixture(scope="module")
def qpsk():
    return rrc_qpsk(2500, 8.0008, 0.3)


def test_first_symbol_latency_against_twin_converter(D, own, qpsk):
    h = own(create(D))
    rc = D.ratesync_get_converter(h)
    taps = D.RateConverter_bank_shape_value(rc, 1)
    twin = own(D.RateConverter_create_matched(1, 1, 8, 64, 2 / 8.0, 0.35, 2.0), "RateConverter")
    out = np.zeros(8, np.complex64)
    twin_out = []
    first = None
    for i, s in enumerate(qpsk[:400]):
        xs = np.array([s], np.complex64)
        k = D.RateConverter_execute_ctrl_push(twin, out.ctypes.data, 8, xs.ctypes.data, 0.0)
        twin_out.extend(out[:k])
        y = run(D.ratesync_steps, h, xs)
        if y.size:
            first = (i, y[0])
            break
    assert first is not None
    # warm-up of taps + 1 outputs, a priming instant, then the symbol sps outputs later
    idx = taps + 1 + 2
    assert len(twin_out) == idx + 1 and first[1] == twin_out[idx]


def evm_qpsk(y):
    y = y / np.sqrt(np.mean(np.abs(y) ** 2))
    ref = (np.sign(y.real) + 1j * np.sign(y.imag)) / np.sqrt(2)
    return np.sqrt(np.mean(np.abs(y - ref) ** 2))


@pytest.mark.parametrize("ted", [0, 1])
def test_rrc_qpsk_converges_to_the_true_rate(D, own, qpsk, ted):
    h = own(create(D, ted=ted, bn=0.005))
    y = run(D.ratesync_steps, h, qpsk)
    assert abs(y.size - 2500) < 25
    e = evm_qpsk(y[-800:])
    assert e < 0.03, e  # measured 0.006 (Gardner) / 0.005 (decision-directed)
    assert D.ratesync_get_rate(h) == pytest.approx(8.0008, abs=4e-4)
    assert D.ratesync_get_locked(h) == 1


def loop_ctrl(D, loop):
    b = C.create_string_buffer(216)
    D.ratesync_loop_get_state(loop, b)
    return struct.unpack_from("<d", b.raw, 16)[0]


def twin_loop_symbols(D, own, x, **kw):
    """The object's walk rebuilt from a converter and a bare loop record."""
    a = {**DEF, **kw}
    rc = own(D.RateConverter_create_matched(1, a["pulse"], a["span"], a["bank_phases"], a["sps"] / a["in_sps"],
                                            a["beta"], float(a["sps"])), "RateConverter")
    loop = C.create_string_buffer(D.ratesync_loop_record_bytes())
    assert D.ratesync_loop_init(loop, a["sps"], a["ted"], a["in_sps"], a["bn"], a["zeta"]) == 0
    D.ratesync_loop_bind_cascade(loop, rc)
    out = np.zeros(4, np.complex64)
    y = np.zeros(1, np.complex64)
    syms, per_input = [], []
    for s in x:
        xs = np.array([s], np.complex64)
        k = D.RateConverter_execute_ctrl_push(rc, out.ctypes.data, 4, xs.ctypes.data, loop_ctrl(D, loop))
        got = 0
        for j in range(k):
            if D.ratesync_loop_step(loop, out[j : j + 1].ctypes.data, y.ctypes.data):
                syms.append(y[0])
                got += 1
        per_input.append(got)
    return np.array(syms, np.complex64), np.array(per_input)


def test_loud_input_keeps_every_symbol(D, own):
    x = rrc_qpsk(300, 2.0, 0.3, seed=9) * np.complex64(100)
    h = own(create(D, in_sps=2.0))
    y = run(D.ratesync_steps, h, x)
    want, per_input = twin_loop_symbols(D, own, x, in_sps=2.0)
    np.testing.assert_array_equal(y, want)
    assert y.size == per_input.sum() and D.ratesync_get_dropped(h) == 0
    # the loop swings between its limits but the symbols keep coming at a
    # rate within them (300 symbols sent)
    assert 200 <= y.size <= 600
    assert 2 / 3 - 1 <= D.ratesync_get_ctrl(h) <= 1


def test_capacity_consumes_all_input_and_counts_drops(D, own, qpsk):
    x = qpsk[:4000]
    whole = run(D.ratesync_steps, own(create(D)), x)
    h = own(create(D))
    first = run(D.ratesync_steps, h, x[:2000], cap=5)
    n_first = run(D.ratesync_steps, own(create(D)), x[:2000]).size
    assert first.size == 5 and D.ratesync_get_dropped(h) == n_first - 5
    rest = run(D.ratesync_steps, h, x[2000:])
    np.testing.assert_array_equal(first, whole[:5])
    np.testing.assert_array_equal(rest, whole[n_first:])


def test_reset_splits_and_blobs(D, own, qpsk):
    x = qpsk[:5000]
    h = own(create(D))
    whole = run(D.ratesync_steps, h, x)
    D.ratesync_reset(h)
    assert D.ratesync_get_rate(h) == 8.0 and D.ratesync_get_ctrl(h) == 0
    taps = D.RateConverter_bank_shape_value(D.ratesync_get_converter(h), 1)
    assert struct.unpack_from("<Q", D.blob("ratesync", h), len(D.blob("ratesync", h)) - 216 + 16 + 48)[0] == taps + 1
    rng = np.random.default_rng(1)
    parts, i = [], 0
    while i < x.size:
        k = int(rng.integers(0, 50))
        parts.append(run(D.ratesync_steps, h, x[i : i + k]))
        i += k
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    a = own(create(D))
    first = run(D.ratesync_steps, a, x[:2345])
    blob = D.blob("ratesync", a)
    assert blob[:4] == b"RATS" and blob[16:20] == b"RCVT"
    loop_blob = blob[-216:]
    assert loop_blob[:4] == b"RSLP" and loop_blob[16 + 136 : 16 + 140] == b"LPFL"
    b = own(create(D, bn=0.05))
    before = D.blob("ratesync", b)
    for off in (0, 4, 16, len(blob) - 216, len(blob) - 216 + 16 + 40, len(blob) - 64 + 16):
        bad = bytearray(blob)
        bad[off] ^= 0x41
        assert D.restore("ratesync", b, bytes(bad)) == -4
        assert D.blob("ratesync", b) == before
    assert D.restore("ratesync", b, blob) == 0
    assert D.ratesync_get_bn(b) == 0.01  # the loop's own design follows the restored filter
    np.testing.assert_array_equal(np.concatenate([first, run(D.ratesync_steps, b, x[2345:])]), whole)


@pytest.mark.parametrize("sps", [0, 1, 10, 2**63])
def test_loop_init_refuses_sps_and_never_outputs(D, own, sps):
    loop = C.create_string_buffer(D.ratesync_loop_record_bytes())
    assert D.ratesync_loop_init(loop, sps, 0, 8.0, 0.01, 0.707) != 0
    rc = own(D.RateConverter_create_matched(1, 1, 8, 64, 0.25, 0.35, 2.0), "RateConverter")
    D.ratesync_loop_bind_cascade(loop, rc)
    y = np.zeros(1, np.complex64)
    z = np.array([1 + 1j], np.complex64)
    assert not any(D.ratesync_loop_step(loop, z.ctypes.data, y.ctypes.data) for _ in range(200))


def test_clipped_reports_cic_saturation(D, own):
    h = own(create(D, in_sps=16.0))
    run(D.ratesync_steps, h, cf(np.ones(2000)))
    assert D.ratesync_get_clipped(h) == 0
    run(D.ratesync_steps, h, cf(np.full(2000, 1e12)))
    assert D.ratesync_get_clipped(h) == 1


def test_telemetry_binding(D, kelvo_lib, own, qpsk):
    from demod_native import Ring

    T = Ring(kelvo_lib)
    ring = T.create(1024)
    try:
        h = own(create(D))
        assert D.ratesync_set_telemetry(h, ring, b"rs", 1) == 0
        assert [T.probe_name(ring, i) for i in range(6)] == [b"rs.e", b"rs.ctrl", b"rs.rate", b"rs.lock",
                                                             b"rs.locked", b"rs.mu"]
        y = run(D.ratesync_steps, h, qpsk[:400])
        rec = T.records(ring)
        assert y.size > 10 and list(rec["probe"]) == [0, 1, 2, 3, 4, 5] * y.size  # one flush per symbol
        assert rec["value"][-5] == np.float32(D.ratesync_get_ctrl(h))
        assert D.ratesync_set_telemetry(h, ring, b"r" * 26, 1) == -4
    finally:
        T.destroy(ring)
