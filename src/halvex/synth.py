"""Synthetic captures: `halvex synth` and the demonstration write SigMF
recordings of a known waveform in white noise, with the truth (every burst's
position, Doppler and frame bits; a continuous pass's symbols, Doppler ramp,
code Doppler, clock error and timing) in the annotations and the waveform in
the metadata, so `halvex decode` needs no options for them."""
import math

import numpy as np

from halvex import __version__
from halvex.capture import update_sigmf_meta
from halvex.receive import EXT, UsageError, bits_hex, modulate


class Pass:
    """A continuous pass: carrier `doppler_hz` + `doppler_rate_hz_s` * t, the
    code Doppler coherent with it at the RF carrier `carrier_hz`, a
    transmitter clock off by `clock_ppm`, fractional code phase `chip0` and
    symbol phase `symbol0` at the first sample."""

    def __init__(self, wave, fs, total, rng, *, doppler_span_hz, doppler_rate_hz_s, carrier_hz, clock_ppm):
        self.wave, self.fs, self.total = wave, fs, total
        self.doppler_hz = float(rng.uniform(-0.5, 0.5) * doppler_span_hz)
        self.doppler_rate_hz_s = float(doppler_rate_hz_s)
        self.carrier_hz = float(carrier_hz)
        self.clock_ppm = float(clock_ppm)
        self.chip0 = float(rng.uniform(0, len(wave.code)))
        self.symbol0 = float(rng.uniform(0, 1))
        self.phase = float(rng.uniform(0, 1))
        seconds = total / fs
        n_sym = int(math.ceil(wave.symbol_rate * seconds * (1 + 1e-3 + abs(clock_ppm) * 1e-6))) + 4
        nb = int(math.log2(wave.m))
        self.frame_offset = None
        if wave.framing == "sync+crc16":
            from halvex import testsignal as ts

            # back-to-back frames, the capture starting somewhere inside the first
            F = wave.frame_syms
            self.frame_offset = int(rng.integers(0, F))
            count = -(-(n_sym + self.frame_offset) // F)
            frames = [ts.make_frame(rng.integers(0, 2, wave.payload_bits).astype(np.uint8), wave.sync)
                      for _ in range(count)]
            self.bits = np.concatenate(frames)[self.frame_offset:self.frame_offset + n_sym].astype(np.uint8)
        else:
            self.bits = rng.integers(0, 2, n_sym * nb).astype(np.uint8)
        self.symbols = modulate(self.bits, wave.m)

    def render(self, start, n):
        from halvex import testsignal as ts

        w = self.wave
        return ts.continuous(w.code, n, chip_rate=w.chip_rate, spc=self.fs / w.chip_rate, symbol_rate=w.symbol_rate,
                             symbols=self.symbols, doppler_hz=self.doppler_hz, doppler_rate_hz=self.doppler_rate_hz_s,
                             carrier_hz=self.carrier_hz, code_rate_offset=self.clock_ppm * 1e-6, chip0=self.chip0,
                             symbol0=self.symbol0, phase=self.phase, start=start)

    def annotation(self):
        return {"core:sample_start": 0, "core:sample_count": self.total, "core:label": "continuous",
                f"{EXT}:doppler_hz": self.doppler_hz, f"{EXT}:doppler_rate_hz_s": self.doppler_rate_hz_s,
                f"{EXT}:carrier_hz": self.carrier_hz, f"{EXT}:clock_ppm": self.clock_ppm,
                f"{EXT}:chip0": self.chip0, f"{EXT}:symbol0": self.symbol0, f"{EXT}:n_bits": int(len(self.bits)),
                f"{EXT}:bits_hex": bits_hex(self.bits),
                **({f"{EXT}:frame_offset": self.frame_offset} if self.frame_offset is not None else {})}


def synth(path, wave, *, spc=2, fs=None, cn0_dbhz=55.0, bursts=20, doppler_span_hz=6000.0, doppler_rate_hz_s=0.0,
          carrier_hz=2.2e9, clock_ppm=0.0, seed=1, spacing=None, sample_type="cf32", fc=0.0, n_samples=None,
          chunk=1 << 20, progress=None):
    """Writes a synthetic SigMF capture (`path` ends in .sigmf-data) of bursts
    or a continuous pass in white noise; returns the list of bursts sent. A
    continuous capture may be at any rate `fs` (default `spc` x chip rate).
    The capture is made in chunks: memory stays bounded for any length."""
    from halvex import capfile
    from halvex import testsignal as ts

    if not path.endswith(".sigmf-data"):
        raise UsageError(f"{path}: a synthetic capture is SigMF: give a path ending in .sigmf-data")
    if spc < 1:
        raise UsageError("--spc must be at least 1")
    if bursts < 0:
        raise UsageError("--bursts must not be negative")
    for name, v in (("--cn0", cn0_dbhz), ("--doppler-span", doppler_span_hz), ("--doppler-rate", doppler_rate_hz_s),
                    ("--carrier", carrier_hz), ("--clock-ppm", clock_ppm)):
        if not math.isfinite(v):
            raise UsageError(f"{name} must be a finite number, not {v}")
    if carrier_hz < 0 or doppler_span_hz < 0:
        raise UsageError("--carrier and --doppler-span must not be negative")
    rng = np.random.default_rng(seed)
    sent = []
    pieces = []
    cont = None
    if wave.kind == "burst":
        if fs is not None and abs(fs / wave.chip_rate - round(fs / wave.chip_rate)) > 1e-9 * fs / wave.chip_rate:
            raise UsageError("--fs: bursts are written at a whole number of samples per chip (give --spc)")
        if fs is not None:
            spc = int(round(fs / wave.chip_rate))
        w = wave.testsignal(spc)
        fs = w.fs
        blen = w.burst_len(wave.frame_syms)
        spacing = int(spacing or 3 * blen)
        if spacing <= blen:
            raise UsageError(f"--spacing must exceed the burst length ({blen} samples)")
        sent = ts.random_bursts(bursts, w, wave.payload_bits, spacing=spacing, doppler_span_hz=doppler_span_hz,
                                sync=wave.sync, seed=seed)
        total = int(n_samples if n_samples is not None else ((int(sent[-1].start) + spacing) if sent else spacing))
        pieces = [w.render(b, total) for b in sent]
    elif wave.kind == "continuous":
        fs = float(fs) if fs is not None else wave.chip_rate * spc
        if not (math.isfinite(fs) and fs >= wave.chip_rate):
            raise UsageError(f"--fs must be at least the chip rate ({wave.chip_rate:g} Hz)")
        total = int(n_samples if n_samples is not None else round(4.0 * fs))
        if total >= 1:
            cont = Pass(wave, fs, total, rng, doppler_span_hz=doppler_span_hz, doppler_rate_hz_s=doppler_rate_hz_s,
                        carrier_hz=carrier_hz, clock_ppm=clock_ppm)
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
    with capfile.Writer(path, fs, file_type="sigmf", sample_type=sample_type, fc=fc, headroom=headroom) as wr:
        k = 0
        for start in range(0, total, chunk):
            n = min(chunk, total - start)
            x = (noise_rng.standard_normal(n) + 1j * noise_rng.standard_normal(n)) * sigma
            if cont is not None:
                x += cont.render(start, n)
            while k < len(pieces) and pieces[k][0] + len(pieces[k][1]) <= start:
                k += 1
            i = k
            while i < len(pieces) and pieces[i][0] < start + n:
                first, s = pieces[i]
                a, b = max(first, start), min(first + len(s), start + n)
                if a < b:
                    x[a - start:b - start] += s[a - first:b - first]
                i += 1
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
            ann.append(cont.annotation())
        doc["annotations"] = ann

    update_sigmf_meta(path[: -len(".sigmf-data")] + ".sigmf-meta", annotate)
    return sent
