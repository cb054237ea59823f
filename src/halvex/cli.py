"""The `halvex` command: synthesise, inspect and decode IQ captures.

    halvex synth pass.sigmf-data --kind burst --cn0 50 --bursts 20
    halvex info pass.sigmf-data
    halvex decode pass.sigmf-data --out bursts.jsonl --plot plots/
    halvex publish pass.sigmf-data pass1 --server nats://127.0.0.1:4222
    halvex worker --server nats://127.0.0.1:4222

Exit status: 0 on success, 1 when a gate such as --max-fer fails or the bus
fails (publish, worker), 2 on bad
arguments or an unreadable capture (one line on stderr naming the file and the
problem), 130 when interrupted (what was decoded up to then is still written).
"""
import argparse
import binascii
import json
import math
import os
import signal
import sys
import time
import warnings

import numpy as np

from halvex import __version__
from halvex.capture import CaptureError, open_capture

EXT = "halvex"  # namespace of our SigMF metadata fields
RECEIVERS = ("burst", "continuous", "async")
DEFAULT_SERVER = "nats://127.0.0.1:4222"


class UsageError(Exception):
    """Bad arguments: reported on one line, exit status 2."""


class ControlError(Exception):
    """The bus failed us (server unreachable, a store refused): one line, exit status 1."""


# ------------------------------------------------------------- waveform specs

def parse_code(text, what="code"):
    """A chip or bit sequence from its text form: gold:DEGREE:K, mseq:DEGREE,
    barker13, bits:0110..., or a path to a .npy file or a text file of 0/1."""
    from halvex import testsignal as ts

    s = str(text).strip()
    try:
        kind, _, rest = s.partition(":")
        kind = kind.lower()
        if kind == "gold":
            d, k = (int(v) for v in rest.split(":"))
            if d not in ts.MSEQ_TAPS or not 0 <= k <= 2 ** d:
                raise ValueError
            return ts.gold(d, k)
        if kind == "mseq":
            d = int(rest)
            if d not in ts.MSEQ_TAPS:
                raise ValueError
            return ts.mseq(d)
        if kind == "barker13" and not rest:
            return ts.BARKER13.copy()
        if kind == "bits":
            if not rest or set(rest) - {"0", "1"}:
                raise ValueError
            return np.frombuffer(rest.encode(), np.uint8) - ord("0")
        if os.path.isfile(s):
            v = np.load(s) if s.endswith(".npy") else np.loadtxt(s)
            v = np.asarray(v).ravel()
            if v.size == 0 or not np.all((v == 0) | (v == 1)):
                raise ValueError
            return v.astype(np.uint8)
    except (ValueError, OSError):
        pass
    degrees = f"{min(ts.MSEQ_TAPS)}..{max(ts.MSEQ_TAPS)}"
    raise UsageError(f"{what} {text!r}: expected gold:DEGREE:K, mseq:DEGREE (degree {degrees}), barker13, "
                     "bits:0101... or a file of 0/1 values")


class Wave:
    """What the receiver looks for: codes, rates and frame length, with their
    text forms (kept in the capture's metadata)."""

    FIELDS = ("acq_code", "data_code", "sync", "reps", "chip_rate", "frame_syms", "payload_bits", "kind")

    def __init__(self, acq_code="gold:7:3", data_code="gold:5:6", sync="barker13", reps=4, chip_rate=1e6,
                 frame_syms=None, payload_bits=64, kind="burst"):
        self.text = {"acq_code": acq_code, "data_code": data_code, "sync": sync}
        self.acq = parse_code(acq_code, "acquisition code")
        self.data = parse_code(data_code, "data code")
        self.sync = parse_code(sync, "sync word")
        self.reps = int(reps)
        self.chip_rate = float(chip_rate)
        self.payload_bits = int(payload_bits)
        self.frame_syms = int(frame_syms) if frame_syms else len(self.sync) + self.payload_bits + 16
        self.kind = kind
        if self.reps < 1:
            raise UsageError(f"--reps must be at least 1, not {reps}")
        if not (math.isfinite(self.chip_rate) and self.chip_rate > 0):
            raise UsageError(f"--chip-rate must be a positive number, not {chip_rate}")
        if self.payload_bits < 0 or self.frame_syms < len(self.sync) + 16:
            raise UsageError("the frame must hold the sync word, the payload and the 16-bit check")

    def as_meta(self):
        return {**self.text, "reps": self.reps, "chip_rate": self.chip_rate, "frame_syms": self.frame_syms,
                "payload_bits": self.payload_bits, "kind": self.kind}

    @classmethod
    def from_meta(cls, d):
        return cls(**{k: d[k] for k in cls.FIELDS if k in d})

    def spc_for(self, fs):
        spc = fs / self.chip_rate
        if abs(spc - round(spc)) > 1e-9 * spc or round(spc) < 1:
            raise UsageError(f"the sample rate {fs:g} Hz is not a whole multiple of the chip rate "
                             f"{self.chip_rate:g} Hz (resample the capture first)")
        return int(round(spc))

    def testsignal(self, spc):
        from halvex import testsignal as ts

        return ts.Waveform(acq_code=self.acq, data_code=self.data, reps=self.reps, spc=spc,
                           chip_rate=self.chip_rate)


def frame_check(bits, wave):
    """True when the frame starts with the sync word and its CRC-16 matches."""
    s, n = len(wave.sync), wave.frame_syms - len(wave.sync) - 16
    b = np.asarray(bits, np.uint8) & 1
    if b.size != s + n + 16 or b[:s].tobytes() != wave.sync.tobytes():
        return False
    if n % 8 == 0:  # whole bytes: the same CRC (CCITT, initial 0xFFFF, MSB first) from the standard library
        crc = binascii.crc_hqx(np.packbits(b[s:s + n]).tobytes(), 0xFFFF)
        return crc == int.from_bytes(np.packbits(b[s + n:]).tobytes(), "big")
    from halvex import testsignal as ts

    return bool(ts.frame_ok(b, wave.sync, n))


def bits_hex(bits):
    return np.packbits(np.asarray(bits, np.uint8) & 1).tobytes().hex()


# --------------------------------------------------------------------- synth

def _write_meta(meta_path, update):
    with open(meta_path, "r", encoding="utf-8") as f:
        doc = json.load(f)
    g = doc.setdefault("global", {})
    exts = g.setdefault("core:extensions", [])
    if not any(e.get("name") == EXT for e in exts):
        exts.append({"name": EXT, "version": __version__, "optional": True})
    update(doc)
    tmp = meta_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1)
    os.replace(tmp, meta_path)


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
        pieces = [w.render(b, total) for b in sent]
        cont = None
    elif wave.kind == "continuous":
        total = int(n_samples or 4 * 1024 * 1024)
        bit_len = len(wave.data) * spc
        nbits = -(-total // bit_len)
        bits = rng.integers(0, 2, nbits).astype(np.uint8)
        fd = float(rng.uniform(-0.5, 0.5) * doppler_span_hz)
        cont = (bits, fd, float(rng.uniform(0, 2 * np.pi)))
        pieces = []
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
    with capfile.Writer(path, fs, file_type="sigmf", sample_type=sample_type, fc=fc, headroom=headroom) as wr:
        k = 0
        for start in range(0, total, chunk):
            n = min(chunk, total - start)
            x = (noise_rng.standard_normal(n) + 1j * noise_rng.standard_normal(n)) * sigma
            if cont is not None:
                bits, fd, ph = cont
                j = np.arange(start, start + n)
                chip_idx = (j // spc) % len(wave.data)
                sym = 1.0 - 2.0 * bits[j // (len(wave.data) * spc)]
                x += chips[chip_idx] * sym * np.exp(1j * (2 * np.pi * fd / fs * j + ph))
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
            ann.append({"core:sample_start": 0, "core:sample_count": total, "core:label": "continuous",
                        f"{EXT}:doppler_hz": cont[1]})
        doc["annotations"] = ann

    _write_meta(path[: -len(".sigmf-data")] + ".sigmf-meta", annotate)
    return sent


# -------------------------------------------------------------------- decode

class Interrupt:
    """Turns SIGINT into a flag checked between blocks, so an interrupted run
    finishes its current block and still reports what it decoded."""

    def __init__(self):
        self.hit = False
        self._old = None

    def __enter__(self):
        try:
            self._old = signal.signal(signal.SIGINT, self._on)
        except ValueError:  # not the main thread
            self._old = None
        return self

    def _on(self, signum, frame):
        if self.hit:  # a second Ctrl-C stops at once
            raise KeyboardInterrupt
        self.hit = True

    def __exit__(self, *exc):
        if self._old is not None:
            signal.signal(signal.SIGINT, self._old)
        return False


def _progress_bar(total, fs, quiet, desc):
    """A tqdm bar on stderr (samples, rate, real-time factor), or None."""
    if quiet or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="S", unit_scale=True, desc=desc, file=sys.stderr, dynamic_ncols=True,
                smoothing=0.1, postfix={"x real time": "-"}, leave=False)


class DecodeResult:
    def __init__(self):
        self.records = []  # one dict per burst
        self.llrs = []  # soft bits of the first bursts, for the constellation plot
        self.samples = 0
        self.elapsed = 0.0
        self.interrupted = False
        self.pending = 0


def make_receiver(wave, fs, *, receiver="burst", cn0_dbhz=50.0, doppler_hz=3000.0, pfa=1e-4, pd=0.9):
    """The receiver `decode` runs for this waveform and sample rate (warnings
    of its design go to stderr)."""
    from halvex import kelvo

    if receiver != "burst":
        raise UsageError(f"receiver {receiver!r} is not available in this version of halvex (use --receiver burst)")
    if wave.kind != "burst":
        raise UsageError("the burst receiver needs a burst waveform")
    spc = wave.spc_for(fs)
    if not (math.isfinite(doppler_hz) and doppler_hz >= 0):
        raise UsageError(f"--doppler must be a non-negative number of Hz, not {doppler_hz}")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            rx = kelvo.KelvoBurstReceiver(wave.acq, wave.data, wave.sync, reps=wave.reps, spc=spc,
                                          chip_rate=wave.chip_rate, frame_syms=wave.frame_syms,
                                          cn0_dbhz=cn0_dbhz, doppler_uncertainty=doppler_hz, pfa=pfa, pd=pd)
        except (ValueError, MemoryError, OverflowError, TypeError) as e:
            raise UsageError(f"the receiver cannot be built for these settings: {e}") from None
    for w in caught:
        print(f"halvex: warning: {w.message}", file=sys.stderr)
    return rx


def burst_records(rx, bits, wave, fs, first_index):
    """The JSON records of the bursts one push of `rx` completed (`bits`), the
    first numbered `first_index`."""
    if not bits.size:
        return []
    evs = rx.events()
    frames = bits.reshape(-1, wave.frame_syms)
    recs = []
    for f, e in zip(frames, evs):
        pos = int(e["preamble_start"])
        recs.append({"index": first_index + len(recs), "sample": pos, "time_s": pos / fs,
                     "doppler_hz": float(e["est_freq_hz"]), "doppler_rate_hz_s": float(e["est_rate_hz"]),
                     "acq_doppler_hz": float(e["doppler_hz_est"]), "cn0_dbhz": float(e["cn0_dbhz_est"]),
                     "snr_db": float(e["est_snr_db"]),
                     "sync_ok": f[:len(wave.sync)].tobytes() == wave.sync.tobytes(),
                     "frame_ok": frame_check(f, wave), "n_bits": int(wave.frame_syms),
                     "bits_hex": bits_hex(f)})
    return recs


def decode(cap, wave, *, receiver="burst", cn0_dbhz=50.0, doppler_hz=3000.0, pfa=1e-4, pd=0.9, block=1 << 16,
           out=None, quiet=True, keep_llrs=0, stop=None):
    """Pushes the capture through the receiver block by block; writes one JSON
    line per burst to `out` (a text file) as it goes. Returns a DecodeResult."""
    rx = make_receiver(wave, cap.fs, receiver=receiver, cn0_dbhz=cn0_dbhz, doppler_hz=doppler_hz, pfa=pfa, pd=pd)
    res = DecodeResult()
    bar = _progress_bar(cap.n_samples, cap.fs, quiet, "decode")
    fs = cap.fs
    live = cap if hasattr(cap, "take_gaps") else None  # a live input (halvex.sources): gaps, time-line positions
    if live is not None:
        live.attach(rx)
    t0 = time.perf_counter()
    try:
        for x in cap.blocks(block):
            bits = rx.push(x)
            res.samples += len(x)
            recs = burst_records(rx, bits, wave, fs, len(res.records))
            if live is not None:
                recs = live.place(recs)
            if recs:
                llrs = rx.llrs() if keep_llrs else None
                for k, rec in enumerate(recs):
                    res.records.append(rec)
                    if out is not None:
                        out.write(json.dumps(rec) + "\n")
                    if llrs is not None and len(res.llrs) < keep_llrs:
                        res.llrs.append(np.array(llrs[k * wave.frame_syms:(k + 1) * wave.frame_syms]))
                if out is not None:
                    out.flush()
            if live is not None and out is not None:
                for g in live.take_gaps():
                    out.write(json.dumps(g) + "\n")
                out.flush()
            if bar is not None:
                el = time.perf_counter() - t0
                bar.update(len(x))
                if el > 0:
                    bar.set_postfix({"x real time": f"{res.samples / fs / el:.1f}", "bursts": len(res.records),
                                     **(live.progress() if live is not None else {})}, refresh=False)
            if stop is not None and stop.hit:
                res.interrupted = True
                break
    finally:
        if bar is not None:
            bar.close()
    res.elapsed = time.perf_counter() - t0
    res.pending = int(rx.pending)
    return res


def _summary(cap, res, out=None):
    out = out or sys.stderr
    n = len(res.records)
    ok = sum(r["frame_ok"] for r in res.records)
    rt = res.samples / cap.fs / res.elapsed if res.elapsed > 0 else float("inf")
    print(f"{n} bursts decoded, {ok} frames check, {n - ok} fail; {res.samples} samples "
          f"({res.samples / cap.fs:.3f} s) in {res.elapsed:.2f} s = {rt:.1f}x real time"
          + (f"; {res.pending} burst(s) incomplete at the end" if res.pending else "")
          + ("; interrupted" if res.interrupted else ""), file=out)


# ------------------------------------------------------------------ commands

def _wave_from(args, cap):
    meta = cap.metadata.get(f"{EXT}:waveform") if cap is not None else None
    given = {k: getattr(args, k) for k in ("acq_code", "data_code", "sync", "reps", "chip_rate", "frame_syms",
                                           "payload_bits") if getattr(args, k, None) is not None}
    if meta:
        d = dict(meta)
        d.update(given)
        return Wave.from_meta(d)
    if "acq_code" not in given or "data_code" not in given:
        where = cap.data_path if cap is not None else "capture"
        raise UsageError(f"{where}: the capture does not say its waveform: give --acq-code and --data-code "
                         "(and --reps, --chip-rate, --frame-syms as needed)")
    if "chip_rate" not in given:
        raise UsageError("give --chip-rate (the capture does not say it)")
    return Wave(**given)


def _open(args, validate=False):
    try:
        return open_capture(args.capture, fs=args.fs, type=args.type, fc=args.fc, offset=args.offset,
                            validate=validate)
    except CaptureError:
        raise
    except OSError as e:
        raise CaptureError(f"{args.capture}: {e.strerror or e}") from None


def cmd_synth(args):
    wave = Wave(acq_code=args.acq_code or "gold:7:3", data_code=args.data_code or "gold:5:6",
                sync=args.sync or "barker13", reps=args.reps or 4, chip_rate=args.chip_rate or 1e6,
                frame_syms=args.frame_syms, payload_bits=64 if args.payload_bits is None else args.payload_bits,
                kind=args.kind)
    d = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(d):
        raise CaptureError(f"{args.out}: the directory {d} does not exist")
    t0 = time.perf_counter()
    bar = _progress_bar(None, 1.0, args.quiet, "synth")
    try:
        sent = synth(args.out, wave, spc=args.spc, cn0_dbhz=args.cn0, bursts=args.bursts,
                     doppler_span_hz=args.doppler_span, seed=args.seed, spacing=args.spacing,
                     sample_type=args.sample_type, fc=args.fc_out, n_samples=args.samples,
                     progress=bar.update if bar is not None else None)
    finally:
        if bar is not None:
            bar.close()
    if not args.quiet:
        cap = open_capture(args.out)
        what = f"{len(sent)} bursts" if wave.kind == "burst" else "a continuous signal"
        print(f"{args.out}: {what}, {cap.n_samples} samples ({cap.duration_s:.3f} s at {cap.fs / 1e6:g} MS/s, "
              f"{cap.type_name}), C/N0 {args.cn0:g} dB-Hz, written in {time.perf_counter() - t0:.1f} s",
              file=sys.stderr)
    return 0


def _rx_defaults(args, cap):
    """(design C/N0, Doppler uncertainty): given, else the capture's, else 50 dB-Hz and 3000 Hz."""
    cn0 = args.cn0 if args.cn0 is not None else float(cap.metadata.get(f"{EXT}:cn0_dbhz", 50.0))
    dop = args.doppler if args.doppler is not None else float(cap.metadata.get(f"{EXT}:doppler_span_hz", 6000.0)) / 2
    return cn0, dop


def _open_input(args, validate=False):
    """The capture, or the live input (soapy:ARGS, nats://SERVER/NAME) it names."""
    from halvex import sources

    if sources.is_live(args.capture):
        if getattr(args, "plot", None):
            raise UsageError("--plot needs a capture file (record the device first with halvex record)")
        return sources.open_input(args.capture, args, block=args.block)
    return _open(args, validate=validate)


def _live_end(cap, quiet):
    """After a live input: its losses on stderr; 1 with one line when it stopped early, else None."""
    if not hasattr(cap, "take_gaps"):
        return None
    cap.close()
    if not quiet:
        print(cap.summary(), file=sys.stderr)
    if cap.failure:
        print(f"halvex: error: {cap.failure}", file=sys.stderr)
        return 1
    return 130 if cap.interrupted else None


def cmd_decode(args):
    if args.block < 1:
        raise UsageError("--block must be at least 1 sample")
    cap = _open_input(args)
    wave = _wave_from(args, cap)
    cn0, dop = _rx_defaults(args, cap)
    if args.max_fer is not None and not 0 <= args.max_fer <= 1:
        raise UsageError("--max-fer must lie in [0, 1]")
    plot_dir = args.plot
    if plot_dir is not None:
        from halvex import plots

        plots.require()
        os.makedirs(plot_dir, exist_ok=True)
    out = None
    try:
        if args.out == "-":
            out = sys.stdout
        elif args.out:
            out = open(args.out, "w", encoding="utf-8")
        with Interrupt() as stop:
            res = decode(cap, wave, receiver=args.receiver, cn0_dbhz=cn0, doppler_hz=dop, pfa=args.pfa, pd=args.pd,
                         block=args.block, out=out, quiet=args.quiet, keep_llrs=200 if plot_dir else 0, stop=stop)
    except OSError as e:
        raise CaptureError(f"{args.out}: {e.strerror or e}") from None
    finally:
        if out is not None and out is not sys.stdout:
            out.close()
    if not args.quiet:
        _summary(cap, res)
    failed = _live_end(cap, args.quiet)
    if failed is not None:
        return failed
    if plot_dir is not None:
        from halvex import plots

        for p in plots.decode_plots(cap, wave, res, plot_dir):
            if not args.quiet:
                print(f"wrote {p}", file=sys.stderr)
    if res.interrupted:
        return 130
    if args.max_fer is not None and res.records:
        fer = 1 - sum(r["frame_ok"] for r in res.records) / len(res.records)
        if fer > args.max_fer:
            print(f"halvex: frame error rate {fer:.3f} exceeds --max-fer {args.max_fer}", file=sys.stderr)
            return 1
    if args.max_fer is not None and not res.records and cap.annotations:
        print("halvex: no burst decoded", file=sys.stderr)
        return 1
    return 0


def _live_progress(bar, cap):
    """The progress callback of a command's bar (None without one); a live input adds its margin and losses."""
    if bar is None or not hasattr(cap, "progress"):
        return bar.update if bar is not None else None

    def update(n):
        bar.update(n)
        bar.set_postfix(cap.progress(), refresh=False)

    return update


def cmd_publish(args):
    from halvex import distributed as dist

    dist.check_server(args.server)
    dist.check_name(args.name)
    if args.capture.startswith("nats://"):
        raise UsageError("publish takes a capture or soapy:ARGS, not a bus stream")
    cap = _open_input(args)
    wave = _wave_from(args, cap)
    cn0, dop = _rx_defaults(args, cap)
    settings = dict(receiver=args.receiver, cn0_dbhz=cn0, doppler_hz=dop, pfa=args.pfa, pd=args.pd)
    make_receiver(wave, cap.fs, **settings)  # refuse what no worker could receive
    if args.block < 1:
        raise UsageError("--block must be at least 1 sample")
    bar = _progress_bar(cap.n_samples, cap.fs, args.quiet, "publish")
    t0 = time.perf_counter()
    try:
        with Interrupt() as stop:
            frames, samples, interrupted = dist.publish(
                args.server, args.name, cap, dist.descriptor(cap, wave, **settings), block=args.block,
                rate=args.rate, stop=stop, progress=_live_progress(bar, cap))
    finally:
        if bar is not None:
            bar.close()
    if not args.quiet:
        print(f"{args.name}: {frames} frames, {samples} samples published in {time.perf_counter() - t0:.2f} s"
              + ("; interrupted (the stream ends there)" if interrupted else ""), file=sys.stderr)
    failed = _live_end(cap, args.quiet)
    if failed is not None:
        return failed
    return 130 if interrupted else 0


def cmd_record(args):
    from halvex import sources

    if not args.device.startswith("soapy:"):
        raise UsageError(f"{args.device}: record takes a device, soapy:ARGS")
    bar = _progress_bar(None, 1.0, args.quiet, "record")

    def progress(n, src):
        if bar is not None:
            _live_progress(bar, src)(n)

    try:
        with Interrupt() as stop:
            n, gaps, failure = sources.record(args.device, args.out, args.duration, sources.device_options(args),
                                              sample_type=args.sample_type, stop=stop, progress=progress)
    finally:
        if bar is not None:
            bar.close()
    if args.out_gaps:
        with open(args.out_gaps, "w", encoding="utf-8") as f:
            for g in gaps:
                f.write(json.dumps(g) + "\n")
    if not args.quiet:
        lost = sum(g["lost"] or 0 for g in gaps)
        print(f"{args.out}: {n} samples, {len(gaps)} gap(s), {lost} samples lost (recorded as zeros, annotated)"
              + ("; interrupted" if stop.hit else ""), file=sys.stderr)
    if failure:
        print(f"halvex: error: {failure}", file=sys.stderr)
        return 1
    return 130 if stop.hit else 0


def cmd_worker(args):
    from halvex import distributed as dist

    dist.check_server(args.server)
    for n in args.stream or ():
        dist.check_name(n)
    for opt, v, hi in (("--checkpoint-every", args.checkpoint_every, 60), ("--lease-ttl", args.lease_ttl, 60),
                       ("--stream-idle", args.stream_idle, 86400)):
        if not (math.isfinite(v) and 0 < v <= hi):
            raise UsageError(f"{opt} must lie in (0, {hi}] seconds")
    if args.checkpoint_every > dist.ACK_WAIT_S / 2:
        raise UsageError(f"--checkpoint-every must not exceed {dist.ACK_WAIT_S / 2:g} s (half the work queue's "
                         "acknowledgement wait)")
    log = (lambda msg: None) if args.quiet else (lambda msg: print(f"halvex worker: {msg}", file=sys.stderr,
                                                                   flush=True))
    return dist.run_worker(args.server, names=args.stream, checkpoint_every=args.checkpoint_every,
                           lease_ttl=args.lease_ttl, idle_exit=args.idle_exit, stream_idle=args.stream_idle,
                           log=log)


def psd(cap, nfft=1024, max_segments=256):
    """Averaged periodogram (Hann) over up to `max_segments` segments spread
    over the capture: (frequencies in Hz, power in dBFS per bin), centred."""
    n = cap.n_samples
    if n < nfft:
        nfft = max(16, 1 << max(4, int(math.log2(max(n, 16)))))
        nfft = min(nfft, n) if n else nfft
    segs = max(1, min(max_segments, n // nfft)) if n >= nfft else 0
    win = np.hanning(nfft).astype(np.float32)
    acc = np.zeros(nfft)
    step = (n - nfft) // max(1, segs - 1) if segs > 1 else 0
    for i in range(segs):
        x = cap.read(i * step, nfft)
        acc += np.abs(np.fft.fft(x * win)) ** 2
    acc /= max(segs, 1) * np.sum(win) ** 2
    f = np.fft.fftshift(np.fft.fftfreq(nfft, 1 / cap.fs))
    return f, 10 * np.log10(np.fft.fftshift(acc) + 1e-30)


def cmd_info(args):
    cap = _open(args, validate=True)
    print(f"file        {cap.data_path}")
    print(f"format      {cap.kind}, samples {cap.type_name}")
    print(f"rate        {cap.fs:.6g} samples/s")
    print(f"centre      {cap.fc:.9g} Hz")
    print(f"length      {cap.n_samples} samples, {cap.duration_s:.6g} s"
          + (f" ({cap.truncated_bytes} trailing bytes ignored)" if cap.truncated_bytes else ""))
    if cap.annotations:
        print(f"annotations {len(cap.annotations)}")
    for k, v in cap.metadata.items():
        if k not in ("core:datatype", "core:sample_rate"):
            text = json.dumps(v) if not isinstance(v, str) else v
            print(f"  {k} = {text if len(text) < 100 else text[:97] + '...'}")
    if cap.n_samples == 0:
        return 0
    peak = 0.0
    bar = _progress_bar(cap.n_samples, cap.fs, args.quiet, "scan")
    with Interrupt() as stop:
        for x in cap.blocks(1 << 20):
            v = x.view(np.float32)
            peak = max(peak, float(np.max(np.abs(v))) if v.size else 0.0)
            if bar is not None:
                bar.update(len(x))
            if stop.hit:
                break
    if bar is not None:
        bar.close()
    print(f"peak        {20 * math.log10(peak) if peak > 0 else float('-inf'):.2f} dBFS")
    f, p = psd(cap)
    k = int(np.argmax(p))
    print(f"PSD         median {np.median(p):.1f} dBFS/bin, strongest {p[k]:.1f} dBFS/bin at {f[k]:+.1f} Hz "
          f"({len(p)}-point, Hann)")
    try:
        wave = _wave_from(args, cap)
    except UsageError:
        wave = None
    if wave is not None and wave.kind == "burst":
        _acq_look(cap, wave, args)
    return 0


def _acq_look(cap, wave, args):
    from halvex import kelvo

    try:
        spc = wave.spc_for(cap.fs)
    except UsageError as e:
        print(f"acquisition skipped: {e}")
        return
    cn0, dop = _rx_defaults(args, cap)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        acq = kelvo.BurstAcquisition(wave.acq, reps=wave.reps, spc=spc, chip_rate=wave.chip_rate, cn0_dbhz=cn0,
                                     doppler_uncertainty=dop)
    hits, pos = [], 0
    for x in cap.blocks(1 << 16, stop=min(cap.n_samples, 1 << 21)):
        for h in acq.push(x):
            hits.append((h, pos))
        pos += len(x)
    if not hits:
        print(f"acquisition no detection in the first {pos} samples (design C/N0 {cn0:g} dB-Hz)")
        return
    best = max(hits, key=lambda t: t[0][4])[0]
    print(f"acquisition {len(hits)} detection(s) in the first {pos} samples; strongest: code phase {best[1]}, "
          f"Doppler {best[0] * acq.doppler_res_hz:+.0f} Hz, C/N0 {best[5]:.1f} dB-Hz")


# --------------------------------------------------------------------- parser

def _capture_args(p):
    g = p.add_argument_group("capture (raw files; SigMF and BLUE say it themselves)")
    g.add_argument("--fs", type=float, help="sample rate, Hz")
    g.add_argument("--type", help="sample type of a raw file: cf32, cf64, ci32, ci16, ci8 (optional _le/_be)")
    g.add_argument("--fc", type=float, help="centre frequency, Hz")
    g.add_argument("--offset", type=int, default=0, help="bytes to skip at the start of a raw file")


def _wave_args(p, defaults=False):
    g = p.add_argument_group("waveform (read from the capture's metadata when it has them)")
    g.add_argument("--acq-code", help="preamble code: gold:D:K, mseq:D, bits:0101... or a file"
                   + (" (default gold:7:3)" if defaults else ""))
    g.add_argument("--data-code", help="data spreading code" + (" (default gold:5:6)" if defaults else ""))
    g.add_argument("--sync", help="sync word (default barker13)")
    g.add_argument("--reps", type=int, help="preamble code periods" + (" (default 4)" if defaults else ""))
    g.add_argument("--chip-rate", type=float, help="chip rate, Hz" + (" (default 1e6)" if defaults else ""))
    g.add_argument("--frame-syms", type=int, help="frame symbols (default sync + payload + 16)")
    g.add_argument("--payload-bits", type=int, help="payload bits per frame (default 64)")


def _rx_args(p):
    g = p.add_argument_group("receiver")
    g.add_argument("--cn0", type=float, help="design C/N0, dB-Hz (default: the capture's, else 50)")
    g.add_argument("--doppler", type=float, help="Doppler uncertainty, +-Hz (default: the capture's, else 3000)")


def _capture_wave_rx_args(p):
    _capture_args(p)
    _wave_args(p)
    _rx_args(p)


def _receiver_args(p):
    p.add_argument("--receiver", choices=RECEIVERS, default="burst")
    p.add_argument("--pfa", type=float, default=1e-4, help="false-alarm probability per search cell (default 1e-4)")
    p.add_argument("--pd", type=float, default=0.9, help="target detection probability (default 0.9)")


def _server_arg(p):
    p.add_argument("--server", default=DEFAULT_SERVER,
                   help="nats://host:port (default nats://127.0.0.1:4222)")


def _device_args(p, rate=True):
    g = p.add_argument_group("device (soapy:ARGS: a SoapySDR argument string such as soapy:driver=rtlsdr)")
    g.add_argument("--freq", type=float, help="centre frequency to tune, Hz (default: the device's)")
    if rate:
        g.add_argument("--rate", dest="device_rate", type=float, help="sample rate, samples/s (default: the device's)")
    g.add_argument("--gain", type=float, help="gain, dB (turns automatic gain control off)")
    g.add_argument("--agc", action="store_const", const=True, help="automatic gain control on")
    g.add_argument("--bandwidth", type=float, help="analogue bandwidth, Hz")
    g.add_argument("--antenna", help="antenna port name")
    g.add_argument("--channel", type=int, default=0, help="receive channel (default 0)")


def build_parser():
    ap = argparse.ArgumentParser(prog="halvex", description="Receive DSSS signals from IQ captures.")
    ap.add_argument("--version", action="version", version=f"halvex {__version__}")
    sub = ap.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    p = sub.add_parser("synth", help="write a synthetic SigMF capture",
                       description="Write a synthetic SigMF capture of DSSS bursts or a continuous DSSS signal in "
                                   "white noise; annotations give every burst's true position and Doppler.")
    p.add_argument("out", help="output path ending in .sigmf-data (the .sigmf-meta is written beside it)")
    p.add_argument("--kind", choices=("burst", "continuous"), default="burst")
    p.add_argument("--cn0", type=float, default=55.0, help="C/N0, dB-Hz (default 55)")
    p.add_argument("--bursts", type=int, default=20, help="number of bursts (default 20)")
    p.add_argument("--doppler-span", type=float, default=6000.0, help="Doppler spread, Hz, centred on 0 (default 6000)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--spc", type=int, default=2, help="samples per chip (default 2)")
    p.add_argument("--spacing", type=int, help="samples between burst starts (default 3 burst lengths)")
    p.add_argument("--samples", type=int, help="capture length in samples (default: as the bursts need)")
    p.add_argument("--sample-type", default="cf32", choices=("cf32", "cf64", "ci32", "ci16", "ci8"))
    p.add_argument("--fc", dest="fc_out", type=float, default=0.0, help="centre frequency to record, Hz")
    p.add_argument("--quiet", action="store_true")
    _wave_args(p, defaults=True)
    p.set_defaults(func=cmd_synth)

    p = sub.add_parser("decode", help="decode a capture, a device or a bus stream",
                       description="Push a capture through a receiver in blocks and write one JSON line per burst. "
                                   "The input may also be an SDR (soapy:ARGS) or a stream `halvex publish` fills "
                                   "(nats://SERVER/NAME); a gap in a live input is a record of its own "
                                   "({\"type\": \"gap\"}).")
    p.add_argument("capture", help="capture file, soapy:ARGS or nats://SERVER/NAME")
    p.add_argument("--out", help="JSON lines output ('-' for standard output)")
    p.add_argument("--plot", metavar="DIR", help="write PNG plots to DIR (needs matplotlib: pip install halvex[plot])")
    p.add_argument("--block", type=int, default=1 << 16, help="samples per push (default 65536)")
    _receiver_args(p)
    p.add_argument("--max-fer", type=float, help="exit status 1 when the fraction of failed frames exceeds this")
    p.add_argument("--quiet", action="store_true", help="no progress bar and no summary")
    _capture_wave_rx_args(p)
    _device_args(p)
    p.set_defaults(func=cmd_decode)

    p = sub.add_parser("info", help="describe a capture",
                       description="What a capture holds: type, rate, length, metadata, peak level, a quick PSD "
                                   "and, when the waveform is known, a look for preambles in its first samples.")
    p.add_argument("capture")
    p.add_argument("--quiet", action="store_true")
    _capture_wave_rx_args(p)
    p.set_defaults(func=cmd_info)

    p = sub.add_parser("publish", help="stream a capture onto the bus for workers",
                       description="Stream a capture onto the durable work queue SUBJECT of a NATS JetStream "
                                   "server (cf32 frames, the capture's samples unchanged), with a descriptor every "
                                   "worker receives it by: waveform, sample rate, the receiver and its settings "
                                   "(as halvex decode takes them).")
    p.add_argument("capture")
    p.add_argument("name", metavar="SUBJECT", help="stream name: letters, digits, '_' or '-' (frames go to "
                                                   "work.SUBJECT.*)")
    _server_arg(p)
    p.add_argument("--rate", choices=("realtime", "max"), default="max",
                   help="realtime: pace blocks at the sample rate; max: as fast as the server takes them")
    p.add_argument("--block", type=int, default=1 << 16, help="samples per frame (default 65536)")
    _receiver_args(p)
    p.add_argument("--quiet", action="store_true")
    _capture_wave_rx_args(p)
    _device_args(p, rate=False)  # --rate paces a capture here: --fs sets a device's rate
    p.set_defaults(func=cmd_publish)

    p = sub.add_parser("record", help="record an SDR to a SigMF capture",
                       description="Record DURATION seconds of an SDR to a SigMF capture: the device settings go "
                                   "in the metadata, and every gap (samples the device lost) is recorded as zeros "
                                   "and annotated.")
    p.add_argument("device", metavar="soapy:ARGS")
    p.add_argument("out", help="output path ending in .sigmf-data")
    p.add_argument("--duration", type=float, required=True, help="seconds of the device's time line to record")
    p.add_argument("--sample-type", default="cf32", choices=("cf32", "cf64", "ci32", "ci16", "ci8"))
    p.add_argument("--out-gaps", metavar="PATH", help="also write the gap records as JSON lines")
    p.add_argument("--quiet", action="store_true")
    _device_args(p)
    p.set_defaults(func=cmd_record)

    p = sub.add_parser("worker", help="join a pool receiving streams from the bus",
                       description="Take streams from the server's work queues one at a time, receive each with "
                                   "the burst receiver and store one JSON record per burst (as halvex decode "
                                   "writes) in the JetStream stream HX_RESULTS, subject results.NAME; "
                                   "checkpoints let another worker resume a stream exactly.")
    _server_arg(p)
    p.add_argument("--stream", action="append", metavar="NAME", help="only this stream (repeatable)")
    p.add_argument("--checkpoint-every", type=float, default=1.0, help="seconds between checkpoints (default 1)")
    p.add_argument("--lease-ttl", type=float, default=3.0,
                   help="seconds without renewal after which a stream's owner counts as gone (default 3)")
    p.add_argument("--idle-exit", type=float, help="exit after this many seconds with nothing to do")
    p.add_argument("--stream-idle", type=float, default=30.0,
                   help="hand a stream back after this many seconds without a frame (default 30)")
    p.add_argument("--quiet", action="store_true")
    p.set_defaults(func=cmd_worker)
    return ap



def main(argv=None):
    ap = build_parser()
    args = ap.parse_args(argv)
    try:
        return args.func(args)
    except (UsageError, CaptureError) as e:
        print(f"halvex {args.command}: error: {e}", file=sys.stderr)
        return 2
    except ControlError as e:
        print(f"halvex {args.command}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"halvex {args.command}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        return 0


if __name__ == "__main__":
    sys.exit(main())
