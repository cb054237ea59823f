"""Synthetic DSSS test signals: spreading codes, framed bursts and noise at a
stated C/N0. Used by the tests, the benchmarks and the demo; handy for anyone
who wants to try the receivers without a radio.

Conventions (those of the receivers): chip and bit values are 0/1 in uint8,
chip 0 is +1 and chip 1 is -1 in BPSK, each chip lasts `spc` samples at the
nominal chip rate, frequencies are in Hz at the sample rate
fs = chip_rate * spc, and a signal has unit amplitude (power C = 1) so that
noise of one-sided density N0 = C / 10**(cn0_dbhz / 10) has a per-sample
complex variance of N0 * fs.
"""
import ctypes
from dataclasses import dataclass, field

import numpy as np

#: The 13-symbol Barker word, as bits (1 means a -1 symbol).
BARKER13 = np.array([0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0], np.uint8)

# Feedback taps (exponents of the characteristic polynomial, degree first) of
# maximal-length registers; the pairs are preferred pairs for Gold codes.
MSEQ_TAPS = {
    5: ((5, 3), (5, 4, 3, 2)),
    6: ((6, 1), (6, 5, 2, 1)),
    7: ((7, 3), (7, 3, 2, 1)),
    8: ((8, 7, 6, 1), (8, 7, 6, 5, 2, 1)),
    9: ((9, 4), (9, 6, 4, 3)),
    10: ((10, 3), (10, 9, 8, 6, 3, 2)),
    11: ((11, 2), (11, 8, 5, 2)),
}


def mseq(degree, taps=None, state=1):
    """Maximal-length sequence of length 2**degree - 1 from a Fibonacci register."""
    taps = taps or MSEQ_TAPS[degree][0]
    if not any((state >> i) & 1 for i in range(degree)):
        raise ValueError("the register must not start at zero")
    out = _native_mseq(degree, taps, state)
    return out if out is not None else _mseq_python(degree, taps, state)


def _mseq_python(degree, taps, state):
    """The register bit by bit: output its last stage, shift, feed the sum of
    the tapped stages into the first."""
    reg = [(state >> i) & 1 for i in range(degree)]
    out = np.empty(2 ** degree - 1, np.uint8)
    for i in range(len(out)):
        out[i] = reg[-1]
        fb = 0
        for t in taps:
            fb ^= reg[t - 1]
        reg = [fb] + reg[:-1]
    return out


def gold(degree, k):
    """Gold code number k (0 .. 2**degree) of a preferred pair: k = 0 and 1 are
    the two m-sequences, k >= 2 their sum with the second shifted by k - 2."""
    a = mseq(degree, MSEQ_TAPS[degree][0])
    b = mseq(degree, MSEQ_TAPS[degree][1])
    if k == 0:
        return a
    if k == 1:
        return b
    return a ^ np.roll(b, -(k - 2))


# G2 register stages (1-based) whose sum delays the G2 sequence for each GPS
# C/A code, PRN 1 .. 32.
GPS_G2_TAPS = ((2, 6), (3, 7), (4, 8), (5, 9), (1, 9), (2, 10), (1, 8), (2, 9), (3, 10), (2, 3), (3, 4), (5, 6),
               (6, 7), (7, 8), (8, 9), (9, 10), (1, 4), (2, 5), (3, 6), (4, 7), (5, 8), (6, 9), (1, 3), (4, 6),
               (5, 7), (6, 8), (7, 9), (8, 10), (1, 6), (2, 7), (3, 8), (4, 9))


def gps_ca(prn):
    """The 1023-chip GPS C/A code of satellite `prn` (1 .. 32): the sum of the
    G1 register (1 + x^3 + x^10) and two stages of the G2 register
    (1 + x^2 + x^3 + x^6 + x^8 + x^9 + x^10), both started at all ones. Chip
    value 1 is the logic one of the code (a -1 in BPSK)."""
    if isinstance(prn, bool) or not isinstance(prn, (int, np.integer)) or not 1 <= prn <= len(GPS_G2_TAPS):
        raise ValueError(f"GPS C/A codes are numbered 1 to {len(GPS_G2_TAPS)}, not {prn!r}")
    s1, s2 = GPS_G2_TAPS[prn - 1]
    g1 = [1] * 10
    g2 = [1] * 10
    out = np.empty(1023, np.uint8)
    for i in range(1023):
        out[i] = g1[9] ^ g2[s1 - 1] ^ g2[s2 - 1]
        f1 = g1[2] ^ g1[9]
        f2 = g2[1] ^ g2[2] ^ g2[5] ^ g2[7] ^ g2[8] ^ g2[9]
        g1 = [f1] + g1[:9]
        g2 = [f2] + g2[:9]
    return out


def random_code(n, rng):
    """A random 0/1 code of n chips."""
    return rng.integers(0, 2, n).astype(np.uint8)


def crc16(bits):
    """CRC-16/CCITT (polynomial 0x1021, initial 0xFFFF) over bits, MSB first; 16 bits out."""
    bits = np.asarray(bits, np.uint8)
    out = _native_crc16(bits)
    return out if out is not None else _crc16_python(bits)


def _crc16_python(bits):
    reg = 0xFFFF
    for b in bits:
        fb = ((reg >> 15) & 1) ^ int(b & 1)
        reg = (reg << 1) & 0xFFFF
        if fb:
            reg ^= 0x1021
    return np.array([(reg >> (15 - i)) & 1 for i in range(16)], np.uint8)


def make_frame(payload, sync=BARKER13):
    """Frame bits: sync word, payload, 16-bit check of the payload."""
    payload = np.asarray(payload, np.uint8) & 1
    return np.concatenate([np.asarray(sync, np.uint8), payload, crc16(payload)])


def frame_ok(bits, sync=BARKER13, n_payload=None):
    """True when `bits` starts with the sync word and its check matches."""
    bits = np.asarray(bits, np.uint8)
    s = len(sync)
    n_payload = len(bits) - s - 16 if n_payload is None else n_payload
    if len(bits) != s + n_payload + 16 or not np.array_equal(bits[:s], sync):
        return False
    return np.array_equal(crc16(bits[s:s + n_payload]), bits[s + n_payload:])


@dataclass
class Burst:
    """One burst: preamble then frame, at a fractional start sample."""

    start: float  # sample index (fractional) of the first preamble chip edge
    frame: np.ndarray  # frame bits, sync first
    doppler_hz: float = 0.0
    rate_hz: float = 0.0  # Doppler rate, Hz/s
    phase: float = 0.0  # carrier phase at the start, radians
    amplitude: float = 1.0
    extra: dict = field(default_factory=dict)


@dataclass
class Waveform:
    """What a burst looks like: codes and rates shared by every burst."""

    acq_code: np.ndarray
    data_code: np.ndarray
    reps: int = 5
    spc: int = 4
    chip_rate: float = 1e6
    carrier_hz: float = 0.0  # RF carrier for code Doppler; 0 = none

    @property
    def fs(self):
        return self.chip_rate * self.spc

    def burst_chips(self, frame):
        """Chip sequence of one burst: the preamble, then each frame bit spread."""
        frame = np.asarray(frame, np.uint8) & 1
        out = _native_burst_chips(self.acq_code, self.reps, self.data_code, frame)
        if out is not None:
            return out
        data = (self.data_code[None, :] ^ frame[:, None]).ravel()
        return np.concatenate([np.tile(self.acq_code, self.reps), data]).astype(np.uint8)

    def burst_len(self, frame_syms):
        return self.spc * (len(self.data_code) * frame_syms + len(self.acq_code) * self.reps)

    def render(self, burst, n_total):
        """(first sample, samples) of one burst inside a capture of n_total samples."""
        chips = 1.0 - 2.0 * self.burst_chips(burst.frame).astype(np.float64)
        h = 1.0 + burst.doppler_hz / self.carrier_hz if self.carrier_hz > 0 else 1.0
        first = int(np.ceil(burst.start))
        span = int(np.ceil(len(chips) * self.spc / h)) + 1
        j = np.arange(first, min(first + span, n_total))
        t = j - burst.start  # samples since the burst's start
        pos = np.floor(t * h / self.spc).astype(np.int64)
        keep = pos < len(chips)
        j, t, pos = j[keep], t[keep], pos[keep]
        fd = burst.doppler_hz / self.fs
        rate = burst.rate_hz / self.fs ** 2
        ph = 2 * np.pi * (fd * t + 0.5 * rate * t * t) + burst.phase
        return first, burst.amplitude * chips[pos] * np.exp(1j * ph)


def noise(n, cn0_dbhz, fs, rng):
    """Complex white noise whose density gives `cn0_dbhz` against a unit-power carrier."""
    var = fs / 10 ** (cn0_dbhz / 10)
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * np.sqrt(var / 2)


def capture(n, waveform, bursts, cn0_dbhz=None, seed=0):
    """n samples (complex64) holding the bursts plus noise (none when cn0_dbhz is None)."""
    rng = np.random.default_rng(seed)
    x = noise(n, cn0_dbhz, waveform.fs, rng) if cn0_dbhz is not None else np.zeros(n, np.complex128)
    for b in bursts:
        first, s = waveform.render(b, n)
        x[first:first + len(s)] += s
    return x.astype(np.complex64)


def random_bursts(count, waveform, frame_payload, *, spacing, first=None, doppler_span_hz=0.0, rate_hz=0.0,
                  sync=BARKER13, seed=0):
    """`count` bursts with random payloads, fractional starts every `spacing`
    samples (jittered), Doppler uniform in +-doppler_span_hz/2 and random phase."""
    rng = np.random.default_rng(seed)
    first = spacing / 2 if first is None else first
    out = []
    for i in range(count):
        payload = rng.integers(0, 2, frame_payload).astype(np.uint8)
        start = first + i * spacing + rng.uniform(0, spacing / 4)
        out.append(Burst(start=float(start), frame=make_frame(payload, sync),
                         doppler_hz=float(rng.uniform(-0.5, 0.5) * doppler_span_hz), rate_hz=rate_hz,
                         phase=float(rng.uniform(0, 2 * np.pi))))
    return out


# ---- the library's generators ----------------------------------------------------
#
# Where the library's exported generators compute exactly what the functions
# above define (0/1 codes, registers it can hold), they do the work, so that
# test signals and the library agree; anything else takes the Python path.
# The library is loaded at the first use, not at import.

_LIB = None
_U8 = ctypes.POINTER(ctypes.c_uint8)
_PART = [("kind", ctypes.c_uint32), ("len", ctypes.c_uint64), ("data", _U8), ("pn_poly", ctypes.c_uint64),
         ("pn_seed", ctypes.c_uint64), ("degree", ctypes.c_uint32), ("pn_form", ctypes.c_uint32),
         ("gold_poly1", ctypes.c_uint64), ("gold_seed1", ctypes.c_uint64), ("gold_poly2", ctypes.c_uint64),
         ("gold_seed2", ctypes.c_uint64)]


class _Part(ctypes.Structure):
    _fields_ = _PART


class _Preamble(ctypes.Structure):
    _fields_ = _PART + [("repeat", ctypes.c_uint64)]


class _Frame(ctypes.Structure):
    _fields_ = [("preamble", _Preamble), ("sync", _Part), ("payload", _Part), ("crc", ctypes.c_uint32)]


def _lib():
    global _LIB
    if _LIB is None:
        from halvex import kelvo

        lib = ctypes.CDLL(kelvo.__file__)
        c = ctypes
        for name, res, args in (
                ("pn_create", c.c_void_p, [c.c_uint64, c.c_uint64, c.c_uint32, c.c_int32]),
                ("pn_generate", c.c_size_t, [c.c_void_p, c.c_size_t, c.c_void_p, c.c_size_t]),
                ("pn_destroy", None, [c.c_void_p]),
                ("wfm_frame_bits", c.c_uint64, [c.POINTER(_Frame), c.c_void_p, c.c_uint64]),
                ("wfm_frame_kelvo_nchips", c.c_uint64, [c.POINTER(_Frame), c.c_uint64, c.c_uint64, c.c_uint64]),
                ("wfm_frame_kelvo_chips", c.c_uint64, [c.POINTER(_Frame), c.c_void_p, c.c_uint64, c.c_uint64,
                                                       c.c_void_p, c.c_uint64, c.c_void_p, c.c_uint64])):
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = res, args
        _LIB = lib
    return _LIB


def _literal(bits):
    return _Part(kind=0, len=len(bits), data=bits.ctypes.data_as(_U8))


def _bits01(a):
    """a as a contiguous uint8 vector when it is one of integers 0 and 1, else None."""
    a = np.asarray(a)
    if a.ndim != 1 or a.dtype.kind not in "uib" or (a.size and (a.min() < 0 or a.max() > 1)):
        return None
    return np.ascontiguousarray(a, np.uint8)


def _native_mseq(degree, taps, state):
    """The register of mseq() is the library's Fibonacci PN register read
    backwards: stage i here is stage degree-1-i there, so its taps and seed
    are the bit reversals of the tap mask and the start state."""
    if not isinstance(degree, (int, np.integer)) or not 1 <= degree <= 64:
        return None
    if any(not isinstance(t, (int, np.integer)) or not 1 <= t <= degree for t in taps):
        return None
    degree, state = int(degree), int(state)
    mask, m = 0, (1 << degree) - 1
    for t in taps:
        mask ^= 1 << (int(t) - 1)

    def rev(x):
        return int(format(x & m, f"0{degree}b")[::-1], 2)
    fib_taps = rev(mask)
    if not fib_taps & 1:  # no tap on the last stage: not a register the library holds
        return None
    n = 2 ** degree - 1
    lib = _lib()
    h = lib.pn_create(fib_taps >> 1, rev(state), degree, 1)
    if not h:
        return None
    try:
        out = np.empty(n, np.uint8)
        got = lib.pn_generate(h, n, out.ctypes.data, n)
    finally:
        lib.pn_destroy(h)
    return out if got == n else None


def _native_crc16(bits):
    bits = _bits01(bits)
    if bits is None or not bits.size:
        return None
    f = _Frame(crc=1)
    f.payload = _literal(bits)
    out = np.empty(bits.size + 16, np.uint8)
    if _lib().wfm_frame_bits(ctypes.byref(f), out.ctypes.data, out.size) != out.size:
        return None
    return out[-16:].copy()


def _native_burst_chips(acq_code, reps, data_code, frame):
    acq, code = _bits01(acq_code), _bits01(data_code)
    if acq is None or code is None or not code.size or not isinstance(reps, (int, np.integer)) or reps < 0:
        return None
    frame = np.ascontiguousarray(frame, np.uint8)
    f = _Frame(crc=0)
    f.payload = _literal(frame)
    lib = _lib()
    n = lib.wfm_frame_kelvo_nchips(ctypes.byref(f), acq.size, int(reps), code.size)
    if n != acq.size * int(reps) + code.size * frame.size:
        return None
    out = np.empty(n, np.uint8)
    if n and lib.wfm_frame_kelvo_chips(ctypes.byref(f), acq.ctypes.data, acq.size, int(reps), code.ctypes.data,
                                       code.size, out.ctypes.data, n) != n:
        return None
    return out


def continuous(code, n, *, chip_rate, spc, symbol_rate, symbols, doppler_hz=0.0, doppler_rate_hz=0.0,
               carrier_hz=0.0, code_rate_offset=0.0, chip0=0.0, symbol0=0.0, phase=0.0, cn0_dbhz=None, seed=0,
               start=0):
    """Samples ``start .. start + n`` of a continuous DSSS signal of unit power.

    ``code``: chips (low bit; 0 is +1). ``symbols``: complex (or real) symbol values,
    used cyclically. The carrier is ``doppler_hz + doppler_rate_hz * t`` Hz (a pass:
    an offset and a ramp); with ``carrier_hz`` > 0 the code is Doppler-shifted by the
    same ratio (chip rate ``chip_rate * (1 + f(t) / carrier_hz)``), and
    ``code_rate_offset`` adds a fixed fractional chip-rate error on top (a
    transmitter clock off by 2 ppm is 2e-6). At t = 0 the signal is at chip
    ``chip0`` (fractional) and symbol ``symbol0`` (fractional); a symbol lasts
    ``chip_rate / symbol_rate`` chips, so data edges need not fall on code epochs.
    With ``cn0_dbhz`` the complex Gaussian noise is scaled exactly to that C/N0
    (N0 = 10**(-cn0/10), variance N0 * fs per sample).
    """
    code = np.asarray(code).astype(np.int64) & 1
    L = len(code)
    fs = float(chip_rate) * spc
    t = (np.arange(int(start), int(start) + int(n), dtype=np.float64)) / fs
    dphi = doppler_hz * t + 0.5 * doppler_rate_hz * t * t  # carrier cycles
    chips = chip0 + chip_rate * (1.0 + code_rate_offset) * t + (chip_rate * dphi / carrier_hz if carrier_hz > 0 else 0.0)
    ci = np.floor(chips).astype(np.int64)
    c = 1.0 - 2.0 * code[ci % L]
    sym = np.asarray(symbols)
    si = np.floor(symbol0 + chips * (symbol_rate / chip_rate)).astype(np.int64)
    d = sym[si % len(sym)]
    x = c * d * np.exp(2j * np.pi * (dphi + phase))
    if cn0_dbhz is not None:
        rng = np.random.default_rng(seed)
        sigma = np.sqrt(10.0 ** (-cn0_dbhz / 10.0) * fs / 2.0)
        x = x + sigma * (rng.normal(size=len(t)) + 1j * rng.normal(size=len(t)))
    return x.astype(np.complex64)
