"""Each halvex.dsp class gives the bits of its exported C functions: the same
object created and run through ctypes on the same input yields identical
outputs and identical state blobs."""
import ctypes as C

import numpy as np
import pytest

from halvex import dsp
from hxtest import proto

vp, sz, u32, u64, i32, i64, dbl = C.c_void_p, C.c_size_t, C.c_uint32, C.c_uint64, C.c_int32, C.c_int64, C.c_double


def cnoise(n, seed=0, scale=0.3):
    r = np.random.default_rng(seed)
    return (scale * (r.standard_normal(n) + 1j * r.standard_normal(n))).astype(np.complex64)


TAPS = np.hanning(21).astype(np.float32)
CODE = np.random.default_rng(5).integers(0, 2, 31).astype(np.uint8)
MPSK = (4, 0, 1, 8, 0, 0, 6.5, 0.35, 0.01, 0.0, 0.005, 0.0, 0.001, 0.0, 1)

# Conventions of the native producing calls:
#   "cap":  fn(h, in, n, out, cap) -> count           "nocap": fn(h, in, n, out) -> count
#   "agc":  fn(h, in, out, n)                          "gen":   fn(h, n, out, cap) -> count
#   "mu":   fn(h, in, n, out, cap, mu) -> count        "lf":    fn(h, in(f64), out(f64), n)
# name: (python factory, C prefix, create name, create argtypes, create args, run name, convention,
#        input maker, output dtype, extra)
CASES = {
    "Fir": (lambda: dsp.Fir(taps=TAPS), "fir", "fir_create_real", (vp, u64), (TAPS.ctypes.data, TAPS.size),
            "fir_execute", "nocap", cnoise, np.complex64, ()),
    "Agc": (lambda: dsp.Agc(ref_db=-3.0, bw=0.01, alpha=0.5), "agc", "agc_create", (dbl, dbl, dbl), (-3.0, 0.01, 0.5),
            "agc_steps", "agc", cnoise, np.complex64, ()),
    "Cic": (lambda: dsp.Cic(R=16), "cic", "cic_create", (u32,), (16,), "cic_decimate", "cap", cnoise, np.complex64,
            ()),
    "Resampler": (lambda: dsp.Resampler(rate=0.61), "resamp", "resamp_create", (dbl,), (0.61,), "resamp_execute",
                  "cap", cnoise, np.complex64, ()),
    "RateConverter": (lambda: dsp.RateConverter(rate=0.07, comp=1), "RateConverter", "RateConverter_create",
                      (i32, dbl), (1, 0.07), "RateConverter_execute", "cap", cnoise, np.complex64, ()),
    "RateConverterMatched": (lambda: dsp.RateConverter(rate=0.3, sps=4.0, pulse=1, span=6, bank_phases=32, beta=0.25),
                             "RateConverter", "RateConverter_create_matched", (i32, u32, u64, u64, dbl, dbl, dbl),
                             (1, 1, 6, 32, 0.3, 0.25, 4.0), "RateConverter_execute", "cap", cnoise, np.complex64, ()),
    "Farrow": (lambda: dsp.Farrow(mode=2), "farrow", "farrow_create", (i32,), (2,), "farrow_delay", "mu", cnoise,
               np.complex64, (0.37,)),
    "LoopFilter": (lambda: dsp.LoopFilter(bn=0.03, zeta=0.8, t_update=1.0), "loop_filter", "loop_filter_create",
                   (dbl, dbl, dbl), (0.03, 0.8, 1.0), "loop_filter_steps", "lf",
                   lambda n: np.random.default_rng(1).standard_normal(n), np.float64, ()),
    "Oscillator": (lambda: dsp.Oscillator(norm_freq=0.0371), "lo", "lo_create", (dbl,), (0.0371,), "lo_steps", "gen",
                   None, np.complex64, ()),
    "Costas": (lambda: dsp.Costas(period_samples=4, bn=0.03, zeta=0.7, init_norm_freq=0.001, bn_fll=0.001), "costas",
               "costas_create", (u64, dbl, dbl, dbl, dbl), (4, 0.03, 0.7, 0.001, 0.001), "costas_steps", "cap",
               cnoise, np.complex64, ()),
    "Dll": (lambda: dsp.Dll(code=CODE, sps=3, segments=2, init_chip=0.3, bn=0.002, zeta=0.7, spacing=0.5), "dll",
            "dll_create", (vp, u64, u64, u64, dbl, dbl, dbl, dbl), (CODE.ctypes.data, CODE.size, 3, 2, 0.3, 0.002,
                                                                     0.7, 0.5), "dll_steps", "cap", cnoise,
            np.complex64, ()),
    "MpskReceiver": (lambda: dsp.MpskReceiver(**dict(zip(
        ["m", "m_out", "pulse", "span", "differential", "bank_phases", "sps", "beta", "bn_carrier", "zeta",
         "bn_timing", "lock_thresh", "freq", "bn_agc_ratio", "agc"], MPSK))), "mpsk_receiver", "mpsk_receiver_create",
        (i32, i64, u32, i32, i32, u64, dbl, dbl, dbl, dbl, dbl, dbl, dbl, dbl, u64), MPSK, "mpsk_receiver_steps", "cap",
        cnoise, np.complex64, ()),
    "SymbolSync": (lambda: dsp.SymbolSync(sps=4, mode=2, ted=0, bn=0.01, zeta=0.7), "symsync", "symsync_create",
                   (u64, i32, i32, dbl, dbl), (4, 2, 0, 0.01, 0.7), "symsync_steps", "cap", cnoise, np.complex64, ()),
    "RateSync": (lambda: dsp.RateSync(in_sps=5.3, pulse=1, span=6, sps=2, bank_phases=32, ted=0, beta=0.3, bn=0.01,
                                      zeta=0.7), "ratesync", "ratesync_create",
                 (u32, u64, u64, u64, u32, dbl, dbl, dbl, dbl), (1, 6, 2, 32, 0, 5.3, 0.3, 0.01, 0.7),
                 "ratesync_steps", "cap", cnoise, np.complex64, ()),
    "Ddc": (lambda: dsp.Ddc(freq=-0.123, rate=0.27), "ddc", "ddc_create", (dbl, dbl), (-0.123, 0.27), "ddc_execute",
            "cap", cnoise, np.complex64, ()),
    "HalfBand": (lambda: dsp.HalfBand(), "hbdecim", "hbdecim_create", (u64, vp), None, "hbdecim_execute", "cap",
                 cnoise, np.complex64, ()),
    "PnGenerator": (lambda: dsp.PnGenerator(poly=0x48, seed=5, degree=7, form=1), "pn", "pn_create",
                    (u64, u64, u32, i32), (0x48, 5, 7, 1), "pn_generate", "gen", None, np.uint8, ()),
}

HB_TABLE = np.array([0.001579053234308958, -0.004675773438066244, 0.010443178936839104, -0.020174624398350716,
                     0.035798925906419754, -0.06086637079715729, 0.10411340743303299, -0.19753780961036682,
                     0.6316009163856506, 0.6316009163856506, -0.19753780961036682, 0.10411340743303299,
                     -0.06086637079715729, 0.035798925906419754, -0.020174624398350716, 0.010443178936839104,
                     -0.004675773438066244, 0.001579053234308958, 0.0], np.float32)


class Handle:
    """One native object through ctypes."""

    def __init__(self, lib, case):
        _, self.prefix, create, cargs, args, run, self.conv, self.make, self.dtype, self.extra = CASES[case]
        if args is None:  # the half-band decimator on the library's table
            args = (HB_TABLE.size, HB_TABLE.ctypes.data)
        self.lib = lib
        self.h = proto(lib, create, vp, *cargs)(*args)
        assert self.h
        inp = {"cap": (vp, vp, sz, vp, sz), "nocap": (vp, vp, sz, vp), "agc": (vp, vp, vp, sz),
               "gen": (vp, sz, vp, sz), "mu": (vp, vp, sz, vp, sz, dbl), "lf": (vp, vp, vp, sz)}[self.conv]
        restype = None if self.conv in ("agc", "lf") else sz
        self.run = proto(lib, run, restype, *inp)

    def __call__(self, x):
        if self.conv == "gen":
            out = np.zeros(x, self.dtype)
            got = self.run(self.h, x, out.ctypes.data, x)
            return out[:got]
        out = np.zeros(x.size * 4 + 64, self.dtype)
        if self.conv == "cap":
            got = self.run(self.h, x.ctypes.data, x.size, out.ctypes.data, out.size)
        elif self.conv == "nocap":
            got = self.run(self.h, x.ctypes.data, x.size, out.ctypes.data)
        elif self.conv == "mu":
            got = self.run(self.h, x.ctypes.data, x.size, out.ctypes.data, out.size, *self.extra)
        else:
            self.run(self.h, x.ctypes.data, out.ctypes.data, x.size)
            got = x.size
        return out[:got]

    def state(self):
        n = proto(self.lib, self.prefix + "_state_bytes", sz, vp)(self.h)
        b = C.create_string_buffer(n)
        proto(self.lib, self.prefix + "_get_state", None, vp, vp)(self.h, b)
        return b.raw

    def close(self):
        proto(self.lib, self.prefix + "_destroy", None, vp)(self.h)


METHOD = {"Fir": "execute", "Agc": "steps", "Cic": "decimate", "Resampler": "execute", "RateConverter": "execute",
          "RateConverterMatched": "execute", "Farrow": "delay", "LoopFilter": "steps", "Oscillator": "steps",
          "Costas": "steps", "Dll": "steps", "MpskReceiver": "steps", "SymbolSync": "steps", "RateSync": "steps",
          "Ddc": "execute", "HalfBand": "execute", "PnGenerator": "generate"}


@pytest.mark.parametrize("case", list(CASES))
def test_class_gives_the_c_functions_bits(kelvo_lib, case):
    h = Handle(kelvo_lib, case)
    try:
        obj = CASES[case][0]()
        fn = getattr(obj, METHOD[case])
        kw = {"mu": h.extra[0]} if h.conv == "mu" else {}
        for k, n in enumerate([1000, 1, 4096, 333]):  # blocks of the same stream for both
            x = n if h.make is None else h.make(n) if h.conv == "lf" else cnoise(n, seed=k)
            a = fn(x, **kw)
            b = h(x)
            assert a.dtype == b.dtype
            np.testing.assert_array_equal(a.view(np.uint8), b.view(np.uint8))
            assert obj.get_state() == h.state()
    finally:
        h.close()
