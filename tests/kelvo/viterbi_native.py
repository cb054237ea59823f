"""ctypes prototypes of the Viterbi decoder and the convolutional encoder
object, and libfec's portable K = 7 rate 1/2 decoder (viterbi27) as the
independent peer."""
import ctypes as C
import ctypes.util

import numpy as np

from ccsds_native import ConvParams, ptr
from hxtest import proto

U8 = C.POINTER(C.c_uint8)
F32 = C.POINTER(C.c_float)

# The CCSDS punctured rates: per input bit, the flags (C1, C2) of the
# symbols that are sent, in transmission order.
PUNCT = {
    "1/2": None,
    "2/3": [1, 1, 0, 1],
    "3/4": [1, 1, 0, 1, 1, 0],
    "5/6": [1, 1, 0, 1, 1, 0, 0, 1, 1, 0],
    "7/8": [1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0],
}


def fptr(a):
    return a.ctypes.data_as(F32)


class Viterbi:
    """The native decoder functions."""

    def __init__(self, lib):
        P = C.POINTER
        vp, sz, u32, i32 = C.c_void_p, C.c_size_t, C.c_uint32, C.c_int32
        self.create = proto(lib, "viterbi_create", vp, P(ConvParams), U8, u32, u32, u32)
        self.destroy = proto(lib, "viterbi_destroy", None, vp)
        self.reset = proto(lib, "viterbi_reset", None, vp)
        self.state_bytes = proto(lib, "viterbi_state_bytes", sz, vp)
        self.get_state = proto(lib, "viterbi_get_state", None, vp, C.c_char_p)
        self.set_state = proto(lib, "viterbi_set_state", C.c_int, vp, C.c_char_p)
        self.decode_f = proto(lib, "viterbi_decode", sz, vp, F32, sz, U8, sz)
        self.decode_u = proto(lib, "viterbi_decode_u8", sz, vp, U8, sz, U8, sz)
        self.max_out = proto(lib, "viterbi_decode_max_out", sz, vp, sz)
        self.flush_ = proto(lib, "viterbi_flush", sz, vp, i32, U8, sz)
        self.flush_max = proto(lib, "viterbi_flush_max_out", sz, vp)
        self.start_state = proto(lib, "viterbi_start_state", C.c_int, vp, u32)
        self.set_isa = proto(lib, "viterbi_set_isa", C.c_int, vp, i32)
        self.get_isa = proto(lib, "viterbi_get_isa", i32, vp)
        self.traceback = proto(lib, "viterbi_get_traceback", u32, vp)
        self.default_tb = proto(lib, "viterbi_default_traceback", u32, P(ConvParams), U8, u32)

    def make(self, code, punct=None, traceback=0, quantized=0):
        pat = None if punct is None else np.ascontiguousarray(punct, np.uint8)
        h = self.create(C.byref(code), None if pat is None else ptr(pat), 0 if pat is None else len(pat),
                        traceback, quantized)
        return h

    def decode(self, h, syms):
        """Decoded bits of one call (float LLRs or uint8 symbols by dtype)."""
        syms = np.ascontiguousarray(syms)
        out = np.zeros(max(1, self.max_out(h, len(syms))), np.uint8)
        if syms.dtype == np.uint8:
            got = self.decode_u(h, ptr(syms), len(syms), ptr(out), len(out))
        else:
            syms = np.ascontiguousarray(syms, np.float32)
            got = self.decode_f(h, fptr(syms), len(syms), ptr(out), len(out))
        return out[:got]

    def flush(self, h, end_state=-1):
        out = np.zeros(max(1, self.flush_max(h)), np.uint8)
        return out[:self.flush_(h, end_state, ptr(out), len(out))]

    def blob(self, h):
        b = C.create_string_buffer(self.state_bytes(h))
        self.get_state(h, b)
        return b.raw


class LibFec:
    """libfec's portable viterbi27 through ctypes, configured for the CCSDS
    polynomial order and inversion (C1 = 171, then C2 = 133 inverted: a
    negative polynomial means an inverted output). Symbols are 0 .. 255 with
    255 a confident 1; frames are terminated with K - 1 = 6 zero bits."""

    def __init__(self):
        path = ctypes.util.find_library("fec") or "libfec.so.0"
        lib = C.CDLL(path)
        vp, i32 = C.c_void_p, C.c_int
        self.create = proto(lib, "create_viterbi27_port", vp, i32)
        self.set_poly = proto(lib, "set_viterbi27_polynomial_port", None, C.POINTER(C.c_int))
        self.init = proto(lib, "init_viterbi27_port", i32, vp, i32)
        self.update = proto(lib, "update_viterbi27_blk_port", i32, vp, U8, i32)
        self.chainback = proto(lib, "chainback_viterbi27_port", i32, vp, U8, C.c_uint, C.c_uint)
        self.delete = proto(lib, "delete_viterbi27_port", None, vp)
        polys = (C.c_int * 2)(0x4F, -0x6D)  # bit-reversed 171 and 133
        self.set_poly(polys)

    def decode_frame(self, syms, nbits):
        """nbits data bits from (nbits + 6) x 2 symbols, ending in state 0."""
        syms = np.ascontiguousarray(syms, np.uint8)
        h = self.create(nbits)
        try:
            self.init(h, 0)
            self.update(h, ptr(syms), nbits + 6)
            packed = np.zeros((nbits + 7) // 8, np.uint8)
            self.chainback(h, ptr(packed), nbits, 0)
        finally:
            self.delete(h)
        return np.unpackbits(packed)[:nbits]


def have_libfec():
    try:
        LibFec()
        return True
    except OSError:
        return False


def to_u8(llr, scale):
    """8-bit symbols of float LLRs: 127.5 - llr x scale, rounded and clipped."""
    return np.clip(np.rint(127.5 - np.asarray(llr, np.float64) * scale), 0, 255).astype(np.uint8)
