"""Acquisition engine and the Acquisition / BurstAcquisition classes."""
import ctypes
import os
import warnings

import numpy as np
import pytest

from hxtest import SANITIZED, proto
from halvex import kelvo

u64, dbl, c_size, vp = ctypes.c_uint64, ctypes.c_double, ctypes.c_size_t, ctypes.c_void_p

CODE31 = np.random.default_rng(5).integers(0, 2, 31).astype(np.uint8)
REF31 = np.repeat(1 - 2.0 * CODE31, 4).astype(np.complex64)


class Result(ctypes.Structure):
    _fields_ = [("doppler_bin", u64), ("code_phase", u64), ("peak", ctypes.c_float), ("noise", ctypes.c_float),
                ("stat", ctypes.c_float), ("cn0_dbhz_est", ctypes.c_float), ("samples_consumed", u64)]


class Handoff(ctypes.Structure):
    _fields_ = [("samples_consumed", u64), ("chip_phase", dbl), ("doppler_hz", dbl), ("doppler_res_hz", dbl),
                ("cn0_dbhz_est", dbl), ("peak", ctypes.c_float), ("noise", ctypes.c_float), ("stat", ctypes.c_float)]


@pytest.fixture(scope="module")
def nat(kelvo_lib):
    L = kelvo_lib
    P = ctypes.POINTER
    return {
        "cont": proto(L, "acq_create_continuous", vp, vp, u64, u64, ctypes.c_int32, dbl, dbl, dbl, dbl, dbl, dbl),
        "burst": proto(L, "acq_create_burst", vp, vp, u64, u64, u64, ctypes.c_int32, dbl, dbl, dbl, dbl, dbl),
        "destroy": proto(L, "acq_destroy", None, vp),
        "push": proto(L, "acq_push", c_size, vp, vp, c_size, P(Result), c_size),
        "partial": proto(L, "acq_push_partial", c_size, vp, vp, c_size, P(Result), c_size, P(c_size)),
        "handoff": proto(L, "acq_build_handoff", ctypes.c_int64, vp, P(Result), u64, u64, P(Handoff)),
        "run": proto(L, "acq_run", c_size, vp, vp, vp, vp, c_size, P(Result), c_size),
        "state_bytes": proto(L, "acq_state_bytes", c_size, vp),
        "get_state": proto(L, "acq_get_state", None, vp, vp),
        "consumed": proto(L, "acq_get_samples_consumed", u64, vp),
        "configure": proto(L, "acq_configure_search_raw", ctypes.c_int, vp, u64, u64),
        "ring_cap": proto(L, "acq_get_ring_cap", u64, vp),
        "signed": proto(L, "acq_signed_bin", ctypes.c_int64, vp, u64),
        "last": proto(L, "acq_get_last_result", None, vp, P(Result)),
        "set_state": proto(L, "acq_set_state", ctypes.c_int, vp, vp),
    }


def quiet(cls, *a, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return cls(*a, **kw)


def carrier(x, f_over_fs, phase=0.0):
    n = np.arange(x.size)
    return (x * np.exp(1j * (2 * np.pi * f_over_fs * n + phase))).astype(np.complex64)


def noise(rng, n, power=1.0):
    return (np.sqrt(power / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)


def native_events(nat, h, x, cap=100000):
    buf = (Result * cap)()
    got = nat["push"](h, x.ctypes.data, x.size, buf, cap)
    return [tuple(getattr(buf[i], f) for f, _ in Result._fields_) for i in range(got)]


# ---- the published examples ---------------------------------------------------------------


def test_continuous_tiles_and_burst_examples():
    a = quiet(kelvo.Acquisition, CODE31, spc=4, chip_rate=1e6, cn0_dbhz=50.0, doppler_uncertainty=40e3)
    assert a.doppler_bins == 3 and a.code_bins == 124 and a.sf == 31 and a.spc == 4
    x = carrier(np.tile(np.roll(REF31, 17), a.n_noncoh), a.doppler_res_hz / a.fs)
    ev = a.push(x)
    assert ev and ev[0][:2] == (1, 17) and ev[0][6] == x.size and len(ev[0]) == 7
    assert a.push(np.zeros(0, np.complex64)) == []
    # the same signal at -1 tile
    a.reset()
    ev = a.push(carrier(np.tile(np.roll(REF31, 17), a.n_noncoh), -a.doppler_res_hz / a.fs))
    assert ev[0][:2] == (2, 17)

    b = quiet(kelvo.BurstAcquisition, CODE31, reps=8, spc=4, chip_rate=1e6, cn0_dbhz=50.0)
    assert b.reps == 8 and b.ring_cap >= 512
    ev = b.push(np.tile(np.roll(REF31, 17), 24))
    assert ev[0][:2] == (0, 17)
    b.configure_search_raw(doppler_bins=4, n_noncoh=2)
    assert (b.doppler_bins, b.n_noncoh) == (4, 2) and b.eta_nc > 0 and b.threshold == 0
    assert b.doppler_res_hz == pytest.approx(1e6 / (31 * 4))
    ev = b.push(np.tile(np.roll(REF31, 17), 8))
    assert ev[0][:2] == (0, 17) and ev[0][6] == 8 * 124

    a.configure_search_raw(1, n_noncoh=4)
    assert (a.doppler_bins, a.n_noncoh) == (1, 4)
    assert a.push(np.tile(np.roll(REF31, 17), 3)) == []
    assert a.push(np.roll(REF31, 17))[0][:2] == (0, 17)
    with pytest.raises(ValueError, match=r"^configure_search_raw failed \(rc=-1\)$"):
        a.configure_search_raw(doppler_bins=2, n_noncoh=1)
    for bad in [(9, 1), (0, 1), (1, 0), (1, 257)]:
        with pytest.raises(ValueError, match="rc=-1"):
            b.configure_search_raw(*bad)
    assert (b.doppler_bins, b.n_noncoh) == (4, 2)  # a refused configure leaves the grid


def test_capacity_one_push_and_handoff(nat):
    h = nat["cont"](CODE31.ctypes.data, 31, 4, 0, 1e6, 1000.0, 70.0, 0.0, 1e-3, 0.9)
    assert h
    x = np.tile(np.roll(REF31, 17), 10)
    ev = (Result * 1)()
    used = c_size()
    cap = nat["ring_cap"](h)
    assert nat["partial"](h, x.ctypes.data, x.size, ev, 1, ctypes.byref(used)) == 1
    # the first frame detects; the block beyond the ring's free space stays with the caller
    assert ev[0].samples_consumed == 124 and nat["consumed"](h) == 124
    assert used.value == min(x.size, cap)
    assert nat["push"](h, x.ctypes.data, x.size, ev, 0) == 0
    assert nat["push"](h, None, 0, ev, 1) == 1  # a frame left waiting is still searched
    ho = Handoff()
    r = Result(0, 0, 1.0, 1.0, 2.0, 40.0, 124)
    assert nat["handoff"](h, ctypes.byref(r), 31, 4, ctypes.byref(ho)) == 0 and ho.chip_phase == 0.0
    r.code_phase = 4
    nat["handoff"](h, ctypes.byref(r), 31, 4, ctypes.byref(ho))
    assert ho.chip_phase == 30.0 and ho.samples_consumed == 124 and ho.stat == 2.0
    r.code_phase = 17
    nat["handoff"](h, ctypes.byref(r), 31, 4, ctypes.byref(ho))
    assert ho.chip_phase == pytest.approx(31 - 17 / 4)
    nat["destroy"](h)
    # a deep burst engine signs its rows against its depth: row 1 is +1 bin, row 7 is -1
    b = nat["burst"](CODE31.ctypes.data, 31, 8, 4, 0, 1e6, 30.0, 0.0, 1e-3, 0.9)
    assert nat["configure"](b, 8, 1) == 0
    res = 1e6 / (31 * 8)
    for row, signed in [(1, 1), (7, -1), (4, -4)]:
        r = Result(row, 0, 1.0, 1.0, 2.0, 40.0, 992)
        assert nat["handoff"](b, ctypes.byref(r), 31, 4, ctypes.byref(ho)) == signed
        assert ho.doppler_hz == pytest.approx(signed * res) and ho.doppler_res_hz == pytest.approx(res)
        assert nat["signed"](b, row) == signed
    nat["destroy"](b)


@pytest.mark.parametrize("kw", [
    dict(chip_rate=float("inf")), dict(chip_rate=float("nan")), dict(symbol_rate=float("nan")),
    dict(symbol_rate=float("inf")), dict(cn0=float("nan")), dict(cn0=-1.0), dict(unc=float("inf")),
    dict(pfa=0.0), dict(pd=1.0), dict(noise_mode=4), dict(noise_mode=-1), dict(sf=0), dict(spc=0),
    dict(sf=1 << 40, spc=1 << 40), dict(code=None),
])
def test_native_create_refuses(nat, kw):
    k = dict(code=CODE31.ctypes.data, sf=31, spc=4, noise_mode=0, chip_rate=1e6, symbol_rate=1e3, cn0=50.0,
             unc=0.0, pfa=1e-3, pd=0.9)
    k.update(kw)
    assert not nat["cont"](k["code"], k["sf"], k["spc"], k["noise_mode"], k["chip_rate"], k["symbol_rate"],
                           k["cn0"], k["unc"], k["pfa"], k["pd"])


def test_huge_reps_refused_at_once(nat):
    for reps in [1 << 62, 1 << 20, 0]:
        assert not nat["burst"](CODE31.ctypes.data, 31, reps, 4, 0, 1e6, 10.0, 0.0, 1e-3, 0.9)


@pytest.mark.parametrize("cls", [kelvo.Acquisition, kelvo.BurstAcquisition])
@pytest.mark.parametrize("code", [CODE31.astype(np.int64), np.array([0.7, 1.0, 0.0])])
def test_code_takes_safe_casting_only(cls, code):
    with pytest.raises(TypeError):
        cls(code)


def test_class_surface():
    with pytest.raises(ValueError, match="noise_mode must be one of .* got 'avg'"):
        kelvo.Acquisition(CODE31, noise_mode="avg")
    with pytest.warns(UserWarning, match="^Acquisition is under-powered"):
        a = kelvo.Acquisition(CODE31, cn0_dbhz=25.0)
    assert a.underpowered is True and a.n_noncoh == 256 and a.pd_predicted < a.pd
    with pytest.warns(UserWarning, match="^BurstAcquisition is under-powered"):
        kelvo.BurstAcquisition(CODE31, reps=2, cn0_dbhz=25.0)
    with pytest.raises(MemoryError, match="^acq_create_continuous returned NULL$"):
        kelvo.Acquisition([], spc=4)
    with pytest.raises(MemoryError, match="^burst_acq_create returned NULL$"):
        kelvo.BurstAcquisition(CODE31, reps=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        a = kelvo.Acquisition(list(CODE31), symbol_rate=1e3, noise_mode="median")
    assert a.epochs_per_symbol == pytest.approx(1e6 / 31 / 1e3) and a.symbol_rate == 1e3
    assert a.noise_lo == 0 and a.noise_hi == 123 and a.underpowered is False
    assert a.state_bytes() == 48 + 8 * a.ring_cap + (4 * 124 if a.n_noncoh >= 2 else 0)
    a.destroy()
    with pytest.raises(RuntimeError, match="destroyed"):
        a.push(REF31)
    with pytest.raises(RuntimeError, match="destroyed"):
        a.pfa_cell


# ---- streaming -----------------------------------------------------------------------------


def strong_stream(rng, periods, ref, f_over_fs=0.0, delay=17, snr_db=0.0):
    x = carrier(np.tile(np.roll(ref, delay), periods), f_over_fs, 0.3)
    return (x * 10 ** (snr_db / 20) + noise(rng, x.size)).astype(np.complex64)


def random_splits(rng, n):
    sizes = [1, 2, 3, 5, 7, 13, 127, 509, 1021]
    cuts, pos = [], 0
    while pos < n:
        k = int(rng.choice(sizes)) if rng.random() < 0.6 else int(rng.integers(1, 3000))
        cuts.append((pos, min(n, pos + k)))
        pos += k
    return cuts


def pinned(e, depth, looks):
    e.configure_search_raw(depth, looks)
    return e


MAKERS = {
    "tiles": lambda: quiet(kelvo.Acquisition, CODE31, cn0_dbhz=70.0, doppler_uncertainty=40e3),
    "burst8": lambda: pinned(quiet(kelvo.BurstAcquisition, CODE31, reps=8, cn0_dbhz=50.0), 8, 1),
    "looks": lambda: pinned(quiet(kelvo.Acquisition, CODE31, cn0_dbhz=45.0), 1, 2),
}


@pytest.mark.parametrize("kind", list(MAKERS))
def test_block_split_gives_identical_events(kind):
    rng = np.random.default_rng(2)
    x = strong_stream(rng, 600, REF31, 1e6 / 31 / 4e6 if kind == "tiles" else 0.0, snr_db=3)
    whole = MAKERS[kind]()
    ev = whole.push(x)
    assert len(ev) > 64  # more than one native batch: nothing may be dropped
    split = MAKERS[kind]()
    got = []
    for lo, hi in random_splits(rng, x.size):
        got += split.push(x[lo:hi])
    assert got == ev
    assert whole.get_state() == split.get_state()


def test_block_split_native_with_small_event_capacity(nat):
    rng = np.random.default_rng(4)
    x = strong_stream(rng, 400, REF31, snr_db=3)
    a = nat["burst"](CODE31.ctypes.data, 31, 8, 4, 0, 1e6, 50.0, 0.0, 1e-3, 0.9)
    want = native_events(nat, a, x)
    assert len(want) > 10
    b = nat["burst"](CODE31.ctypes.data, 31, 8, 4, 0, 1e6, 50.0, 0.0, 1e-3, 0.9)
    got, buf, used = [], (Result * 3)(), c_size()
    for lo, hi in random_splits(rng, x.size):
        part = x[lo:hi]
        done = 0
        while True:
            k = nat["partial"](b, part[done:].ctypes.data, part.size - done, buf, 3, ctypes.byref(used))
            done += used.value
            got += [tuple(getattr(buf[i], f) for f, _ in Result._fields_) for i in range(k)]
            if k < 3 and done == part.size:
                break
    assert got == want
    for h in (a, b):
        nat["destroy"](h)


def test_blob_mid_accumulation_and_rejections(nat):
    rng = np.random.default_rng(8)
    a = quiet(kelvo.BurstAcquisition, CODE31, reps=8, cn0_dbhz=50.0)
    a.configure_search_raw(4, 3)
    x = strong_stream(rng, 40, REF31, 1e6 / (31 * 4) / 4e6, snr_db=-6)
    a.push(x[:4 * 124 + 50])  # one look and a part frame
    blob = a.get_state()
    assert blob[:4] == b"ACQR" and len(blob) == 48 + 8 * a.ring_cap + 4 * 2 * 4 * 124
    assert int.from_bytes(blob[40:44], "little") == 1 and int.from_bytes(blob[44:48], "little") == 50
    rest = x[4 * 124 + 50:]
    want = a.push(rest)
    assert want and all(e[0] == 1 for e in want)
    b = quiet(kelvo.BurstAcquisition, CODE31, reps=8, cn0_dbhz=50.0)
    b.configure_search_raw(4, 3)
    b.set_state(blob)
    assert b.push(rest) == want
    # the stateless form from the same blob
    h = nat["burst"](CODE31.ctypes.data, 31, 8, 4, 0, 1e6, 50.0, 0.0, 1e-3, 0.9)
    assert nat["configure"](h, 4, 3) == 0
    out = ctypes.create_string_buffer(len(blob))
    assert [tuple(getattr(r, f) for f, _ in Result._fields_) for r in [None] if False] == []
    buf = (Result * 100)()
    k = nat["run"](h, blob, out, rest.ctypes.data, rest.size, buf, 100)
    assert [tuple(getattr(buf[i], f) for f, _ in Result._fields_) for i in range(k)] == want
    assert out.raw == a.get_state()
    nat["destroy"](h)
    # inconsistent blobs change nothing
    for off, val in [(20, 2), (24, 1), (40, 3), (45, 0xFF), (0, 0x58), (6, 0)]:
        bad = bytearray(blob)
        bad[off] = val
        with pytest.raises(ValueError, match="set_state rejected the blob"):
            b.set_state(bytes(bad))
    # a blob from another grid is refused by size
    c = quiet(kelvo.BurstAcquisition, CODE31, reps=8, cn0_dbhz=50.0)
    with pytest.raises(ValueError, match="size mismatch"):
        c.set_state(blob)


def test_ring_and_blob_size_follow_the_grid():
    big = quiet(kelvo.BurstAcquisition, np.tile(CODE31, 4), reps=16, cn0_dbhz=40.0, spc=4)
    fresh = quiet(kelvo.BurstAcquisition, np.tile(CODE31, 4), reps=16, cn0_dbhz=40.0, spc=4)
    big.configure_search_raw(16, 1)
    assert big.ring_cap >= 16 * 124 * 4
    big.configure_search_raw(1, 1)
    fresh.configure_search_raw(1, 1)
    assert big.ring_cap == fresh.ring_cap == 512 and big.state_bytes() == fresh.state_bytes()


@pytest.mark.skipif(SANITIZED or not hasattr(os, "fork"), reason="fork under the sanitizer")
def test_forked_child_does_not_touch_parent_ring():
    a = quiet(kelvo.Acquisition, CODE31, cn0_dbhz=50.0)
    part = (np.arange(100) + 1j).astype(np.complex64)
    a.push(part)
    before = a.get_state()
    pid = os.fork()
    if pid == 0:
        try:
            a.reset()
            a.push(np.full(100, 7 + 7j, np.complex64))
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    assert a.get_state() == before


# ---- one dump against NumPy -------------------------------------------------------------------


def numpy_dump(frames, ref, depth, tiles, mode):
    """Surface, noise level and statistic of one dump, re-implemented in double precision."""
    N, looks = ref.size, len(frames)
    R = np.fft.fft(ref.astype(np.complex128))
    power, zp = 0.0, 1
    for fr in frames:
        if tiles >= 2:
            X = np.fft.fft(fr.astype(np.complex128))
            shifts = np.fft.fftfreq(tiles, 1 / tiles).astype(int)
            surf = np.array([np.fft.ifft(np.roll(X, -s) * np.conj(R)) * N for s in shifts])
        else:
            zp = 2 if depth >= 2 else 1
            m = np.zeros((depth * zp, N), np.complex128)
            m[:depth] = fr.reshape(depth, N)
            m = np.fft.fft(m, axis=0)  # slow time
            surf = np.fft.ifft(np.fft.fft(m, axis=1) * np.conj(R), axis=1)
        power = power + np.abs(surf) ** 2
    v = np.sqrt(power) if looks == 1 else power
    flat = v.ravel()
    nz = {"mean": flat.mean(), "median": np.sort(flat)[flat.size // 2], "min": flat.min(), "max": flat.max()}[mode]
    on_grid = v[::zp]
    r, k = np.unravel_index(np.argmax(on_grid), on_grid.shape)
    peak = v.max()
    if looks == 1:
        return (int(r), int(k)), peak, nz, peak / nz
    return (int(r), int(k)), np.sqrt(peak), np.sqrt(nz), np.sqrt(2 * looks * peak / nz)


@pytest.mark.parametrize("mode", ["mean", "median", "min", "max"])
@pytest.mark.parametrize("kind", ["depth4", "tiles", "looks"])
def test_one_dump_matches_numpy(nat, kind, mode):
    rng = np.random.default_rng(["depth4", "tiles", "looks"].index(kind) * 4 + len(mode))
    nm = ["mean", "median", "min", "max"].index(mode)
    if kind == "depth4":
        h = nat["burst"](CODE31.ctypes.data, 31, 4, 4, nm, 1e6, 30.0, 0.0, 1e-3, 0.9)
        assert nat["configure"](h, 4, 1) == 0
        depth, tiles, looks, f = 4, 1, 1, 1e6 / (31 * 4) / 4e6
    elif kind == "tiles":
        h = nat["cont"](CODE31.ctypes.data, 31, 4, nm, 1e6, 0.0, 75.0, 40e3, 1e-3, 0.9)
        depth, tiles, looks, f = 1, 3, 1, -1e6 / 31 / 4e6
    else:
        h = nat["cont"](CODE31.ctypes.data, 31, 4, nm, 1e6, 0.0, 30.0, 0.0, 1e-3, 0.9)
        assert nat["configure"](h, 1, 3) == 0
        depth, tiles, looks, f = 1, 1, 3, 0.0
    x = strong_stream(rng, depth * looks, REF31, f, delay=40, snr_db=-3)
    native_events(nat, h, x)
    last = Result()
    nat["last"](h, ctypes.byref(last))
    nat["destroy"](h)
    frames = [x[i * depth * 124:(i + 1) * depth * 124] for i in range(looks)]
    cell, peak, nz, stat = numpy_dump(frames, REF31, depth, tiles, mode)
    assert (last.doppler_bin, last.code_phase) == cell
    assert last.peak == pytest.approx(peak, rel=2e-5)
    assert last.noise == pytest.approx(nz, rel=2e-5)
    assert last.stat == pytest.approx(stat, rel=4e-5)
    assert last.samples_consumed == x.size


def edge_frames(rng, n):
    """Last looks that stress a peak and mean search: exact ties, NaN, infinities, overflow."""
    z = noise(rng, n)
    with np.errstate(over="ignore"):
        frames = [np.zeros(n, np.complex64), np.full(n, 1 + 1j, np.complex64), np.tile(REF31, n // 124),
                  (z * np.float32(1e19)).astype(np.complex64), noise(rng, n) + np.tile(np.roll(REF31, 9), n // 124)]
    for v in (np.nan, np.inf, -np.inf):
        f = noise(rng, n)
        f[rng.integers(0, n, 3)] = v
        frames.append(f)
    return frames


def last_of(nat, h):
    """The last dump's fields, floats as their bits (NaN as NaN: which NaN is not specified)."""
    r = Result()
    nat["last"](h, ctypes.byref(r))
    return tuple("nan" if isinstance(v, float) and np.isnan(v) else np.float32(v).tobytes() if isinstance(v, float)
                 else v for v in (getattr(r, f) for f, _ in Result._fields_))


def state_of(nat, h):
    b = ctypes.create_string_buffer(nat["state_bytes"](h))
    nat["get_state"](h, b)
    return b.raw


@pytest.mark.parametrize("kind", ["burst4", "looks3"])
def test_one_pass_dump_equals_the_stored_surface_path(nat, kind):
    """A mean-noise dump takes its row peaks and mean in one pass over the last look. An
    accumulator restored with a negative cell is searched over the stored surface instead;
    -1e-30 under the powers of the looks that follow changes no value, so both give the same
    bits (8 rows of 124 lags, or 124 lags, leave lanes of eight across rows and a tail)."""
    rng = np.random.default_rng(21)
    depth, looks = (4, 2) if kind == "burst4" else (1, 3)

    def make():
        if kind == "burst4":
            h = nat["burst"](CODE31.ctypes.data, 31, 4, 4, 0, 1e6, 30.0, 0.0, 1e-3, 0.9)
        else:
            h = nat["cont"](CODE31.ctypes.data, 31, 4, 0, 1e6, 0.0, 30.0, 0.0, 1e-3, 0.9)
        assert nat["configure"](h, depth, looks) == 0
        return h

    a, b = make(), make()
    flen = depth * 124
    for last in edge_frames(rng, flen):
        blob = bytearray(state_of(nat, a))
        blob[-4:] = np.float32(-1e-30).tobytes()  # the last accumulator cell
        assert nat["set_state"](b, bytes(blob)) == 0
        x = np.concatenate([noise(rng, flen) for _ in range(looks - 1)] + [last])
        native_events(nat, a, x)
        native_events(nat, b, x)
        assert last_of(nat, a) == last_of(nat, b)
        assert state_of(nat, a) == state_of(nat, b)
    for h in (a, b):
        nat["destroy"](h)


def test_magnitude_peak_is_the_same_for_every_noise_mode(nat):
    """One look: the mean mode finds peaks in one pass, the other modes over the stored magnitudes."""
    rng = np.random.default_rng(22)
    hs = [nat["burst"](CODE31.ctypes.data, 31, 4, 4, m, 1e6, 30.0, 0.0, 1e-3, 0.9) for m in range(4)]
    for h in hs:
        assert nat["configure"](h, 4, 1) == 0
    for last in edge_frames(rng, 4 * 124):
        got = set()
        for h in hs:
            native_events(nat, h, last)
            r = Result()
            nat["last"](h, ctypes.byref(r))
            got.add((r.doppler_bin, r.code_phase, np.float32(r.peak).tobytes()))
        assert len(got) == 1
    for h in hs:
        nat["destroy"](h)


# ---- statistics ---------------------------------------------------------------------------------


def count_bound(p, n):
    # "about 2x pfa": twice the budget plus three standard deviations of the count
    return 2 * p * n + 3 * np.sqrt(p * n)


@pytest.mark.parametrize("kind", [
    "tiles", "burst8",
    pytest.param("tiles_looks", marks=pytest.mark.slow), pytest.param("looks4", marks=pytest.mark.slow),
])
def test_noise_only_false_alarms(kind):
    pfa = 0.01
    if kind == "tiles":
        e, dump = quiet(kelvo.Acquisition, CODE31, cn0_dbhz=70.0, doppler_uncertainty=40e3, pfa=pfa), 124
        assert e.doppler_bins == 3 and e.n_noncoh == 1
    elif kind == "tiles_looks":
        e = quiet(kelvo.Acquisition, CODE31, cn0_dbhz=52.0, doppler_uncertainty=40e3, pfa=pfa)
        dump = 124 * e.n_noncoh
        assert e.doppler_bins == 3 and e.n_noncoh > 1
    elif kind == "burst8":
        e, dump = pinned(quiet(kelvo.BurstAcquisition, CODE31, reps=8, cn0_dbhz=60.0, pfa=pfa), 8, 1), 992
    else:
        e, dump = pinned(quiet(kelvo.Acquisition, CODE31, cn0_dbhz=60.0, pfa=pfa), 1, 4), 496
    dumps = 1500 if SANITIZED else 3000
    rng = np.random.default_rng(len(kind))
    ev = e.push(noise(rng, dumps * dump))
    assert len(ev) <= count_bound(pfa, dumps)


def circ(a, b, n):
    d = abs(a - b) % n
    return min(d, n - d)


def mseq(taps, n):
    """Maximal-length sequence of a Fibonacci register (taps 1-based)."""
    deg, out = max(taps), []
    st = [1] * deg
    for _ in range(n):
        out.append(st[-1])
        fb = 0
        for t in taps:
            fb ^= st[t - 1]
        st = [fb] + st[:-1]
    return np.array(out, np.uint8)


CODE127 = mseq([7, 6], 127)
REF127 = np.repeat(1 - 2.0 * CODE127, 2).astype(np.complex64)


@pytest.mark.parametrize("depth,cn0", [
    (1, 55.0), (2, 54.0), (4, 51.0), pytest.param(8, 48.0, marks=pytest.mark.slow), ("tiles", 48.0),
])
def test_detection_at_design_cn0(depth, cn0):
    """127-chip code at spc 2, Doppler spread uniformly over the whole searched span, random code
    delay and carrier phase: the detection rate reaches the prediction, and bin and phase are right.
    A burst's prediction holds at its worst chip phase, half a sample off every whole lag: those
    bursts reach the receiver through an integrate-and-dump sampler (each sample the mean of the two
    chips it straddles)."""
    rng = np.random.default_rng(int(cn0))
    N = REF127.size
    if depth == "tiles":
        e = quiet(kelvo.Acquisition, CODE127, spc=2, cn0_dbhz=cn0, doppler_uncertainty=25e3)
        frames, looks, u = 1, e.n_noncoh, 25e3
        rows = e.doppler_bins
        assert rows == 7 and looks > 1
    else:
        # a preamble of twice the dump: the prediction is that of a full dump
        e = pinned(quiet(kelvo.BurstAcquisition, CODE127, spc=2, reps=max(8, 2 * depth), cn0_dbhz=cn0), depth, 1)
        frames, looks, u = depth, 1, e.doppler_span_hz
        rows = depth
    assert 0.7 < e.pd_predicted < 0.95
    amp = np.sqrt(10 ** (cn0 / 10) / e.fs)
    trials = 100 if SANITIZED else 300
    hits = wrong = 0
    for _ in range(trials):
        delay = int(rng.integers(N))
        f = rng.uniform(-u, u)
        ref = np.roll(REF127, delay)
        if depth != "tiles":
            ref = 0.5 * (ref + np.roll(ref, 1))  # chip edges half a sample off the samples
        x = amp * carrier(np.tile(ref, frames * looks), f / e.fs, rng.uniform(0, 2 * np.pi))
        e.reset()
        ev = e.push((x + noise(rng, x.size)).astype(np.complex64))
        if not ev:
            continue
        assert len(ev) == 1
        b, phase = ev[0][0], ev[0][1]
        if circ(phase, delay, N) > 2 or circ(b, round(f / e.doppler_res_hz), rows) > 1:
            wrong += 1  # a false alarm (pfa 1e-3 a trial) that beat the signal: not a detection
            continue
        hits += 1
    p = e.pd_predicted
    assert hits / trials >= p - 3 * np.sqrt(p * (1 - p) / trials) - 0.02, (hits / trials, p)
    assert wrong <= 3, wrong


def test_reported_cell_belongs_to_the_peak():
    """A peak between two slow-time bins is reported at its own lag on a neighbouring bin, even when a
    weaker signal elsewhere tops every on-grid row."""
    e = pinned(quiet(kelvo.BurstAcquisition, CODE127, spc=2, reps=4, cn0_dbhz=60.0), 4, 1)
    res = e.doppler_res_hz
    a = carrier(np.tile(np.roll(REF127, 10), 4), 1.5 * res / e.fs)  # between bins 1 and 2
    b = 0.6 * np.tile(np.roll(REF127, 70), 4)                          # on bin 0
    ev = e.push((a + b).astype(np.complex64))
    assert len(ev) == 1 and ev[0][1] == 10 and ev[0][0] in (1, 2), ev


@pytest.mark.skipif(SANITIZED, reason="long statistical run")
@pytest.mark.slow
@pytest.mark.parametrize("depth,looks,cn0", [(1, 1, 57.0), (1, 2, 54.0), (1, 9, 48.0), (1, 35, 44.0), (4, 1, 52.0),
                                             (1, 1, 63.0), (2, 2, 60.0)])
def test_cn0_estimate_is_unbiased_over_looks(depth, looks, cn0):
    """127-chip code at spc 2, unit carrier in noise of the stated C/N0, random
    code delay, Doppler over the whole searched span and phase, the search
    pinned to `depth` x `looks`: the mean estimate over the detections (in dB)
    sits within 0.5 dB of the true C/N0 (measured: -0.1, -0.03, -0.25, -0.1,
    -0.26, +0.17, +0.12 dB in the order below). Before the noise's share, the
    peak's straddle share and the signal's share of the noise level were taken
    out it read -3.0, -2.4, -1.1 and +0.2 dB off for 1, 2, 9 and 35 looks."""
    rng = np.random.default_rng(looks * 10 + depth)
    N, fs = REF127.size, 2e6
    e = pinned(quiet(kelvo.BurstAcquisition, CODE127, reps=8, spc=2, cn0_dbhz=cn0, pfa=1e-3), depth, looks)
    span = e.doppler_span_hz
    trials = 200 if looks < 9 else 80
    est = []
    for _ in range(trials):
        x = carrier(np.tile(np.roll(REF127, int(rng.integers(N))), depth * looks), rng.uniform(-span, span) / fs,
                    rng.uniform(0, 2 * np.pi))
        e.reset()
        ev = e.push(x + noise(rng, x.size, fs / 10 ** (cn0 / 10)))
        est += [ev[0][5]] if len(ev) else []
    assert len(est) > 0.9 * trials
    assert abs(np.mean(est) - cn0) < 0.5, np.mean(est) - cn0


# Grids with tiles, slow-time rows, looks and each noise rule, for threads=
THREADED = {
    "tiles": lambda t: quiet(kelvo.Acquisition, CODE31, cn0_dbhz=70.0, doppler_uncertainty=40e3, threads=t),
    "burst8": lambda t: pinned(quiet(kelvo.BurstAcquisition, CODE31, reps=8, cn0_dbhz=50.0, threads=t), 8, 1),
    "depth4": lambda t: pinned(quiet(kelvo.BurstAcquisition, CODE31, reps=8, cn0_dbhz=50.0, threads=t), 4, 1),
    "looks": lambda t: pinned(quiet(kelvo.Acquisition, CODE31, cn0_dbhz=45.0, threads=t), 1, 2),
    "median": lambda t: quiet(kelvo.BurstAcquisition, CODE31, reps=8, cn0_dbhz=50.0, noise_mode="median", threads=t),
    "looks3min": lambda t: pinned(quiet(kelvo.Acquisition, CODE31, cn0_dbhz=45.0, noise_mode="min", threads=t), 1, 3),
}


def threaded(kind, threads):
    made = THREADED[kind](threads)
    assert made.threads == threads
    return made


@pytest.mark.parametrize("kind", list(THREADED))
def test_threads_give_the_events_of_one_thread(kind):
    """Frames searched side by side: the same events, state and last result
    for 1, 2 and 4 threads, whatever the block split (blocks shorter and
    longer than a frame, frames straddling the ring)."""
    rng = np.random.default_rng(9)
    x = strong_stream(rng, 300, REF31, 1e6 / 31 / 4e6 if kind == "tiles" else 0.0, snr_db=3)
    one = threaded(kind, 1)
    want = one.push(x)
    assert len(want) > 10
    cuts = random_splits(rng, x.size)
    for threads in (2, 4):
        whole = threaded(kind, threads)
        assert whole.push(x) == want and whole.get_state() == one.get_state()
        split = threaded(kind, threads)
        got = []
        for lo, hi in cuts:
            got += split.push(x[lo:hi])
        assert got == want and split.get_state() == one.get_state()


def test_threads_with_a_small_event_capacity_and_refused_counts(nat, kelvo_lib):
    set_threads = proto(kelvo_lib, "acq_set_threads", ctypes.c_int, vp, ctypes.c_uint32)
    get_threads = proto(kelvo_lib, "acq_get_threads", ctypes.c_uint32, vp)
    rng = np.random.default_rng(4)
    x = strong_stream(rng, 400, REF31, snr_db=3)
    make = lambda: nat["burst"](CODE31.ctypes.data, 31, 8, 4, 0, 1e6, 50.0, 0.0, 1e-3, 0.9)  # noqa: E731
    a = make()
    want = native_events(nat, a, x)
    b = make()
    assert set_threads(b, 3) == 0 and get_threads(b) == 3
    for bad in (0, 257):
        assert set_threads(b, bad) == -1 and get_threads(b) == 3
    got, buf, used, done = [], (Result * 2)(), c_size(), 0
    while done < x.size:  # the capacity stops the push mid-batch: frames searched ahead are dropped
        k = nat["partial"](b, x[done:].ctypes.data, x.size - done, buf, 2, ctypes.byref(used))
        done += used.value
        got += [tuple(getattr(buf[i], f) for f, _ in Result._fields_) for i in range(k)]
    assert got == want
    # a re-grid keeps the thread count and still agrees
    for h in (a, b):
        assert nat["configure"](h, 4, 2) == 0
    assert native_events(nat, b, x) == native_events(nat, a, x)
    assert get_threads(b) == 3
    for h in (a, b):
        nat["destroy"](h)
    for cls in (kelvo.Acquisition, kelvo.BurstAcquisition):
        for bad in (0, -1, 257):
            with pytest.raises(ValueError, match="threads must be 1 .. 256"):
                quiet(cls, CODE31, threads=bad)
