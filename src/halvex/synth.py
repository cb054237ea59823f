"""Synthetic captures: `halvex synth` and the demonstration write SigMF
recordings of a known waveform in white noise, with the truth (every burst's
position, Doppler and frame bits) in the annotations and the waveform in the
metadata, so `halvex decode` needs no options for them."""
import math

import numpy as np

from halvex import __version__
from halvex.capture import update_sigmf_meta
from halvex.receive import EXT, UsageError, bits_hex


def synth(path, wave, *, spc=2, cn0_dbhz=55.0, bursts=20, doppler_span_hz=6000.0, seed=1, spacing=None,
          sample_type="cf32", fc=0.0, n_samples=None, chunk=1 << 20, progress=None):
    """Writes a synthetic SigMF capture (`path` ends in .sigmf-data) of bursts
    or a continuous signal in white noise; returns the list of bursts sent.
    The capture is made in chunks: memory stays bounded for any length."""
    from halvex import capfile
    from halvex import testsignal as ts

    if not path.endswith(".sigmf-data"):
        raise UsageError(f"{path}: a synthetic capture is SigMF: give a path ending in .sigmf-data")
    if spc < 1:
        raise UsageError("--spc must be at least 1")
    if bursts < 0:
        raise UsageError("--bursts must not be negative")
    w = wave.testsignal(spc)
    fs = w.fs
    rng = np.random.default_rng(seed)
    sent = []
    if wave.kind == "burst":
        blen = w.burst_len(wave.frame_syms)
        spacing = int(spacing or 3 * blen)
        if spacing <= blen:
            raise UsageError(f"--spacing must exceed the burst length ({blen} samples)")
        sent = ts.random_bursts(bursts, w, wave.payload_bits, spacing=spacing, doppler_span_hz=doppler_span_hz,
                                sync=wave.sync, seed=seed)
        total = int(n_samples or ((int(sent[-1].start) + spacing) if sent else spacing))
        cont = None
    elif wave.kind == "continuous":
        total = int(n_samples or 4 * 1024 * 1024)
        bit_len = len(wave.data) * spc
        nbits = -(-total // bit_len)
        bits = rng.integers(0, 2, nbits).astype(np.uint8)
        fd = float(rng.uniform(-0.5, 0.5) * doppler_span_hz)
        cont = (bits, fd, float(rng.uniform(0, 2 * np.pi)))
    else:
        raise UsageError(f"--kind must be burst or continuous, not {wave.kind!r}")
    if total < 1:
        raise UsageError("the capture would hold no samples")

    sigma = math.sqrt(fs / 10 ** (cn0_dbhz / 10) / 2)
    headroom = 0.0
    if sample_type != "cf32" and sample_type != "cf64":
        # full scale at about seven noise deviations above the signal
        headroom = 20 * math.log10(1.0 + 7.0 * sigma)
    noise_rng = np.random.default_rng(seed + 1)
    chips = 1.0 - 2.0 * wave.data.astype(np.float64)
    # Bursts are rendered when the chunk they start in is made and dropped
    # once written: memory holds the bursts of about one chunk, however many.
    order = sorted(sent, key=lambda b: b.start)
    active, nxt = [], 0
    with capfile.Writer(path, fs, file_type="sigmf", sample_type=sample_type, fc=fc, headroom=headroom) as wr:
        for start in range(0, total, chunk):
            n = min(chunk, total - start)
            x = (noise_rng.standard_normal(n) + 1j * noise_rng.standard_normal(n)) * sigma
            if cont is not None:
                bits, fd, ph = cont
                j = np.arange(start, start + n)
                chip_idx = (j // spc) % len(wave.data)
                sym = 1.0 - 2.0 * bits[j // (len(wave.data) * spc)]
                x += chips[chip_idx] * sym * np.exp(1j * (2 * np.pi * fd / fs * j + ph))
            while nxt < len(order) and math.ceil(order[nxt].start) < start + n:
                active.append(w.render(order[nxt], total))
                nxt += 1
            for first, s in active:
                a, b = max(first, start), min(first + len(s), start + n)
                if a < b:
                    x[a - start:b - start] += s[a - first:b - first]
            active = [(first, s) for first, s in active if first + len(s) > start + n]
            wr.write(x.astype(np.complex64))
            if progress:
                progress(n)

    def annotate(doc):
        g = doc["global"]
        g[f"{EXT}:waveform"] = wave.as_meta()
        g[f"{EXT}:cn0_dbhz"] = cn0_dbhz
        g[f"{EXT}:doppler_span_hz"] = doppler_span_hz
        g[f"{EXT}:seed"] = seed
        g["core:description"] = f"halvex synthetic {wave.kind} capture"
        g["core:generator"] = f"halvex {__version__}"
        ann = []
        for b in sent:
            first = int(math.ceil(b.start))
            ann.append({"core:sample_start": first, "core:sample_count": int(w.burst_len(wave.frame_syms)),
                        "core:label": "burst", f"{EXT}:start": b.start, f"{EXT}:doppler_hz": b.doppler_hz,
                        f"{EXT}:frame_hex": bits_hex(b.frame)})
        if cont is not None:
            ann.append({"core:sample_start": 0, "core:sample_count": total, "core:label": "continuous",
                        f"{EXT}:doppler_hz": cont[1]})
        doc["annotations"] = ann

    update_sigmf_meta(path[: -len(".sigmf-data")] + ".sigmf-meta", annotate)
    return sent

