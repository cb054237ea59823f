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
    reg = [(state >> i) & 1 for i in range(degree)]
    if not any(reg):
        raise ValueError("the register must not start at zero")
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
    reg = 0xFFFF
    for b in np.asarray(bits, np.uint8):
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
