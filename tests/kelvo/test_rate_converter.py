"""Multi-stage rate converter: plans and labels, tone accuracy over the plans
(frequency, amplitude, spurious content, counts, block splits), the
compensated CIC passband, matched banks against the pulse theory, the AGC
rules, the per-sample push, output bounds, rebuilds and nested blobs."""
import ctypes
import math

import numpy as np
import pytest

from hxtest import proto

c_size = ctypes.c_size_t
u32, u64, i32, dbl, vp = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_int32, ctypes.c_double, ctypes.c_void_p
SIZE_MAX = 2 ** 64 - 1


@pytest.fixture(scope="module")
def F(kelvo_lib):
    L = kelvo_lib
    f = {}
    for name, res, args in [
        ("create", vp, (i32, dbl)),
        ("create_matched", vp, (i32, u32, u64, u64, dbl, dbl, dbl)),
        ("destroy", None, (vp,)),
        ("reset", None, (vp,)),
        ("set_rate", ctypes.c_int, (vp, dbl)),
        ("enable_agc", ctypes.c_int, (vp, dbl, dbl)),
        ("set_telemetry", ctypes.c_int, (vp, vp, ctypes.c_char_p, i32)),
        ("execute", c_size, (vp, vp, c_size, vp, c_size)),
        ("execute_ctrl", c_size, (vp, vp, c_size, vp, c_size, dbl)),
        ("execute_ctrl_push_tap", c_size, (vp, vp, c_size, vp, vp, vp, dbl)),
        ("execute_ctrl_push", c_size, (vp, vp, c_size, vp, dbl)),
        ("convert", c_size, (i32, vp, c_size, vp, c_size, dbl)),
        ("execute_max_out", c_size, (vp, c_size)),
        ("execute_ctrl_max_out", c_size, (vp, c_size, dbl)),
        ("execute_ctrl_push_max_out", c_size, (vp, dbl)),
        ("get_rate", dbl, (vp,)),
        ("num_stages", i32, (vp,)),
        ("stage_label", i32, (vp, i32, ctypes.c_char_p, c_size)),
        ("stages_value", ctypes.c_char_p, (vp, i32)),
        ("num_bank_shape", i32, (vp,)),
        ("bank_shape_value", u64, (vp, i32)),
        ("get_bank_sps", dbl, (vp,)),
        ("get_narrow_pulse", i32, (vp,)),
        ("agc_ref_db", dbl, (vp,)),
        ("agc_gain_db", dbl, (vp,)),
        ("gain", dbl, (vp,)),
        ("get_clipped", i32, (vp,)),
        ("state_bytes", c_size, (vp,)),
        ("get_state", None, (vp, vp)),
        ("set_state", ctypes.c_int, (vp, vp)),
    ]:
        f[name] = proto(L, "RateConverter_" + name, res, *args)
    f["tlm_create"] = proto(L, "hx_tlm_create", vp, u64)
    f["tlm_destroy"] = proto(L, "hx_tlm_destroy", None, vp)
    f["tlm_probe_id"] = proto(L, "hx_tlm_probe_id", ctypes.c_int, vp, ctypes.c_char_p)
    f["tlm_emitted"] = proto(L, "hx_tlm_emitted", u64, vp, i32)
    return f


class RC:
    def __init__(self, F, rate, comp=0, matched=None):
        self.F = F
        if matched is None:
            self.h = F["create"](comp, rate)
        else:
            pulse, span, phases, beta, sps = matched
            self.h = F["create_matched"](comp, pulse, span, phases, rate, beta, sps)
        assert self.h

    def __getattr__(self, name):
        fn = self.F[name]
        return lambda *a: fn(self.h, *a)

    def __del__(self):
        if getattr(self, "h", None):
            self.F["destroy"](self.h)

    def labels(self):
        return [self.stages_value(i).decode() for i in range(self.num_stages())]

    def run(self, x, u=None):
        x = np.ascontiguousarray(x, np.complex64)
        if x.size == 0:
            return np.zeros(0, np.complex64)
        m = self.execute_max_out(x.size) if u is None else self.execute_ctrl_max_out(x.size, u)
        out = np.zeros(m + 1, np.complex64)
        if u is None:
            got = self.execute(x.ctypes.data, x.size, out.ctypes.data, out.size)
        else:
            got = self.execute_ctrl(x.ctypes.data, x.size, out.ctypes.data, out.size, u)
        assert got <= m
        return out[:got]

    def push(self, x, u=0.0, cap=16):
        xs = np.array([x], np.complex64)
        out = np.zeros(max(cap, 1), np.complex64)
        tap = np.zeros(1, np.complex64)
        flag = ctypes.c_int32(7)
        got = self.execute_ctrl_push_tap(out.ctypes.data, cap, tap.ctypes.data, ctypes.byref(flag), xs.ctypes.data, u)
        return out[:got], flag.value, tap[0]

    def blob(self):
        b = ctypes.create_string_buffer(self.state_bytes())
        self.get_state(b)
        return b.raw

    def restore(self, blob):
        return self.set_state(blob)


MATCHED_RRC = (1, 4, 32, 0.35, 4.0)  # pulse, span, phases, beta, sps


# ---- plans ----------------------------------------------------------------------------------

@pytest.mark.parametrize("rate, comp, matched, labels", [
    (1.0, 0, None, ["Resampler(1)"]),
    (0.75, 0, None, ["Resampler(0.75)"]),
    (2.5, 0, None, ["Resampler(2.5)"]),
    (0.5, 0, None, ["HalfbandDecimator"]),
    (0.25, 0, None, ["HalfbandDecimator", "HalfbandDecimator"]),
    (0.125, 1, None, ["CIC(8)+FIR"]),
    (0.125, 0, None, ["CIC(8)"]),
    (1 / 4096, 0, None, ["CIC(2048)", "Resampler(0.5)"]),
    (0.3, 0, None, ["Resampler(0.3)"]),
    (1 / 10, 0, None, ["CIC(8)", "Resampler(0.8)"]),
    (1 / 12, 0, None, ["CIC(16)", "Resampler(1.33333)"]),
    (1 / 64, 1, None, ["CIC(64)+FIR"]),
    (1 / 16.0000001, 0, None, ["CIC(16)"]),  # residual within 1e-6 of 1
    (0.5, 0, (1, 4, 32, 0.35, 2.0), ["HalfbandDecimator", "Resampler(1,rrc)"]),
    (0.5, 0, (0, 1, 32, 0.0, 2.0), ["HalfbandDecimator", "Resampler(1,iandd)"]),
    (0.25, 1, (1, 4, 32, 0.35, 2.0), ["HalfbandDecimator", "HalfbandDecimator", "Resampler(1,rrc)"]),
    (0.125, 1, (1, 4, 32, 0.35, 2.0), ["CIC(8)", "Resampler(1,rrc)"]),  # compensator folded into the bank
    (1 / 16.0000001, 0, (0, 1, 32, 0.0, 2.0), ["CIC(16)", "Resampler(1,iandd)"]),
    (2.0, 0, (1, 4, 32, 0.35, 2.0), ["Resampler(2,rrc)"]),
])
def test_plans_and_labels(F, rate, comp, matched, labels):
    rc = RC(F, rate, comp, matched)
    assert rc.labels() == labels
    assert rc.get_rate() == rate
    n = len(labels)
    buf = ctypes.create_string_buffer(8)
    assert rc.stage_label(-1, buf, 8) == 0 and rc.stage_label(n, buf, 8) == 0
    assert rc.stages_value(n) is None
    assert rc.stage_label(0, buf, 8) == 1 and buf.value == labels[0].encode()[:7]  # snprintf's limit
    final_resamp = labels[-1].startswith("Resampler")
    assert rc.num_bank_shape() == (2 if final_resamp else 0)
    if not final_resamp:
        assert rc.bank_shape_value(0) == 0 and rc.bank_shape_value(1) == 0
    elif matched is None:
        assert (rc.bank_shape_value(0), rc.bank_shape_value(1)) == (4096, 19)


@pytest.mark.parametrize("args", [
    ("create", 0, 0.0), ("create", 0, -1.0), ("create", 0, math.nan), ("create", 0, math.inf),
    ("create", 0, 1e300), ("create", 0, 1e-300),
    ("create_matched", 0, 1, 4, 3, 0.5, 0.35, 4.0),  # phases not a power of two
    ("create_matched", 0, 1, 4, 1, 0.5, 0.35, 4.0),
    ("create_matched", 0, 1, 4, 2 ** 33, 0.5, 0.35, 4.0),
    ("create_matched", 0, 1, 4, 32, 0.5, 1.5, 4.0),  # beta
    ("create_matched", 0, 1, 4, 32, 0.5, math.nan, 4.0),
    ("create_matched", 0, 2, 4, 32, 0.5, 0.35, 4.0),  # pulse
    ("create_matched", 0, 1, 0, 32, 0.5, 0.35, 4.0),  # span
    ("create_matched", 0, 1, 4, 32, 0.5, 0.35, 0.0),  # sps
    ("create_matched", 0, 1, 4, 32, math.nan, 0.35, 4.0),
    ("create_matched", 0, 1, 4, 32, 0.5, 0.35, math.inf),
    # bank sizes that would overflow or not fit the resampler: refused before any allocation
    ("create_matched", 0, 1, 2 ** 40, 2 ** 32, 1.0, 0.35, 4.0),
    ("create_matched", 0, 1, 2 ** 26, 2 ** 32, 1.0, 0.35, 4.0),
    ("create_matched", 1, 1, 4, 2 ** 32, 1.0, 0.35, 1e300),
])
def test_refused_creates(F, args):
    assert not F[args[0]](*args[1:])


# ---- tone accuracy ----------------------------------------------------------------------------

def tone_fit(y, f):
    """Complex amplitude of the tone at f (cycles/sample) and the power of what is left."""
    n = np.arange(y.size)
    e = np.exp(2j * np.pi * f * n)
    a = np.vdot(e, y) / y.size
    r = y - a * e
    return a, np.mean(np.abs(r) ** 2)


def tone(n, f, amp=0.5):
    return (amp * np.exp(2j * np.pi * f * np.arange(n))).astype(np.complex64)


PLANS = [  # rate, comp, output tone (cycles/output), amplitude tolerance dB
    (2.5, 0, 0.13, 0.1),
    (0.75, 0, 0.13, 0.1),
    (0.5, 0, 0.13, 0.1),
    (0.3, 0, 0.13, 0.1),
    (0.25, 0, 0.13, 0.1),
    (1 / 10, 0, 0.08, 0.5),  # uncompensated CIC droop
    (1 / 12, 0, 0.06, 0.5),
    (1 / 64, 1, 0.13, 0.1),
    (1 / 4096, 0, 0.08, 0.5),
]


@pytest.mark.parametrize("rate, comp, f_out, tol_db", PLANS)
def test_tone_sweep(F, rate, comp, f_out, tol_db):
    n_out = 3000
    n = int(round(n_out / rate))
    x = tone(n, f_out * rate)
    rc = RC(F, rate, comp)
    y = rc.run(x)
    assert abs(y.size - round(n * rate)) <= 3
    # steady state (the filters' fill skipped)
    ys = y[100:-20]
    a, resid = tone_fit(ys, f_out)
    assert abs(20 * np.log10(abs(a) / 0.5)) < tol_db
    assert 10 * np.log10(resid / abs(a) ** 2) < -55  # spurious content, all of it
    # frequency exact: the phase advances by 2 pi f_out per output
    ph = np.unwrap(np.angle(ys * np.exp(-2j * np.pi * f_out * np.arange(ys.size))))
    assert np.ptp(ph) < 2e-3

    # any split gives the same bits
    rng = np.random.default_rng(int(1 / rate))
    cuts = np.sort(rng.choice(np.arange(1, n), 12, replace=False))
    rc2 = RC(F, rate, comp)
    parts = [rc2.run(p) for p in np.split(x, cuts)]
    assert np.array_equal(np.concatenate(parts), y)

    # one-shot
    out = np.zeros(y.size + 8, np.complex64)
    got = F["convert"](comp, x.ctypes.data, n, out.ctypes.data, out.size, rate)
    assert np.array_equal(out[:got], y)


def test_compensated_cic_passband_flatness(F):
    rate = 1 / 64
    gains = []
    for f_out in np.linspace(0.0, 0.2, 9):
        rc = RC(F, rate, 1)
        y = rc.run(tone(64 * 600, f_out * rate))[50:]
        a, _ = tone_fit(y, f_out)
        gains.append(20 * np.log10(abs(a) / 0.5))
    gains = np.array(gains)
    assert np.all(np.abs(gains) < 0.05), gains
    # uncompensated, the droop at 0.2 cycles/output is about 4 sinc^4 dB
    rc = RC(F, rate, 0)
    a, _ = tone_fit(rc.run(tone(64 * 600, 0.2 * rate))[50:], 0.2)
    assert 20 * np.log10(abs(a) / 0.5) == pytest.approx(80 * np.log10(np.sinc(0.2)), abs=0.05)


def test_aliasing_band_of_the_upper_cic_choice(F):
    # 1/12 picks CIC(16): the intermediate rate 1/16 is below the output rate
    # 1/12. A tone within 0.5/16 cycles/input comes through clean.
    rc = RC(F, 1 / 12)
    assert rc.labels()[0] == "CIC(16)"
    f_in = 0.4 / 16
    y = rc.run(tone(12 * 2000, f_in))[100:-10]
    a, resid = tone_fit(y, f_in * 12)
    assert 10 * np.log10(resid / abs(a) ** 2) < -55


# ---- matched banks and the AGC ----------------------------------------------------------------

def impulse_response(rc, n):
    out = []
    for k in range(n):
        y, flag, _ = rc.push(1.0 if k == 0 else 0.0)
        assert flag == 1
        out.extend(y)
    return np.array(out)


def test_compensator_folded_into_the_bank(F):
    # RRC span 4 at 4 samples per symbol behind CIC(8): t = ceil((8 + 1/4) 4) = 33,
    # rows of 34 taps, 40 with the 7-tap compensator spread over them
    with_c, without = RC(F, 1 / 8, 1, (1, 4, 64, 0.35, 4.0)), RC(F, 1 / 8, 0, (1, 4, 64, 0.35, 4.0))
    assert [with_c.bank_shape_value(i) for i in (0, 1)] == [64, 40]
    assert [without.bank_shape_value(i) for i in (0, 1)] == [64, 34]
    assert with_c.labels() == without.labels() == ["CIC(8)", "Resampler(1,rrc)"]
    assert with_c.get_bank_sps() == without.get_bank_sps() == 4.0
    assert with_c.agc_ref_db() == without.agc_ref_db()  # the compensator does not enter the norm
    assert with_c.gain() == pytest.approx(without.gain(), rel=1e-6)  # unit DC gain compensator
    # in the pulse's passband (0.3 cycles/symbol) the compensator takes out the CIC's droop
    def level(rc, f):
        y = rc.run(tone(8 * 4000, f / 8), u=0.0)[200:]
        return 20 * np.log10(abs(tone_fit(y, f)[0]))
    droop_c = level(with_c, 0.075) - level(RC(F, 1 / 8, 1, (1, 4, 64, 0.35, 4.0)), 0.005)
    droop = level(without, 0.075) - level(RC(F, 1 / 8, 0, (1, 4, 64, 0.35, 4.0)), 0.005)
    assert droop - droop_c == pytest.approx(80 * np.log10(np.sinc(0.075)), abs=0.02)


def test_integrate_and_dump_row(F):
    rc = RC(F, 1.0, 0, (0, 1, 32, 0.0, 2.0))
    assert rc.get_bank_sps() == 2.0 and rc.agc_ref_db() == 0.0 and rc.get_narrow_pulse() == 1
    assert (rc.bank_shape_value(0), rc.bank_shape_value(1)) == (32, 4)
    # rate 1, u = 0: one output per push at phase 0, taken before the push
    h = impulse_response(rc, 6)
    assert np.array_equal(h.real, [0, 0, 0.5, 0.5, 0, 0]) and not h.imag.any()
    assert RC(F, 1.0, 0, (0, 1, 32, 0.0, 4.0)).get_narrow_pulse() == 0


def rrc(tau, beta):
    """Root-raised-cosine pulse (unit symbol period) with its removable points."""
    tau = np.asarray(tau, float)
    out = np.empty_like(tau)
    for i, t in enumerate(tau):
        if abs(t) < 1e-12:
            out[i] = 1 - beta + 4 * beta / np.pi
        elif beta > 0 and abs(abs(t) - 1 / (4 * beta)) < 1e-12:
            out[i] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * beta))
                                          + (1 - 2 / np.pi) * np.cos(np.pi / (4 * beta)))
        else:
            out[i] = (np.sin(np.pi * t * (1 - beta)) + 4 * beta * t * np.cos(np.pi * t * (1 + beta))) / (
                np.pi * t * (1 - (4 * beta * t) ** 2))
    return out


@pytest.mark.parametrize("beta, sps", [(0.35, 4.0), (0.25, 2.0), (0.5, 4.0)])
def test_rrc_agc_reference_and_matched_peak(F, beta, sps):
    span = 6
    rc = RC(F, 1.0, 0, (1, span, 32, beta, sps))
    # agc_ref_db: power per sample of a unit-amplitude shaped symbol stream
    rng = np.random.default_rng(3)
    syms = np.exp(2j * np.pi * rng.integers(0, 4, 4000) / 4)
    up = np.zeros(syms.size * int(sps), complex)
    up[::int(sps)] = syms
    p = rrc(np.arange(-span * sps, span * sps + 1) / sps, beta)
    s = np.convolve(up, p)[p.size:-p.size]
    assert rc.agc_ref_db() == pytest.approx(10 * np.log10(np.mean(np.abs(s) ** 2)), abs=0.05)
    # a pulse of amplitude A aligned with phase 0 yields A at the filter's peak
    A = 0.7
    h = impulse_response(rc, 2 * p.size + 8)
    y = np.convolve(A * p, h.real)
    assert y.max() == pytest.approx(A, rel=2e-3)


def agc_blob_fields(blob):
    """ref_db, bw, alpha and period of the AGC blob at the end of a converter blob."""
    a = blob[-120:]
    assert a[:4] == b"AGC "
    ref_db, bw, alpha = np.frombuffer(a[16:40], "<f8")
    period = int(np.frombuffer(a[56:64], "<u8")[0])
    return ref_db, bw, alpha, period


def test_enable_agc_rules(F):
    plain = RC(F, 0.5)
    assert plain.enable_agc(0.01, 0.5) == -4
    rc = RC(F, 1.0, 0, (1, 4, 32, 0.35, 4.0))
    n0 = rc.state_bytes()
    for bn, alpha in [(0.0, 0.5), (-1.0, 0.5), (math.nan, 0.5), (math.inf, 0.5), (0.01, 0.0), (0.01, 1.5)]:
        assert rc.enable_agc(bn, alpha) == -4
    assert rc.state_bytes() == n0  # no AGC
    assert rc.agc_gain_db() == 0.0
    assert rc.enable_agc(0.01, 0.5) == 0
    assert rc.state_bytes() == n0 + 120
    ref_db, bw, alpha, period = agc_blob_fields(rc.blob())
    assert (ref_db, bw, alpha, period) == (rc.agc_ref_db(), 0.01 / 4, 0.5, 8)
    # the AGC drives a weak shaped signal toward the reference level
    rc.run(tone(40000, 0.01, 0.05))
    assert rc.agc_gain_db() == pytest.approx(rc.agc_ref_db() - 20 * np.log10(0.05), abs=0.1)
    # set_rate remakes the AGC for the new bank (rate 0.5: bank_sps 8 / 1 at the resampler)
    assert rc.set_rate(0.5) == 0 and rc.labels() == ["HalfbandDecimator", "Resampler(1,rrc)"]
    assert rc.get_bank_sps() == 4.0
    _, bw, _, period = agc_blob_fields(rc.blob())
    assert (bw, period) == (0.01 / 4, 8)


def test_telemetry_is_the_agcs(F):
    ring = F["tlm_create"](64)
    try:
        rc = RC(F, 1.0, 0, (1, 4, 32, 0.35, 4.0))
        assert rc.set_telemetry(ring, b"rc0", 1) == 0  # stored: no AGC yet
        assert F["tlm_probe_id"](ring, b"rc0.gain_db") < 0
        assert rc.enable_agc(0.01, 0.5) == 0  # attached with the stored binding
        pid = F["tlm_probe_id"](ring, b"rc0.gain_db")
        assert pid >= 0 and F["tlm_probe_id"](ring, b"rc0.level_db") >= 0
        rc.run(np.ones(64, np.complex64))
        n = F["tlm_emitted"](ring, pid)
        assert n == 8
        # refused bindings keep the old one
        assert rc.set_telemetry(ring, b"x" * 24, 1) == -4
        assert rc.set_telemetry(ring, b"ok", 0) == -4
        assert F["tlm_probe_id"](ring, b"ok.gain_db") < 0
        rc.run(np.ones(64, np.complex64))
        assert F["tlm_emitted"](ring, pid) == 16
        assert rc.enable_agc(0.02, 0.5) == 0  # re-made, still on rc0
        rc.run(np.ones(64, np.complex64))
        assert F["tlm_emitted"](ring, pid) == 24
        assert rc.set_telemetry(None, None, 0) == 0
        rc.run(np.ones(64, np.complex64))
        assert F["tlm_emitted"](ring, pid) == 24
        del rc
    finally:
        F["tlm_destroy"](ring)


# ---- timing control ---------------------------------------------------------------------------

def test_push_through_cic_first_stage_matches_block(F):
    bank = (1, 4, 32, 0.35, 4.0)
    rc = RC(F, 1 / 8, 1, bank)
    assert rc.labels() == ["CIC(8)", "Resampler(1,rrc)"]
    rng = np.random.default_rng(5)
    x = (0.3 * (rng.standard_normal(4000) + 1j * rng.standard_normal(4000))).astype(np.complex64)
    got, taps = [], []
    for k, v in enumerate(x):
        y, flag, tap = rc.push(v, 0.01)
        assert flag == (1 if k % 8 == 7 else 0)
        if k < 7:
            assert y.size == 0
        if flag:
            taps.append(tap)
        got.extend(y)
    twin = RC(F, 1 / 8, 1, bank)
    assert np.array_equal(np.array(got, np.complex64), twin.run(x, u=0.01))
    # the tap is the CIC output (no AGC)
    cic_only = RC(F, 1 / 8, 0)
    assert np.array_equal(np.array(taps, np.complex64), cic_only.run(x))


def test_push_with_agc_matches_block_and_splits(F):
    bank = (0, 1, 64, 0.0, 2.0)
    a, b = RC(F, 0.5, 0, bank), RC(F, 0.5, 0, bank)
    assert a.enable_agc(0.05, 0.3) == 0 and b.enable_agc(0.05, 0.3) == 0
    rng = np.random.default_rng(6)
    x = (0.1 * (rng.standard_normal(3001) + 1j * rng.standard_normal(3001))).astype(np.complex64)
    pushed = np.concatenate([a.push(v, -0.02)[0] for v in x])
    blocks = np.concatenate([b.run(p, u=-0.02) for p in np.split(x, [1, 500, 1777])])
    assert np.array_equal(pushed, blocks)
    assert a.agc_gain_db() == b.agc_gain_db() != 0.0


def test_full_output_buffer_keeps_the_pushed_sample(F):
    bank = (1, 4, 32, 0.35, 4.0)
    a, b = RC(F, 1.0, 0, bank), RC(F, 1.0, 0, bank)
    x = tone(400, 0.01)
    na = nb = 0
    for k, v in enumerate(x):
        na += a.push(v, 0.0, cap=0 if 100 <= k < 110 else 16)[0].size
        nb += b.push(v, 0.0)[0].size
    assert na == nb  # the ten held samples were caught up, none lost
    # a plain converter ending in a resampler holds it the same way
    p = RC(F, 0.75)
    y, flag, _ = p.push(0.5, 0.0, cap=0)
    assert flag == 1 and y.size == 0


def test_push_on_a_cic_final_stage(F):
    rc = RC(F, 1 / 8)
    x = tone(80, 0.01)
    out = [rc.push(v)[0] for v in x]
    assert [o.size for o in out] == [1 if k % 8 == 7 else 0 for k in range(80)]
    assert np.array_equal(np.concatenate(out), RC(F, 1 / 8).run(x))


@pytest.mark.parametrize("rate, matched", [(2.5, None), (1 / 3, None), (1 / 4096, None), (0.25, None),
                                           (2.0, MATCHED_RRC), (0.5, MATCHED_RRC), (1 / 12, MATCHED_RRC)])
def test_max_out_is_a_true_bound_beyond_65536(F, rate, matched):
    rc = RC(F, rate, 0, matched)
    x = tone(150001, 0.001)
    for n in (1, 7, 150001):
        for u in (0.0, 0.3 * rate, -0.3 * rate):
            if matched is None and u:
                continue
            m = rc.execute_max_out(n) if matched is None else rc.execute_ctrl_max_out(n, u)
            out = np.zeros(m + 1, np.complex64)
            got = (rc.execute(x.ctypes.data, n, out.ctypes.data, out.size) if matched is None else
                   rc.execute_ctrl(x.ctypes.data, n, out.ctypes.data, out.size, u))
            assert got <= m
            if matched is None:
                assert got == m  # exact for fixed-rate processing
            elif n > 1000:
                assert got >= m - 2  # and close to the count
    # one push: the exact count, owed samples included; and a block after owed pushes
    if matched is not None:
        for cap in (0, 0, 0, 16, 0, 0):
            bound = rc.execute_ctrl_push_max_out(0.0)
            y, flag, _ = rc.push(0.1, 0.0, cap)
            assert y.size <= bound
        m = rc.execute_ctrl_max_out(50, 0.0)
        out = np.zeros(m + 1, np.complex64)
        assert rc.execute_ctrl(x.ctypes.data, 50, out.ctypes.data, out.size, 0.0) <= m
    else:
        bound = rc.execute_ctrl_push_max_out(0.0)
        assert 1 <= bound <= max(1, math.ceil(rate) + 1)
        assert rc.push(0.1, 0.0)[0].size <= bound


@pytest.mark.parametrize("rate, matched", [(0.716, None), (1 / 3, None), (1 / 12, None), (2.5, None), (1.0, None),
                                           (0.716, MATCHED_RRC), (1 / 12, MATCHED_RRC)])
def test_short_calls_with_exact_capacity_take_every_input(F, rate, matched):
    """Calls of 1 to 7 samples, each given exactly execute_max_out room: the inputs after a
    call's last output (and calls that yield nothing) must still enter the filters, so the
    output equals one call over the whole block."""
    x = tone(3000, 0.013) + 0.2 * tone(3000, -0.07)
    whole = RC(F, rate, 0, matched).run(x)
    rc = RC(F, rate, 0, matched)
    sizes = np.random.default_rng(4).integers(1, 8, 3000)
    out, i = [], 0
    for n in sizes:
        n = int(min(n, x.size - i))
        if n == 0:
            break
        m = rc.execute_max_out(n)
        buf = np.zeros(max(m, 1), np.complex64)
        out.append(buf[:rc.execute(x[i:].ctypes.data, n, buf.ctypes.data, m)].copy())
        i += n
    assert np.array_equal(np.concatenate(out), whole)


def test_gain_clipped_and_reset(F):
    rc = RC(F, 1 / 64, 1)
    assert rc.gain() == pytest.approx(1.0, abs=1e-6)  # CIC exactly 1 times the compensator's DC gain
    assert RC(F, 0.5).gain() == pytest.approx(1.0, abs=1e-3)
    assert RC(F, 2.5).gain() == pytest.approx(1.0005861958488822)
    rc.run(np.full(640, 3.0, np.complex64))
    assert rc.get_clipped() == 1
    twin = RC(F, 1 / 64, 1)
    rc.reset()
    x = tone(6400, 0.001)
    assert np.array_equal(rc.run(x), twin.run(x))


# ---- rebuilds ---------------------------------------------------------------------------------

def test_set_rate_refusals_keep_the_plan(F):
    rc, twin = RC(F, 1 / 10), RC(F, 1 / 10)
    x = tone(5000, 0.005)
    assert np.array_equal(rc.run(x[:1000]), twin.run(x[:1000]))
    for bad in (0.0, -1.0, math.nan, math.inf, 1e300):  # 1e300: the resampler cannot be built
        assert rc.set_rate(bad) == -1
        assert rc.labels() == ["CIC(8)", "Resampler(0.8)"] and rc.get_rate() == 0.1
    assert np.array_equal(rc.run(x[1000:]), twin.run(x[1000:]))
    assert rc.set_rate(0.25) == 0 and rc.labels() == ["HalfbandDecimator"] * 2 and rc.get_rate() == 0.25
    assert np.array_equal(rc.run(x), RC(F, 0.25).run(x))


# ---- blobs ------------------------------------------------------------------------------------

@pytest.mark.parametrize("rate, comp, matched", [(1 / 64, 1, None), (1 / 12, 0, None), (0.25, 0, MATCHED_RRC),
                                                 (1 / 8, 1, MATCHED_RRC)])
def test_checkpoint_resume(F, rate, comp, matched):
    a = RC(F, rate, comp, matched)
    if matched:
        assert a.enable_agc(0.02, 0.5) == 0
    rng = np.random.default_rng(9)
    x = (0.2 * (rng.standard_normal(6003) + 1j * rng.standard_normal(6003))).astype(np.complex64)
    a.run(x[:2999], u=0.01 if matched else None)
    blob = a.blob()
    assert blob[:4] == b"RCVT" and blob[4:6] == b"\x02\x00" and len(blob) == int.from_bytes(blob[8:12], "little")
    b = RC(F, rate, comp, matched)
    if matched:
        assert b.enable_agc(0.02, 0.5) == 0
    assert b.restore(blob) == 0
    u = 0.01 if matched else None
    assert np.array_equal(a.run(x[2999:], u), b.run(x[2999:], u))
    assert a.blob() == b.blob()


def child_offsets(blob):
    """(offset, tag) of each nested blob."""
    out, p = [], 16
    while p < len(blob):
        out.append((p, blob[p:p + 4]))
        p += int.from_bytes(blob[p + 8:p + 12], "little")
    assert p == len(blob)
    return out


@pytest.mark.parametrize("which", range(4))
def test_corrupted_inner_blob_is_refused_whole(F, which):
    bank = (1, 4, 32, 0.35, 4.0)
    a, twin = RC(F, 1 / 8, 1, bank), RC(F, 1 / 8, 1, bank)
    for o in (a, twin):
        assert o.enable_agc(0.02, 0.5) == 0
    rng = np.random.default_rng(2)
    x = (0.2 * (rng.standard_normal(4000) + 1j * rng.standard_normal(4000))).astype(np.complex64)
    a.run(x[:1000], 0.01)
    twin.run(x[:1000], 0.01)
    other = RC(F, 1 / 8, 1, bank)
    assert other.enable_agc(0.02, 0.5) == 0
    other.run(x[:1000:3], 0.01)
    good = bytearray(other.blob())
    kids = child_offsets(bytes(good))
    assert [t for _, t in kids] == [b"CIC_", b"RSMP", b"AGC "]
    bad = bytearray(good)
    if which < 3:
        bad[kids[which][0]] ^= 0x20  # one stage's tag
    else:
        bad[kids[1][0] + 8] ^= 1  # the resampler's size field
    assert a.restore(bytes(bad)) == -4
    assert np.array_equal(a.run(x[1000:], 0.01), twin.run(x[1000:], 0.01))


def test_blob_of_another_plan(F):
    a, b = RC(F, 1 / 10), RC(F, 0.3)
    assert a.restore(b.blob()) == -4  # sizes differ
    c = RC(F, 0.3)  # same size as 0.75 (one default resampler): each child judges its part
    c.run(tone(100, 0.01))
    d = RC(F, 0.75)
    assert d.restore(c.blob()) == 0


def test_random_child_payloads_are_applied_whole_or_not_at_all(F):
    bank = (1, 4, 32, 0.35, 4.0)
    rc = RC(F, 1 / 12, 1, bank)
    assert rc.enable_agc(0.02, 0.5) == 0
    x = tone(3000, 0.003, 0.3)
    rc.run(x, 0.01)
    good = rc.blob()
    kids = child_offsets(good)
    rng = np.random.default_rng(4)
    for trial in range(60):
        bad = bytearray(good)
        off, _ = kids[trial % len(kids)]
        end = off + int.from_bytes(good[off + 8:off + 12], "little")
        payload = rng.integers(0, 256, end - off - 16, dtype=np.uint8)
        if trial % 2:
            payload[rng.random(payload.size) < 0.9] = 0
        bad[off + 16:end] = payload.tobytes()
        before = rc.blob()
        r = rc.restore(bytes(bad))
        assert r in (0, -4)
        if r == 0:
            bad[-20:] = bytes(20)  # the AGC blob's reserved tail reads back as zeros
        assert rc.blob() == (bytes(bad) if r == 0 else before)
        rc.run(x[:200], 0.01)
    assert rc.restore(good) == 0
