"""Hostile Python input across the four extension modules: argument
conversions that run Python code, extreme sizes and floats, odd arrays, and
corrupted state blobs. Nothing may crash (the --asan run checks memory);
every call either raises a clean exception or behaves as documented."""
import os
import pickle
import tempfile

import numpy as np
import pytest

from hxtest import SANITIZED, Hook
from halvex import capfile, detection, kelvo
from halvex import testsignal as ts

ACQ = ts.gold(7, 3)
DATA = ts.gold(5, 6)
SYNC = ts.BARKER13


def burst_receiver(**kw):
    args = dict(reps=4, spc=2, frame_syms=32, cn0_dbhz=60.0, pfa=1e-4)
    args.update(kw)
    return kelvo.KelvoBurstReceiver(ACQ, DATA, SYNC, **args)


def burst_demod():
    d = kelvo.BurstDemod(DATA, spc=2, frame_syms=32)
    d.set_preamble(ACQ, 4)
    d.set_sync(SYNC)
    return d


# ---- Python code run by an argument conversion ----------------------------------------------


class SeqHook:
    """The same, converted by NumPy as a plain sequence (its length, then its items)."""

    __init__, __index__, __float__ = Hook.__init__, Hook.__index__, Hook.__float__

    def __len__(self):
        self.fn()
        return self.value

    def __getitem__(self, i):
        if not 0 <= i < self.value:
            raise IndexError(i)
        return 1


PPE = (kelvo.PolynomialPhaseEstimator, (64,))
ACQ_ = (kelvo.Acquisition, (ACQ,))
BACQ = (kelvo.BurstAcquisition, (ACQ, 4))
BD = (kelvo.BurstDemod, (DATA, 2, 1e6, 0.0, 0.0, 32))
KBRX = (kelvo.KelvoBurstReceiver, (ACQ, DATA, SYNC, 4, 2, 1e6, 32))
KVRX = (kelvo.KelvoReceiver, (ACQ,))
AKRX = (kelvo.AsyncKelvoReceiver, (ACQ,))
LD = (detection.LockDet, ())
SF = (detection.SyncFinder, (SYNC,))
DSPR = (kelvo.Despreader, (DATA, 2))
BDSP = (kelvo.BurstDespreader, (DATA, 31, 2))
WRITER = (capfile.Writer, (os.devnull, 1e6, "blue", "ci16", "le", 0.0, 0, 0.0, 0.0, False))

# name: ((class, constructor args), call(obj, hook)) for every binding method
# and property setter with an argument whose conversion runs Python code
# (arrays, floats, signed sizes; the wrapping unsigned conversion takes ints only).
CONVERTING = {
    "ppe.estimate": (PPE, lambda o, h: o.estimate(h)),
    "acq.push": (ACQ_, lambda o, h: o.push(h)),
    "bacq.push": (BACQ, lambda o, h: o.push(h)),
    "bd.set_preamble": (BD, lambda o, h: o.set_preamble(h, 4)),
    "bd.set_sync": (BD, lambda o, h: o.set_sync(h)),
    "bd.set_prior": (BD, lambda o, h: o.set_prior(h, 0)),
    "bd.demod": (BD, lambda o, h: o.demod(h)),
    "bd.llrs": (BD, lambda o, h: o.llrs(h)),
    "bd.llrs_max_out": (BD, lambda o, h: o.llrs_max_out(h)),
    "kbrx.push": (KBRX, lambda o, h: o.push(h)),
    "kbrx.push_max_out": (KBRX, lambda o, h: o.push_max_out(h)),
    "kbrx.llrs": (KBRX, lambda o, h: o.llrs(h)),
    "kbrx.llrs_max_out": (KBRX, lambda o, h: o.llrs_max_out(h)),
    "kbrx.events": (KBRX, lambda o, h: o.events(h)),
    "kvrx.steps": (KVRX, lambda o, h: o.steps(h)),
    "kvrx.configure_lock_raw": (KVRX, lambda o, h: o.configure_lock_raw(h, 1.0, 4, 0.01, 3, 5)),
    "kvrx.configure_chain_raw": (KVRX, lambda o, h: o.configure_chain_raw(4, 8, h)),
    "akrx.steps": (AKRX, lambda o, h: o.steps(h)),
    "akrx.configure_lock_raw": (AKRX, lambda o, h: o.configure_lock_raw(h, 1.0, 4, 0.01, 3, 5)),
    "akrx.configure_chain_raw": (AKRX, lambda o, h: o.configure_chain_raw(4, 8, h)),
    "dspr.steps": (DSPR, lambda o, h: o.steps(h)),
    "dspr.bits": (DSPR, lambda o, h: o.bits(h)),
    "dspr.norm_freq": (DSPR, lambda o, h: setattr(o, "norm_freq", h)),
    "dspr.bn_carrier": (DSPR, lambda o, h: setattr(o, "bn_carrier", h)),
    "dspr.configure_carrier_lock": (DSPR, lambda o, h: o.configure_carrier_lock(h, 0.5, 4, 8)),
    "dspr.configure_code_lock": (DSPR, lambda o, h: o.configure_code_lock(1e-3, 20, h)),
    "bdsp.steps": (BDSP, lambda o, h: o.steps(h)),
    "bdsp.bits": (BDSP, lambda o, h: o.bits(h)),
    "bdsp.set_acq": (BDSP, lambda o, h: o.set_acq(h, 2)),
    "bdsp.norm_freq": (BDSP, lambda o, h: setattr(o, "norm_freq", h)),
    "bdsp.bn_carrier": (BDSP, lambda o, h: setattr(o, "bn_carrier", h)),
    "lockdet.step": (LD, lambda o, h: o.step(h)),
    "lockdet.steps": (LD, lambda o, h: o.steps(h)),
    "lockdet.configure": (LD, lambda o, h: o.configure(1.0, h, 1, 1)),
    "lockdet.up_thresh": (LD, lambda o, h: setattr(o, "up_thresh", h)),
    "lockdet.down_thresh": (LD, lambda o, h: setattr(o, "down_thresh", h)),
    "syncfinder.find": (SF, lambda o, h: o.find(h)),
    "syncfinder.max_errors_for": (SF, lambda o, h: o.max_errors_for(100, h)),
    "writer.write": (WRITER, lambda o, h: o.write(h)),
    "writer.track_clipping": (WRITER, lambda o, h: o.track_clipping(h)),
    "writer.add_keyword": (WRITER, lambda o, h: o.add_keyword("K", "D", h)),
}


@pytest.mark.parametrize("hook", [Hook, SeqHook])
@pytest.mark.parametrize("name", CONVERTING)
def test_argument_conversion_that_destroys_the_object(name, hook):
    """The native object is looked up only after the arguments are
    converted: a conversion that destroys the object gives "destroyed", one
    that rebuilds it in place (__init__ again) leaves a working object, and
    neither has the call use freed memory."""
    (cls, args), call = CONVERTING[name]
    o = cls(*args)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        call(o, hook(o.destroy))
    o.__init__(*args)
    call(o, hook(lambda: o.__init__(*args)))
    call(o, hook(lambda: None))  # and stays usable


class Finalizing(np.ndarray):
    """An ndarray subclass whose next new instance runs `hook`."""

    hook = None

    def __array_finalize__(self, obj):
        hook, Finalizing.hook = Finalizing.hook, None
        if hook:
            hook()


def overlapping():
    """A Finalizing input that shares memory with the uint8 `out`: the binding copies it."""
    buf = np.zeros(1 << 16, np.uint8)
    return buf.view(np.complex64)[:1000].view(Finalizing), buf


# name: (make, method, make (x, out), expected result)
COPYING = {
    "kbrx.push": (lambda: KBRX[0](*KBRX[1]), "push", overlapping, np.zeros(0, np.uint8)),
    "bd.demod": (lambda: BD[0](*BD[1]), "demod", overlapping, np.zeros(0, np.uint8)),
    "lockdet.steps out strided": (lambda: detection.LockDet(up_thresh=0.5), "steps",
                                  lambda: (np.ones(10), np.zeros(20, np.int32).view(Finalizing)[::2]),
                                  np.ones(10, np.int32)),
}


@pytest.mark.parametrize("name", COPYING)
def test_copies_made_after_the_lookup_run_no_python_code(name):
    """Copies the binding makes after it took the native pointer (an input
    overlapping `out`, a non-contiguous `out`) are base-class arrays: a
    subclass's __array_finalize__ cannot destroy the object under the call."""
    make, method, arrays, expected = COPYING[name]
    o = make()
    x, out = arrays()
    Finalizing.hook = o.destroy
    got = getattr(o, method)(x, out=out)
    assert Finalizing.hook == o.destroy  # never called
    Finalizing.hook = None
    np.testing.assert_array_equal(got, expected)


# ---- hostile sizes, floats and arrays -------------------------------------------------------

U64, I63 = 2**64 - 1, 2**63
NAN, INF = float("nan"), float("inf")
NOISE = (np.random.default_rng(0).standard_normal(6000) * 0.3).astype(np.complex64)
ODD_X = {  # every input array shape and layout a sample argument may take
    "empty": np.zeros(0, np.complex64),
    "2-D": NOISE[:3000].reshape(3, 1000),
    "strided": NOISE[::2],
    "byteswapped": NOISE[:3000].astype(">c8"),
    "nan": np.full(3000, np.nan, np.complex64),
    "inf": np.full(3000, np.inf, np.complex64),
    "0-d": np.complex64(1),
}
EV = np.zeros(0, kelvo.KelvoBurstReceiver(ACQ, DATA, SYNC).events().dtype)


# (call, expected): an exception type, or None when the call returns normally.
HOSTILE = {
    # sizes through the wrapping unsigned conversion: refused by create
    "ppe max_len 2**64-1": (lambda: kelvo.PolynomialPhaseEstimator(U64), MemoryError),
    "ppe max_len 2**63": (lambda: kelvo.PolynomialPhaseEstimator(I63), MemoryError),
    "ppe max_len -1": (lambda: kelvo.PolynomialPhaseEstimator(-1), MemoryError),
    "ppe max_len 0": (lambda: kelvo.PolynomialPhaseEstimator(0), MemoryError),
    "ppe max_rate nan": (lambda: kelvo.PolynomialPhaseEstimator(64, NAN), MemoryError),
    "ppe max_rate inf": (lambda: kelvo.PolynomialPhaseEstimator(64, INF), MemoryError),
    "acq spc 2**64-1": (lambda: kelvo.Acquisition(ACQ, spc=U64), MemoryError),
    "acq spc 0": (lambda: kelvo.Acquisition(ACQ, spc=0), MemoryError),
    "acq chip_rate nan": (lambda: kelvo.Acquisition(ACQ, chip_rate=NAN), MemoryError),
    "acq chip_rate inf": (lambda: kelvo.Acquisition(ACQ, chip_rate=INF), MemoryError),
    "acq symbol_rate nan": (lambda: kelvo.Acquisition(ACQ, symbol_rate=NAN), MemoryError),
    "acq uncertainty -inf": (lambda: kelvo.Acquisition(ACQ, doppler_uncertainty=-INF), MemoryError),
    "acq pfa nan": (lambda: kelvo.Acquisition(ACQ, pfa=NAN), MemoryError),
    "bacq reps 2**64-1": (lambda: kelvo.BurstAcquisition(ACQ, reps=U64), MemoryError),
    "bacq reps 2**63": (lambda: kelvo.BurstAcquisition(ACQ, reps=I63), MemoryError),
    "bacq reps 0": (lambda: kelvo.BurstAcquisition(ACQ, reps=0), MemoryError),
    "acq regrid 2**64-1": (lambda: kelvo.Acquisition(ACQ).configure_search_raw(U64, U64), ValueError),
    "bacq regrid 0 looks": (lambda: kelvo.BurstAcquisition(ACQ, reps=4).configure_search_raw(2, 0), ValueError),
    "bacq regrid 2**63 looks": (lambda: kelvo.BurstAcquisition(ACQ, reps=4).configure_search_raw(2, I63), ValueError),
    "bd spc 2**64-1": (lambda: kelvo.BurstDemod(DATA, spc=U64), MemoryError),
    "bd est_segments 0": (lambda: kelvo.BurstDemod(DATA, est_segments=0), MemoryError),
    "bd max_rate nan": (lambda: kelvo.BurstDemod(DATA, max_rate=NAN), MemoryError),
    "bd reps 2**64-1": (lambda: burst_demod().set_preamble(ACQ, U64), ValueError),
    "bd reps 2**63": (lambda: burst_demod().set_preamble(ACQ, I63), ValueError),
    "bd empty preamble": (lambda: burst_demod().set_preamble([], 4), ValueError),
    "bd empty sync": (lambda: burst_demod().set_sync([]), ValueError),
    "kbrx reps 2**64-1": (lambda: burst_receiver(reps=U64), ValueError),
    "kbrx spc 2**63": (lambda: burst_receiver(spc=I63), ValueError),
    "kbrx frame_syms 2**64-1": (lambda: burst_receiver(frame_syms=U64), ValueError),
    "kbrx chip_rate nan": (lambda: burst_receiver(chip_rate=NAN), ValueError),
    "kbrx carrier inf": (lambda: burst_receiver(carrier_hz=INF), ValueError),
    "kbrx regrid 2**64-1": (lambda: burst_receiver().configure_search_raw(U64, 1), ValueError),
    "bin_to_signed 2**64-1": (lambda: kelvo.bin_to_signed(U64, U64), None),
    "bin_to_signed -1": (lambda: kelvo.bin_to_signed(-1, 0), None),
    # floats reaching running objects
    "bd prior nan": (lambda: burst_demod_run(NAN, 0), None),
    "bd prior -inf": (lambda: burst_demod_run(-INF, 0), None),
    "bd prior start 2**64-1": (lambda: burst_demod_run(0.0, U64), None),
    "lockdet nan thresholds": (lambda: lockdet_run(up_thresh=NAN, down_thresh=NAN), None),
    "lockdet inf thresholds": (lambda: lockdet_run(up_thresh=INF, down_thresh=-INF), None),
    "lockdet n_up 2**64-1": (lambda: lockdet_run(n_up=U64, n_down=2**32), None),
    # counts of the result fetchers: a huge count sizes only a caller's out
    "kbrx events count 2**40": (lambda: burst_receiver().events(2**40), None),
    "kbrx events count 2**63-1": (lambda: burst_receiver().events(I63 - 1), None),
    "kbrx events count -2**63": (lambda: burst_receiver().events(-I63), None),
    "kbrx events count 2**64-1": (lambda: burst_receiver().events(U64), OverflowError),
    "kbrx events out too small for count": (lambda: burst_receiver().events(2**40, out=EV), ValueError),
    "kbrx llrs count 2**63-1": (lambda: burst_receiver().llrs(I63 - 1), None),
    "bd llrs count -1": (lambda: burst_demod().llrs(-1), None),
    "kbrx push_max_out 2**63-1": (lambda: burst_receiver().push_max_out(I63 - 1), None),
    "kbrx push_max_out -2**63": (lambda: burst_receiver().push_max_out(-I63), None),
    "kbrx llrs_max_out 2**64-1": (lambda: burst_receiver().llrs_max_out(U64), OverflowError),
    # out= arrays of odd shapes
    "out 2-D": (lambda: burst_demod().llrs(out=np.zeros((8, 8), np.float32)), None),
    "out strided": (lambda: burst_demod().llrs(out=np.zeros(128, np.float32)[::2]), TypeError),
    "out byteswapped": (lambda: burst_demod().llrs(out=np.zeros(64, ">f4")), TypeError),
    "out read-only": (lambda: burst_demod().demod(NOISE, out=readonly(np.zeros(6000, np.uint8))), TypeError),
    "out empty": (lambda: burst_demod().llrs(out=np.zeros(0, np.float32)), ValueError),
    "out events byteswapped": (lambda: burst_receiver().events(out=EV[:0].astype(EV.dtype.newbyteorder())), TypeError),
    "out is the input": (lambda: burst_receiver().push(x := NOISE.copy(), out=x.view(np.uint8)), None),
    "lockdet out strided": (lambda: lockdet_into(np.zeros(20, np.int32)[::2]), None),
    "lockdet out byteswapped": (lambda: lockdet_into(np.zeros(10, ">i4")), None),
    "lockdet out 2-D": (lambda: lockdet_into(np.zeros((2, 5), np.int32)), None),
    "lockdet out short": (lambda: detection.LockDet().steps(np.ones(10), out=np.zeros(9, np.int32)), ValueError),
    "lockdet out int64": (lambda: detection.LockDet().steps(np.ones(10), out=np.zeros(10, np.int64)), TypeError),
    "lockdet out overlaps x": (lambda: lockdet_overlap(), None),
    # SyncFinder
    "sync empty marker": (lambda: detection.SyncFinder([]), ValueError),
    "sync tolerance 2**64-1": (lambda: detection.SyncFinder(SYNC).find(np.ones(100, np.uint8), U64), None),
    "sync empty bits": (lambda: detection.SyncFinder(SYNC).find([]), None),
    "sync pfa 2**64-1": (lambda: detection.SyncFinder(SYNC).pfa(U64), None),
    "sync window 2**64-1": (lambda: detection.SyncFinder(SYNC).max_errors_for(U64, 1e-3), None),
    "sync pfa nan": (lambda: detection.SyncFinder(SYNC).max_errors_for(100, NAN), None),
    "statistics int 2**31": (lambda: detection.det_dwell(0.5, 0.9, 1e-3, 2**31), OverflowError),
    # capture writer
    "writer total 2**64-1": (lambda: write_capture(total=U64), None),
    "writer headroom nan": (lambda: write_capture(headroom=NAN), None),
    "writer headroom -inf": (lambda: write_capture(headroom=-INF), None),
    "writer fs nan": (lambda: write_capture(fs=NAN), None),
    "blue header data_start nan": (lambda: blue_header(data_start=NAN), None),
    "blue header total 2**64-1": (lambda: blue_header(total=U64), None),
}


def readonly(a):
    a.flags.writeable = False
    return a


def burst_demod_run(f0, start):
    d = burst_demod()
    d.set_prior(f0, start)
    out = d.demod(NOISE)
    assert len(out) in (0, 32) and len(d.llrs()) in (0, 32)


def lockdet_run(**kw):
    d = detection.LockDet(**kw)
    looks = np.r_[np.zeros(40), np.full(40, 5.0), np.full(40, np.nan)]
    want = [d.step(v) for v in looks]
    d.reset()
    assert d.steps(looks).tolist() == want  # the batch form keeps the one-look rule


def lockdet_into(out):
    got = detection.LockDet(up_thresh=0.5).steps(np.ones(out.size), out=out)
    assert got is out and out.ravel().tolist() == [1] * out.size


def lockdet_overlap():
    buf = np.ones(20)
    got = detection.LockDet(up_thresh=0.5).steps(buf[5:15], out=buf.view(np.int32)[:10])
    assert got.tolist() == [1] * 10


def write_capture(fs=1e6, **kw):
    with tempfile.TemporaryDirectory() as d:
        with capfile.Writer(f"{d}/c.blue", fs, file_type="blue", sample_type="ci16", **kw) as w:
            assert w.write(NOISE) == len(NOISE)


def blue_header(**kw):
    with tempfile.TemporaryDirectory() as d:
        capfile.write_blue_header(f"{d}/h.hdr", 1e6, **kw)


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_values(case):
    """Raises the expected clean exception, or returns normally."""
    call, expected = HOSTILE[case]
    if expected is None:
        call()
    else:
        with pytest.raises(expected):
            call()


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer aborts on requests above 1 TiB instead of failing them")
@pytest.mark.parametrize("call", [
    lambda: kelvo.PolynomialPhaseEstimator(2**40),
    lambda: burst_demod().set_preamble(ACQ, 2**40),
], ids=["ppe max_len 2**40", "bd reps 2**40"])
def test_sizes_beyond_memory_fail_cleanly(call):
    """Sizes that pass every check but cannot be allocated fail like any
    other allocation failure: MemoryError from create, ValueError from a
    configure call that leaves the previous configuration in force."""
    with pytest.raises((MemoryError, ValueError)):
        call()


def test_native_exception_is_caught_inside_the_module():
    """A preamble whose sample count fits but whose estimator points (127
    segments x 2**54 repetitions) have a byte size beyond 64 bits: the
    allocator throws std::bad_alloc before allocating anything, the throw is
    caught inside the call (also in the sanitizer run, whose runtime must find
    the C++ runtime's throw) and the call fails cleanly, keeping its setting."""
    def made():
        d = kelvo.BurstDemod(DATA, spc=2, frame_syms=32, est_segments=127)
        d.set_preamble(ACQ, 4)
        d.set_sync(SYNC)
        return d

    d, ref = made(), made()
    with pytest.raises(ValueError, match="set_preamble failed"):
        d.set_preamble(ACQ, 2**54)
    w = ts.Waveform(acq_code=ACQ, data_code=DATA, reps=4, spc=2)
    (b,) = ts.random_bursts(1, w, 32 - len(SYNC) - 16, spacing=1000, first=0.0, seed=2)
    x = ts.capture(w.burst_len(32), w, [b], cn0_dbhz=70.0, seed=3)
    got = d.demod(x)
    assert len(got) == 32 and np.array_equal(got, ref.demod(x))  # the previous preamble is in force


STREAMING = {  # name: (make, feed(obj, x))
    "ppe.estimate": (lambda: kelvo.PolynomialPhaseEstimator(64), lambda o, x: tuple(o.estimate(x))),
    "acq.push": (lambda: kelvo.Acquisition(ACQ, spc=2), lambda o, x: o.push(x)),
    "bacq.push": (lambda: kelvo.BurstAcquisition(ACQ, reps=4, spc=2), lambda o, x: o.push(x)),
    "bd.demod": (burst_demod, lambda o, x: o.demod(x)),
    "kbrx.push": (burst_receiver, lambda o, x: (o.push(x), o.events(), o.llrs())),
    "dspr.steps": (lambda: DSPR[0](*DSPR[1]), lambda o, x: (o.steps(x), o.bits(x), o.get_state())),
    "bdsp.steps": (lambda: BDSP[0](*BDSP[1]), lambda o, x: (o.steps(x), o.bits(x), o.get_state())),
}


@pytest.mark.parametrize("layout", ODD_X)
@pytest.mark.parametrize("name", STREAMING)
def test_odd_sample_arrays(name, layout):
    """Every sample argument takes empty, multi-dimensional, strided,
    byteswapped, NaN/inf-filled and 0-d input: the values are those of the
    C-ordered complex64 copy, whatever the layout."""
    make, feed = STREAMING[name]
    x = ODD_X[layout]
    a, b = make(), make()
    got, want = feed(a, x), feed(b, np.ascontiguousarray(x, np.complex64).ravel())
    assert pickle.dumps(got) == pickle.dumps(want)


def test_statistics_take_any_float_and_int():
    """Every detection function, one argument at a time set to NaN, +-inf,
    0, -1, extreme magnitudes (floats) or 0, -1, the int32 ends and 2**20
    (ints), returns a number promptly: no hang, no crash."""
    nominal = {
        "marcum_q": (1, 2.0, 3.0), "det_threshold": (1e-3,), "det_pd": (1.0, 10, 3.0),
        "det_dwell": (0.5, 0.9, 1e-3, 1000), "det_snr": (100, 0.9, 1e-3), "det_threshold_noncoherent": (1e-3, 4),
        "det_q_inv": (0.1,), "det_dwell_gauss": (1.0, 2.0, 0.9, 1e-3), "det_threshold_gauss": (1.0, 0.9, 1e-3),
        "det_ema_alpha": (0.0, 10.0), "det_verify_count": (0.9, 0.99), "det_verify_delay": (0.9, 3),
        "det_threshold_f": (1e-3, 10), "det_pd_noncoherent": (0.5, 10, 4, 3.0),
        "det_n_noncoh": (0.2, 10, 0.9, 1e-3, 100), "det_threshold_power": (1e-3,), "det_pd_power": (0.5, 10, 5.0),
        "det_dwell_power": (0.3, 0.9, 1e-3, 1000), "det_snr_power": (100, 0.9, 1e-3),
    }
    floats = [NAN, INF, -INF, 0.0, -1.0, 1e300, 5e-324, 1 - 1e-16]
    ints = [0, -1, 2**31 - 1, -2**31, 2**20]
    for fn, nom in nominal.items():
        for i, v0 in enumerate(nom):
            for v in ints if isinstance(v0, int) else floats:
                args = list(nom)
                args[i] = v
                assert isinstance(getattr(detection, fn)(*args), (int, float)), (fn, args)


# ---- corrupted state blobs ------------------------------------------------------------------

PAYLOAD = 32
FRAME = len(SYNC) + PAYLOAD + 16


def burst_capture():
    """Three bursts; the checkpoint at CUT lies inside the second one, with a
    detection pending and one burst already emitted."""
    w = ts.Waveform(acq_code=ACQ, data_code=DATA, reps=4, spc=2, chip_rate=1e6, carrier_hz=0.0)
    bursts = ts.random_bursts(3, w, PAYLOAD, spacing=6000, seed=1)
    for b in bursts:
        b.start = float(round(b.start))
    n = int(bursts[-1].start) + w.burst_len(FRAME) + 6000
    return ts.capture(n, w, bursts, cn0_dbhz=60.0, seed=5)


X = burst_capture()
CUT, END = 11000, 16500


def stateful(name):
    """(object fed up to the checkpoint, observe(obj) -> what it does next)."""
    if name == "LockDet":
        looks = np.random.default_rng(3).normal(1.0, 1.0, 400)
        o = detection.LockDet(up_thresh=1.5, down_thresh=0.5, n_up=3, n_down=4)
        o.steps(looks[:203])
        return o, lambda d: (d.steps(looks[203:]).tolist(), d.cnt, d.locked)
    if name == "KelvoBurstReceiver":
        o = kelvo.KelvoBurstReceiver(ACQ, DATA, SYNC, reps=4, spc=2, frame_syms=FRAME, cn0_dbhz=60.0, pfa=1e-4)
        o.push(X[:CUT])
        assert o.pending == 1 and o.n_bursts == 1
        return o, lambda r: (r.push(X[CUT:END]).tolist(), r.events().tolist(), r.llrs().tolist(), r.n_bursts)
    if name == "KelvoReceiver":
        o = kelvo.KelvoReceiver(ACQ, spc=2, cn0_dbhz=60.0, pfa=1e-4, segments=3)
        o.steps(X[:CUT])
        assert o.tracking == 1 and o.pending > 0  # the checkpoint falls inside a code period
        return o, lambda r: (r.steps(X[CUT:END]).tolist(), r.tracking, r.pending, r.chip_phase)
    if name == "AsyncKelvoReceiver":
        o = kelvo.AsyncKelvoReceiver(ACQ, spc=2, cn0_dbhz=60.0, pfa=1e-4, segments=3)
        o.steps(X[:CUT])
        assert o.refining + o.tracking == 1 and o.pending > 0
        return o, lambda r: (r.steps(X[CUT:END]).tolist(), r.tracking, r.refining, r.pending, r.chip_phase)
    if name == "Acquisition":
        o = kelvo.Acquisition(ACQ, spc=2, cn0_dbhz=45.0, doppler_uncertainty=20e3)
        o.push(X[:CUT])
        return o, lambda a: a.push(X[CUT:END])
    o = kelvo.BurstAcquisition(ACQ, reps=4, spc=2, cn0_dbhz=60.0, pfa=1e-4)
    if name == "BurstAcquisition looks":
        o.configure_search_raw(2, 3)  # non-coherent looks: the accumulator is in the blob
    o.push(X[:CUT])
    return o, lambda a: a.push(X[CUT:END])


def word_offsets(name, blob):
    """Payload offsets of the count, index and position fields (4-byte words)."""
    if name == "LockDet":
        return range(16, 48, 4)
    engine = blob.find(b"ACQR")  # the engine's blob, nested at the end of a receiver's
    own = list(range(engine, engine + 48, 4))
    if name == "KelvoReceiver":
        return [*range(16, 72, 4), *own]
    if name == "AsyncKelvoReceiver":
        return [*range(16, 160, 4), *own]
    if name != "KelvoBurstReceiver":
        return own
    # pos, counters, read-backs, floor, pending, head (16 .. 120), the anchor at
    # the head of the queue, the held sample count H and the engine blob size.
    head = int.from_bytes(blob[116:120], "little")
    anchors = range(120 + 56 * head, 120 + 56 * head + 56, 4)
    h_field = engine - 4 - 8 * burst_receiver_retain() - 4
    return [*range(16, 120, 4), *anchors, h_field, engine - 4, *own]


def burst_receiver_retain():
    return kelvo.KelvoBurstReceiver(ACQ, DATA, SYNC, reps=4, spc=2, frame_syms=FRAME).retain_span


def corruptions(name, blob, seed=7):
    for i in range(16):  # every header byte
        b = bytearray(blob)
        b[i] ^= 0xFF
        yield b
    for off in word_offsets(name, blob):
        old = int.from_bytes(blob[off:off + 4], "little")
        for v in (0, 0xFFFFFFFF, (old + 1) & 0xFFFFFFFF):
            b = bytearray(blob)
            b[off:off + 4] = v.to_bytes(4, "little")
            yield b
    rng = np.random.default_rng(seed)
    for _ in range(24):  # random bytes anywhere in the payload
        b = bytearray(blob)
        off = int(rng.integers(16, len(blob) - 8))
        b[off:off + 8] = rng.integers(0, 256, 8, dtype=np.uint8).tobytes()
        yield b


@pytest.mark.parametrize("name", ["LockDet", "Acquisition", "BurstAcquisition", "BurstAcquisition looks",
                                  "KelvoBurstReceiver", "KelvoReceiver", "AsyncKelvoReceiver"])
def test_corrupted_blob_is_applied_whole_or_not_at_all(name):
    """Each corrupted blob is either taken or refused with "set_state rejected
    the blob"; after a refusal the object goes on exactly like a twin that
    never saw it, after acceptance it at least runs on without fault."""
    obj, observe = stateful(name)
    twin, _ = stateful(name)
    good = obj.get_state()
    assert twin.get_state() == good
    rejected = 0
    for bad in corruptions(name, good):
        obj.set_state(good)
        twin.set_state(good)
        try:
            obj.set_state(bytes(bad))
        except ValueError as e:
            assert str(e) == "set_state rejected the blob"
            rejected += 1
            assert observe(obj) == observe(twin)
            assert obj.get_state() == twin.get_state()
        else:
            observe(obj)
    assert rejected >= 12  # the tag, version, marker and size bytes at least


@pytest.mark.parametrize("field", ["floor", "coarse_pos", "refined_pos", "refined", "padding", "position",
                                   "engine consumed", "engine held"])
def test_burst_receiver_refuses_positions_past_the_stream(field):
    """The end of the last burst and every queued detection lie behind the
    stream position saved with them, and the engine has searched exactly the
    samples up to it (consumed plus held in its ring); a blob saying otherwise
    is refused before anything is applied."""
    rx, observe = stateful("KelvoBurstReceiver")
    twin, _ = stateful("KelvoBurstReceiver")
    good = bytearray(rx.get_state())
    pos = int.from_bytes(good[16:24], "little")
    head = int.from_bytes(good[116:120], "little")
    anchor = 120 + 56 * head
    engine = good.find(b"ACQR")
    consumed = int.from_bytes(good[engine + 32:engine + 40], "little")
    held = int.from_bytes(good[engine + 44:engine + 48], "little")
    at, width, value = {"floor": (104, 8, pos + 1), "coarse_pos": (anchor, 8, pos + 1),
                        "refined_pos": (anchor + 8, 8, pos + 1), "refined": (anchor + 48, 4, 2),
                        "padding": (anchor + 52, 4, 1), "position": (16, 8, pos + 1),
                        "engine consumed": (engine + 32, 8, consumed + 1),
                        "engine held": (engine + 44, 4, held - 1)}[field]
    if field == "refined_pos":
        good[anchor + 48:anchor + 52] = (1).to_bytes(4, "little")
        rx.set_state(bytes(good))  # a refined anchor no later than the position is taken
        twin.set_state(bytes(good))
    bad = bytearray(good)
    bad[at:at + width] = value.to_bytes(width, "little")
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        rx.set_state(bytes(bad))
    assert observe(rx) == observe(twin)
