"""Pictures of a decoded capture (PNG files, drawn with matplotlib, an optional
dependency: pip install halvex[plot])."""
import os

import numpy as np


def require():
    """Raises the command's usage error when matplotlib is missing."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        from halvex.receive import UsageError

        raise UsageError("--plot needs matplotlib: pip install 'halvex[plot]' (or pip install matplotlib)") from None


def _pyplot():
    import matplotlib

    matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as plt

    return plt


def _save(fig, path):
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    _pyplot().close(fig)
    return path


def acquisition_surface(cap, wave, start, doppler_hz, spc):
    """|correlation|^2 of the whole preamble around a burst's start: code
    lags of +-half a code period (rows) by Doppler offsets (columns) around
    `doppler_hz`. Returns (lags, dopplers in Hz, surface normalised to its
    median)."""
    period = len(wave.acq) * spc
    ref = np.repeat(1.0 - 2.0 * wave.acq.astype(np.float32), spc)
    ref = np.tile(ref, wave.reps)
    n = len(ref)
    half = period // 2
    x = cap.read(start - half, n + 2 * half)
    if len(x) < n + 2 * half:
        x = np.concatenate([x, np.zeros(n + 2 * half - len(x), np.complex64)])
    nfft = 1 << int(np.ceil(np.log2(8 * n)))
    lags = np.arange(-half, half)
    power = np.empty((len(lags), nfft), np.float32)
    t = np.arange(n)
    wipe = np.exp(-2j * np.pi * doppler_hz / cap.fs * t).astype(np.complex64)
    for i, lag in enumerate(lags):
        seg = x[half + lag:half + lag + n] * ref * wipe
        power[i] = np.abs(np.fft.fft(seg, nfft)) ** 2
    f = np.fft.fftfreq(nfft, 1 / cap.fs)
    bin_hz = cap.fs / n  # one coherent-integration bin
    keep = np.abs(f) <= 4 * bin_hz
    order = np.argsort(f[keep])
    surf = power[:, keep][:, order]
    return lags, doppler_hz + f[keep][order], surf / max(float(np.median(surf)), 1e-30)


def _psd_plot(cap, outdir):
    from halvex.capture import psd

    plt = _pyplot()
    f, p = psd(cap)
    fig, ax = plt.subplots(figsize=(8, 4))
    ax.plot((f + cap.fc) / 1e6 if cap.fc else f / 1e3, p, lw=0.8)
    ax.set_xlabel("frequency, MHz" if cap.fc else "frequency offset, kHz")
    ax.set_ylabel("dBFS per bin")
    ax.set_title(f"power spectral density ({len(f)}-point Hann, averaged)")
    ax.grid(True, alpha=0.3)
    return _save(fig, os.path.join(outdir, "psd.png"))


def stream_plots(cap, wave, res, outdir):
    """The plots of a continuous receiver's run: tracking.png (C/N0 and
    Doppler against time, lock intervals shaded), constellation.png (the
    complex symbols in lock), acquisition.png (code phase by Doppler at the
    start of the first lock interval), psd.png. Returns their paths."""
    from halvex import acquire
    from halvex.receive import annotations_for

    plt = _pyplot()
    paths = []
    syms = [r for r in res.records if r["kind"] == "symbols"]
    locks = annotations_for(res.records, wave, cap.fs, res.samples)
    fig, ax = plt.subplots(2, 1, figsize=(8, 6), sharex=True)
    t = np.array([r["time_s"] for r in syms])
    for a, key, label in ((ax[0], "cn0_dbhz", "C/N0, dB-Hz"), (ax[1], "doppler_hz", "tracked Doppler, Hz")):
        v = np.array([np.nan if r[key] is None else r[key] for r in syms], float)
        a.plot(t, v, ".-", ms=3, lw=0.8)
        for lk in locks:
            a.axvspan(lk["core:sample_start"] / cap.fs, (lk["core:sample_start"] + lk["core:sample_count"]) / cap.fs,
                      color="C2", alpha=0.15, lw=0)
        a.set_ylabel(label)
        a.grid(True, alpha=0.3)
    ax[1].set_xlabel("time, s (lock shaded)")
    ax[0].set_title(f"{res.stats.get('symbols', 0)} symbols from {os.path.basename(cap.data_path)}")
    paths.append(_save(fig, os.path.join(outdir, "tracking.png")))

    fig, ax = plt.subplots(figsize=(6, 6))
    if res.symbols:
        y = np.concatenate(res.symbols)
        y = y / (np.sqrt(np.mean(np.abs(y) ** 2)) or 1.0)
        ax.plot(y.real, y.imag, ".", ms=2, alpha=0.4)
        lim = 1.1 * max(1.5, float(np.max(np.abs(y))))
        ax.set_xlim(-lim, lim)
        ax.set_ylim(-lim, lim)
        ax.set_aspect("equal")
    else:
        ax.text(0.5, 0.5, "no symbols in lock", ha="center", va="center", transform=ax.transAxes)
    ax.axhline(0, color="k", lw=0.5)
    ax.axvline(0, color="k", lw=0.5)
    ax.set_xlabel("in-phase (unit rms)")
    ax.set_ylabel("quadrature (unit rms)")
    ax.set_title(f"{wave.modulation.upper()} symbols in lock (up to the phase ambiguity)")
    ax.grid(True, alpha=0.3)
    paths.append(_save(fig, os.path.join(outdir, "constellation.png")))

    period = len(wave.code) * cap.fs / wave.chip_rate
    looks = max(1, min(10, int((cap.n_samples - 1) // period)))
    start = int(locks[0]["core:sample_start"]) if locks else 0
    start = max(0, min(start, cap.n_samples - int(np.ceil(looks * period)) - 1))
    if looks >= 1 and cap.n_samples > looks * period + 1:
        x = cap.read(start, int(np.ceil(looks * period)) + 1)
        dop = max(abs(r["doppler_hz"]) for r in syms if r["doppler_hz"] is not None) + 1000 \
            if any(r["doppler_hz"] is not None for r in syms) else 3000
        srch = acquire.Search(x, cap.fs, wave.chip_rate, len(wave.code), dop, looks)
        _, p = srch.surface(srch.wipe_spectra(x), "code", wave.code)
        i, lag = np.unravel_index(int(np.argmax(p)), p.shape)
        half = int(min(srch.N // 2, 8 * cap.fs / wave.chip_rate))
        lags = (lag + np.arange(-half, half + 1)) % srch.N
        surf = p[:, lags].T
        fig, ax = plt.subplots(figsize=(8, 5))
        im = ax.imshow(10 * np.log10(surf / max(float(np.median(p)), 1e-30) + 1e-12), aspect="auto", origin="lower",
                       extent=[srch.dopplers[0], srch.dopplers[-1], -half, half], cmap="viridis")
        fig.colorbar(im, ax=ax, label="dB over median")
        ax.set_xlabel("Doppler, Hz")
        ax.set_ylabel(f"code lag around {lag} (samples)")
        ax.set_title(f"code correlation, {looks} periods from sample {start}")
        paths.append(_save(fig, os.path.join(outdir, "acquisition.png")))
    paths.append(_psd_plot(cap, outdir))
    return paths


def decode_plots(cap, wave, res, outdir):
    """Writes the plots of a decode run; returns their paths."""
    if res.stats:
        return stream_plots(cap, wave, res, outdir)
    plt = _pyplot()
    paths = []
    recs = res.records

    fig, ax = plt.subplots(2, 1, figsize=(8, 6), sharex=True)
    if recs:
        t = np.array([r["time_s"] for r in recs])
        ok = np.array([r["frame_ok"] for r in recs])
        for a, key, label in ((ax[0], "doppler_hz", "Doppler, Hz"), (ax[1], "cn0_dbhz", "C/N0, dB-Hz")):
            v = np.array([r[key] for r in recs])
            a.plot(t[ok], v[ok], "o", ms=4, label="frame checks")
            if (~ok).any():
                a.plot(t[~ok], v[~ok], "x", ms=6, color="C3", label="frame fails")
            a.set_ylabel(label)
            a.grid(True, alpha=0.3)
        ax[0].legend(loc="best", fontsize=8)
    else:
        ax[0].text(0.5, 0.5, "no burst decoded", ha="center", va="center", transform=ax[0].transAxes)
    ax[1].set_xlabel("time, s")
    ax[0].set_title(f"{len(recs)} bursts in {os.path.basename(cap.data_path)}")
    paths.append(_save(fig, os.path.join(outdir, "bursts.png")))

    fig, ax = plt.subplots(figsize=(6, 6))
    if res.llrs:
        llr = np.concatenate(res.llrs).astype(np.float64)
        scale = np.mean(np.abs(llr)) or 1.0
        # BPSK soft symbols: bit 0 is +1, so the LLR's sign is the in-phase sign
        i = llr / scale
        q = np.random.default_rng(0).normal(0.0, 0.02, len(i))
        ax.plot(i, q, ".", ms=2, alpha=0.5)
        ax.set_ylim(-1, 1)
    else:
        ax.text(0.5, 0.5, "no symbols", ha="center", va="center", transform=ax.transAxes)
    ax.axvline(0, color="k", lw=0.5)
    ax.set_xlabel("in-phase (soft symbol / mean |soft symbol|)")
    ax.set_ylabel("quadrature (spread for visibility)")
    ax.set_title("constellation of decoded BPSK symbols")
    ax.grid(True, alpha=0.3)
    paths.append(_save(fig, os.path.join(outdir, "constellation.png")))

    if recs:
        best = max(recs, key=lambda r: r["cn0_dbhz"])
        lags, dop, surf = acquisition_surface(cap, wave, best["sample"], best["doppler_hz"], wave.spc_for(cap.fs))
        fig, ax = plt.subplots(figsize=(8, 5))
        im = ax.imshow(10 * np.log10(surf + 1e-12), aspect="auto", origin="lower",
                       extent=[dop[0], dop[-1], lags[0], lags[-1]], cmap="viridis")
        fig.colorbar(im, ax=ax, label="dB over median")
        ax.set_xlabel("Doppler, Hz")
        ax.set_ylabel("code lag, samples")
        ax.set_title(f"preamble correlation at sample {best['sample']} (strongest burst)")
        paths.append(_save(fig, os.path.join(outdir, "acquisition.png")))

    paths.append(_psd_plot(cap, outdir))
    return paths
