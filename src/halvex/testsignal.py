"""Synthetic DSSS test signals: spreading codes, framed bursts and noise at a
stated C/N0. Used by the tests, the benchmarks and the demo; handy for anyone
who wants to try the receivers without a radio.

Conventions (those of the receivers): chip and bit values are 0/1 in uint8,
chip 0 is +1 and chip 1 is -1 in BPSK, each chip lasts `spc` samples at the
nominal chip rate (`spc` need not be a whole number), frequencies are in Hz at
the sample rate fs = chip_rate * spc, and a signal has unit amplitude (power
C = 1 before the front end) so that noise of one-sided density
N0 = C / 10**(cn0_dbhz / 10) has a per-sample complex variance of N0 * fs.

How the chips reach the samples is the `FrontEnd`:

- ``"point"``: sample n takes the chip in force at its instant (rectangular
  chips sampled without any filter; a sample on a chip edge takes the new chip);
- ``"integrate"``: integrate-and-dump, sample n is the mean of the chip
  waveform over its period [n, n + 1) (in samples);
- ``"filter"``: rectangular chips through a linear-phase low-pass (a
  Kaiser-windowed sinc of one-sided cutoff ``bandwidth * fs`` and half-length
  ``span`` samples, unit gain at DC), sampled at the sample's instant.
  `IDEAL` approximates the brick-wall at fs/2, `REALISTIC` is a practical
  anti-alias filter (cutoff 0.4 fs, flat to about 0.35 fs, 60 dB down by fs/2).

Every form samples at an arbitrary delay: sample n of a receiver is taken at
the instant (n - tau) / fs', where fs' = fs * (1 + clock_ppm * 1e-6) is the
receiver's true sample rate (a clock off by `clock_ppm`), and the receiver's
local oscillator, derived from the same clock, sits `clock_ppm` off the RF
centre `carrier_hz` (so the carrier offset seen is f_d - clock_ppm * 1e-6 *
carrier_hz). With `carrier_hz` the code carries the Doppler coherently with the
carrier: the chip rate is chip_rate * (1 + f(t) / carrier_hz) for a carrier
offset f(t) = f_d + rate * t (a pass). The filter acts on the chip waveform
(like a transmitter's pulse shaping); the carrier turns after it, which for
Doppler small against the bandwidth is the same thing. The receiver's noise
(`noise`, `capture`) is white at the sampler.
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


@dataclass(frozen=True)
class FrontEnd:
    """How chips become samples (see the module's notes): the sampler's form
    ``kind`` ("point", "integrate" or "filter"), the filter's one-sided cutoff
    ``bandwidth`` (fraction of the sample rate), window half-length ``span``
    (samples) and Kaiser ``beta``, a delay ``tau`` (samples, any real: sample
    n is taken at n - tau) and the receiver clock's error ``clock_ppm``."""

    kind: str = "point"
    bandwidth: float = 0.5
    span: int = 32
    beta: float = 8.0
    tau: float = 0.0
    clock_ppm: float = 0.0

    def __post_init__(self):
        if self.kind not in ("point", "integrate", "filter"):
            raise ValueError(f"unknown front end {self.kind!r}: point, integrate or filter")
        if self.kind == "filter" and not (0.0 < self.bandwidth <= 1.0 and int(self.span) >= 1 and self.beta >= 0):
            raise ValueError("a filter needs 0 < bandwidth <= 1, span >= 1 and beta >= 0")
        if not (np.isfinite(self.tau) and np.isfinite(self.clock_ppm) and abs(self.clock_ppm) < 1e5):
            raise ValueError("tau and clock_ppm must be finite (and |clock_ppm| < 1e5)")

    def with_(self, **kw):
        """A copy with some fields changed (``REALISTIC.with_(tau=0.25)``)."""
        from dataclasses import replace
        return replace(self, **kw)

    @property
    def support(self):
        """(lo, hi): a chip edge at e moves the samples n with lo <= n - e < hi."""
        if self.kind == "point":
            return 0.0, 0.0
        if self.kind == "integrate":
            return -1.0, 0.0
        return -float(self.span), float(self.span)

    def impulse(self, u):
        """The filter's impulse response at u samples (unit area); "filter" only."""
        u = np.asarray(u, np.float64)
        m = float(self.span)
        inside = np.abs(u) <= m
        w = np.i0(self.beta * np.sqrt(np.clip(1.0 - (u / m) ** 2, 0.0, 1.0))) / np.i0(self.beta)
        b = self.bandwidth
        return np.where(inside, 2 * b * np.sinc(2 * b * u) * w, 0.0) / _filter_table(self)[2]

    def step_excess(self, a):
        """G(a) = H(a) - [a >= 0], H the sampler's response to a unit chip edge a
        samples before the sampling instant; zero outside `support`."""
        a = np.asarray(a, np.float64)
        if self.kind == "point":
            return np.zeros_like(a)
        if self.kind == "integrate":
            return np.where((a >= -1.0) & (a < 0.0), a + 1.0, 0.0)
        grid_step, table, _ = _filter_table(self)
        m = float(self.span)
        x = (np.clip(a, -m, m) + m) / grid_step
        i = np.minimum(np.floor(x).astype(np.int64), len(table[0]) - 2)
        f = x - i
        h0, h1 = table[0][i], table[0][i + 1]  # H at the grid points
        d0, d1 = table[1][i] * grid_step, table[1][i + 1] * grid_step  # slopes, per cell
        # cubic Hermite between the grid points (H and its derivative h both exact there)
        hv = (h0 * (2 * f ** 3 - 3 * f ** 2 + 1) + d0 * (f ** 3 - 2 * f ** 2 + f)
              + h1 * (-2 * f ** 3 + 3 * f ** 2) + d1 * (f ** 3 - f ** 2))
        hv = np.where(a <= -m, 0.0, np.where(a >= m, 1.0, hv))
        return np.where(np.abs(a) < m, hv - (a >= 0.0), 0.0)


_TABLES = {}


def _filter_table(fe):
    """(grid step, (H, h) on the grid -span .. span, area of the raw response):
    the step response integrated cell by cell with 8-point Gauss-Legendre."""
    key = (fe.bandwidth, int(fe.span), fe.beta)
    if key not in _TABLES:
        m, b, step = float(fe.span), fe.bandwidth, 1.0 / 512

        def raw(u):
            w = np.i0(fe.beta * np.sqrt(np.clip(1.0 - (u / m) ** 2, 0.0, 1.0))) / np.i0(fe.beta)
            return np.where(np.abs(u) <= m, 2 * b * np.sinc(2 * b * u) * w, 0.0)
        grid = np.linspace(-m, m, int(round(2 * m / step)) + 1)
        xg, wg = np.polynomial.legendre.leggauss(8)
        mid, half = 0.5 * (grid[1:] + grid[:-1]), 0.5 * step
        cells = (raw(mid[:, None] + half * xg[None, :]) * wg[None, :]).sum(axis=1) * half
        big = np.concatenate([[0.0], np.cumsum(cells)])
        area = big[-1]
        _TABLES[key] = (step, (big / area, raw(grid) / area), area)
    return _TABLES[key]


POINT = FrontEnd("point")
INTEGRATE = FrontEnd("integrate")
IDEAL = FrontEnd("filter", bandwidth=0.5, span=64, beta=8.0)
REALISTIC = FrontEnd("filter", bandwidth=0.4, span=16, beta=6.0)


def shaped(idx, edges, values, front_end):
    """Samples at integer indices `idx` of a piecewise-constant waveform through
    `front_end`: `values[i]` holds on [edges[i-1], edges[i]) (values[0] before
    the first edge, values[-1] after the last); `edges` sorted, in samples
    (receiver's index, delay already applied)."""
    idx = np.asarray(idx, np.int64)
    edges = np.asarray(edges, np.float64)
    values = np.asarray(values)
    n = idx.astype(np.float64)
    out = values[np.searchsorted(edges, n, side="right")].astype(np.complex128)
    lo, hi = front_end.support
    if hi <= lo or not len(edges) or not len(idx):
        return out
    dv = values[1:] - values[:-1]
    keep = dv != 0
    e, dv = edges[keep], dv[keep]
    base = np.floor(e).astype(np.int64)
    i0 = int(idx[0])
    if not np.all(np.diff(idx) == 1):
        raise ValueError("sample indices must be consecutive")
    for d in range(int(np.floor(lo)) - 1, int(np.ceil(hi)) + 2):
        j = base + d
        a = j - e
        m = (a >= lo) & (a < hi) & (j >= i0) & (j < i0 + len(idx))
        if not np.any(m):
            continue
        g = front_end.step_excess(a[m]) * dv[m]
        out += np.bincount(j[m] - i0, weights=g.real, minlength=len(idx))
        if np.iscomplexobj(g):
            out += 1j * np.bincount(j[m] - i0, weights=g.imag, minlength=len(idx))
    return out


def _edge_offsets(phase, a, b):
    """u >= 0-side roots of a u^2 + b u = phase (phase in chips from the origin, b > 0)."""
    disc = b * b + 4.0 * a * phase
    if np.any(disc < 0):
        raise ValueError("the code stops: the Doppler rate reverses the chip clock inside the signal")
    return 2.0 * phase / (b + np.sqrt(disc))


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
    """What a burst looks like: codes and rates shared by every burst, and the
    front end that samples it (point sampling unless told otherwise)."""

    acq_code: np.ndarray
    data_code: np.ndarray
    reps: int = 5
    spc: float = 4
    chip_rate: float = 1e6
    carrier_hz: float = 0.0  # RF carrier for code Doppler; 0 = none
    front_end: FrontEnd = POINT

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
        """Nominal samples of a burst of `frame_syms` symbols (rounded up)."""
        return int(np.ceil(self.spc * (len(self.data_code) * frame_syms + len(self.acq_code) * self.reps)))

    def chip_phase(self, burst):
        """(a, b): chips since the burst's first edge after u samples of true
        time are b u + a u^2 (code Doppler and its rate when carrier_hz > 0)."""
        fc = self.carrier_hz
        h = 1.0 + burst.doppler_hz / fc if fc > 0 else 1.0
        a = 0.5 * burst.rate_hz / (self.spc * self.fs * fc) if fc > 0 else 0.0
        return a, h / self.spc

    def render(self, burst, n_total):
        """(first sample, samples) of one burst inside a capture of n_total
        samples, through the waveform's front end."""
        fe = self.front_end
        chips = 1.0 - 2.0 * self.burst_chips(burst.frame).astype(np.float64)
        a, b = self.chip_phase(burst)
        eps = fe.clock_ppm * 1e-6
        start = burst.start + fe.tau
        end = start + float(_edge_offsets(np.float64(len(chips)), a, b)) * (1.0 + eps)
        lo, hi = fe.support
        first = max(int(np.ceil(start + lo)), 0)
        j = np.arange(first, max(min(int(np.ceil(end + hi)) + 1, n_total), first))
        u = (j - start) / (1.0 + eps)  # samples of true time since the first edge
        if fe.kind == "point":
            h = 1.0 + burst.doppler_hz / self.carrier_hz if self.carrier_hz > 0 else 1.0
            pos = (np.floor(u * h / self.spc + a * u * u) if a else np.floor(u * h / self.spc)).astype(np.int64)
            keep = (pos >= 0) & (pos < len(chips))
            j, u, pos = j[keep], u[keep], pos[keep]
            first = int(j[0]) if len(j) else first
            env = chips[pos]
        else:
            k = np.arange(len(chips) + 1, dtype=np.float64)
            edges = start + _edge_offsets(k, a, b) * (1.0 + eps)
            env = shaped(j, edges, np.concatenate([[0.0], chips, [0.0]]), fe).real
        fd = burst.doppler_hz / self.fs
        rate = burst.rate_hz / self.fs ** 2
        ph = 2 * np.pi * (fd * u + 0.5 * rate * u * u) + burst.phase
        if eps and self.carrier_hz > 0:
            ph = ph - 2 * np.pi * (eps * self.carrier_hz / self.fs) * u
        return first, burst.amplitude * env * np.exp(1j * ph)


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
               start=0, front_end=None):
    """Samples ``start .. start + n`` of a continuous DSSS signal of unit power.

    ``code``: chips (low bit; 0 is +1). ``symbols``: complex (or real) symbol values,
    used cyclically. The carrier is ``doppler_hz + doppler_rate_hz * t`` Hz (a pass:
    an offset and a ramp); with ``carrier_hz`` > 0 the code is Doppler-shifted by the
    same ratio (chip rate ``chip_rate * (1 + f(t) / carrier_hz)``), and
    ``code_rate_offset`` adds a fixed fractional chip-rate error on top (a
    transmitter clock off by 2 ppm is 2e-6). At t = 0 the signal is at chip
    ``chip0`` (fractional) and symbol ``symbol0`` (fractional); a symbol lasts
    ``chip_rate / symbol_rate`` chips, so data edges need not fall on code epochs.
    ``phase`` is the carrier phase at t = 0, in cycles. ``front_end`` (a
    `FrontEnd`; point sampling when None) shapes and samples the chip and
    symbol waveform: sample k is taken at t = (k - tau) / fs' with fs' the
    receiver's true rate (its clock error also offsets the carrier by
    -clock_ppm * 1e-6 * carrier_hz). Any window of a signal equals the same
    samples of a longer one (except for the noise, drawn per call).
    With ``cn0_dbhz`` the complex Gaussian noise is scaled exactly to that C/N0
    (N0 = 10**(-cn0/10), variance N0 * fs per sample).
    """
    fe = POINT if front_end is None else front_end
    code = np.asarray(code).astype(np.int64) & 1
    L = len(code)
    sym = np.asarray(symbols)
    fs = float(chip_rate) * spc
    eps = fe.clock_ppm * 1e-6
    k = np.arange(int(start), int(start) + int(n), dtype=np.float64)
    t = (k - fe.tau if fe.tau else k) / fs
    if eps:
        t = t / (1.0 + eps)
    dphi = doppler_hz * t + 0.5 * doppler_rate_hz * t * t  # carrier cycles
    ratio = symbol_rate / chip_rate

    def phase_at(tt):
        return chip0 + chip_rate * (1.0 + code_rate_offset) * tt + (
            chip_rate * (doppler_hz * tt + 0.5 * doppler_rate_hz * tt * tt) / carrier_hz if carrier_hz > 0 else 0.0)

    def value(ph):
        ph = np.asarray(ph, np.float64)
        return (1.0 - 2.0 * code[np.floor(ph).astype(np.int64) % L]) * sym[
            np.floor(symbol0 + ph * ratio).astype(np.int64) % len(sym)]

    if fe.kind == "point":
        x = value(phase_at(t))
    elif n <= 0:
        x = np.zeros(0, np.complex128)
    else:
        lo, hi = fe.support
        rate = fs * (1.0 + eps)
        plo, phi = phase_at(t[0] + (lo - 2) / rate), phase_at(t[-1] + (hi + 2) / rate)
        pe = np.arange(np.floor(plo), np.ceil(phi) + 1)
        mlo, mhi = symbol0 + plo * ratio, symbol0 + phi * ratio
        pe = np.sort(np.concatenate([pe, (np.arange(np.floor(mlo), np.ceil(mhi) + 1) - symbol0) / ratio]))
        qa = 0.5 * chip_rate * doppler_rate_hz / carrier_hz if carrier_hz > 0 else 0.0
        qb = chip_rate * (1.0 + code_rate_offset) + (chip_rate * doppler_hz / carrier_hz if carrier_hz > 0 else 0.0)
        edges = fe.tau + _edge_offsets(pe - chip0, qa, qb) * rate
        mids = np.concatenate([[pe[0] - 0.25], 0.5 * (pe[1:] + pe[:-1]), [pe[-1] + 0.25]])
        x = shaped(np.arange(int(start), int(start) + int(n)), edges, value(mids), fe)
    if eps and carrier_hz > 0:
        dphi = dphi - eps * carrier_hz * t
    x = x * np.exp(2j * np.pi * (dphi + phase))
    if cn0_dbhz is not None:
        rng = np.random.default_rng(seed)
        sigma = np.sqrt(10.0 ** (-cn0_dbhz / 10.0) * fs / 2.0)
        x = x + sigma * (rng.normal(size=len(t)) + 1j * rng.normal(size=len(t)))
    return x.astype(np.complex64)
