"""Receiving a capture or a stream: what `halvex decode`, `halvex publish` and
`halvex worker` share.

    wave = Wave.from_meta(cap.metadata["halvex:waveform"])     # or wave_for(cap, given options)
    rx = make_receiver(wave, cap.fs, receiver="burst", cn0_dbhz=50, doppler_hz=3000)
    for x in cap.blocks(1 << 16):
        for rec in burst_records(rx, rx.push(x), wave, cap.fs, n):
            ...                                                  # one JSON-ready dict per burst

`decode(cap, wave, ...)` runs that loop over a whole capture. Bad settings
raise UsageError with a one-line message.
"""
import binascii
import json
import math
import os
import sys
import time
import warnings

import numpy as np

EXT = "halvex"  # namespace of our SigMF metadata fields
RECEIVERS = ("burst", "continuous", "async")


class UsageError(Exception):
    """Bad arguments: reported on one line, exit status 2."""


# ------------------------------------------------------------- waveform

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


def wave_for(cap, given):
    """The capture's waveform: its metadata (when `halvex synth` wrote it)
    with the fields of `given` (options the user gave) on top, else `given`
    alone, which must then name the codes and the chip rate."""
    meta = cap.metadata.get(f"{EXT}:waveform") if cap is not None else None
    given = {k: v for k, v in given.items() if k in Wave.FIELDS and v is not None}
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


def rx_defaults(cap, cn0_dbhz=None, doppler_hz=None):
    """(design C/N0, Doppler uncertainty): given, else the capture's, else 50 dB-Hz and 3000 Hz."""
    cn0 = cn0_dbhz if cn0_dbhz is not None else float(cap.metadata.get(f"{EXT}:cn0_dbhz", 50.0))
    dop = doppler_hz if doppler_hz is not None else float(cap.metadata.get(f"{EXT}:doppler_span_hz", 6000.0)) / 2
    return cn0, dop


# ------------------------------------------------------------- receiving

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
           out=None, keep_llrs=0, stop=None, progress=None, monitor=None,
           realtime=False):
    """Pushes the capture through the receiver block by block; writes one JSON
    line per burst to `out` (a text file) as it goes; `progress(samples, records,
    elapsed_s)` is called after every block, `stop.hit` ends the run after the
    block in hand. Returns a DecodeResult."""
    rx = make_receiver(wave, cap.fs, receiver=receiver, cn0_dbhz=cn0_dbhz, doppler_hz=doppler_hz, pfa=pfa, pd=pd)
    if monitor is not None:  # a halvex.monitor.Monitor: every block and its records
        monitor.attach(rx, fs=cap.fs, fc=cap.fc)
    res = DecodeResult()
    fs = cap.fs
    t0 = time.perf_counter()
    for x in cap.blocks(block):
        bits = rx.push(x)
        res.samples += len(x)
        recs = burst_records(rx, bits, wave, fs, len(res.records))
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
        if monitor is not None:
            # a burst receiver searches until a burst is found and follows it to its end
            monitor.update(samples=x, records=recs, state="tracking" if recs or rx.pending else "searching")
        if realtime:
            ahead = res.samples / fs - (time.perf_counter() - t0)
            if ahead > 0:
                time.sleep(ahead)
        if progress is not None:
            progress(len(x), len(res.records), time.perf_counter() - t0)
        if stop is not None and stop.hit:
            res.interrupted = True
            break
    res.elapsed = time.perf_counter() - t0
    res.pending = int(rx.pending)
    return res

