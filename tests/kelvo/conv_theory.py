"""Independent references for convolutional decoding: the bit-weighted
distance spectrum of a (punctured) code by a search of its trellis, the union
bound on the decoded bit error rate over BPSK/AWGN, a plain float64 Viterbi
decoder in NumPy, and a BPSK/AWGN channel."""
import math

import numpy as np

from viterbi_native import PUNCT

CCSDS_GENS = (0o171, 0o133)


def _outputs(gens, K, reg):
    return [bin(g & reg).count("1") & 1 for g in gens]


def distance_spectrum(gens, K, pattern=None, dmax=None):
    """{d: total information weight of the error events of output weight d},
    summed over the P puncture phases an event may start in (pattern: P
    groups of len(gens) flags; None = every symbol sent). The events leave
    state 0 with a 1 and end at their first return to 0; weights above dmax
    are dropped."""
    n = len(gens)
    pat = np.ones(n, np.uint8) if pattern is None else np.asarray(pattern, np.uint8)
    P = len(pat) // n
    pat = pat.reshape(P, n)
    S = 1 << (K - 1)
    w = np.zeros((P, S, 2), np.int64)
    for ph in range(P):
        for s in range(S):
            for b in range(2):
                o = _outputs(gens, K, (b << (K - 1)) | s)
                w[ph, s, b] = sum(o[j] for j in range(n) if pat[ph, j])
    if dmax is None:
        dmax = 24
    spectrum = np.zeros(dmax + 1)
    for start in range(P):
        cnt = np.zeros((dmax + 1, S))  # paths per (distance, state)
        inf = np.zeros((dmax + 1, S))  # their summed information weight
        d0 = w[start, 0, 1]
        if d0 <= dmax:
            cnt[d0, S >> 1] = 1
            inf[d0, S >> 1] = 1
        ph = (start + 1) % P
        for _ in range(4000):
            if not cnt.any():
                break
            nc = np.zeros_like(cnt)
            ni = np.zeros_like(inf)
            for s in range(S):
                if not cnt[:, s].any():
                    continue
                for b in range(2):
                    ns = ((b << (K - 1)) | s) >> 1
                    dw = w[ph, s, b]
                    if dw > dmax:
                        continue
                    nc[dw:, ns] += cnt[:dmax + 1 - dw, s]
                    ni[dw:, ns] += inf[:dmax + 1 - dw, s] + b * cnt[:dmax + 1 - dw, s]
            spectrum += ni[:, 0]
            nc[:, 0] = 0
            ni[:, 0] = 0
            cnt, inf = nc, ni
            ph = (ph + 1) % P
        else:
            raise RuntimeError("the search did not end: catastrophic code?")
    return {d: spectrum[d] / P for d in range(dmax + 1) if spectrum[d]}


def qfunc(x):
    return 0.5 * math.erfc(x / math.sqrt(2.0))


def union_bound(spectrum, rate, ebn0_db):
    """Bit error rate bound sum_d B_d Q(sqrt(2 d R Eb/N0))."""
    g = 10 ** (ebn0_db / 10)
    return sum(b * qfunc(math.sqrt(2 * d * rate * g)) for d, b in spectrum.items())


def bound_ebn0(spectrum, rate, ber=1e-5):
    """Eb/N0 (dB) where the union bound equals `ber` (bisection)."""
    lo, hi = -2.0, 15.0
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        if union_bound(spectrum, rate, mid) > ber:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def rate_of(name):
    a, b = name.split("/")
    return int(a) / int(b)


def puncture(symbols, pattern, n=2):
    """The symbols a pattern keeps (P groups of n flags, repeated)."""
    if pattern is None:
        return symbols
    pat = np.asarray(pattern, bool)
    reps = -(-len(symbols) // len(pat))
    return symbols[np.tile(pat, reps)[:len(symbols)]]


def bpsk_llrs(symbols, ebn0_db, rate, rng):
    """Channel LLRs (positive for bit 0) of BPSK (+1 for bit 0) over AWGN at
    Eb/N0 per information bit, and the received values themselves."""
    es_n0 = rate * 10 ** (ebn0_db / 10)
    sigma2 = 1.0 / (2.0 * es_n0)
    y = (1.0 - 2.0 * symbols) + rng.normal(0.0, math.sqrt(sigma2), len(symbols))
    return (2.0 * y / sigma2).astype(np.float32), y


def viterbi_ref(llrs, gens, K, invert=0):
    """Float64 Viterbi over the whole sequence (unpunctured; equal start
    metrics; ties keep the even predecessor; the best final state is the
    lowest-index maximum)."""
    n = len(gens)
    S = 1 << (K - 1)
    H = S >> 1
    y = np.asarray(llrs, np.float64).reshape(-1, n)
    regs = np.arange(2 * S)
    outs = np.array([[(bin(g & r).count("1") & 1) ^ ((invert >> j) & 1) for j, g in enumerate(gens)] for r in regs])
    sign = 1.0 - 2.0 * outs  # +1 for code bit 0
    m = np.zeros(S)
    decs = []
    q = np.arange(H)
    for t in range(len(y)):
        g = sign @ y[t]
        new = np.empty(S)
        dec = np.zeros(S, np.uint8)
        for b in range(2):
            c0 = m[2 * q] + g[(b << (K - 1)) | (2 * q)]
            c1 = m[2 * q + 1] + g[(b << (K - 1)) | (2 * q + 1)]
            d = c1 > c0
            new[b * H + q] = np.where(d, c1, c0)
            dec[b * H + q] = d
        m = new
        decs.append(dec)
    s = int(np.argmax(m))
    bits = np.zeros(len(y), np.uint8)
    for t in range(len(y) - 1, -1, -1):
        bits[t] = s >> (K - 2)
        s = ((s & (H - 1)) << 1) | int(decs[t][s])
    return bits


__all__ = ["CCSDS_GENS", "PUNCT", "distance_spectrum", "union_bound", "bound_ebn0", "rate_of", "puncture",
           "bpsk_llrs", "viterbi_ref"]
