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
    n = int(round(wave.reps * len(wave.acq) * spc))
    ref = chips_at(wave.acq, spc, 0, n).astype(np.float32)
    half = int(len(wave.acq) * spc) // 2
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


def chips_at(code, spc, first, n):
    """+-1 chips of a repeated code at samples first .. first + n - 1 (sample
    k falls in chip floor(k / spc); any samples per chip)."""
    k = np.floor(np.arange(first, first + n) / spc).astype(np.int64)
    return 1.0 - 2.0 * code.astype(np.float64)[k % len(code)]


def burst_symbols(cap, wave, rec, spc):
    """Despread prompt I/Q of one decoded burst's frame symbols (complex, one
    per symbol): the capture's samples after the preamble, the carrier wiped
    at the burst's Doppler estimate, correlated with the data code over each
    symbol, the common phase taken out with the sync word (so bit 0 lies
    near +1). Any samples per chip. None when the burst runs past the
    capture's end."""
    pre = int(round(wave.reps * len(wave.acq) * spc))
    sf = len(wave.data) * spc
    n = int(wave.frame_syms * sf)
    x = cap.read(rec["sample"] + pre, n).astype(np.complex128)
    if len(x) < n:
        return None
    t = np.arange(pre, pre + n)
    x *= np.exp(-2j * np.pi * rec["doppler_hz"] / cap.fs * t)
    sym = np.minimum(np.floor(np.arange(n) / sf).astype(np.int64), wave.frame_syms - 1)
    y = x * chips_at(wave.data, spc, 0, n)
    z = (np.bincount(sym, y.real, wave.frame_syms) + 1j * np.bincount(sym, y.imag, wave.frame_syms)) \
        / np.maximum(np.bincount(sym, minlength=wave.frame_syms), 1)
    sync = 1.0 - 2.0 * wave.sync.astype(np.float64)
    return z * np.exp(-1j * np.angle(np.sum(z[:len(sync)] * sync)))


def decode_plots(cap, wave, res, outdir):
    """Writes the plots of a decode run; returns their paths."""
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


def frame_plot(cap, res, outdir):
    """frames.png: each TM frame against time, the symbols its Reed-Solomon
    codewords corrected (the worst codeword), failed frames marked, frames
    lost by the frame count drawn where the count jumped."""
    plt = _pyplot()
    frames = [r for r in res.records if r.get("kind") == "frame"]
    fig, ax = plt.subplots(figsize=(8, 4))
    if frames:
        t = np.array([r["time_s"] for r in frames])
        ok = np.array([r["frame_ok"] for r in frames])
        worst = np.array([max(r["rs_corrected"], default=0) for r in frames], np.float64)
        worst[worst < 0] = 16  # uncorrectable: the code's limit
        ax.plot(t[ok], worst[ok], "o", ms=4, label="frame good")
        if (~ok).any():
            ax.plot(t[~ok], worst[~ok], "x", ms=7, color="C3", label="frame failed")
        for r in frames:
            if r["lost_before"]:
                ax.axvline(r["time_s"], color="C1", alpha=0.6, lw=1)
                ax.text(r["time_s"], 15, f" {r['lost_before']} lost", color="C1", fontsize=7, va="top")
        ax.legend(loc="best", fontsize=8)
    else:
        ax.text(0.5, 0.5, "no frame decoded", ha="center", va="center", transform=ax.transAxes)
    ax.set_ylim(-0.5, 16.5)
    ax.set_xlim(0, res.samples / cap.fs)
    ax.set_xlabel("time, s")
    ax.set_ylabel("Reed-Solomon symbols corrected (worst codeword)")
    st = res.stats
    ax.set_title(f"{st['frames']} TM frames: {st['frames_ok']} good, {st['frames_failed']} failed, "
                 f"{st['frames_lost']} lost")
    ax.grid(True, alpha=0.3)
    return _save(fig, os.path.join(outdir, "frames.png"))


def decode_plots(cap, wave, res, outdir):
    """Writes the plots of a decode run; returns their paths."""
    if res.stats:
        paths = stream_plots(cap, wave, res, outdir)
        if "frames" in res.stats:
            paths.append(frame_plot(cap, res, outdir))
        return paths
    plt = _pyplot()
    paths = []
    recs = res.records

    missed = res.truth.missed if res.truth is not None else []
    fig, ax = plt.subplots(2, 1, figsize=(8, 6), sharex=True)
    if recs or missed:
        t = np.array([r["time_s"] for r in recs])
        ok = np.array([r["frame_ok"] for r in recs], bool)
        for a, key, label in ((ax[0], "doppler_hz", "Doppler, Hz"), (ax[1], "cn0_dbhz", "C/N0, dB-Hz")):
            v = np.array([r[key] for r in recs])
            if ok.any():
                a.plot(t[ok], v[ok], "o", ms=4, label="frame checks")
            if (~ok).any():
                a.plot(t[~ok], v[~ok], "x", ms=6, color="C3", label="frame fails")
            a.set_ylabel(label)
            a.grid(True, alpha=0.3)
        if missed:
            # the sent Doppler of every burst the capture's annotations hold and the run missed
            ms = np.array(missed, float)
            ax[0].plot(ms[:, 0] / cap.fs, ms[:, 1], "v", ms=7, mfc="none", color="C1", label="missed (as sent)")
            for a in ax[1:]:
                for tm in ms[:, 0] / cap.fs:
                    a.axvline(tm, color="C1", lw=0.6, alpha=0.6)
        ax[0].legend(loc="best", fontsize=8)
    else:
        ax[0].text(0.5, 0.5, "no burst decoded", ha="center", va="center", transform=ax[0].transAxes)
    ax[1].set_xlabel("time, s")
    title = f"{len(recs)} bursts in {os.path.basename(cap.data_path)}"
    if res.truth is not None:
        title += f" ({len(missed)} of {len(res.truth.sent)} sent missed, {res.truth.false} false)"
    ax[0].set_title(title)
    paths.append(_save(fig, os.path.join(outdir, "bursts.png")))

    fig, ax = plt.subplots(figsize=(6, 6))
    spc = wave.spc_for(cap.fs, whole=False)
    syms = [z for z in (burst_symbols(cap, wave, r, spc) for r in recs[:200]) if z is not None]
    if syms:
        z = np.concatenate(syms)
        z = z / (np.mean(np.abs(z.real)) or 1.0)
        ax.plot(z.real, z.imag, ".", ms=2, alpha=0.5)
        lim = max(1.5, float(np.percentile(np.abs(z), 99.5)) * 1.1)
        ax.set_xlim(-lim, lim)
        ax.set_ylim(-lim, lim)
        ax.set_aspect("equal")
    else:
        ax.text(0.5, 0.5, "no symbols", ha="center", va="center", transform=ax.transAxes)
    ax.axvline(0, color="k", lw=0.5)
    ax.axhline(0, color="k", lw=0.5)
    ax.set_xlabel("in-phase (despread prompt / mean |in-phase|)")
    ax.set_ylabel("quadrature")
    ax.set_title(f"frame symbols of {len(syms)} bursts (despread, sync-word phase)")
    ax.grid(True, alpha=0.3)
    paths.append(_save(fig, os.path.join(outdir, "constellation.png")))

    if recs:
        best = max(recs, key=lambda r: r["cn0_dbhz"])
        lags, dop, surf = acquisition_surface(cap, wave, best["sample"], best["doppler_hz"], spc)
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
