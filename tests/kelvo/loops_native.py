"""ctypes view of the tracking-loop objects (loop filter, oscillator, Costas
loop, delay-locked loop) and readers of their state blobs."""
import contextlib
import ctypes as C
import struct

import numpy as np

from hxtest import proto

vp, sz, u32, u64, i32, dbl = C.c_void_p, C.c_size_t, C.c_uint32, C.c_uint64, C.c_int32, C.c_double
cp = C.c_char_p


class Native:
    """Exported functions of one object family, declared on first use."""

    SIGS = {}

    def __init__(self, lib, prefix):
        self.lib, self.prefix = lib, prefix

    def __getattr__(self, name):
        restype, *args = self.SIGS[name]
        fn = proto(self.lib, f"{self.prefix}_{name}", restype, *args)
        setattr(self, name, fn)
        return fn

    @contextlib.contextmanager
    def owned(self, factory):
        """A maker of handles from factory(*args) (each checked non-null),
        all destroyed on exit."""
        made = []

        def make(*args, **kw):
            h = factory(*args, **kw)
            assert h
            made.append(h)
            return h

        try:
            yield make
        finally:
            for h in made:
                self.destroy(h)

    def state(self, h):
        b = C.create_string_buffer(self.state_bytes(h))
        self.get_state(h, b)
        return b.raw

    def set_state_bytes(self, h, blob):
        return self.set_state(h, C.create_string_buffer(bytes(blob), len(blob)))


class LoopFilter(Native):
    SIGS = {
        "wn": (dbl, dbl, dbl),
        "init": (C.c_int, vp, dbl, dbl, dbl),
        "configure": (C.c_int, vp, dbl, dbl, dbl),
        "create": (vp, dbl, dbl, dbl),
        "destroy": (None, vp),
        "reset": (None, vp),
        "state_bytes": (sz, vp),
        "get_state": (None, vp, vp),
        "set_state": (C.c_int, vp, vp),
        "steps": (None, vp, vp, vp, sz),
    }

    def fields(self, h):
        """kp, ki, integ, bn, zeta, t_update from the blob."""
        return struct.unpack_from("<6d", self.state(h), 16)

    def step(self, h, errors):
        e = np.ascontiguousarray(errors, np.float64)
        out = np.empty_like(e)
        self.steps(h, e.ctypes.data, out.ctypes.data, len(e))
        return out


class Lo(Native):
    SIGS = {
        "freq_to_inc": (u32, dbl),
        "init": (None, vp, dbl),
        "create": (vp, dbl),
        "destroy": (None, vp),
        "reset": (None, vp),
        "get_norm_freq": (dbl, vp),
        "set_norm_freq": (None, vp, dbl),
        "get_phase": (u32, vp),
        "set_phase": (None, vp, u32),
        "get_phase_inc": (u32, vp),
        "state_bytes": (sz, vp),
        "get_state": (None, vp, vp),
        "set_state": (C.c_int, vp, vp),
        "steps": (sz, vp, sz, vp, sz),
        "steps_ctrl": (sz, vp, vp, sz, vp, sz),
        "steps_max_out": (sz, vp, sz),
        "steps_ctrl_max_out": (sz, vp, sz),
    }

    def run(self, h, n, capacity=None):
        out = np.zeros(n, np.complex64)
        k = self.steps(h, n, out.ctypes.data, n if capacity is None else capacity)
        return out[:k]


class Costas(Native):
    SIGS = {
        "create": (vp, u64, dbl, dbl, dbl, dbl),
        "init": (C.c_int, vp, u64, dbl, dbl, dbl, dbl),
        "destroy": (None, vp),
        "reset": (None, vp),
        "set_norm_freq": (C.c_int, vp, dbl),
        "get_norm_freq": (dbl, vp),
        "get_nco_freq": (dbl, vp),
        "configure": (C.c_int, vp, dbl, dbl),
        "get_bn": (dbl, vp),
        "set_bn": (C.c_int, vp, dbl),
        "get_bn_fll": (dbl, vp),
        "set_bn_fll": (C.c_int, vp, dbl),
        "configure_lock": (None, vp, u32, u32, dbl, dbl),
        "get_lock_metric": (dbl, vp),
        "get_locked": (i32, vp),
        "get_last_error": (dbl, vp),
        "set_telemetry": (C.c_int, vp, vp, cp, i32),
        "tlm_flush": (None, vp),
        "steps": (sz, vp, vp, sz, vp, sz),
        "steps_max_out": (sz, vp),
        "state_bytes": (sz, vp),
        "get_state": (None, vp, vp),
        "set_state": (C.c_int, vp, vp),
    }
    # payload layout (offsets from the blob start)
    FMT = "<IId6dQ5d2fQ2fI4xd2d4Id24x"
    NAMES = ("phase", "phase_inc", "norm_freq", "kp", "ki", "integ", "lf_bn", "lf_zeta", "t_update",
             "period_samples", "init_norm_freq", "bn", "zeta", "bn_fll", "k_fll", "acc_re", "acc_im",
             "acc_count", "prev_re", "prev_im", "have_prev", "lock_metric", "up_thresh", "down_thresh",
             "n_up", "n_down", "cnt", "locked", "last_error")

    def fields(self, h):
        return dict(zip(self.NAMES, struct.unpack_from(self.FMT, self.state(h), 16)))

    def run(self, h, x, capacity=None):
        x = np.ascontiguousarray(x, np.complex64)
        out = np.zeros(len(x), np.complex64)
        k = self.steps(h, x.ctypes.data, len(x), out.ctypes.data, len(x) if capacity is None else capacity)
        return out[:k]


class Dll(Native):
    SIGS = {
        "create": (vp, cp, u64, u64, u64, dbl, dbl, dbl, dbl),
        "destroy": (None, vp),
        "reset": (None, vp),
        "configure": (C.c_int, vp, dbl, dbl),
        "get_bn": (dbl, vp),
        "set_bn": (C.c_int, vp, dbl),
        "set_rate_aid": (C.c_int, vp, dbl),
        "get_code_phase": (dbl, vp),
        "get_code_rate": (dbl, vp),
        "get_last_error": (dbl, vp),
        "get_segments": (u64, vp),
        "get_locked": (i32, vp),
        "get_lock_stat": (dbl, vp),
        "get_noise_est": (dbl, vp),
        "configure_lock": (C.c_int, vp, u64, dbl, dbl),
        "configure_lock_raw": (C.c_int, vp, u64, u32, u32, dbl, dbl, dbl),
        "lock_look": (None, vp, dbl),
        "lock_epoch": (None, vp),
        "lookback_segments": (u64, u64, dbl),
        "set_telemetry": (C.c_int, vp, vp, cp, i32),
        "tlm_flush": (None, vp),
        "steps": (sz, vp, vp, sz, vp, sz),
        "steps_max_out": (sz, vp, sz),
        "state_bytes": (sz, vp),
        "get_state": (None, vp, vp),
        "set_state": (C.c_int, vp, vp),
    }
    # the 428 bytes of listed fields of the image (references written as zero)
    FMT = "<6dII8xQQ3d5d2d6fdQddQ56xI2fddIdddQQdQ2d4I28x"
    NAMES = ("kp", "ki", "integ", "lf_bn", "lf_zeta", "t_update", "word", "inc", "code_len", "sps",
             "inv_period", "inv_period_sq", "inv_period_chips", "spacing", "code_phase", "code_rate", "rate_aid",
             "init_chip", "bn", "zeta", "e_re", "e_im", "p_re", "p_im", "l_re", "l_im", "last_error", "segments",
             "chips_per_seg", "samples_per_seg", "seg_index", "have_prev_period", "n_re", "n_im", "lock_epoch",
             "epoch_guard", "rng_state", "noise_est", "alpha", "power_sum", "look_count", "n_looks", "lock_stat",
             "total_looks", "up_thresh", "down_thresh", "n_up", "n_down", "cnt", "locked")
    OFFSETS = {}

    @classmethod
    def offset(cls, name):
        """Byte offset of a field in the blob."""
        if not cls.OFFSETS:
            fmt = cls.FMT[1:]
            pos, i = 16, 0
            for tok in __import__("re").findall(r"(\d*)([a-zA-Z])", fmt):
                count = int(tok[0] or 1)
                code = tok[1]
                if code == "x":
                    pos += count
                    continue
                for _ in range(count):
                    cls.OFFSETS[cls.NAMES[i]] = (pos, code)
                    pos += struct.calcsize(code)
                    i += 1
        return cls.OFFSETS[name]

    def fields(self, h):
        return dict(zip(self.NAMES, struct.unpack_from(self.FMT, self.state(h), 16)))

    @classmethod
    def patch(cls, blob, name, value):
        pos, code = cls.offset(name)
        b = bytearray(blob)
        struct.pack_into("<" + code, b, pos, value)
        return bytes(b)

    def make(self, code, sps=1, segments=1, init_chip=0.0, bn=0.005, zeta=0.707, spacing=0.5):
        code = np.ascontiguousarray(code, np.uint8)
        return self.create(code.tobytes(), len(code), sps, segments, init_chip, bn, zeta, spacing)

    def run(self, h, x, capacity=None):
        x = np.ascontiguousarray(x, np.complex64)
        cap = max(len(x), self.steps_max_out(h, len(x))) if capacity is None else capacity
        out = np.zeros(max(cap, 1), np.complex64)
        k = self.steps(h, x.ctypes.data, len(x), out.ctypes.data, cap)
        return out[:k]


def bpsk_code(n, seed):
    return np.random.default_rng(seed).integers(0, 2, n).astype(np.uint8)


def spread(code, sps, n, chip0=0.0, rate=1.0):
    """Rectangular chips of `code` sampled n times: sample k sits at chip
    position chip0 + rate (k + 0.5) / sps (its mid-point)."""
    pos = chip0 + rate * (np.arange(n) + 0.5) / sps
    chips = code[np.floor(pos).astype(np.int64) % len(code)]
    return (1.0 - 2.0 * chips).astype(np.complex64)
