"""The halvex.dsp classes: streaming over any split, checkpoints through
get_state/set_state, copy and pickle, reset, the out= rules, clean errors and
real signatures, for every class from one table."""
import copy
import inspect
import pickle
import zlib

import numpy as np
import pytest

from halvex import dsp

RNG = np.random.default_rng(38)


def cnoise(n, seed=0, scale=0.3):
    r = np.random.default_rng(seed)
    return (scale * (r.standard_normal(n) + 1j * r.standard_normal(n))).astype(np.complex64)


def bpsk(n_sym, sps, seed=1, freq=0.0):
    r = np.random.default_rng(seed)
    s = np.repeat(1.0 - 2.0 * r.integers(0, 2, n_sym), sps)
    return (s * np.exp(2j * np.pi * freq * np.arange(s.size))).astype(np.complex64)


CODE = np.random.default_rng(5).integers(0, 2, 63).astype(np.uint8)
REF = cnoise(64, seed=9)


def dll_signal(n):
    chips = np.repeat(1.0 - 2.0 * CODE.astype(float), 4)
    return np.tile(chips, n // chips.size + 1)[:n].astype(np.complex64) + cnoise(n, 3, 0.1)


# name: (factory, input(n), method, call kwargs, split granularity)
CASES = {
    "Fir": (lambda: dsp.Fir(taps=np.hanning(17)), lambda n: cnoise(n), "execute", {}, 1),
    "FirComplex": (lambda: dsp.Fir(taps=cnoise(9, 4)), lambda n: cnoise(n), "execute", {}, 1),
    "Agc": (lambda: dsp.Agc(ref_db=-3.0, bw=0.01), lambda n: cnoise(n), "steps", {}, 8),
    "Cic": (lambda: dsp.Cic(R=8), lambda n: cnoise(n), "decimate", {}, 1),
    "HalfBand": (lambda: dsp.HalfBand(), lambda n: cnoise(n), "execute", {}, 1),
    "HalfBandReal": (lambda: dsp.HalfBandReal(), lambda n: cnoise(n).real.copy(), "execute", {}, 1),
    "Resampler": (lambda: dsp.Resampler(rate=0.73), lambda n: cnoise(n), "execute", {}, 1),
    "ResamplerUp": (lambda: dsp.Resampler(rate=2.3), lambda n: cnoise(n), "execute", {}, 1),
    "RateConverter": (lambda: dsp.RateConverter(rate=0.093), lambda n: cnoise(n), "execute", {}, 1),
    "RateConverterMatched": (lambda: dsp.RateConverter(rate=0.41, sps=4.0), lambda n: cnoise(n), "execute", {}, 1),
    "Farrow": (lambda: dsp.Farrow(mode=2), lambda n: cnoise(n), "delay", {"mu": 0.3}, 1),
    "Nco": (lambda: dsp.Nco(scale=1000, norm_freq=0.0123), lambda n: RNG.standard_normal(n) * 1e-3, "steps_ctrl",
            {}, 1),
    "LoopFilter": (lambda: dsp.LoopFilter(bn=0.02), lambda n: np.random.default_rng(2).standard_normal(n), "steps",
                   {}, 1),
    "Oscillator": (lambda: dsp.Oscillator(norm_freq=0.01),
                   lambda n: np.random.default_rng(2).standard_normal(n) * 1e-3, "steps_ctrl", {}, 1),
    "Costas": (lambda: dsp.Costas(period_samples=8, bn=0.05, init_norm_freq=0.002),
               lambda n: bpsk(n // 8 + 1, 8, freq=0.0023)[:n] + cnoise(n, 2, 0.2), "steps", {}, 1),
    "Dll": (lambda: dsp.Dll(code=CODE, sps=4, init_chip=0.2), dll_signal, "steps", {}, 1),
    "DllSegments": (lambda: dsp.Dll(code=CODE, sps=4, segments=3), dll_signal, "steps", {}, 1),
    "MpskReceiver": (lambda: dsp.MpskReceiver(m=2, sps=8.0, pulse=0, freq=0.001),
                     lambda n: bpsk(n // 8 + 1, 8, freq=0.0012)[:n] + cnoise(n, 2, 0.2), "bits", {}, 1),
    "MpskReceiverSymbols": (lambda: dsp.MpskReceiver(m=4, sps=6.5),
                            lambda n: cnoise(n, 7), "steps", {}, 1),
    "MpskReceiverReal": (lambda: dsp.MpskReceiverReal(m=2, sps=20.0, pulse=0, freq=0.25),
                         lambda n: (bpsk(n // 20 + 1, 20, freq=0.25)[:n].real + 0.1 * cnoise(n).real).astype(
                             np.float32), "bits", {}, 1),
    "SymbolSync": (lambda: dsp.SymbolSync(sps=4), lambda n: bpsk(n // 4 + 1, 4)[:n] + cnoise(n, 2, 0.1), "steps",
                   {}, 1),
    "RateSync": (lambda: dsp.RateSync(in_sps=7.3), lambda n: cnoise(n), "steps", {}, 1),
    "Ddc": (lambda: dsp.Ddc(freq=-0.1, rate=0.3), lambda n: cnoise(n), "execute", {}, 1),
    "DdcMatched": (lambda: dsp.Ddc(freq=0.05, rate=0.2, sps=2.0), lambda n: cnoise(n), "execute", {}, 1),
    "DdcReal": (lambda: dsp.DdcReal(freq=0.01, rate=0.2), lambda n: cnoise(n).real.copy(), "execute", {}, 1),
    "Psd": (lambda: dsp.Psd(seg_len=32, mode=1, alpha=0.3), lambda n: cnoise(n), "accumulate", {}, 32),
    "Trace": (lambda: dsp.Trace(n=16, mode=2), lambda n: RNG.standard_normal(n).astype(np.float32), "accumulate",
              {}, 16),
    "Correlator": (lambda: dsp.Correlator(ref=REF, integrations=2, q=128), lambda n: cnoise(n), "execute", {}, 64),
    "ReferenceDetector": (lambda: dsp.ReferenceDetector(ref=REF, threshold=0.0),
                          lambda n: np.tile(REF, n // 64 + 1)[:n] + cnoise(n, 4, 0.1), "push", {}, 1),
    "CarrierAcquisition": (lambda: dsp.CarrierAcquisition(sample_rate=1000.0, symbol_rate=100.0, sequential=True,
                                                          max_blocks=400, snr_amp=0.5),
                           lambda n: cnoise(n), "steps", {}, 1),
    "PnGenerator": (lambda: dsp.PnGenerator(poly=0x48, seed=1, degree=7), None, "generate", {}, 1),
    "GoldGenerator": (lambda: dsp.GoldGenerator(poly1=0x12, seed1=1, poly2=0x1E, seed2=3, degree=5), None,
                      "generate", {}, 1),
    "PulseShaper": (lambda: dsp.PulseShaper(sps=4, span=5, beta=0.3), lambda n: cnoise(n), "execute", {}, 1),
}

STATEFUL = [k for k in CASES]


def feed(obj, case, x):
    """Runs the case's method over x (or generates len-x bits) and returns what
    the object gives back, as one comparable value."""
    _, _, method, kw, _ = CASES[case]
    fn = getattr(obj, method)
    if CASES[case][1] is None:
        return fn(x, **kw)
    r = fn(x, **kw)
    return r


def result(obj, case):
    """What a call-free read of the object gives (for consuming methods)."""
    if case == "Psd":
        return obj.power_twosided()
    if case == "Trace":
        return obj.value()
    if case == "CarrierAcquisition":
        return np.array([obj.blocks, obj.block_fill, obj.ready, obj.freq_offset_hz])
    return None


def run(obj, case, blocks):
    outs = [feed(obj, case, b) for b in blocks]
    if isinstance(outs[0], np.ndarray):
        out = np.concatenate(outs) if outs else np.array([])
    else:
        out = np.array(outs, dtype=object)
    return out, result(obj, case)


def blocks_of(case, n, seed):
    """The input of n samples (or n bits for generators) cut at random points
    that respect the case's granularity."""
    make, gran = CASES[case][1], CASES[case][4]
    r = np.random.default_rng(seed)
    units = n // gran
    cuts = np.sort(r.choice(np.arange(1, units), size=min(7, units - 1), replace=False)) * gran
    if make is None:
        edges = np.concatenate([[0], cuts, [units * gran]])
        return [int(b - a) for a, b in zip(edges[:-1], edges[1:])], [units * gran]
    x = make(units * gran)
    return np.split(x, cuts), [x]


def same(a, b):
    if a is None or b is None:
        assert a is None and b is None
        return
    if a.dtype == object:
        assert list(a) == list(b)
        return
    assert a.dtype == b.dtype
    np.testing.assert_array_equal(a.view(np.uint8) if a.dtype.fields is None else a, b.view(np.uint8) if b.dtype.fields is None else b)


N = 4096


@pytest.mark.parametrize("case", STATEFUL)
def test_any_split_gives_one_calls_output(case):
    parts, whole = blocks_of(case, N, seed=zlib.crc32(case.encode()))
    a, ra = run(CASES[case][0](), case, whole)
    b, rb = run(CASES[case][0](), case, parts)
    if a.dtype != object:
        same(a, b)
    else:  # counts per call differ with the split; their sum does not
        assert sum(v or 0 for v in a) == sum(v or 0 for v in b)
    same(ra, rb)


COPIES = {
    "pickle": lambda o: pickle.loads(pickle.dumps(o)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "state": lambda o: restored(type(o)(**o.args), o.get_state()),
}


def restored(obj, blob):
    obj.set_state(blob)
    return obj


@pytest.mark.parametrize("how", list(COPIES))
@pytest.mark.parametrize("case", STATEFUL)
def test_copy_mid_stream_continues_the_same(case, how):
    parts, _ = blocks_of(case, N, seed=7)
    half = len(parts) // 2
    obj = CASES[case][0]()
    run(obj, case, parts[:half])
    twin = COPIES[how](obj)
    assert twin is not obj
    a, ra = run(obj, case, parts[half:])
    b, rb = run(twin, case, parts[half:])
    same(a, b)
    same(ra, rb)


@pytest.mark.parametrize("case", STATEFUL)
def test_reset_restarts_and_blob_checks(case):
    parts, _ = blocks_of(case, N, seed=11)
    fresh, rf = run(CASES[case][0](), case, parts)
    obj = CASES[case][0]()
    run(obj, case, parts[:3])
    obj.reset()
    again, ra = run(obj, case, parts)
    same(fresh, again)
    same(rf, ra)
    blob = obj.get_state()
    assert len(blob) == obj.state_bytes()
    with pytest.raises(TypeError):
        obj.set_state(bytearray(blob))
    with pytest.raises(ValueError):
        obj.set_state(blob[:-1])
    with pytest.raises(ValueError):
        obj.set_state(b"XXXX" + blob[4:])


NATIVE = [c for c in CASES if c not in ("PulseShaper",)]


@pytest.mark.parametrize("case", NATIVE)
def test_destroyed_and_wrong_inputs_raise_cleanly(case):
    obj = CASES[case][0]()
    _, make, method, kw, gran = CASES[case]
    fn = getattr(obj, method)
    if make is not None:
        x = make(4 * gran * 16)
        bad = x.astype(np.complex128) if x.dtype == np.complex64 else x.astype(np.complex64)
        with pytest.raises(TypeError):
            fn(bad, **kw)
        if "out" in inspect.signature(fn).parameters:
            with pytest.raises(TypeError, match="out must be"):
                fn(x, out=np.zeros(x.size * 8, np.complex128), **kw)
    obj.destroy()
    obj.destroy()
    with pytest.raises(RuntimeError, match="destroyed"):
        obj.reset()
    with pytest.raises(RuntimeError, match="destroyed"):
        obj.get_state()
    with pytest.raises(RuntimeError, match="destroyed"):
        pickle.dumps(obj)


@pytest.mark.parametrize("case", [c for c in NATIVE if "out" in inspect.signature(getattr(CASES[c][0](),
                                                                                            CASES[c][2])).parameters])
def test_out_buffer_rules(case):
    _, make, method, kw, gran = CASES[case]
    x = make(64 * gran) if make else 256
    a = getattr(CASES[case][0](), method)(x, **kw)
    obj = CASES[case][0]()
    fn = getattr(obj, method)
    probe = copy.deepcopy(obj)
    need = getattr(probe, method)(x, **kw).size
    big = np.zeros(x.size * 8 + 64 if make else 4 * x, a.dtype)
    b = fn(x, out=big, **kw)
    assert b.base is big and b.size == need
    np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError, match=r"out has 0 elements, need >= \d+"):
        fn(x, out=np.zeros(0, a.dtype), **kw)


# ---- signatures and documentation ------------------------------------------------------

NATIVE_CLASSES = [getattr(dsp, n) for n in dsp.__all__ if isinstance(getattr(dsp, n), type)
                  and getattr(dsp, n).__module__ == "halvex.dsp" and hasattr(getattr(dsp, n), "state_bytes")]


@pytest.mark.parametrize("cls", NATIVE_CLASSES, ids=lambda c: c.__name__)
def test_signature_docs_and_names(cls):
    sig = inspect.signature(cls)
    assert list(sig.parameters) and "args" not in sig.parameters
    assert cls.__doc__ and "Example" in cls.__doc__
    assert cls.__module__ == "halvex.dsp" and getattr(dsp, cls.__name__) is cls
    for name, member in vars(cls).items():
        if callable(member) and not name.startswith("__"):
            s = inspect.signature(member)  # raises when no text signature
            assert "self" in s.parameters, name


def test_constructor_records_its_arguments():
    f = dsp.Fir(taps=[1.0, 2.0, 3.0])
    t = f.args["taps"]
    assert t.dtype == np.float32 and t.tolist() == [1, 2, 3]
    t[0] = 9  # a copy: the object and its pickle keep their own
    assert f.args["taps"][0] == 1
    r = dsp.RateConverter(0.5)
    assert r.args == {"rate": 0.5, "comp": 1, "sps": 0.0, "pulse": 1, "span": 8, "bank_phases": 64, "beta": 0.35}
    assert dsp.RateConverter(**r.args).stages == r.stages


BAD = [
    (dsp.Fir, dict(taps=[]), ValueError, "Fir: taps"),
    (dsp.Cic, dict(R=6), ValueError, "power of two"),
    (dsp.Cic, dict(R=-2), ValueError, "R must be >= 0"),
    (dsp.Cic, dict(R=2 ** 33), ValueError, "R must be <= 4294967295"),
    (dsp.Cic, dict(R=2.5), TypeError, None),
    (dsp.Agc, dict(bw=0.0), ValueError, "0 < bw < 1"),
    (dsp.Resampler, dict(rate=0.0), ValueError, "Resampler"),
    (dsp.Resampler, dict(rate=float("nan")), ValueError, "Resampler"),
    (dsp.Resampler, dict(rate=1.0, bank=np.ones(8, np.float32)), ValueError, "2-D"),
    (dsp.Resampler, dict(rate=1.0, bank=np.ones((3, 4), np.float32)), ValueError, "power of two"),
    (dsp.RateConverter, dict(rate=-1.0), ValueError, "RateConverter"),
    (dsp.RateConverter, dict(rate=0.5, sps=4.0, beta=2.0), ValueError, "beta"),
    (dsp.Costas, dict(period_samples=0), ValueError, "period_samples"),
    (dsp.Costas, dict(zeta=0.0), ValueError, "zeta"),
    (dsp.Dll, dict(code=np.zeros(0, np.uint8)), ValueError, "code"),
    (dsp.Dll, dict(code=CODE, segments=0), ValueError, "segments"),
    (dsp.Dll, dict(code=np.array([0.5, 1.5])), TypeError, None),
    (dsp.LoopFilter, dict(bn=float("inf")), ValueError, "LoopFilter"),
    (dsp.MpskReceiver, dict(m=3), ValueError, "m in"),
    (dsp.MpskReceiver, dict(sps=1.0), ValueError, "MpskReceiver"),
    (dsp.SymbolSync, dict(sps=1), ValueError, "sps"),
    (dsp.RateSync, dict(in_sps=1.0), ValueError, "in_sps"),
    (dsp.Ddc, dict(freq=0.0, rate=0.0), ValueError, "rate"),
    (dsp.DdcReal, dict(freq=0.0, rate=0.6), ValueError, "rate < 0.5"),
    (dsp.Psd, dict(seg_len=1), ValueError, "seg_len"),
    (dsp.Trace, dict(n=0), ValueError, "n >= 1"),
    (dsp.Correlator, dict(ref=REF, q=3), ValueError, "q"),
    (dsp.CarrierAcquisition, dict(sample_rate=0.0, symbol_rate=1.0), ValueError, "sample_rate"),
    (dsp.PnGenerator, dict(poly=3, seed=0, degree=3), ValueError, "seed"),
    (dsp.GoldGenerator, dict(poly1=3, seed1=1, poly2=5, seed2=1, degree=65), ValueError, "degree"),
    (dsp.Fft, dict(n=0), ValueError, "n must be"),
    (dsp.SnrEstimator, dict(method="foo"), ValueError, "method"),
    (dsp.Fir, dict(), TypeError, "taps"),
    (dsp.Fir, dict(taps=[1.0], bogus=1), TypeError, "keyword argument"),
]


@pytest.mark.parametrize("cls,kw,exc,msg", BAD, ids=[f"{b[0].__name__}-{i}" for i, b in enumerate(BAD)])
def test_bad_parameters_raise_in_the_class_terms(cls, kw, exc, msg):
    with pytest.raises(exc, match=msg):
        cls(**kw)


STREAM_ERRORS = [
    (lambda: dsp.Psd(seg_len=32).accumulate(np.zeros(33, np.complex64)), ValueError, "multiple of the frame"),
    (lambda: dsp.Trace(n=4).accumulate(np.zeros(6, np.float32)), ValueError, "multiple of the frame"),
    (lambda: dsp.Correlator(ref=REF).execute(np.zeros(65, np.complex64)), ValueError, "multiple of the frame"),
    (lambda: dsp.Resampler(rate=1.5).execute_ctrl(np.zeros(4, np.complex64), np.zeros(3)), ValueError,
     "ctrl has 3 values, x has 4"),
    (lambda: dsp.Fft(n=8).execute(np.zeros(9, np.complex64)), ValueError, "exceeds the transform size 8"),
    (lambda: dsp.PnGenerator(poly=3, degree=2).generate(-1), ValueError, "n must be >= 0"),
    (lambda: dsp.Resampler(rate=1.5).set_rate(0.0), ValueError, "Resampler.set_rate rejected"),
    (lambda: dsp.Costas().configure(bn=0.01, zeta=-1.0), ValueError, "Costas.configure rejected"),
    (lambda: dsp.mseq(3, 40), ValueError, "give n"),
    (lambda: dsp.fft(np.zeros(0, np.complex64)), ValueError, "empty"),
    (lambda: dsp.mpsk_map([0, 1], 3), ValueError, "power of two"),
    (lambda: dsp.mpsk_soft_demap(np.ones(2, np.complex64), 16, 1.0), ValueError, "2, 4 or 8"),
    (lambda: dsp.mpsk_soft_demap(np.ones(2, np.complex64), 4, 0.0), ValueError, "sigma2"),
    (lambda: dsp.SnrEstimator("data_aided").estimate(np.ones(4, np.complex64)), ValueError, "needs the bits"),
]


@pytest.mark.parametrize("fn,exc,msg", STREAM_ERRORS)
def test_call_errors(fn, exc, msg):
    with pytest.raises(exc, match=msg):
        fn()


def test_two_dimensional_input_is_read_in_row_major_order():
    x = cnoise(256).reshape(16, 16)
    a = dsp.Fir(taps=np.hanning(7)).execute(x)
    b = dsp.Fir(taps=np.hanning(7)).execute(x.ravel())
    np.testing.assert_array_equal(a, b)


def test_fir_in_place():
    x = cnoise(300)
    ref = dsp.Fir(taps=np.hanning(9)).execute(x)
    y = x.copy()
    r = dsp.Fir(taps=np.hanning(9)).execute(y, out=y)
    np.testing.assert_array_equal(r, ref)
    np.testing.assert_array_equal(y, ref)


# ---- telemetry --------------------------------------------------------------------------

TLM = {  # case: the probe names under prefix "p" (None: whatever the object registers)
    "Agc": ["p.gain_db", "p.level_db"],
    "Costas": ["p.lock", "p.e", "p.freq", "p.locked"],
    "Dll": ["p.e", "p.rate", "p.lock", "p.locked"],
    "SymbolSync": ["p.e", "p.freq", "p.rate", "p.lock", "p.locked"],
    "RateSync": None,
    "MpskReceiver": None,
    "Ddc": None,
    "DdcMatched": None,
}


@pytest.mark.parametrize("case", list(TLM))
def test_telemetry_attach_records_detach(case):
    from halvex import telemetry

    make, inp, method, kw, _ = CASES[case]
    with telemetry.Ring(1 << 16) as ring:
        obj = make()
        obj.set_telemetry(ring, "p")
        names = ring.probes()
        if TLM[case] is not None:
            assert names == TLM[case]
        assert ring.attachments == 1
        getattr(obj, method)(inp(4096), **kw)
        if names:
            assert len(ring.read()) > 0
        obj.set_telemetry(None, "p")
        assert ring.attachments == 0
        getattr(obj, method)(inp(4096), **kw)
        assert len(ring.read()) == 0
        with pytest.raises(ValueError, match=r"set_telemetry failed \(rc=-?\d+\)"):
            obj.set_telemetry(ring, "x" * 40)
        assert ring.attachments == 0
        obj.set_telemetry(ring, "p")
        obj.destroy()  # releases the ring
        assert ring.attachments == 0


# ---- hostile input ----------------------------------------------------------------------

@pytest.mark.parametrize("case", [c for c in NATIVE if CASES[c][1] is not None or CASES[c][2] == "generate"])
def test_argument_conversion_that_destroys_the_object(case):
    """The native object is looked up only after the arguments are converted:
    a conversion that destroys the object gives "destroyed", one that rebuilds
    it in place leaves a working object."""
    from hxtest import Hook

    make, inp, method, kw, gran = CASES[case]
    o = make()
    args = o.args
    with pytest.raises(RuntimeError, match="^destroyed$"):
        getattr(o, method)(Hook(o.destroy, 4 * gran), **kw)
    o.__init__(**args)
    getattr(o, method)(Hook(lambda: o.__init__(**args), 4 * gran), **kw)
    getattr(o, method)(Hook(lambda: None, 4 * gran), **kw)


def corruptions(blob, seed):
    for i in range(16):  # every header byte
        b = bytearray(blob)
        b[i] ^= 0xFF
        yield bytes(b)
    r = np.random.default_rng(seed)
    for _ in range(40):  # random words anywhere in the payload
        b = bytearray(blob)
        if len(b) <= 24:
            break
        off = int(r.integers(16, len(b) - 8))
        b[off:off + 8] = r.integers(0, 256, 8, dtype=np.uint8).tobytes()
        yield bytes(b)


@pytest.mark.parametrize("case", [c for c in NATIVE])
def test_corrupted_blob_is_refused_cleanly_or_runs_on(case):
    """A corrupted blob is refused with "set_state rejected the blob" (the
    object then goes on exactly like a twin that never saw it) or taken, after
    which the object still runs without fault (the sanitizer run checks the
    memory)."""
    parts, _ = blocks_of(case, 2048, seed=3)
    obj = CASES[case][0]()
    twin = CASES[case][0]()
    run(obj, case, parts[:2])
    run(twin, case, parts[:2])
    good = obj.get_state()
    for bad in corruptions(good, zlib.crc32(case.encode())):
        obj.set_state(good)
        try:
            obj.set_state(bad)
        except ValueError as e:
            assert str(e) == "set_state rejected the blob"
            assert obj.get_state() == good
        else:
            with np.errstate(all="ignore"):
                run(obj, case, parts[2:4])
    obj.set_state(good)
    a, ra = run(obj, case, parts[2:])
    b, rb = run(twin, case, parts[2:])
    same(a, b)
    same(ra, rb)


def test_the_lock_is_released_and_the_object_is_busy_meanwhile():
    """A long execute runs without the interpreter lock: another thread runs
    meanwhile, and every use of the same object there is refused as busy."""
    import threading

    f = dsp.Fir(taps=np.hanning(255))
    x = cnoise(1 << 22)
    want = dsp.Fir(taps=np.hanning(255)).execute(x)
    seen = []
    t = threading.Thread(target=lambda: seen.append(f.execute(x)))
    t.start()
    busy = []
    while t.is_alive() and not busy:
        try:
            f.num_taps
        except RuntimeError as err:
            busy.append(str(err))
            for call in (f.destroy, f.reset, f.get_state, lambda: pickle.dumps(f), lambda: f.execute(x[:8])):
                with pytest.raises(RuntimeError, match="busy"):
                    call()
    t.join()
    assert busy == ["object is busy in another thread"]
    np.testing.assert_array_equal(seen[0], want)  # the call finished undisturbed
