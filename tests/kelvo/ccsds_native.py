"""ctypes records and prototypes of the CCSDS TM coding functions, and small
independent Python references (randomizer LFSR, GF(2^m) Reed-Solomon
encoder, convolutional code through numpy.convolve) used as oracles."""
import ctypes as C

import numpy as np

from hxtest import proto

U8 = C.POINTER(C.c_uint8)
U32P = C.POINTER(C.c_uint32)


class RandParams(C.Structure):
    _fields_ = [("taps", C.c_uint32), ("seed", C.c_uint32), ("len", C.c_uint32)]


class RandState(C.Structure):
    _fields_ = [("taps", C.c_uint32), ("reg", C.c_uint32), ("len", C.c_uint32)]


class AsmHit(C.Structure):
    _fields_ = [("offset", C.c_uint64), ("inverted", C.c_uint32), ("errors", C.c_uint32)]


class RsParams(C.Structure):
    _fields_ = [("m", C.c_uint32), ("poly", C.c_uint32), ("parity", C.c_uint32), ("fcr", C.c_uint32),
                ("prim", C.c_uint32)]


class RsCodec(C.Structure):
    _fields_ = [("params", RsParams), ("n", C.c_uint32), ("k", C.c_uint32), ("iprim", C.c_uint32),
                ("exp", C.c_uint8 * 512), ("log", C.c_uint8 * 256), ("gen", C.c_uint8 * 65),
                ("fb", (C.c_uint8 * 64) * 256)]


class RsStats(C.Structure):
    _fields_ = [("depth", C.c_uint32), ("corrected_blocks", C.c_uint32), ("failed_blocks", C.c_uint32),
                ("corrected_symbols", C.c_uint32)]


class ConvParams(C.Structure):
    _fields_ = [("k", C.c_uint32), ("n", C.c_uint32), ("g", C.c_uint32 * 6), ("invert", C.c_uint32)]


class FrameCfg(C.Structure):
    _fields_ = [("rs_depth", C.c_uint32), ("randomize", C.c_uint32), ("asm_flag", C.c_uint32), ("conv", C.c_uint32)]


class FrameLayout(C.Structure):
    _fields_ = [(n, C.c_uint64) for n in ("coded", "framed", "channel", "r0", "data_offset", "rs_offset", "rs_bits",
                                          "rand_offset", "rand_bits", "r1", "conv_in")]


class FrameStats(C.Structure):
    _fields_ = [("data_bytes", C.c_uint64), ("rs_blocks", C.c_uint32), ("rs_ok_blocks", C.c_uint32),
                ("rs_corrected_blocks", C.c_uint32), ("rs_corrected_symbols", C.c_uint32)]


class FrameParams(C.Structure):
    _fields_ = [("asm_flag", C.c_uint32), ("lead", U8), ("lead_len", C.c_uint64), ("lead_repeat", C.c_uint64),
                ("header", U8), ("header_len", C.c_uint64), ("payload", U8), ("payload_len", C.c_uint64),
                ("crc", C.c_uint32), ("rs_depth", C.c_uint32), ("rand", C.c_uint32), ("conv", C.c_uint32),
                ("il_rows", C.c_uint32), ("il_unit", C.c_uint32)]


def ptr(a):
    return a.ctypes.data_as(U8)


class Ccsds:
    """The native functions, declared once per test session."""

    def __init__(self, lib):
        P = C.POINTER
        u64, u32, i32, vp = C.c_uint64, C.c_uint32, C.c_int, C.c_void_p
        self.lib = lib
        self.rand_init = proto(lib, "ccsds_tm_rand_init", i32, P(RandState), P(RandParams))
        self.rand_step = proto(lib, "ccsds_tm_rand_step", C.c_uint8, P(RandState))
        self.rand_seq_with = proto(lib, "ccsds_tm_rand_seq_with", i32, P(RandParams), U8, u64)
        self.rand_seq = proto(lib, "ccsds_tm_rand_seq", i32, U8, u64)
        self.randomise_with = proto(lib, "ccsds_tm_randomise_with", i32, P(RandParams), U8, u64)
        self.randomise = proto(lib, "ccsds_tm_randomise", i32, U8, u64)
        self.asm_bits = proto(lib, "ccsds_tm_asm_bits", None, U8)
        self.asm_find = proto(lib, "ccsds_tm_asm_find", i32, U8, u64, u32, P(AsmHit))
        self.to_dual = proto(lib, "ccsds_tm_rs_conv_to_dual", C.c_uint8, C.c_uint8)
        self.to_conv = proto(lib, "ccsds_tm_rs_dual_to_conv", C.c_uint8, C.c_uint8)
        self.rs_gen = proto(lib, "ccsds_tm_rs_generator", U8)
        self.rs_encode = proto(lib, "ccsds_tm_rs_encode", i32, U8, U8)
        self.rs_ok = proto(lib, "ccsds_tm_rs_codeword_ok", i32, U8)
        self.rs_decode = proto(lib, "ccsds_tm_rs_decode", i32, U8)
        self.rs_encode_block = proto(lib, "ccsds_tm_rs_encode_block", u64, U8, u32, U8)
        self.rs_decode_block = proto(lib, "ccsds_tm_rs_decode_block", u64, U8, u32, P(RsStats))
        self.g_valid = proto(lib, "rs_code_valid", i32, P(RsParams))
        self.g_init = proto(lib, "rs_init", i32, P(RsCodec), P(RsParams))
        self.g_gen = proto(lib, "rs_generator", U8, P(RsCodec))
        self.g_encode = proto(lib, "rs_encode", i32, P(RsCodec), U8, U8)
        self.g_syn = proto(lib, "rs_syndromes", i32, P(RsCodec), U8, U8)
        self.g_ok = proto(lib, "rs_codeword_ok", i32, P(RsCodec), U8)
        self.g_decode = proto(lib, "rs_decode", i32, P(RsCodec), U8)
        self.conv_valid = proto(lib, "conv_code_valid", i32, P(ConvParams))
        self.conv_init = proto(lib, "conv_enc_init", None, U32P)
        self.conv_outputs = proto(lib, "conv_outputs", u32, P(ConvParams), u32, u32)
        self.conv_encode = proto(lib, "conv_encode", u64, U32P, P(ConvParams), U8, u64, U8, u64)
        self.frame_layout = proto(lib, "ccsds_tm_frame_layout", u64, P(FrameCfg), u64, P(FrameLayout))
        self.frame_encode = proto(lib, "ccsds_tm_frame_encode", u64, P(FrameCfg), U32P, U8, u64, U8, u64)
        self.frame_decode = proto(lib, "ccsds_tm_frame_decode", u64, P(FrameCfg), U8, u64, U8, u64, P(FrameStats))
        self.frame_ops = proto(lib, "ccsds_tm_frame_ops", None, vp, vp)
        self.frame_describe = proto(lib, "ccsds_tm_frame_describe", i32, P(FrameCfg), u64, U8, vp)
        self.frame_desc_of = proto(lib, "ccsds_tm_frame_desc_of", i32, P(FrameParams), vp)
        self.RAND = RandParams.in_dll(lib, "CCSDS_TM_RAND")
        self.RAND_LEGACY = RandParams.in_dll(lib, "CCSDS_TM_RAND_LEGACY")
        self.RS = RsParams.in_dll(lib, "CCSDS_TM_RS")
        self.CONV = ConvParams.in_dll(lib, "CCSDS_TM_CONV")

    # -- conveniences --------------------------------------------------------------
    def encode_cw(self, data):
        """A dual-basis codeword (255 symbols) of 223 dual-basis data symbols."""
        data = np.ascontiguousarray(data, np.uint8)
        par = np.zeros(32, np.uint8)
        assert self.rs_encode(ptr(data), ptr(par)) == 0
        return np.concatenate([data, par])

    def conv(self, bits, params=None, state=0):
        params = params or self.CONV
        bits = np.ascontiguousarray(bits, np.uint8)
        out = np.zeros(len(bits) * params.n, np.uint8)
        st = C.c_uint32(state)
        assert self.conv_encode(C.byref(st), C.byref(params), ptr(bits), len(bits), ptr(out), len(out)) == len(out)
        return out, st.value


# ---- independent references -----------------------------------------------------------

def lfsr_bits(taps, seed, L, n):
    r, m, out = seed & ((1 << L) - 1), (1 << L) - 1, np.zeros(n, np.uint8)
    for i in range(n):
        out[i] = (r >> (L - 1)) & 1
        r = ((r << 1) | (bin(r & taps).count("1") & 1)) & m
    return out


class GF:
    """GF(2^m) from the full primitive polynomial (x^m included)."""

    def __init__(self, m, poly_full):
        self.m, self.n = m, (1 << m) - 1
        self.exp, self.log = [0] * (2 * self.n), [0] * (self.n + 1)
        x = 1
        for i in range(self.n):
            self.exp[i] = self.exp[i + self.n] = x
            self.log[x] = i
            x <<= 1
            if x >> m:
                x ^= poly_full
        assert x == 1

    def mul(self, a, b):
        return 0 if a == 0 or b == 0 else self.exp[self.log[a] + self.log[b]]


def rs_generator_ref(gf, nroots, fcr, prim):
    """Generator polynomial, highest degree first."""
    g = [1]
    for j in range(nroots):
        root = gf.exp[(prim * (fcr + j)) % gf.n]
        g = [a ^ gf.mul(b, root) for a, b in zip(g + [0], [0] + g)]
    return g


def rs_parity_ref(gf, gen, data):
    """Systematic parity by polynomial long division of data(x) x^P by g(x)."""
    P = len(gen) - 1
    rem = list(int(d) for d in data) + [0] * P
    for i in range(len(data)):
        c = rem[i]
        if c:
            for j in range(1, P + 1):
                rem[i + j] ^= gf.mul(c, gen[j])
    return np.array(rem[len(data):], np.uint8)


def linear_map_table(consts):
    """x -> XOR of consts[7 - b] for every set bit b of x (bits 7 down to 0)."""
    t = np.zeros(256, np.uint8)
    for x in range(256):
        y = 0
        for b in range(8):
            if (x >> b) & 1:
                y ^= consts[7 - b]
        t[x] = y
    return t


TO_DUAL = linear_map_table([0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B])
TO_CONV = linear_map_table([0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC])
GF256 = GF(8, 0x187)
GEN_CCSDS = rs_generator_ref(GF256, 32, 112, 11)


def ccsds_parity_ref(data_dual):
    return TO_DUAL[rs_parity_ref(GF256, GEN_CCSDS, TO_CONV[np.asarray(data_dual, np.uint8)])]


def conv_ref(bits, gens, K, invert):
    """Outputs interleaved per input bit: numpy.convolve of the input with each
    generator's taps (the newest bit on the generator's top bit), mod 2."""
    bits = np.asarray(bits, np.int64)
    outs = []
    for j, g in enumerate(gens):
        taps = np.array([(g >> (K - 1 - d)) & 1 for d in range(K)], np.int64)
        outs.append((np.convolve(bits, taps)[:len(bits)] % 2) ^ ((invert >> j) & 1))
    return np.stack(outs, axis=1).reshape(-1).astype(np.uint8)


ASM_BITS = np.array([(0x1ACFFC1D >> (31 - i)) & 1 for i in range(32)], np.uint8)
