"""Hostile Python input across the four extension modules: argument
conversions that run Python code, extreme sizes and floats, odd arrays, and
corrupted state blobs. Nothing may crash (the --asan run checks memory);
every call either raises a clean exception or behaves as documented."""
import numpy as np
import pytest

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


class Hook:
    """Runs `fn` whenever NumPy or the argument parser converts it."""

    def __init__(self, fn, value=4):
        self.fn, self.value = fn, value

    def __array__(self, dtype=None, copy=None):
        self.fn()
        return np.ones(self.value, dtype or np.complex64)

    def __index__(self):
        self.fn()
        return self.value

    def __float__(self):
        self.fn()
        return float(self.value)

    def __len__(self):
        self.fn()
        return 0


PPE = (kelvo.PolynomialPhaseEstimator, (64,))
ACQ_ = (kelvo.Acquisition, (ACQ,))
BACQ = (kelvo.BurstAcquisition, (ACQ, 4))
BD = (kelvo.BurstDemod, (DATA, 2, 1e6, 0.0, 0.0, 32))
KBRX = (kelvo.KelvoBurstReceiver, (ACQ, DATA, SYNC, 4, 2, 1e6, 32))
LD = (detection.LockDet, ())
SF = (detection.SyncFinder, (SYNC,))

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
    "lockdet.step": (LD, lambda o, h: o.step(h)),
    "lockdet.steps": (LD, lambda o, h: o.steps(h)),
    "lockdet.configure": (LD, lambda o, h: o.configure(1.0, h, 1, 1)),
    "lockdet.up_thresh": (LD, lambda o, h: setattr(o, "up_thresh", h)),
    "lockdet.down_thresh": (LD, lambda o, h: setattr(o, "down_thresh", h)),
    "syncfinder.find": (SF, lambda o, h: o.find(h)),
    "syncfinder.max_errors_for": (SF, lambda o, h: o.max_errors_for(100, h)),
}


@pytest.mark.parametrize("name", CONVERTING)
def test_argument_conversion_that_destroys_the_object(name):
    """The native object is looked up only after the arguments are
    converted: a conversion that destroys the object gives "destroyed", one
    that rebuilds it in place (__init__ again) leaves a working object, and
    neither has the call use freed memory."""
    (cls, args), call = CONVERTING[name]
    o = cls(*args)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        call(o, Hook(o.destroy))
    o.__init__(*args)
    call(o, Hook(lambda: o.__init__(*args)))
    call(o, Hook(lambda: None))  # and stays usable


class Finalizing(np.ndarray):
    """An ndarray subclass whose next new instance runs `hook`."""

    hook = None

    def __array_finalize__(self, obj):
        hook, Finalizing.hook = Finalizing.hook, None
        if hook:
            hook()


@pytest.mark.parametrize("name", ["kbrx.push", "bd.demod", "lockdet.steps"])
def test_copies_made_after_the_lookup_run_no_python_code(name):
    """Copies the binding makes after it took the native pointer (an input
    overlapping `out`, a non-contiguous `out`) are base-class arrays: a
    subclass's __array_finalize__ cannot destroy the object under the call."""
    buf = np.zeros(1 << 16, np.uint8)
    if name == "lockdet.steps":
        o = detection.LockDet(up_thresh=0.5)
        x, out, expect = np.ones(10), np.zeros(20, np.int32).view(Finalizing)[::2], np.ones(10, np.int32)
    else:
        o = KBRX[0](*KBRX[1]) if name == "kbrx.push" else BD[0](*BD[1])
        x, out, expect = buf.view(np.complex64)[:1000].view(Finalizing), buf, np.zeros(0, np.uint8)
    Finalizing.hook = o.destroy
    got = (o.steps if name == "lockdet.steps" else o.push if name == "kbrx.push" else o.demod)(x, out=out)
    assert Finalizing.hook == o.destroy  # never called
    Finalizing.hook = None
    np.testing.assert_array_equal(got, expect)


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


@pytest.mark.parametrize("name", ["LockDet", "BurstAcquisition", "BurstAcquisition looks", "KelvoBurstReceiver"])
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


@pytest.mark.parametrize("field", ["floor", "coarse_pos", "refined_pos", "refined", "padding"])
def test_burst_receiver_refuses_positions_past_the_stream(field):
    """The end of the last burst and every queued detection lie behind the
    stream position saved with them; a blob saying otherwise is refused
    before anything is applied."""
    rx, observe = stateful("KelvoBurstReceiver")
    twin, _ = stateful("KelvoBurstReceiver")
    good = bytearray(rx.get_state())
    pos = int.from_bytes(good[16:24], "little")
    head = int.from_bytes(good[116:120], "little")
    anchor = 120 + 56 * head
    at, width, value = {"floor": (104, 8, pos + 1), "coarse_pos": (anchor, 8, pos + 1),
                        "refined_pos": (anchor + 8, 8, pos + 1), "refined": (anchor + 48, 4, 2),
                        "padding": (anchor + 52, 4, 1)}[field]
    if field == "refined_pos":
        good[anchor + 48:anchor + 52] = (1).to_bytes(4, "little")
        rx.set_state(bytes(good))  # a refined anchor no later than the position is taken
        twin.set_state(bytes(good))
    bad = bytearray(good)
    bad[at:at + width] = value.to_bytes(width, "little")
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        rx.set_state(bytes(bad))
    assert observe(rx) == observe(twin)
