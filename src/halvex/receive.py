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
import re
import sys
import time
import warnings

import numpy as np

EXT = "halvex"  # namespace of our SigMF metadata fields
MAX_CODE_FILE_BYTES = 1 << 24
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
            if s.endswith(".npy"):
                v = np.asarray(np.load(s, allow_pickle=False)).ravel()
                if v.size == 0 or not np.all((v == 0) | (v == 1)):
                    raise ValueError
                return v.astype(np.uint8)
            if os.path.getsize(s) > MAX_CODE_FILE_BYTES:
                raise ValueError
            # 0/1 characters in any layout: one line, one chip a line, spaced
            with open(s, "rb") as f:
                chips = b"".join(f.read().split())
            if not chips or chips.strip(b"01"):
                raise ValueError
            return np.frombuffer(chips, np.uint8) - ord("0")
    except (ValueError, OSError):
        pass
    degrees = f"{min(ts.MSEQ_TAPS)}..{max(ts.MSEQ_TAPS)}"
    shown = repr(text) if len(repr(text)) <= 60 else repr(text)[:57] + "..."
    raise UsageError(f"{what} {shown}: expected gold:DEGREE:K, mseq:DEGREE (degree {degrees}), barker13, "
                     "bits:0101... or a file of 0/1 characters (any spacing) or a .npy array of 0/1")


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
        """The waveform's fields, every code in an inline form (a code read
        from a file is given as bits:...): what a capture's metadata and a
        stream's descriptor carry, readable anywhere."""
        codes = {}
        for key, chips in (("acq_code", self.acq), ("data_code", self.data), ("sync", self.sync)):
            t = str(self.text[key]).strip()
            inline = t.partition(":")[0].lower() in ("gold", "mseq", "bits") or t.lower() == "barker13"
            codes[key] = t if inline else "bits:" + "".join("01"[int(c)] for c in chips)
        return {**codes, "reps": self.reps, "chip_rate": self.chip_rate, "frame_syms": self.frame_syms,
                "payload_bits": self.payload_bits, "kind": self.kind}

    INLINE = re.compile(r"(gold:[0-9]{1,3}:[0-9]{1,7}|mseq:[0-9]{1,3}|barker13|bits:[01]+)\Z", re.I)
    MAX_CODE_CHARS = 1 << 17

    @classmethod
    def from_meta(cls, d, inline_only=False):
        """The waveform of a metadata object (a capture's halvex:waveform, a
        stream's descriptor), every field checked for its type and range
        first (UsageError). `inline_only` refuses codes given as file names."""
        if not isinstance(d, dict):
            raise UsageError(f"the waveform is {type(d).__name__}, not an object")

        def bad(key, want):
            r = repr(d[key])
            return UsageError(f"waveform field {key!r} is {r if len(r) <= 40 else r[:37] + '...'}: expected {want}")

        for key in ("acq_code", "data_code", "sync"):
            v = d.get(key)
            if key in d and (not isinstance(v, str) or len(v) > cls.MAX_CODE_CHARS
                             or (inline_only and not cls.INLINE.match(v.strip()))):
                raise bad(key, "gold:D:K, mseq:D, barker13 or bits:0101..." if inline_only else "a code's text")
        for key, lo, hi in (("reps", 1, 4096), ("frame_syms", 1, 1 << 20), ("payload_bits", 0, 1 << 20)):
            v = d.get(key)
            if key in d and not (key == "frame_syms" and v is None) and (
                    isinstance(v, bool) or not isinstance(v, int) or not lo <= v <= hi):
                raise bad(key, f"a whole number in [{lo}, {hi}]")
        v = d.get("chip_rate")
        if "chip_rate" in d and (isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v)
                                 or not 0 < v <= 1e12):
            raise bad("chip_rate", "a positive number of Hz")
        if "kind" in d and d["kind"] not in ("burst", "continuous"):
            raise bad("kind", "burst or continuous")
        return cls(**{k: d[k] for k in cls.FIELDS if k in d})

    def spc_for(self, fs, whole=True):
        """Samples per chip at the sample rate fs: a whole number, or with
        whole=False any number from 1 (the burst receiver converts other rates
        itself; within 1e-9 of a whole number is that number)."""
        spc = fs / self.chip_rate
        if not whole:
            if not (math.isfinite(spc) and 1 <= spc <= 65536):
                raise UsageError(f"the sample rate {fs:g} Hz must be 1 to 65536 times the chip rate "
                                 f"{self.chip_rate:g} Hz")
            return int(round(spc)) if abs(spc - round(spc)) <= 1e-9 * spc else spc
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


def _where(cap):
    return (cap.meta_path or cap.data_path) if cap is not None else "capture"


def wave_for(cap, given):
    """The capture's waveform: its metadata (when `halvex synth` wrote it)
    with the fields of `given` (options the user gave) on top, else `given`
    alone, which must then name the codes and the chip rate. Metadata that
    does not describe a waveform is the capture's fault (CaptureError)."""
    from halvex.capture import CaptureError

    meta = cap.metadata.get(f"{EXT}:waveform") if cap is not None else None
    given = {k: v for k, v in given.items() if k in Wave.FIELDS and v is not None}
    if meta is not None:
        try:
            Wave.from_meta(meta, inline_only=True)
        except UsageError as e:
            raise CaptureError(f"{_where(cap)}: its {EXT}:waveform does not describe a waveform ({e})") from None
        d = dict(meta)
        d.update(given)
        return Wave(**{k: d[k] for k in Wave.FIELDS if k in d})
    missing = [opt for key, opt in (("acq_code", "--acq-code"), ("data_code", "--data-code"),
                                    ("chip_rate", "--chip-rate")) if key not in given]
    if missing:
        raise UsageError(f"{cap.data_path if cap is not None else 'capture'}: the capture does not say its "
                         f"waveform: give {', '.join(missing)} (required), and --reps, --frame-syms or --sync where "
                         "they differ from 4, sync + payload + 16 and barker13")
    return Wave(**given)


def _meta_number(cap, key, default, lo, hi):
    from halvex.capture import CaptureError

    v = cap.metadata.get(f"{EXT}:{key}", default)
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) or not lo <= v <= hi:
        r = repr(v) if len(repr(v)) <= 40 else repr(v)[:37] + "..."
        raise CaptureError(f"{_where(cap)}: {EXT}:{key} is {r}: expected a number in [{lo:g}, {hi:g}]")
    return float(v)


def rx_defaults(cap, cn0_dbhz=None, doppler_hz=None):
    """(design C/N0, Doppler uncertainty): given, else the capture's (its C/N0
    and half its Doppler span), else 50 dB-Hz and 3000 Hz."""
    cn0 = cn0_dbhz if cn0_dbhz is not None else _meta_number(cap, "cn0_dbhz", 50.0, 1e-9, 150.0)
    dop = doppler_hz if doppler_hz is not None else _meta_number(cap, "doppler_span_hz", 6000.0, 0.0, 2e9) / 2
    return cn0, dop


def burst_len(wave, spc):
    """Samples of one burst: the preamble's code periods and the frame."""
    return (wave.reps * len(wave.acq) + wave.frame_syms * len(wave.data)) * spc


def too_short(cap, wave):
    """Why nothing can be found in a capture shorter than one burst, or None."""
    try:
        spc = wave.spc_for(cap.fs)
    except UsageError:
        return None
    need = burst_len(wave, spc)
    if cap.n_samples >= need:
        return None
    return (f"{cap.data_path}: the capture holds {cap.n_samples} samples, fewer than one burst takes ({need}: "
            f"{wave.reps} preamble periods of {len(wave.acq)} chips and {wave.frame_syms} symbols of "
            f"{len(wave.data)} chips at {spc} samples per chip): no burst can be found; give a longer capture, or "
            "check --reps, --frame-syms and the codes")


class Truth:
    """The bursts a capture's annotations say were sent (label "burst"),
    matched against the decoded ones as they come: a decoded burst within one
    preamble code period of a sent one finds it; any other is false."""

    def __init__(self, cap, wave):
        from halvex.capture import CaptureError

        self.sent = []  # (start, Doppler in Hz) in start order
        for a in cap.annotations:
            if a.get("core:label") != "burst":
                continue
            start, dop = a.get("core:sample_start"), a.get(f"{EXT}:doppler_hz", 0.0)
            if isinstance(start, bool) or not isinstance(start, int) or start < 0 or isinstance(dop, bool) \
                    or not isinstance(dop, (int, float)) or not math.isfinite(dop):
                raise CaptureError(f"{_where(cap)}: a burst annotation with a malformed core:sample_start or "
                                   f"{EXT}:doppler_hz")
            self.sent.append((start, float(dop)))
        self.sent.sort()
        self._starts = [s for s, _ in self.sent]
        try:
            self.tol = len(wave.acq) * wave.spc_for(cap.fs)
        except UsageError:
            self.tol = len(wave.acq)
        self.found = set()
        self.false = 0

    def __bool__(self):
        return bool(self.sent)

    def match(self, sample):
        """True when `sample` finds a sent burst not found before."""
        import bisect

        i = bisect.bisect_left(self._starts, sample)
        for j in (i - 1, i):
            if 0 <= j < len(self._starts) and abs(self._starts[j] - sample) <= self.tol and j not in self.found:
                self.found.add(j)
                return True
        self.false += 1
        return False

    @property
    def missed(self):
        return [self.sent[j] for j in range(len(self.sent)) if j not in self.found]


# ------------------------------------------------------------- receiving

class DecodeResult:
    def __init__(self):
        self.records = []  # one dict per burst, kept only when asked for
        self.llrs = []  # soft bits of the first bursts
        self.n = 0  # bursts decoded
        self.ok = 0  # ... whose frame checks
        self.truth = None  # Truth of the capture's annotations, when it has them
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
    spc = wave.spc_for(fs, whole=False)
    check_settings(cn0_dbhz=cn0_dbhz, doppler_hz=doppler_hz, pfa=pfa, pd=pd, reps=wave.reps)
    with warnings.catch_warnings():
        # the design's warning is said below in the command's own terms
        warnings.simplefilter("ignore")
        try:
            rx = kelvo.KelvoBurstReceiver(wave.acq, wave.data, wave.sync, reps=wave.reps, spc=spc,
                                          chip_rate=wave.chip_rate, frame_syms=wave.frame_syms,
                                          cn0_dbhz=cn0_dbhz, doppler_uncertainty=doppler_hz, pfa=pfa, pd=pd)
        except (ValueError, MemoryError, OverflowError, TypeError):
            raise UsageError(f"no burst receiver fits this waveform ({len(wave.acq)}-chip preamble code, "
                             f"{len(wave.data)}-chip data code, {wave.frame_syms}-symbol frames, --reps "
                             f"{wave.reps}) at {spc} samples per chip with --doppler {doppler_hz:g}: the search "
                             "would not fit in memory or the frame does not hold the sync word") from None
    if rx.underpowered:
        print(f"halvex: warning: the preamble (--reps {wave.reps}) holds too little energy at --cn0 "
              f"{cn0_dbhz:g} dB-Hz over the --doppler +-{doppler_hz:g} Hz search: predicted detection probability "
              f"{rx.pd_predicted:.3g}, below --pd {pd:g}; raise --reps (at the transmitter) or narrow --doppler, "
              "or expect missed bursts", file=sys.stderr)
    return rx


def check_settings(*, cn0_dbhz, doppler_hz, pfa=None, pd=None, reps=None):
    """The receiver's settings in the command's terms (UsageError)."""
    def num(v):
        return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)

    if not (num(cn0_dbhz) and 0 < cn0_dbhz <= 150):
        raise UsageError(f"--cn0 must be a C/N0 in (0, 150] dB-Hz, not {cn0_dbhz}")
    if not (num(doppler_hz) and 0 <= doppler_hz <= 1e9):
        raise UsageError(f"--doppler must be a non-negative number of Hz (the +- uncertainty), not {doppler_hz}")
    if pfa is not None and not (num(pfa) and 0 < pfa < 1):
        raise UsageError(f"--pfa must be a probability in (0, 1), not {pfa}")
    if pd is not None and not (num(pd) and 0 < pd < 1):
        raise UsageError(f"--pd must be a probability in (0, 1), not {pd}")
    if reps is not None and not 1 <= reps <= 4096:
        raise UsageError(f"--reps must lie in [1, 4096], not {reps}")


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
                     "doppler_hz": float(e["est_freq_hz"]), "acq_doppler_hz": float(e["doppler_hz_est"]),
                     "cn0_dbhz": float(e["cn0_dbhz_est"]),
                     "snr_db": float(e["est_snr_db"]),
                     "sync_ok": f[:len(wave.sync)].tobytes() == wave.sync.tobytes(),
                     "frame_ok": frame_check(f, wave), "n_bits": int(wave.frame_syms),
                     "bits_hex": bits_hex(f)})
    return recs


def decode(cap, wave, *, receiver="burst", cn0_dbhz=50.0, doppler_hz=3000.0, pfa=1e-4, pd=0.9, block=1 << 16,
           out=None, keep_llrs=0, keep_records=True, stop=None, progress=None):
    """Pushes the capture through the receiver block by block; writes one JSON
    line per burst to `out` (a text file) as it goes; `progress(samples, records,
    elapsed_s)` is called after every block, `stop.hit` ends the run after the
    block in hand. Returns a DecodeResult: counts, the match against the
    capture's truth annotations and, with `keep_records`, every record (memory
    grows with the bursts only then)."""
    rx = make_receiver(wave, cap.fs, receiver=receiver, cn0_dbhz=cn0_dbhz, doppler_hz=doppler_hz, pfa=pfa, pd=pd)
    res = DecodeResult()
    truth = Truth(cap, wave)
    res.truth = truth if truth else None
    fs = cap.fs
    t0 = time.perf_counter()
    for x in cap.blocks(block):
        bits = rx.push(x)
        res.samples += len(x)
        recs = burst_records(rx, bits, wave, fs, res.n)
        if recs:
            llrs = rx.llrs() if keep_llrs else None
            for k, rec in enumerate(recs):
                res.n += 1
                res.ok += bool(rec["frame_ok"])
                if res.truth is not None:
                    res.truth.match(rec["sample"])
                if keep_records:
                    res.records.append(rec)
                if out is not None:
                    out.write(json.dumps(rec) + "\n")
                if llrs is not None and len(res.llrs) < keep_llrs:
                    res.llrs.append(np.array(llrs[k * wave.frame_syms:(k + 1) * wave.frame_syms]))
            if out is not None:
                out.flush()
        if progress is not None:
            progress(len(x), res.n, time.perf_counter() - t0)
        if stop is not None and stop.hit:
            res.interrupted = True
            break
    res.elapsed = time.perf_counter() - t0
    res.pending = int(rx.pending)
    return res
