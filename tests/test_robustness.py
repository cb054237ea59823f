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
