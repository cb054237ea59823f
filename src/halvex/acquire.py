"""Which signals are in this recording: a search of a capture for a list of
codes (`halvex acquire`), every code phase and Doppler bin of a window of
whole code periods, with successive cancellation so that a strong signal
does not make other codes look present through code cross-correlation.

    for d in search(cap, parse_code_list("gps:1-32"), chip_rate=1.023e6):
        print(d["code"], d["detected"], d["doppler_hz"], d["code_phase_samples"])

The search runs at the capture's own rate (a code period need not be a whole
number of samples) and reports code phases in the capture's samples: the
first sample at or after the window's start where a code period begins.

Method: each look is one code period, correlated with the code (sampled at
the capture's rate) by FFT in every Doppler bin (spacing 1 / (2 T_code)) and
summed non-coherently over the looks; a code is present when the envelope of
its strongest cell passes the CFAR threshold of the detection statistics
(`det_threshold_noncoherent`, false alarms `pfa` per code). The strongest
code found is accepted, its parameters refined (Doppler from the phase steps
of squared sub-block amplitudes, code phase to a hundredth of a sample in
every look, so code Doppler is followed), its signal modelled with one
complex amplitude per eighth of a code period (split in two where a data
transition fits better; the amplitudes follow data bits and the residual
carrier) and subtracted; the remaining codes are searched again on the
residual, until none passes. A code that passed only because of a stronger
one's cross-correlation no longer does. C/N0 estimates are made against the
noise left once every detection is cancelled.
"""
import math

import numpy as np

from halvex.receive import UsageError

SUB = 8  # model amplitudes per code period


def _chips(code, n, start_chip, chip_rate, fs):
    """The code's +-1 chips sampled at fs from fractional chip `start_chip` on."""
    idx = np.floor(start_chip + np.arange(n) * (chip_rate / fs)).astype(np.int64) % len(code)
    return (1.0 - 2.0 * code[idx]).astype(np.float32)


class Search:
    """The search grid of one capture window (see the module's description)."""

    def __init__(self, x, fs, chip_rate, code_len, doppler_hz, looks):
        self.fs, self.chip_rate, self.L = float(fs), float(chip_rate), int(code_len)
        self.period = self.L * self.fs / self.chip_rate  # samples per code period (any real number)
        self.N = int(round(self.period))
        self.looks = int(looks)
        self.starts = np.array([int(round(k * self.period)) for k in range(self.looks)])
        self.x = np.asarray(x, np.complex64)
        step = self.chip_rate / self.L / 2.0
        nb = int(math.ceil(doppler_hz / step))
        self.dopplers = np.arange(-nb, nb + 1) * step
        self.n = np.arange(len(self.x))
        self.refs = {}
        self.spectra = None

    def ref_fft(self, name, code):
        if name not in self.refs:
            self.refs[name] = np.conj(np.fft.fft(_chips(code, self.N, 0.0, self.chip_rate, self.fs)))
        return self.refs[name]

    def wipe_spectra(self, x):
        """FFT of every look after every Doppler bin's wipe-off: (dopplers, looks, N)."""
        out = np.empty((len(self.dopplers), self.looks, self.N), np.complex64)
        for i, f in enumerate(self.dopplers):
            w = x * np.exp(-2j * np.pi * f / self.fs * self.n).astype(np.complex64)
            out[i] = np.fft.fft(np.stack([w[s:s + self.N] for s in self.starts]), axis=1)
        return out

    def surface(self, spectra, name, code):
        """Per-look complex correlations (dopplers, looks, N) and their non-coherent sum."""
        c = np.fft.ifft(spectra * self.ref_fft(name, code)[None, None, :], axis=2)
        return c, np.sum(np.abs(c) ** 2, axis=1)

    def best(self, spectra, name, code):
        """(statistic, noise power per look, doppler index, lag, power surface) of the strongest cell."""
        c, p = self.surface(spectra, name, code)
        i, lag = np.unravel_index(int(np.argmax(p)), p.shape)
        # noise power per look: the mean of the cells away from the peak's code lags
        chip = self.fs / self.chip_rate
        guard = int(math.ceil(2 * chip)) + 1
        mask = np.ones(self.N, bool)
        mask[[(lag + k) % self.N for k in range(-guard, guard + 1)]] = False
        noise = float(np.mean(p[:, mask])) / self.looks
        stat = math.sqrt(2.0 * float(p[i, lag]) / noise) if noise > 0 else 0.0
        return stat, noise, int(i), int(lag), p

    def look_energy(self, x, code, f, tau):
        """Sum over the looks of |coherent correlation|^2 at carrier f, code phase tau."""
        z = x * self.local_ref(code, tau) * np.exp(-2j * np.pi * f / self.fs * self.n)
        bounds = list(self.starts) + [self.starts[-1] + self.N]
        return float(sum(abs(z[a:b].sum()) ** 2 for a, b in zip(bounds[:-1], bounds[1:])))

    def residual_hz(self, x, code, f, tau, lag=1):
        """The carrier left after wiping f: from the phase steps of the squared
        amplitudes of successive sub-blocks (squaring takes BPSK data bits
        off, which bias a look's spectrum)."""
        z = x * self.local_ref(code, tau) * np.exp(-2j * np.pi * f / self.fs * self.n)
        edges = self._edges(self.starts[-1] + self.N)
        a = np.array([z[u:v].sum() for u, v in zip(edges[:-1], edges[1:])]) ** 2
        dt = lag * self.period / SUB / self.fs
        return float(np.angle(np.sum(a[lag:] * np.conj(a[:-lag])))) / (2 * 2 * np.pi * dt)

    def refine(self, x, code, i, lag, p):
        """(Doppler Hz, fractional code phase in samples) around a cell: the
        Doppler from the squared sub-block phases, then the code phase to a
        twentieth of a sample maximising the looks' coherent energy."""
        f = float(self.dopplers[i])
        # phase steps over 1, 2, 4 and 8 sub-blocks: each finer, each within the
        # unambiguous range the one before leaves
        for k in (1, 2, 4, 8):
            if k < self.looks * SUB // 2:
                f += self.residual_hz(x, code, f, lag, k)
        tau = max(lag + np.linspace(-0.6, 0.6, 25), key=lambda t: self.look_energy(x, code, f, t))
        return float(f), float(tau)

    def local_ref(self, code, tau):
        """The code sampled over the window with period starts at tau: a number
        (fixed) or one value per look (the code phase of each look; it drifts
        with code Doppler and clock error)."""
        tau = np.broadcast_to(np.asarray(tau, np.float64), (self.looks,))
        out = np.empty(len(self.x), np.float32)
        bounds = list(self.starts) + [len(self.x)]
        for k in range(self.looks):
            a, b = bounds[k], bounds[k + 1]
            out[a:b] = _chips(code, b - a, (a - tau[k]) * self.chip_rate / self.fs, self.chip_rate, self.fs)
        return out

    def look_phases(self, x, code, f, tau):
        """The code phase of every look, refined around tau (to a hundredth of a sample)."""
        out = np.empty(self.looks)
        bounds = list(self.starts) + [len(self.x)]
        wipe = np.exp(-2j * np.pi * f / self.fs * self.n)
        for k in range(self.looks):
            a, b = bounds[k], bounds[k + 1]
            seg = x[a:b] * wipe[a:b]
            best = None
            for d in np.arange(-0.15, 0.1501, 0.01):
                ref = _chips(code, b - a, (a - tau - d) * self.chip_rate / self.fs, self.chip_rate, self.fs)
                e = self._fit_energy(seg * ref)
                if best is None or e > best[0]:
                    best = (e, tau + d)
            out[k] = best[1]
        return out

    def _edges(self, n):
        e = np.unique(np.round(np.arange(0, n + 1e-9, self.period / SUB)).astype(np.int64))
        e = e[e <= n]
        return e if e[-1] == n else np.append(e, n)

    @staticmethod
    def _split(z):
        """The best fit of z by one constant, or by two with a break (a data
        transition): (per-sample amplitudes, captured energy)."""
        n = len(z)
        tot = z.sum()
        whole = abs(tot) ** 2 / n
        if n < 4:
            return np.full(n, tot / n), whole
        c = np.cumsum(z)[:-1]
        k = np.arange(1, n)
        e = np.abs(c) ** 2 / k + np.abs(tot - c) ** 2 / (n - k)
        j = int(np.argmax(e))
        if e[j] <= whole * 1.0001:
            return np.full(n, tot / n), whole
        cut = j + 1
        return np.concatenate([np.full(cut, c[j] / cut), np.full(n - cut, (tot - c[j]) / (n - cut))]), float(e[j])

    def _fit_energy(self, z):
        edges = self._edges(len(z))
        return sum(self._split(z[a:b])[1] for a, b in zip(edges[:-1], edges[1:]))

    def carrier_power(self, x, code, f, tau, sigma2):
        """Signal power per sample: the sub-blocks' mean |amplitude|^2, less what
        noise of variance sigma2 per sample adds to it."""
        z = x * self.local_ref(code, tau) * np.exp(-2j * np.pi * f / self.fs * self.n)
        edges = self._edges(self.starts[-1] + self.N)
        n = np.diff(edges)
        # one amplitude per sub-block (a split fit would also fit the noise): a
        # data transition in one sub-block of SUB costs under half a dB
        amp2 = np.array([abs(z[a:b].mean()) ** 2 for a, b in zip(edges[:-1], edges[1:])])
        return max(float(np.sum((amp2 - sigma2 / n) * n) / n.sum()), 1e-30)

    def model(self, x, code, f, tau):
        """The signal of one code as it is in x: chips at tau (per look),
        carrier f, and amplitudes fitted per sub-block (SUB per code period,
        each with a data transition where one fits better)."""
        chips = self.local_ref(code, tau)
        carrier = np.exp(2j * np.pi * f / self.fs * self.n)
        z = x * chips * np.conj(carrier)
        edges = self._edges(len(z))
        amp = np.concatenate([self._split(z[a:b])[0] for a, b in zip(edges[:-1], edges[1:])])
        return (amp * chips * carrier).astype(np.complex64)


def search(cap, codes, *, chip_rate, doppler_hz=5000.0, cn0_dbhz=40.0, pfa=1e-3, window_s=0.01, start=0,
           progress=None):
    """Searches a window of the capture for every code of `codes` ([(name,
    chips)], all of one length); returns one dict per code in the given order:
    code, detected, doppler_hz, code_phase_samples (capture samples), cn0_dbhz,
    pd_predicted (Pd of this search at the estimated C/N0 for a detected code,
    at the design `cn0_dbhz` for the others), and `explained_by` (the stronger
    codes whose cross-correlation alone made it pass, else None)."""
    from halvex import detection

    lens = {len(c) for _, c in codes}
    if len(lens) != 1:
        raise UsageError("acquire searches codes of one length at a time")
    L = lens.pop()
    fs = cap.fs
    if not (math.isfinite(chip_rate) and chip_rate > 0 and fs >= chip_rate):
        raise UsageError(f"the chip rate {chip_rate:g} Hz must be positive and at most the sample rate {fs:g} Hz")
    if not (math.isfinite(doppler_hz) and 0 <= doppler_hz <= fs / 4):
        raise UsageError(f"--doppler must lie in [0, {fs / 4:g}] Hz")
    if not 0 < pfa < 1:
        raise UsageError("--pfa must lie in (0, 1)")
    period = L * fs / chip_rate
    looks = int(window_s * chip_rate / L + 1e-9)
    if looks < 1:
        raise UsageError(f"the window ({window_s:g} s) is shorter than one code period ({L / chip_rate:g} s)")
    need = int(math.ceil(looks * period)) + 1
    if start < 0 or start + need > cap.n_samples:
        raise UsageError(f"the capture holds {cap.n_samples} samples: a window of {looks} code periods "
                         f"({need} samples) from sample {start} does not fit (give a shorter --window)")
    x = cap.read(start, need).astype(np.complex64)
    s = Search(x, fs, chip_rate, L, doppler_hz, looks)
    cells = len(s.dopplers) * s.N
    eta = detection.det_threshold_noncoherent(pfa / cells, looks)

    def pd_at(cn0):
        snr = math.sqrt(10 ** (cn0 / 10) / fs)
        return float(detection.det_pd_noncoherent(snr, s.N, looks, eta))

    out = {name: {"code": name, "detected": False, "doppler_hz": None, "code_phase_samples": None,
                  "cn0_dbhz": None, "pd_predicted": pd_at(cn0_dbhz), "explained_by": None} for name, _ in codes}
    chips = dict(codes)
    residual = x
    remaining = [n for n, _ in codes]
    found_at = {}  # name -> (f, per-look code phases, model)
    passing, last = {}, None
    while remaining:
        spectra = s.wipe_spectra(residual)
        found = {name: s.best(spectra, name, chips[name]) for name in remaining}
        if progress:
            progress(len(remaining))
        now = {n: v[0] > eta for n, v in found.items()}
        for n, ok in now.items():  # passed before the last cancellation, not after: its cross-correlation
            if passing.get(n) and not ok and last is not None:
                out[n]["explained_by"] = (out[n]["explained_by"] or []) + [last]
        passing = now
        name = max(remaining, key=lambda n: found[n][0])
        stat, noise, i, lag, p = found[name]
        if stat <= eta:
            break
        f, tau = s.refine(residual, chips[name], i, lag, p)
        taus = s.look_phases(residual, chips[name], f, tau)
        m = s.model(residual, chips[name], f, taus)
        found_at[name] = (f, tau, taus, m)
        residual = residual - m
        remaining.remove(name)
        last = name
    # C/N0 of each detection against the noise left once every detection is
    # cancelled (a strong code's own sidelobes would otherwise count as noise)
    span = s.starts[-1] + s.N
    sigma2 = float(np.mean(np.abs(residual[:span]) ** 2))
    for name, (f, tau, taus, m) in found_at.items():
        c = s.carrier_power(residual + m, chips[name], f, taus, sigma2)
        cn0 = 10 * math.log10(c / sigma2 * fs)
        out[name].update(detected=True, doppler_hz=f, code_phase_samples=start + tau % period, cn0_dbhz=cn0,
                         pd_predicted=pd_at(cn0), explained_by=None)
    return [out[n] for n, _ in codes]
