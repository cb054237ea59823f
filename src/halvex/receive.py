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


class WaveformError(UsageError):
    """A waveform setting that cannot be used: `key` names it, `problem` says why."""

    def __init__(self, key, problem, option=None):
        self.key, self.problem = key, problem
        super().__init__(f"{option or key}: {problem}")


# ------------------------------------------------------------- waveform

CODE_FORMS = ("gold:DEGREE:K, mseq:DEGREE (degree 5..11), gps:PRN (1..32), barker13, bits:0101..., a file of "
              "0/1 characters (any spacing) or a .npy array of 0/1")


def parse_code(text, what="code", base_dir=None):
    """A chip or bit sequence from its text form: gold:DEGREE:K, mseq:DEGREE,
    gps:PRN (the GPS C/A code of that satellite), barker13, bits:0110..., or a
    path (relative to `base_dir` when given) to a .npy file or a text file of
    0/1 values."""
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
        if kind == "gps":
            return ts.gps_ca(int(rest))
        if kind == "barker13" and not rest:
            return ts.BARKER13.copy()
        if kind == "bits":
            if not rest or set(rest) - {"0", "1"}:
                raise ValueError
            return np.frombuffer(rest.encode(), np.uint8) - ord("0")
        path = os.path.join(base_dir, s) if base_dir and s and not os.path.isabs(s) else s
        if s and os.path.isfile(path):
            if path.endswith(".npy"):
                v = np.asarray(np.load(path, allow_pickle=False)).ravel()
                if v.size == 0 or not np.all((v == 0) | (v == 1)):
                    raise ValueError
                return v.astype(np.uint8)
            if os.path.getsize(path) > MAX_CODE_FILE_BYTES:
                raise ValueError
            # 0/1 characters in any layout: one line, one chip a line, spaced
            with open(path, "rb") as f:
                chips = b"".join(f.read().split())
            if not chips or chips.strip(b"01"):
                raise ValueError
            return np.frombuffer(chips, np.uint8) - ord("0")
    except (ValueError, OSError, TypeError):
        pass
    shown = repr(text) if len(repr(text)) <= 60 else repr(text)[:57] + "..."
    raise WaveformError(what, f"{shown}: expected {CODE_FORMS}")


def parse_code_list(text):
    """[(name, chips)] of a comma-separated list of codes in which the last
    number of an item may be a range: gps:1-32, gold:10:3-9, gps:1,gps:7,mseq:9."""
    out = []
    for item in str(text).split(","):
        item = item.strip()
        head, sep, last = item.rpartition(":")
        lo, dash, hi = last.partition("-")
        if sep and dash and lo.isdigit() and hi.isdigit():
            if int(hi) < int(lo) or int(hi) - int(lo) >= 4096:
                raise WaveformError("code", f"{item!r}: a range runs from a smaller to a larger number")
            names = [f"{head}:{k}" for k in range(int(lo), int(hi) + 1)]
        else:
            names = [item]
        out += [(n, parse_code(n, "code")) for n in names]
    if not out:
        raise WaveformError("code", "no code given")
    return out


MODULATIONS = {"bpsk": 2, "qpsk": 4, "8psk": 8}
# The default sync word of a framed continuous signal (32 bits, 0x1ACFFC1D).
CONTINUOUS_SYNC = "bits:00011010110011111111110000011101"
FRAMINGS = ("none", "sync+crc16", "ccsds")


def _number(d, key, kind=float, option=None):
    v = d[key]
    if isinstance(v, bool):
        raise WaveformError(key, f"expected a number, not {v!r}", option)
    try:
        x = kind(v)
        if kind is int and x != float(v):
            raise ValueError
    except (TypeError, ValueError, OverflowError):
        raise WaveformError(key, f"expected {'a whole' if kind is int else 'a'} number, not {v!r}",
                            option) from None
    if kind is float and not math.isfinite(x):
        raise WaveformError(key, f"expected a finite number, not {v!r}", option)
    return x


# ------------------------------------------------------ CCSDS TM framing

TM_FIELDS = ("frame_bytes", "rs_depth", "randomize", "asm", "conv", "fecf", "scid", "vcid")
TM_RS_DEPTHS = (0, 1, 2, 3, 4, 5, 8)
TM_CONV = ("1/2", "2/3", "3/4", "5/6", "7/8", "none")
TM_MAX_FRAME = 2048  # bytes of the longest transfer frame


def _no_tm(tm, framing):
    """None, after checking that no TM framing key was given for `framing`."""
    for k, v in tm.items():
        if k not in TM_FIELDS:
            raise TypeError(f"unexpected keyword argument {k!r}")
        if v is not None:
            raise WaveformError(k, f"is a CCSDS TM framing setting (framing = \"ccsds\"); this waveform's framing "
                                f"is \"{framing}\"")
    return None


def _flag(d, key, default):
    v = d.get(key)
    if v is None:
        return default
    if not isinstance(v, bool):
        raise WaveformError(key, f"expected true or false, not {v!r}")
    return v


class TmFraming:
    """CCSDS TM transfer frames carried by a continuous waveform's channel
    symbols: `frame_bytes` per transfer frame, Reed-Solomon (255,223) at
    interleaving depth `rs_depth` (0: none; else frame_bytes = 223 x depth),
    the pseudo-randomiser when `randomize`, the attached sync marker 1ACFFC1D
    (`asm`, which frame synchronisation needs), the K = 7 convolutional code
    at rate `conv` ("1/2", the punctured "2/3", "3/4", "5/6", "7/8", or
    "none"), a CRC-16 frame error control field ending each frame when
    `fecf`. `scid` and `vcid` are the spacecraft and virtual channel a
    synthetic capture's frames carry (the receiver reports whatever comes)."""

    def __init__(self, tm, modulation="bpsk"):
        _no_tm({k: None for k in tm}, "ccsds")  # unknown keywords
        if modulation != "bpsk":
            raise WaveformError("modulation", f"CCSDS TM framing is received on BPSK symbols, not "
                                f"{modulation.upper()}")
        d = dict(tm)
        self.rs_depth = _number(d, "rs_depth", int) if d.get("rs_depth") is not None else 5
        if self.rs_depth not in TM_RS_DEPTHS:
            raise WaveformError("rs_depth", f"expected an interleaving depth of 1 .. 5 or 8 (0: no Reed-Solomon "
                                f"code), not {d['rs_depth']!r}")
        if d.get("frame_bytes") is None:
            if not self.rs_depth:
                raise WaveformError("frame_bytes", "needed without the Reed-Solomon code (rs_depth = 0)")
            self.frame_bytes = 223 * self.rs_depth
        else:
            self.frame_bytes = _number(d, "frame_bytes", int)
            if self.rs_depth and self.frame_bytes != 223 * self.rs_depth:
                raise WaveformError("frame_bytes", f"with rs_depth = {self.rs_depth} a frame holds "
                                    f"{223 * self.rs_depth} bytes (223 per codeword), not {self.frame_bytes}")
            if not 8 <= self.frame_bytes <= TM_MAX_FRAME:
                raise WaveformError("frame_bytes", f"a transfer frame holds 8 .. {TM_MAX_FRAME} bytes, not "
                                    f"{self.frame_bytes}")
        self.randomize = _flag(d, "randomize", True)
        self.asm = _flag(d, "asm", True)
        if not self.asm:
            raise WaveformError("asm", "frames are found by their attached sync marker: a stream without it "
                                "cannot be received")
        self.fecf = _flag(d, "fecf", False)
        conv = d.get("conv")
        self.conv = "1/2" if conv is None else str(conv).strip().lower()
        if self.conv not in TM_CONV:
            raise WaveformError("conv", f"expected one of {', '.join(map(repr, TM_CONV))}, not {conv!r}")
        for key, hi, default in (("scid", 1023, 42), ("vcid", 7, 0)):
            v = _number(d, key, int) if d.get(key) is not None else default
            if not 0 <= v <= hi:
                raise WaveformError(key, f"must lie in 0 .. {hi}, not {v}")
            setattr(self, key, v)

    def as_meta(self):
        return {"frame_bytes": self.frame_bytes, "rs_depth": self.rs_depth, "randomize": self.randomize,
                "asm": self.asm, "conv": self.conv, "fecf": self.fecf, "scid": self.scid, "vcid": self.vcid}

    @property
    def codeblock_bits(self):
        """Bits of one frame on the channel before the convolutional code: marker and (coded) frame."""
        return 32 + 8 * (255 * self.rs_depth if self.rs_depth else self.frame_bytes)

    def frame_args(self, conv):
        """The settings of TmFrameEncoder / TmFrameDecoder (`conv`: with the rate-1/2 code)."""
        return dict(rs_depth=self.rs_depth, randomize=self.randomize, conv=conv, asm=True, fecf=self.fecf)


TM_SYMBOLS_PER_BIT = {"none": 1.0, "1/2": 2.0, "2/3": 1.5, "3/4": 4 / 3, "5/6": 1.2, "7/8": 8 / 7}


def frame_symbols(tm):
    """Channel symbols of one frame (on average, for a punctured rate)."""
    return tm.codeblock_bits * TM_SYMBOLS_PER_BIT[tm.conv]


class Wave:
    """What the receiver looks for, with the text forms of its codes (kept in
    the capture's metadata and in waveform files).

    kind "burst": a preamble of `reps` periods of `acq_code`, then a frame of
    `frame_syms` symbols (sync word, `payload_bits`, CRC-16) each spread by
    one period of `data_code`. kind "continuous": `code` repeated for ever,
    BPSK/QPSK/8-PSK symbols at `symbol_rate` (symbol edges need not fall on
    code periods), with framing "none" or "ccsds" (BPSK channel symbols
    carrying CCSDS TM frames; `tm` holds their TmFraming, None otherwise).
    `spc` or `sample_rate` is the rate synth writes at (a receiver takes any
    capture's rate)."""

    FIELDS = ("kind", "acq_code", "data_code", "sync", "reps", "chip_rate", "frame_syms", "payload_bits", "code",
              "symbol_rate", "modulation", "framing", "spc", "sample_rate") + TM_FIELDS
    BURST = ("acq_code", "data_code", "sync", "reps", "frame_syms", "payload_bits")
    CONTINUOUS = ("code", "symbol_rate", "modulation")
    OPTIONS = {"acq_code": "--acq-code", "data_code": "--data-code", "sync": "--sync", "reps": "--reps",
               "chip_rate": "--chip-rate", "frame_syms": "--frame-syms", "payload_bits": "--payload-bits",
               "code": "--code", "symbol_rate": "--symbol-rate", "modulation": "--modulation",
               "spc": "--spc", "sample_rate": "--fs", "kind": "--kind"}

    def __init__(self, acq_code="gold:7:3", data_code="gold:5:6", sync=None, reps=4, chip_rate=None,
                 frame_syms=None, payload_bits=None, kind="burst", code=None, symbol_rate=None, modulation="bpsk",
                 framing=None, spc=None, sample_rate=None, base_dir=None, options=False, **tm):
        opt = (lambda k: self.OPTIONS.get(k)) if options else (lambda k: None)
        self.kind = str(kind).lower() if isinstance(kind, str) else kind
        if self.kind not in ("burst", "continuous"):
            raise WaveformError("kind", f"expected \"burst\" or \"continuous\", not {kind!r}", opt("kind"))
        cont = self.kind == "continuous"
        d = {"reps": reps, "payload_bits": 64 if payload_bits is None else payload_bits, "chip_rate": chip_rate if chip_rate is not None else
             (1.023e6 if cont else 1e6)}
        self.chip_rate = _number(d, "chip_rate", option=opt("chip_rate"))
        if self.chip_rate <= 0:
            raise WaveformError("chip_rate", f"must be positive, not {chip_rate}", opt("chip_rate"))
        self.spc = self.sample_rate = None
        if spc is not None and sample_rate is not None:
            raise WaveformError("sample_rate", "give spc or sample_rate, not both", opt("sample_rate"))
        if spc is not None:
            self.spc = _number({"spc": spc}, "spc", int, opt("spc"))
            if self.spc < 1:
                raise WaveformError("spc", f"must be at least 1, not {spc}", opt("spc"))
        if sample_rate is not None:
            self.sample_rate = _number({"sample_rate": sample_rate}, "sample_rate", option=opt("sample_rate"))
            if self.sample_rate < 2 * self.chip_rate * (1 - 1e-9):
                raise WaveformError("sample_rate", f"{sample_rate:g} Hz: needs at least two samples per chip "
                                    f"({2 * self.chip_rate:g} Hz)", opt("sample_rate"))
        self.text = {}
        if cont:
            self.text["code"] = code if code is not None else "gold:10:3"
            self.code = parse_code(self.text["code"], opt("code") or "code", base_dir)
            self.data = self.code
            self.acq = self.sync = None
            d["symbol_rate"] = symbol_rate if symbol_rate is not None else 1000.0
            self.symbol_rate = _number(d, "symbol_rate", option=opt("symbol_rate"))
            if not 0 < self.symbol_rate <= self.chip_rate / 2:
                raise WaveformError("symbol_rate", f"must lie in (0, chip_rate / 2], not {symbol_rate}",
                                    opt("symbol_rate"))
            mod = str(modulation).lower()
            if mod not in MODULATIONS:
                raise WaveformError("modulation", f"expected one of {', '.join(MODULATIONS)}, not {modulation!r}",
                                    opt("modulation"))
            self.modulation, self.m = mod, MODULATIONS[mod]
            self.framing = "none" if framing is None else str(framing).lower()
            if self.framing not in ("none", "sync+crc16", "ccsds"):
                raise WaveformError("framing", f"a continuous waveform takes framing \"none\", \"sync+crc16\" or "
                                    f"\"ccsds\", not {framing!r}")
            self.tm = TmFraming(tm, self.modulation) if self.framing == "ccsds" else _no_tm(tm, self.framing)
            self.reps = None
            self.sync = self.payload_bits = self.frame_syms = None
            if self.framing == "sync+crc16":
                if self.m != 2:
                    raise WaveformError("framing", "sync+crc16 framing of a continuous signal needs BPSK")
                self.text["sync"] = sync if sync is not None else CONTINUOUS_SYNC
                self.sync = parse_code(self.text["sync"], opt("sync") or "sync", base_dir)
                d["payload_bits"] = payload_bits if payload_bits is not None else 256
                self.payload_bits = _number(d, "payload_bits", int, opt("payload_bits"))
                if not 8 <= self.payload_bits <= 65536 or self.payload_bits % 8 or len(self.sync) < 8:
                    raise WaveformError("payload_bits", "a continuous frame carries 8 to 65536 payload bits, whole "
                                        "bytes, after a sync word of 8 bits at least", opt("payload_bits"))
                self.frame_syms = len(self.sync) + self.payload_bits + 16
            return
        if framing not in (None, "sync+crc16"):
            raise WaveformError("framing", f"a burst waveform takes framing \"sync+crc16\", not {framing!r}")
        self.tm = _no_tm(tm, "sync+crc16")
        self.framing = "sync+crc16"
        self.modulation, self.m, self.code, self.symbol_rate = "bpsk", 2, None, None
        sync = "barker13" if sync is None else sync
        self.text.update(acq_code=acq_code, data_code=data_code, sync=sync)
        self.acq = parse_code(acq_code, opt("acq_code") or "acq_code", base_dir)
        self.data = parse_code(data_code, opt("data_code") or "data_code", base_dir)
        self.sync = parse_code(sync, opt("sync") or "sync", base_dir)
        self.reps = _number(d, "reps", int, opt("reps"))
        self.payload_bits = _number(d, "payload_bits", int, opt("payload_bits"))
        self.frame_syms = (_number({"frame_syms": frame_syms}, "frame_syms", int, opt("frame_syms"))
                           if frame_syms else len(self.sync) + self.payload_bits + 16)
        if self.reps < 1:
            raise WaveformError("reps", f"must be at least 1, not {reps}", opt("reps"))
        if self.payload_bits < 0 or self.frame_syms < len(self.sync) + 16:
            raise WaveformError("frame_syms", "the frame must hold the sync word, the payload and the 16-bit check",
                                opt("frame_syms"))

    def _code_text(self, key, chips):
        """The text form kept in metadata: a file's code travels as its bits."""
        t = self.text[key]
        family = str(t).partition(":")[0].lower()
        if family in ("gold", "mseq", "gps", "barker13", "bits"):
            return t
        return "bits:" + "".join("1" if c else "0" for c in chips)

    def as_meta(self):
        d = {"kind": self.kind, "chip_rate": self.chip_rate}
        if self.kind == "continuous":
            d.update(code=self._code_text("code", self.code), symbol_rate=self.symbol_rate,
                     modulation=self.modulation, framing=self.framing)
            if self.framing == "sync+crc16":
                d.update(sync=self._code_text("sync", self.sync), payload_bits=self.payload_bits)
            if self.tm is not None:
                d.update(self.tm.as_meta())
        else:
            d.update(acq_code=self._code_text("acq_code", self.acq), data_code=self._code_text("data_code", self.data),
                     sync=self._code_text("sync", self.sync), reps=self.reps, frame_syms=self.frame_syms,
                     payload_bits=self.payload_bits)
        if self.spc is not None:
            d["spc"] = self.spc
        if self.sample_rate is not None:
            d["sample_rate"] = self.sample_rate
        return d

    INLINE = re.compile(r"(gold:[0-9]{1,3}:[0-9]{1,7}|mseq:[0-9]{1,3}|gps:[0-9]{1,2}|barker13|bits:[01]+)\Z", re.I)
    MAX_CODE_CHARS = 1 << 17

    @classmethod
    def from_meta(cls, d, base_dir=None, options=False, inline_only=False):
        """The waveform of a metadata object (a capture's halvex:waveform, a
        stream's descriptor, a waveform file), the types and ranges of its
        fields checked first (UsageError). `inline_only` refuses codes given
        as file names."""
        if not isinstance(d, dict):
            raise UsageError(f"the waveform is {type(d).__name__}, not an object")
        if "kind" in d and (not isinstance(d["kind"], str) or d["kind"].lower() not in ("burst", "continuous")):
            r = repr(d["kind"])
            raise WaveformError("kind", f"{r if len(r) <= 40 else r[:37] + '...'}: expected burst or continuous",
                                cls.OPTIONS["kind"] if options else "waveform field 'kind'")

        def bad(key, want):
            r = repr(d[key])
            return WaveformError(key, f"{r if len(r) <= 40 else r[:37] + '...'}: expected {want}",
                                 cls.OPTIONS.get(key) if options else f"waveform field {key!r}")

        for key in ("acq_code", "data_code", "sync", "code"):
            v = d.get(key)
            if key in d and (not isinstance(v, str) or len(v) > cls.MAX_CODE_CHARS
                             or (inline_only and not cls.INLINE.match(v.strip()))):
                raise bad(key, "gold:D:K, mseq:D, gps:PRN, barker13 or bits:0101..." if inline_only
                          else "a code's text")
        for key, lo, hi in (("reps", 1, 4096), ("frame_syms", 1, 1 << 20), ("payload_bits", 0, 1 << 20)):
            v = d.get(key)
            if key in d and v is not None and (isinstance(v, bool) or not isinstance(v, int) or not lo <= v <= hi):
                raise bad(key, f"a whole number in [{lo}, {hi}]")
        for key, hi in (("chip_rate", 1e12), ("symbol_rate", 1e12), ("sample_rate", 1e13)):
            v = d.get(key)
            if key in d and v is not None and (isinstance(v, bool) or not isinstance(v, (int, float))
                                               or not math.isfinite(v) or not 0 < v <= hi):
                raise bad(key, "a positive number of Hz")
        d = dict(d)
        if str(d.get("kind", "burst")).lower() == "continuous":
            if "code" not in d and "data_code" in d:
                # captures of earlier versions: one bit per period of the data code
                d["code"] = d["data_code"]
                d.setdefault("symbol_rate", float(d.get("chip_rate", 1e6)) / len(parse_code(d["code"])))
            for k in cls.BURST:
                if not (k in ("sync", "payload_bits") and d.get("framing") == "sync+crc16"):
                    d.pop(k, None)
        else:
            for k in cls.CONTINUOUS + TM_FIELDS:
                d.pop(k, None)
        return cls(**{k: d[k] for k in cls.FIELDS if k in d}, base_dir=base_dir, options=options)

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


def load_waveform(path):
    """The Wave a waveform file describes (TOML, or JSON for a .json file):
    flat keys named as Wave's fields; code files are found relative to the
    file. Any problem raises UsageError naming the file, the key and the
    problem."""
    try:
        with open(path, "rb") as f:
            blob = f.read()
    except OSError as e:
        raise UsageError(f"{path}: {e.strerror or e}") from None
    try:
        if str(path).lower().endswith(".json"):
            doc = json.loads(blob.decode("utf-8"))
        else:
            try:
                import tomllib
            except ImportError:  # Python 3.10
                import tomli as tomllib
            doc = tomllib.loads(blob.decode("utf-8"))
    except UnicodeDecodeError:
        raise UsageError(f"{path}: not a text file (UTF-8)") from None
    except ValueError as e:  # json.JSONDecodeError and tomllib.TOMLDecodeError
        raise UsageError(f"{path}: unreadable ({' '.join(str(e).split())})") from None
    if not isinstance(doc, dict):
        raise UsageError(f"{path}: expected a table of waveform settings")
    unknown = sorted(k for k in doc if k not in Wave.FIELDS)
    if unknown:
        raise UsageError(f"{path}: {unknown[0]}: unknown key (known: {', '.join(Wave.FIELDS)})")
    for k, v in doc.items():
        if isinstance(v, (dict, list)):
            raise UsageError(f"{path}: {k}: expected a single value, not a {'table' if isinstance(v, dict) else 'list'}")
    try:
        return Wave(**doc, base_dir=os.path.dirname(os.path.abspath(path)))
    except WaveformError as e:
        raise UsageError(f"{path}: {e.key}: {e.problem}") from None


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


def wave_for(cap, given, waveform=None, kind=None):
    """The waveform to receive: a waveform file's (`waveform`, a path), else
    the capture's metadata (when `halvex synth` wrote it), with the fields of
    `given` (options the user gave, None for those not given) on top; with
    neither, `given` alone, which must then name the codes and the chip rate.
    `kind` ("burst" or "continuous") is the receiver's when no file or
    metadata says it. Metadata that does not describe a waveform is the
    capture's fault (CaptureError)."""
    from halvex.capture import CaptureError

    given = {k: v for k, v in given.items() if k in Wave.FIELDS and v is not None}
    base = load_waveform(waveform).as_meta() if waveform else None
    if base is None and cap is not None:
        base = cap.metadata.get(f"{EXT}:waveform")
        if base is not None:
            try:
                Wave.from_meta(base, inline_only=True)
            except UsageError as e:
                raise CaptureError(f"{_where(cap)}: its {EXT}:waveform does not describe a waveform ({e})") from None
    if base:
        d = dict(base)
        d.update(given)
        return Wave.from_meta(d, options=True)
    where = cap.data_path if cap is not None else "capture"
    if kind == "continuous":
        if "code" not in given or "chip_rate" not in given or "symbol_rate" not in given:
            raise UsageError(f"{where}: the capture does not say its waveform: give --waveform FILE, or --code, "
                             "--chip-rate and --symbol-rate")
        return Wave(**given, kind="continuous", options=True)
    missing = [opt for key, opt in (("acq_code", "--acq-code"), ("data_code", "--data-code"),
                                    ("chip_rate", "--chip-rate")) if key not in given]
    if missing:
        raise UsageError(f"{where}: the capture does not say its waveform: give {', '.join(missing)} (required; "
                         "or --waveform FILE), and --reps, --frame-syms or --sync where they differ from 4, sync + "
                         "payload + 16 and barker13")
    return Wave(**given, options=True)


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
    if wave.kind != "burst":
        return None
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

STATES = ("searching", "refining", "tracking")


class DecodeResult:
    def __init__(self):
        self.records = []  # every record, kept only when asked for (always for the continuous receivers)
        self.llrs = []  # soft bits of the first bursts
        self.symbols = []  # complex symbols of the first blocks (continuous receivers), for the constellation plot
        self.n = 0  # bursts or frames decoded
        self.ok = 0  # ... whose frame checks
        self.truth = None  # Truth of the capture's annotations, when it has them
        self.samples = 0
        self.elapsed = 0.0
        self.interrupted = False
        self.pending = 0
        self.stats = {}  # the continuous receivers' summary figures
        self.gaps = []  # a live input's gap records (written among the others, not counted in them)


def _design_warnings(build):
    """build() with the warnings of its design sent to stderr; a refusal is a UsageError."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            rx = build()
        except (ValueError, MemoryError, OverflowError, TypeError) as e:
            raise UsageError(f"the receiver cannot be built for these settings: {e}") from None
    for w in caught:
        print(f"halvex: warning: {w.message}", file=sys.stderr)
    return rx


def _check_settings(receiver, doppler_hz):
    if receiver not in RECEIVERS:
        raise UsageError(f"receiver {receiver!r}: expected one of {', '.join(RECEIVERS)}")
    check_settings(doppler_hz=doppler_hz)


def make_receiver(wave, fs, *, receiver="burst", cn0_dbhz=50.0, doppler_hz=3000.0, pfa=1e-4, pd=0.9):
    """The native receiver `decode` runs for this waveform at the receiver's
    sample rate `fs` (the burst receiver takes any rate; the continuous ones
    a whole number of samples per chip; warnings of their design go to
    stderr)."""
    from halvex import kelvo

    _check_settings(receiver, doppler_hz)
    if receiver == "burst":
        if wave.kind != "burst":
            raise UsageError("the burst receiver needs a burst waveform; this one is continuous (use --receiver "
                             "continuous or async)")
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
                                 f"{wave.reps}) at {spc:g} samples per chip with --doppler {doppler_hz:g}: the "
                                 "search would not fit in memory or the frame does not hold the sync word") from None
        if rx.underpowered:
            print(f"halvex: warning: the preamble (--reps {wave.reps}) holds too little energy at --cn0 "
                  f"{cn0_dbhz:g} dB-Hz over the --doppler +-{doppler_hz:g} Hz search: predicted detection "
                  f"probability {rx.pd_predicted:.3g}, below --pd {pd:g}; raise --reps (at the transmitter) or "
                  "narrow --doppler, or expect missed bursts", file=sys.stderr)
        return rx
    if wave.kind != "continuous":
        raise UsageError(f"the {receiver} receiver needs a continuous waveform; this one is bursts (use --receiver "
                         "burst)")
    check_settings(cn0_dbhz=cn0_dbhz, doppler_hz=doppler_hz, pfa=pfa, pd=pd)
    spc = wave.spc_for(fs)
    cls = kelvo.KelvoReceiver if receiver == "continuous" else kelvo.AsyncKelvoReceiver
    return _design_warnings(lambda: cls(wave.code, chip_rate=wave.chip_rate, symbol_rate=wave.symbol_rate, spc=spc,
                                        m=wave.m, cn0_dbhz=cn0_dbhz, pfa=pfa, pd=pd,
                                        doppler_uncertainty=doppler_hz))


def check_settings(*, cn0_dbhz=None, doppler_hz, pfa=None, pd=None, reps=None):
    """The receiver's settings in the command's terms (UsageError); None is not checked."""
    def num(v):
        return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)

    if cn0_dbhz is not None and not (num(cn0_dbhz) and 0 < cn0_dbhz <= 150):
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
        recs.append({"kind": "burst", "index": first_index + len(recs), "sample": pos, "time_s": pos / fs,
                     "doppler_hz": float(e["est_freq_hz"]), "acq_doppler_hz": float(e["doppler_hz_est"]),
                     "cn0_dbhz": float(e["cn0_dbhz_est"]),
                     "snr_db": float(e["est_snr_db"]),
                     "sync_ok": f[:len(wave.sync)].tobytes() == wave.sync.tobytes(),
                     "frame_ok": frame_check(f, wave), "n_bits": int(wave.frame_syms),
                     "bits_hex": bits_hex(f)})
    return recs


# ------------------------------------------------- native helpers (ctypes)

_LIB = None


def _lib():
    global _LIB
    if _LIB is None:
        import ctypes as c

        from halvex import kelvo

        lib = c.CDLL(kelvo.__file__)
        vp, sz = c.c_void_p, c.c_size_t
        for name, res, args in (("RateConverter_create", vp, [c.c_int32, c.c_double]),
                                ("RateConverter_destroy", None, [vp]),
                                ("RateConverter_execute", sz, [vp, vp, sz, vp, sz]),
                                ("RateConverter_execute_max_out", sz, [vp, sz]),
                                ("RateConverter_state_bytes", sz, [vp]),
                                ("RateConverter_get_state", None, [vp, vp]),
                                ("RateConverter_set_state", c.c_int, [vp, c.c_char_p]),
                                ("snr_m2m4_db", c.c_double, [vp, sz])):
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = res, args
        _LIB = lib
    return _LIB


class RateConverter:
    """The library's multi-stage rate converter (plain form) on complex64
    blocks: output rate = `rate` x input rate; streams (any block split gives
    the same output) and checkpoints (get_state / set_state)."""

    def __init__(self, rate):
        self._lib = _lib()
        self._h = self._lib.RateConverter_create(1, float(rate)) if math.isfinite(rate) and rate > 0 else None
        if not self._h:
            raise UsageError(f"no rate converter for the ratio {rate:g}")
        self.rate = float(rate)

    def __del__(self):
        h, self._h = getattr(self, "_h", None), None
        if h:
            self._lib.RateConverter_destroy(h)

    def execute(self, x):
        x = np.ascontiguousarray(x, np.complex64)
        cap = self._lib.RateConverter_execute_max_out(self._h, len(x))
        out = np.empty(cap, np.complex64)
        n = self._lib.RateConverter_execute(self._h, x.ctypes.data, len(x), out.ctypes.data, cap)
        return out[:n]

    def get_state(self):
        n = self._lib.RateConverter_state_bytes(self._h)
        buf = np.empty(n, np.uint8)
        self._lib.RateConverter_get_state(self._h, buf.ctypes.data)
        return buf.tobytes()

    def set_state(self, blob):
        if self._lib.RateConverter_set_state(self._h, bytes(blob)) != 0:
            raise ValueError("the rate converter's state does not fit it")


def snr_m2m4_db(symbols):
    """Es/N0 in dB of complex symbols by the second- and fourth-moment
    estimator of the native library (NaN when it cannot tell)."""
    y = np.ascontiguousarray(symbols, np.complex64)
    return float(_lib().snr_m2m4_db(y.ctypes.data, len(y))) if len(y) else float("nan")


def receiver_rate(wave, fs):
    """(samples per chip of the continuous receivers, converter ratio or None)
    for a capture at `fs`: the capture's own rate when it is a whole multiple
    of the chip rate, else the whole multiple above it, reached through the
    rate converter (a small interpolation keeps the whole band: decimating to
    the multiple below cuts into the chip spectrum the code loops read, and
    at two samples per chip the asynchronous receiver's refine then fails)."""
    spc = fs / wave.chip_rate
    if not (math.isfinite(spc) and spc >= 1 - 1e-9):
        raise UsageError(f"the sample rate {fs:g} Hz is below the chip rate {wave.chip_rate:g} Hz")
    if abs(spc - round(spc)) <= 1e-9 * spc:
        return int(round(spc)), None
    k = max(2, int(math.ceil(spc)))
    return k, k * wave.chip_rate / fs


# ----------------------------------------------------------------- decoders

def _gray(k):
    return k ^ (k >> 1)


def hard_bits(symbols, m):
    """Hard decisions of M-PSK symbols, log2(m) bits per symbol (most
    significant first): BPSK bit 1 for a negative real part; QPSK and 8-PSK
    the Gray code of the nearest phase index (QPSK on the diagonals), right up
    to the receivers' phase ambiguity."""
    y = np.asarray(symbols)
    if m == 2:
        return (y.real < 0).astype(np.uint8)
    off = 0.5 if m == 4 else 0.0
    k = np.mod(np.rint(np.angle(y) / (2 * np.pi / m) - off), m).astype(np.int64)
    g = _gray(k)
    nb = int(math.log2(m))
    return ((g[:, None] >> np.arange(nb - 1, -1, -1)) & 1).astype(np.uint8).ravel()


def modulate(bits, m):
    """Unit symbols of `bits` (log2(m) per symbol) as hard_bits reads them."""
    b = np.asarray(bits, np.int64) & 1
    if m == 2:
        return (1.0 - 2.0 * b).astype(np.complex128)
    nb = int(math.log2(m))
    g = (b[: len(b) // nb * nb].reshape(-1, nb) << np.arange(nb - 1, -1, -1)).sum(axis=1)
    k = g.copy()  # inverse Gray code
    s = g >> 1
    while s.any():
        k ^= s
        s >>= 1
    off = 0.5 if m == 4 else 0.0
    return np.exp(2j * np.pi / m * (k + off))


class BurstDecoder:
    """The burst receiver behind `decode` and the workers: push(x) gives the
    records of the bursts each block completes."""

    kind = "burst"

    def __init__(self, wave, fs, **settings):
        self.wave, self.fs = wave, float(fs)
        self.rx = make_receiver(wave, fs, **settings)
        self.records = 0
        self.last_llrs = None

    def push(self, x, keep_llrs=False):
        recs = burst_records(self.rx, self.rx.push(x), self.wave, self.fs, self.records)
        self.records += len(recs)
        self.last_llrs = self.rx.llrs() if keep_llrs and recs else None
        return recs

    @property
    def pending(self):
        return int(self.rx.pending)

    def get_state(self):
        return json.dumps({"records": self.records}).encode() + b"\n" + self.rx.get_state()

    def set_state(self, blob):
        head, _, rest = bytes(blob).partition(b"\n")
        meta = json.loads(head)
        n = meta["records"]
        if isinstance(n, bool) or not isinstance(n, int) or n < 0:
            raise ValueError("the record count of the state is not a count")
        self.rx.set_state(rest)
        self.records = n


class FrameSync:
    """Frames of sync word + payload + CRC-16 sent back to back in a BPSK bit
    stream known up to its sign: the sync word is searched (both signs, up to
    `max_errors` bit errors; then the frame must check), the following frames
    are taken at the frame length with the sign found (their sync word may
    then carry up to twice as many errors), and a frame whose sync is not
    there sends the search back one bit after the last frame's start."""

    def __init__(self, sync, payload_bits):
        self.sync = np.asarray(sync, np.uint8)
        self.payload_bits = int(payload_bits)
        self.F = len(self.sync) + self.payload_bits + 16
        self.max_errors = max(0, len(self.sync) // 10)
        self.reset()

    def reset(self):
        self.buf = np.zeros(0, np.uint8)
        self.sign = None  # 0 or 1: the bit flip that makes the stream right, once in sync
        self.base = 0  # stream bit index of buf[0]
        self.last = None  # stream bit index of the last frame's start

    def _check(self, f):
        s, n = len(self.sync), self.payload_bits
        crc = binascii.crc_hqx(np.packbits(f[s:s + n]).tobytes(), 0xFFFF)
        return crc == int.from_bytes(np.packbits(f[s + n:]).tobytes(), "big")

    def push(self, bits):
        """[(frame start in stream bits, frame ok, payload bytes, frames lost before)] completed by `bits`."""
        self.buf = np.concatenate([self.buf, np.asarray(bits, np.uint8)])
        out = []
        s = len(self.sync)
        while True:
            if self.sign is not None:
                if len(self.buf) < self.F:
                    break
                f = self.buf[:self.F] ^ self.sign
                if np.count_nonzero(f[:s] != self.sync) <= 2 * self.max_errors:
                    ok = self._check(f)
                    out.append((self.base, ok, np.packbits(f[s:s + self.payload_bits]).tobytes(), 0))
                    self.last = self.base
                    self.buf, self.base = self.buf[self.F:], self.base + self.F
                    continue
                self.sign = None  # lost: search again from the bit after
                self.buf, self.base = self.buf[1:], self.base + 1
                continue
            if len(self.buf) < self.F:
                break
            pm = 1.0 - 2.0 * self.buf[: len(self.buf) - self.F + s].astype(np.float64)
            c = np.correlate(pm, 1.0 - 2.0 * self.sync.astype(np.float64), "valid")
            hits = np.nonzero(np.abs(c) >= s - 2 * self.max_errors)[0]
            found = False
            for k in hits:
                sign = 0 if c[k] > 0 else 1
                f = self.buf[k:k + self.F] ^ sign
                if self._check(f):
                    lost = None
                    if self.last is not None:
                        gap = self.base + int(k) - self.last
                        lost = gap // self.F - 1 if gap % self.F == 0 else None
                    self.buf, self.base = self.buf[k:], self.base + int(k)
                    self.sign = sign
                    f = self.buf[:self.F] ^ sign
                    out.append((self.base, True, np.packbits(f[s:s + self.payload_bits]).tobytes(), lost))
                    self.last = self.base
                    self.buf, self.base = self.buf[self.F:], self.base + self.F
                    found = True
                    break
            if not found:
                keep = self.F - 1  # a frame may begin in the bits not searched yet
                drop = max(0, len(self.buf) - keep)
                self.buf, self.base = self.buf[drop:], self.base + drop
                break
        return out

    def state(self):
        return {"buf": bits_hex(self.buf), "n": int(len(self.buf)), "sign": self.sign, "base": self.base,
                "last": self.last}

    def restore(self, d):
        n, sign, base, last = d["n"], d["sign"], d["base"], d["last"]
        for v in (n, base) + ((last,) if last is not None else ()):
            if isinstance(v, bool) or not isinstance(v, int) or v < 0:
                raise ValueError("the frame sync's state is not counts")
        if sign not in (None, 0, 1) or isinstance(sign, bool) or n > 2 * self.F + 1 << 20:
            raise ValueError("the frame sync's state does not fit it")
        buf = np.unpackbits(np.frombuffer(bytes.fromhex(d["buf"]), np.uint8))[:n]
        if len(buf) != n:
            raise ValueError("the frame sync's bits are short")
        return lambda: self.__dict__.update(buf=buf.astype(np.uint8), sign=sign, base=base, last=last)


class StreamDecoder:
    """A continuous receiver (KelvoReceiver or AsyncKelvoReceiver) behind
    `decode` and the workers, with the rate converter in front of it when the
    capture's rate is not a whole multiple of the chip rate. push(x) returns
    the records of one block: "lock" / "unlock" when the lock state changed
    in it, then one "symbols" record (`sample`: the capture position at the
    end of the block, where the state was read). Positions are in the
    capture's own samples whatever rate the receiver runs at."""

    kind = "continuous"
    SNR_WINDOW = 256  # symbols behind each SNR (and C/N0) estimate
    RATE_WINDOW_S = 1.0  # seconds of tracked Doppler behind each Doppler-rate estimate
    LOCK_UP, LOCK_DOWN = 0.5, 0.3  # the continuous receiver's carrier-lock hysteresis on its lock average
    LOCK_HOLD_S = 0.25
    # the asynchronous receiver's symbol lock rises while its loop 1 still
    # pulls in the refine's residual (bit errors for about 0.4 s after it)
    ASYNC_LOCK_HOLD_S = 0.5

    def __init__(self, wave, fs, *, receiver="continuous", **settings):
        if receiver == "burst":
            raise UsageError("the burst receiver is not a continuous receiver")
        self.wave, self.fs, self.receiver = wave, float(fs), receiver
        if wave.kind != "continuous":
            make_receiver(wave, fs, receiver=receiver, **settings)  # says why
        spc, rate = receiver_rate(wave, fs)
        self.rc = RateConverter(rate) if rate is not None else None
        self.rx = make_receiver(wave, wave.chip_rate * spc, receiver=receiver, **settings)
        if receiver == "continuous" and wave.m > 2:
            print(f"halvex: warning: the continuous receiver's carrier loop folds BPSK signs and does not hold "
                  f"{wave.modulation.upper()} in lock; use --receiver async", file=sys.stderr)
        self.spc = spc
        self.bits_per_symbol = int(math.log2(wave.m))
        self.pos = 0  # capture samples pushed
        self.locked = False  # carrier (or symbol) and code lock, as last read
        self.carrier_lock = False  # the continuous receiver's hysteresis state
        self.above_since = None  # when its lock average last rose above LOCK_UP
        self.was_tracking = False
        self.unlocks = 0
        self.returns = 0  # returns from tracking to searching
        self.symbols = 0
        self.lock_samples = 0  # capture samples of blocks that ended locked after starting locked
        self.window = np.zeros(0, np.complex64)
        self.dop = []  # [(time_s, tracked Doppler)] of the last RATE_WINDOW_S
        self.last_symbols = None
        self._why = None  # the reason of the next loss of lock, when a restart caused it
        self.frames = FrameSync(wave.sync, wave.payload_bits) if wave.framing == "sync+crc16" else None

    # -- state read-outs
    def _state(self):
        rx = self.rx
        if rx.tracking:
            return "tracking"
        if self.receiver == "async" and rx.refining:
            return "refining"
        return "searching"

    def _lock_now(self, state):
        """Carrier (symbol, for the asynchronous receiver) lock: the receiver's
        own indication held for LOCK_HOLD_S (ASYNC_LOCK_HOLD_S; its lock average and its symbol
        lock both rise before the pull-in's phase slips are over), then kept
        while it lasts; the continuous receiver's indication is its lock
        average, up at LOCK_UP and down below LOCK_DOWN."""
        rx = self.rx
        if state != "tracking":
            self.carrier_lock = False
            self.above_since = None
            return False
        t = self.pos / self.fs
        if self.receiver == "async":
            up = keep = bool(rx.locked)
        else:
            up, keep = rx.lock >= self.LOCK_UP, rx.lock >= self.LOCK_DOWN
        if self.carrier_lock:
            self.carrier_lock = keep
            if not keep:
                self.above_since = None
        elif up:
            if self.above_since is None:
                self.above_since = t
            hold = self.ASYNC_LOCK_HOLD_S if self.receiver == "async" else self.LOCK_HOLD_S
            self.carrier_lock = t - self.above_since >= hold
        else:
            self.above_since = None
        return self.carrier_lock and bool(rx.code_locked)

    def _unlock_reason(self, state):
        if state != "tracking":
            return "back to searching"
        if not self.rx.code_locked:
            return "code lock lost"
        return "symbol lock lost" if self.receiver == "async" else "carrier lock lost"

    def _doppler_rate(self):
        if len(self.dop) < 3 or self.dop[-1][0] - self.dop[0][0] < 0.1:
            return None
        t = np.array([p[0] for p in self.dop])
        d = np.array([p[1] for p in self.dop])
        t = t - t.mean()
        return float(np.dot(t, d - d.mean()) / np.dot(t, t))

    def push(self, x):
        x = np.asarray(x, np.complex64)
        y = self.rc.execute(x) if self.rc is not None else x
        syms = self.rx.steps(y)
        start_locked = self.locked
        self.pos += len(x)
        t = self.pos / self.fs
        state = self._state()
        recs = []
        lock = self._lock_now(state)
        why, self._why = self._why, None
        if lock != self.locked:
            if lock:
                recs.append({"kind": "lock", "sample": self.pos, "time_s": t,
                             "reason": "carrier and code lock" if self.receiver == "continuous"
                             else "symbol and code lock"})
            else:
                self.unlocks += 1
                recs.append({"kind": "unlock", "sample": self.pos, "time_s": t,
                             "reason": why or self._unlock_reason(state)})
            self.locked = lock
        if start_locked and lock:
            self.lock_samples += len(x)
        if len(syms):
            self.window = np.concatenate([self.window, syms])[-self.SNR_WINDOW:]
        if state != "tracking":
            self.window = self.window[:0]
            self.dop = []
        rx = self.rx
        doppler = rate = cn0 = snr = None
        if state == "tracking":
            doppler = float(rx.tracked_doppler_hz)
            self.dop = [p for p in self.dop if p[0] > t - self.RATE_WINDOW_S] + [(t, doppler)]
            rate = self._doppler_rate()
            if len(self.window) >= 32:
                s = snr_m2m4_db(self.window)
                if math.isfinite(s):
                    snr = s
                    cn0 = s + 10 * math.log10(self.wave.symbol_rate)
        elif state == "refining":
            doppler = float(rx.doppler_hz)
        if self.was_tracking and state != "tracking":
            self.returns += 1
        self.was_tracking = state == "tracking"
        bits = hard_bits(syms, self.wave.m)
        self.symbols += len(syms)
        self.last_symbols = syms
        recs.append({"kind": "symbols", "sample": self.pos, "time_s": t, "state": state, "doppler_hz": doppler,
                     "doppler_rate_hz_s": rate, "cn0_dbhz": cn0, "snr_db": snr, "n_bits": int(len(bits)),
                     "bits_hex": bits_hex(bits)})
        if self.frames is not None:
            if state != "tracking":
                self.frames.reset()  # the bit stream is not continuous across a new acquisition
            for _, ok, payload, lost in self.frames.push(bits):
                recs.append({"kind": "frame", "sample": self.pos, "time_s": t, "frame_ok": bool(ok),
                             "bytes_hex": payload.hex(), "rs_corrected": None, "scid": None, "vcid": None,
                             "mc_count": None, "vc_count": None, "lost_before": lost})
        return recs

    @property
    def pending(self):
        return int(self.rx.pending)

    def restart(self, reason="gap in the input"):
        """Starts the receiver (and the rate converter and the frame search)
        again from searching: what a gap in a live input calls for, since no
        loop can coast through a hole in its code and carrier phase. The next
        push reports the loss of lock, if it was locked, with `reason`."""
        self.rx.reset()
        if self.rc is not None:
            self.rc = RateConverter(self.rc.rate)
        if self.frames is not None:
            self.frames.reset()
        self.carrier_lock = False
        self.above_since = None
        self.window = self.window[:0]
        self.dop = []
        self._why = reason

    # -- checkpoints: one JSON line, then the receiver's blob, the converter's and the SNR window
    def get_state(self):
        rx_blob = self.rx.get_state()
        rc_blob = self.rc.get_state() if self.rc is not None else b""
        win = self.window.astype(np.complex64).tobytes()
        head = {"pos": self.pos, "locked": self.locked, "carrier_lock": self.carrier_lock,
                "above_since": self.above_since,
                "was_tracking": self.was_tracking, "unlocks": self.unlocks, "returns": self.returns,
                "symbols": self.symbols,
                "lock_samples": self.lock_samples, "dop": self.dop, "rx": len(rx_blob), "rc": len(rc_blob),
                "frames": self.frames.state() if self.frames is not None else None,
                "window": len(win)}
        return json.dumps(head).encode() + b"\n" + rx_blob + rc_blob + win

    def set_state(self, blob):
        blob = bytes(blob)
        head, _, rest = blob.partition(b"\n")
        h = json.loads(head)

        def count(k):
            v = h[k]
            if isinstance(v, bool) or not isinstance(v, int) or v < 0:
                raise ValueError(f"the state's {k} is not a count")
            return v

        n_rx, n_rc, n_win = count("rx"), count("rc"), count("window")
        if n_rx + n_rc + n_win != len(rest) or n_win % 8 or (n_rc > 0) != (self.rc is not None) \
                or n_win // 8 > self.SNR_WINDOW:
            raise ValueError("the state does not fit this decoder")
        dop = [(float(a), float(b)) for a, b in h["dop"]]
        above = h["above_since"]
        if above is not None:
            above = float(above)
        flags = [h[k] for k in ("locked", "carrier_lock", "was_tracking")]
        if not all(isinstance(f, bool) for f in flags):
            raise ValueError("the state's lock flags are not flags")
        nums = [count(k) for k in ("pos", "unlocks", "returns", "symbols", "lock_samples")]
        if (h["frames"] is None) != (self.frames is None):
            raise ValueError("the state's framing does not fit this decoder")
        apply_frames = self.frames.restore(h["frames"]) if self.frames is not None else (lambda: None)
        old = self.rx.get_state()
        self.rx.set_state(rest[:n_rx])
        if self.rc is not None:
            try:
                self.rc.set_state(rest[n_rx:n_rx + n_rc])
            except ValueError:
                self.rx.set_state(old)  # whole or not at all
                raise
        self.window = np.frombuffer(rest[n_rx + n_rc:], np.complex64).copy()
        self.locked, self.carrier_lock, self.was_tracking = flags
        self.pos, self.unlocks, self.returns, self.symbols, self.lock_samples = nums
        self.dop = dop
        self.above_since = above
        apply_frames()


PUNCTURE = {  # per input bit, the code symbols (C1, C2) sent, in order (as ViterbiDecoder takes them)
    "2/3": (1, 1, 0, 1), "3/4": (1, 1, 0, 1, 1, 0), "5/6": (1, 1, 0, 1, 1, 0, 0, 1, 1, 0),
    "7/8": (1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0)}


class PuncturedTmDecoder:
    """TM frames on a punctured convolutional code, from channel LLRs
    (positive for bit 0), with TmFrameDecoder's verbs (push, flush, locked,
    get_state / set_state). Where the puncture pattern starts is not known
    from the symbols: one Viterbi decoder per starting symbol of the pattern
    runs, and its bits go to a frame decoder (no convolutional code, hard
    bits, a marker needing at most two bit errors, so that the decoders on a
    wrong start, whose bits are noise, never lock); the one on the right
    start finds the markers, in either polarity (the punctured code's
    generators have odd weight: an inverted channel decodes to the
    complement). Records are TmFrameDecoder's with `symbol` the channel
    symbol where the frame's marker starts."""

    def __init__(self, tm):
        from halvex import dsp

        pat = PUNCTURE[tm.conv]
        self.period_bits = len(pat) // 2
        self.period_symbols = sum(pat)
        self.before = [sum(pat[:2 * j]) for j in range(self.period_bits)]  # symbols sent before bit j of a period
        n = self.period_symbols
        self.vit = [dsp.ViterbiDecoder(rate=tm.conv) for _ in range(n)]
        self.dec = [dsp.TmFrameDecoder(tm.frame_bytes, **tm.frame_args(False), threshold=0.85) for _ in range(n)]
        self.skip = list(range(n))  # symbols each start still drops
        self.frame_symbols = int(round(frame_symbols(tm)))

    def _channel(self, start, bit):
        q, r = divmod(int(bit), self.period_bits)
        return start + q * self.period_symbols + self.before[r]

    def _frames(self, start, bits):
        out = []
        if len(bits):
            for f in self.dec[start].push((1.0 - 2.0 * bits).astype(np.float32)):
                f = dict(f, symbol=self._channel(start, f["symbol"]))
                out.append(f)
        return out

    def push(self, llrs):
        llrs = np.asarray(llrs, np.float32)
        out = []
        for k, v in enumerate(self.vit):
            x = llrs
            if self.skip[k]:
                d = min(self.skip[k], len(x))
                x, self.skip[k] = x[d:], self.skip[k] - d
            out += self._frames(k, v.decode(x))
        return sorted(out, key=lambda f: f["symbol"])

    def flush(self):
        out = []
        for k, v in enumerate(self.vit):
            out += self._frames(k, v.flush())
            out += [dict(f, symbol=self._channel(k, f["symbol"])) for f in self.dec[k].flush()]
        return sorted(out, key=lambda f: f["symbol"])

    @property
    def locked(self):
        return any(d.locked for d in self.dec)

    def get_state(self):
        blobs = [o.get_state() for pair in zip(self.vit, self.dec) for o in pair]
        head = {"skip": self.skip, "blobs": [len(b) for b in blobs]}
        return json.dumps(head).encode() + b"\n" + b"".join(blobs)

    def set_state(self, blob):
        head, _, rest = bytes(blob).partition(b"\n")
        h = json.loads(head)
        skip, sizes = h["skip"], h["blobs"]
        n = self.period_symbols
        if len(skip) != n or len(sizes) != 2 * n or sum(sizes) != len(rest) or \
                any(isinstance(v, bool) or not isinstance(v, int) or v < 0 for v in skip + sizes) or \
                any(v > k for k, v in enumerate(skip)):
            raise ValueError("the state does not fit this frame decoder")
        objs = [o for pair in zip(self.vit, self.dec) for o in pair]
        old = [o.get_state() for o in objs]
        at = 0
        try:
            for o, size in zip(objs, sizes):
                o.set_state(rest[at:at + size])
                at += size
        except ValueError:
            for o, b in zip(objs, old):  # whole or not at all
                o.set_state(b)
            raise
        self.skip = list(skip)


class FramedStreamDecoder(StreamDecoder):
    """A continuous receiver whose BPSK channel symbols carry CCSDS TM frames:
    its soft symbols (the real parts, positive for bit 0: the LLRs up to a
    scale, which the frame decoder does not need) go through the TM frame
    decoder, whose sign and pairing search resolves the receiver's
    180-degree ambiguity. push(x) returns StreamDecoder's records, then one
    `kind` "frame" record per frame completed; finish() the frames still in
    the Viterbi decoder at the end of the stream. A frame's `sample` is
    where its marker's first channel symbol began, in capture samples,
    placed from the block that released that symbol (the symbol count at the
    receiver's input end, one symbol period of the capture per symbol
    before it), so late by the receiver's own delay (about four code
    periods)."""

    ANCHOR_BLOCKS = 4096  # at most this many per-block (symbols out, capture sample) anchors kept

    def __init__(self, wave, fs, **settings):
        from halvex import dsp

        super().__init__(wave, fs, **settings)
        tm = wave.tm
        if tm.conv in ("1/2", "none"):
            self.tm_frames = dsp.TmFrameDecoder(tm.frame_bytes, **tm.frame_args(tm.conv == "1/2"))
        else:
            self.tm_frames = PuncturedTmDecoder(tm)
        self.n_syms = 0  # symbols pushed into the frame decoder
        self.anchors = []  # [(symbols pushed after a block, capture sample its symbols end at)], rising
        self.sym_samples = self.fs / wave.symbol_rate
        self.anchor_symbols = 6 * int(frame_symbols(tm)) + 8192
        self.rx_ratio = self.fs / (wave.chip_rate * self.spc)  # capture samples per receiver sample

    def _sample_of(self, symbol):
        for n, at in self.anchors:
            if n > symbol:
                return max(0, int(round(at - (n - symbol) * self.sym_samples)))
        return max(0, int(round(self.pos - (self.n_syms - symbol) * self.sym_samples)))

    def _frame_records(self, frames):
        recs = []
        for f in frames:
            pos = self._sample_of(int(f["symbol"]))
            recs.append({"kind": "frame", "sample": pos, "time_s": pos / self.fs, "frame_ok": bool(f["frame_ok"]),
                         "bytes_hex": f["bytes"].hex(), "rs_corrected": list(f["rs_corrected"]),
                         "scid": int(f["scid"]), "vcid": int(f["vcid"]), "mc_count": int(f["mc_count"]),
                         "vc_count": int(f["vc_count"]), "lost_before": int(f["lost_before"])})
        return recs

    def push(self, x):
        recs = super().push(x)
        syms = self.last_symbols
        if syms is not None and len(syms):
            self.n_syms += len(syms)
            end = int(round(self.pos - self.rx.pending * self.rx_ratio))
            self.anchors.append((self.n_syms, end))
            # kept: those a frame still inside the frame decoder may need (its flywheel and traceback hold
            # a few frames), the one just before them included
            old = self.n_syms - self.anchor_symbols
            k = 0
            while k + 1 < len(self.anchors) and self.anchors[k + 1][0] <= old:
                k += 1
            del self.anchors[:max(k, len(self.anchors) - self.ANCHOR_BLOCKS)]
            recs += self._frame_records(self.tm_frames.push(np.ascontiguousarray(syms.real, np.float32)))
        return recs

    def finish(self):
        """The frames still inside the frame decoder at the end of the stream."""
        return self._frame_records(self.tm_frames.flush())

    # -- checkpoints: one JSON line, then the stream decoder's state and the frame decoder's
    def get_state(self):
        inner, fr = super().get_state(), self.tm_frames.get_state()
        head = {"stream": len(inner), "frames": len(fr), "n_syms": self.n_syms, "anchors": self.anchors}
        return json.dumps(head).encode() + b"\n" + inner + fr

    def set_state(self, blob):
        blob = bytes(blob)
        head, _, rest = blob.partition(b"\n")
        h = json.loads(head)
        n_in, n_fr, n_syms = h["stream"], h["frames"], h["n_syms"]
        if any(isinstance(v, bool) or not isinstance(v, int) or v < 0 for v in (n_in, n_fr, n_syms)) \
                or n_in + n_fr != len(rest):
            raise ValueError("the state does not fit this decoder")
        anchors = [(int(a), int(b)) for a, b in h["anchors"]]
        if len(anchors) > self.ANCHOR_BLOCKS or any(a > n_syms for a, _ in anchors):
            raise ValueError("the state's symbol anchors do not fit it")
        old = self.tm_frames.get_state()
        self.tm_frames.set_state(rest[n_in:])
        try:
            super().set_state(rest[:n_in])
        except (ValueError, KeyError, TypeError):
            self.tm_frames.set_state(old)  # whole or not at all
            raise
        self.n_syms, self.anchors = n_syms, anchors


def frame_summary(records, cap=None):
    """Frames good, failed and lost (by the master channel count) of a framed
    decode; with the truth of a `halvex synth` capture, the frames it holds
    and the good frames whose bytes differ from every true frame."""
    frames = [r for r in records if r.get("kind") == "frame"]
    good = sum(r["frame_ok"] for r in frames)
    st = {"frames": len(frames), "frames_ok": good, "frames_failed": len(frames) - good,
          "frames_lost": sum(r["lost_before"] for r in frames), "frames_sent": None, "frames_wrong": None}
    truth = {a.get(f"{EXT}:frame_hex") for a in (cap.annotations or ()) if a.get("core:label") == "tm frame"} \
        if cap is not None else set()
    truth.discard(None)
    if truth:
        st["frames_sent"] = len(truth)
        st["frames_wrong"] = sum(1 for r in frames if r["frame_ok"] and r["bytes_hex"] not in truth)
    return st


def make_decoder(wave, fs, *, receiver="burst", **settings):
    """The decoder of `receiver` for this waveform at the capture's rate `fs`."""
    _check_settings(receiver, settings.get("doppler_hz", 0.0))
    if receiver == "burst":
        return BurstDecoder(wave, fs, receiver=receiver, **settings)
    if getattr(wave, "tm", None) is not None:
        return FramedStreamDecoder(wave, fs, receiver=receiver, **settings)
    return StreamDecoder(wave, fs, receiver=receiver, **settings)


# ---------------------------------------------------------------- the truth

def truth_symbols(cap, wave):
    """The symbols a `halvex synth` continuous capture holds (unit complex, in
    order) from its annotations, or None."""
    for a in cap.annotations or ():
        if a.get("core:label") == "continuous" and f"{EXT}:bits_hex" in a:
            try:
                n = int(a[f"{EXT}:n_bits"])
                bits = np.unpackbits(np.frombuffer(bytes.fromhex(a[f"{EXT}:bits_hex"]), np.uint8))[:n]
            except (KeyError, TypeError, ValueError):
                return None
            return modulate(bits, wave.m)
    return None


def _align(rx, truth, m, near=None, span=None):
    """(offset into truth, rotation index r) that best explains the received
    symbols `rx` (unit complex) as truth rotated by 2 pi r / m; with `near`,
    the offset is looked for within `span` symbols of it."""
    n = min(len(rx), 512)
    if n == 0 or len(truth) < n:
        return None
    lo = 0
    a = truth
    if near is not None:
        lo = int(min(max(0, near - span), len(truth) - n))
        a = truth[lo:lo + 2 * span + n]
    b = rx[:n]
    size = 1 << int(math.ceil(math.log2(len(a) + n)))
    c = np.fft.ifft(np.fft.fft(a, size) * np.conj(np.fft.fft(b, size)))[: len(a) - n + 1]
    k = int(np.argmax(np.abs(c)))
    r = int(np.rint(np.angle(np.conj(c[k])) / (2 * np.pi / m))) % m  # rx ~ truth * exp(j 2 pi r / m)
    return lo + k, r


def bit_errors(segments, truth, m, symbol_rate=None):
    """(bit errors, bits compared) of the received lock segments against the
    true symbols. A segment is a list of bit arrays (hard_bits' order), or a
    pair (time_s of its first block's end, list); each is aligned on its own
    (offset and phase ambiguity from its first symbols), near the symbol its
    time predicts when it has one and `symbol_rate` is given."""
    nb = int(math.log2(m))
    errors = compared = 0
    for seg in segments:
        t = None
        if isinstance(seg, tuple):
            t, seg = seg
        bits = np.concatenate(seg) if seg else np.zeros(0, np.uint8)
        rx = modulate(bits, m)
        near = span = None
        if t is not None and symbol_rate:
            # the first block's symbols end about at its end; the receiver's delay is a few symbols
            near = int(t * symbol_rate) - len(seg[0]) // nb if seg else 0
            span = 400 + int(0.05 * symbol_rate)
        al = _align(rx, truth, m, near, span)
        if al is None:
            continue
        k, r = al
        n = min(len(rx), len(truth) - k)
        want = hard_bits(truth[k:k + n] * np.exp(2j * np.pi * r / m), m)
        got = bits[: n * nb]
        errors += int(np.count_nonzero(want != got))
        compared += n * nb
    return errors, compared


def stream_summary(records, cap, wave, decoder):
    """The summary figures of a continuous decode. The BER counts the symbols
    of the blocks that start and end in lock, each lock interval aligned to
    the truth (offset and phase ambiguity) on its own."""
    segs, cur, t0 = [], [], None
    locked = end = False  # lock state at the start and at the end of a block
    for r in records:
        k = r["kind"]
        if k in ("lock", "unlock"):
            end = k == "lock"  # a block's lock change comes before its symbols record
            continue
        if k != "symbols":
            continue
        if locked and end:
            if r["n_bits"]:
                if not cur:
                    t0 = r["time_s"]
                cur.append(np.unpackbits(np.frombuffer(bytes.fromhex(r["bits_hex"]), np.uint8))[: r["n_bits"]])
        elif cur:
            segs.append((t0, cur))
            cur = []
        locked = end
    if cur:
        segs.append((t0, cur))
    st = {"symbols": decoder.symbols, "time_in_lock_s": decoder.lock_samples / cap.fs,
          "unlocks": decoder.unlocks, "returns_to_search": decoder.returns, "ber": None, "bit_errors": None,
          "bits_compared": None}
    truth = truth_symbols(cap, wave)
    if truth is not None:
        e, n = bit_errors(segs, truth, wave.m, wave.symbol_rate)
        st.update(bit_errors=e, bits_compared=n, ber=e / n if n else None)
    return st


def annotations_for(records, wave, fs, n_samples):
    """SigMF annotations of what a decode found: one per burst (its preamble
    start and length, frame check), one per lock interval of a continuous
    receiver (lock to unlock, or to the end of the capture) and one per frame
    of a framed continuous signal."""
    out = []
    if wave.kind == "burst":
        spc = max(1, int(round(fs / wave.chip_rate)))
        length = (wave.reps * len(wave.acq) + wave.frame_syms * len(wave.data)) * spc
        for r in records:
            if r.get("kind", "burst") != "burst":
                continue
            out.append({"core:sample_start": int(r["sample"]), "core:sample_count": int(length),
                        "core:label": "burst " + ("ok" if r["frame_ok"] else "fails"),
                        "core:comment": f"halvex decode: burst {r['index']}, Doppler {r['doppler_hz']:+.1f} Hz, "
                                        f"C/N0 {r['cn0_dbhz']:.1f} dB-Hz",
                        f"{EXT}:doppler_hz": r["doppler_hz"], f"{EXT}:cn0_dbhz": r["cn0_dbhz"],
                        f"{EXT}:frame_ok": bool(r["frame_ok"]), f"{EXT}:bits_hex": r["bits_hex"]})
        return out
    if wave.tm is not None:
        length = max(1, int(round(fs / wave.symbol_rate * frame_symbols(wave.tm))))
        out += [{"core:sample_start": int(r["sample"]), "core:sample_count": length,
                 "core:label": "frame " + ("ok" if r["frame_ok"] else "fails"),
                 "core:comment": f"halvex decode: TM frame, spacecraft {r['scid']}, virtual channel {r['vcid']}, "
                                 f"count {r['mc_count']}",
                 f"{EXT}:frame_ok": bool(r["frame_ok"]), f"{EXT}:frame_hex": r["bytes_hex"]}
                for r in records if r.get("kind") == "frame"]
    start = reason = None
    for r in list(records) + [{"kind": "unlock", "sample": n_samples, "reason": "end of capture"}]:
        if r["kind"] == "lock" and start is None:
            start, reason = r["sample"], r["reason"]
        elif r["kind"] == "unlock" and start is not None:
            if r["sample"] > start:
                out.append({"core:sample_start": int(start), "core:sample_count": int(r["sample"] - start),
                            "core:label": "lock",
                            "core:comment": f"halvex decode: {reason} until {r['reason']}"})
            start = None
    if wave.framing == "sync+crc16":
        length = int(round(wave.frame_syms / wave.symbol_rate * fs))
        for r in records:
            if r["kind"] == "frame":
                end = int(r["sample"])
                out.append({"core:sample_start": max(0, end - length), "core:sample_count": min(end, length),
                            "core:label": "frame " + ("ok" if r["frame_ok"] else "fails"),
                            "core:comment": "halvex decode: a frame completed by the block ending here (its start "
                                            "is the frame length before, within a block)",
                            f"{EXT}:bytes_hex": r["bytes_hex"]})
    return out


def monitor_update(monitor, dec, x, recs):
    """Hands one block of a decoder (`decode`'s or a worker's) and the records
    it gave to a live monitor page (halvex.monitor): bursts, frames and lock
    changes for its list, the latest symbols and the receiver's state."""
    if dec.kind == "burst":
        # a burst receiver searches until a burst is found and follows it to its end
        monitor.update(samples=x, records=recs, state="tracking" if recs or dec.pending else "searching")
        return
    ro, shown = {}, []
    for r in recs:
        if r.get("kind") == "symbols":
            ro = {k: r[k] for k in ("state", "doppler_hz", "doppler_rate_hz_s", "cn0_dbhz") if r.get(k) is not None}
        else:
            shown.append(r)
    rx = dec.rx
    ro["code_lock"] = bool(rx.code_locked)
    ro["carrier_lock"] = bool(rx.locked) if hasattr(rx, "locked") else bool(dec.carrier_lock)
    monitor.update(samples=x, records=shown, symbols=dec.last_symbols, losses=dec.unlocks, **ro)


def decode(cap, wave, *, receiver="burst", cn0_dbhz=50.0, doppler_hz=3000.0, pfa=1e-4, pd=0.9, block=1 << 16,
           out=None, keep_llrs=0, keep_records=True, stop=None, progress=None, monitor=None, realtime=False):
    """Pushes the capture through the receiver block by block; writes one JSON
    line per record to `out` (a text file) as it goes; `progress(samples,
    records, elapsed_s)` is called after every block, `stop.hit` ends the run
    after the block in hand. Returns a DecodeResult: counts of bursts or
    frames, the match of bursts against the capture's truth annotations,
    `stats` (the continuous receivers' summary figures) and, with
    `keep_records`, every record (a burst run's memory grows with the bursts
    only then; the continuous receivers' summary needs its records).
    `monitor` (a halvex.monitor.Monitor) gets every block and its records;
    `realtime` paces the blocks at the capture's own sample rate, as a live
    stream would arrive.

    A live input (halvex.sources) is told the decoder first, so that it can
    bridge a gap or restart the receiver there; its records are moved to
    time-line positions and its gap records written after the block that
    follows the gap."""
    dec = make_decoder(wave, cap.fs, receiver=receiver, cn0_dbhz=cn0_dbhz, doppler_hz=doppler_hz, pfa=pfa, pd=pd)
    if monitor is not None:
        monitor.attach(None, fs=cap.fs, fc=getattr(cap, "fc", 0.0))
    res = DecodeResult()
    burst = dec.kind == "burst"
    live = cap if getattr(cap, "live", False) else None
    if live is not None:
        live.attach(dec)
    truth = Truth(cap, wave) if burst and live is None else None
    res.truth = truth if truth else None
    keep_records = keep_records or not burst

    def take(recs):
        for rec in recs:
            if rec.get("kind", "burst") in ("burst", "frame"):
                res.n += 1
                res.ok += bool(rec["frame_ok"])
                if res.truth is not None and rec.get("kind", "burst") == "burst":
                    res.truth.match(rec["sample"])
            if keep_records:
                res.records.append(rec)

    t0 = time.perf_counter()
    kept = 0
    for x in cap.blocks(block):
        recs = dec.push(x, keep_llrs=len(res.llrs) < keep_llrs) if burst else dec.push(x)
        res.samples += len(x)
        gaps = []
        if live is not None:
            recs = live.place(recs)
            gaps = live.take_gaps()
            res.gaps += gaps
        if recs or gaps:
            take(recs)
            if out is not None:
                for rec in recs + gaps:
                    out.write(json.dumps(rec) + "\n")
            if burst and dec.last_llrs is not None:
                llrs = dec.last_llrs
                for k in range(len(recs)):
                    if len(res.llrs) < keep_llrs:
                        res.llrs.append(np.array(llrs[k * wave.frame_syms:(k + 1) * wave.frame_syms]))
            if out is not None:
                out.flush()
        if not burst and keep_llrs and dec.locked and kept < 20 * keep_llrs and dec.last_symbols is not None \
                and len(dec.last_symbols):
            res.symbols.append(np.array(dec.last_symbols))
            kept += len(dec.last_symbols)
        if monitor is not None:
            monitor_update(monitor, dec, x, recs)
        if realtime and live is None:
            ahead = res.samples / cap.fs - (time.perf_counter() - t0)
            if ahead > 0:
                time.sleep(ahead)
        if progress is not None:
            progress(len(x), res.n, time.perf_counter() - t0)
        if stop is not None and stop.hit:
            res.interrupted = True
            break
    if hasattr(dec, "finish") and not res.interrupted:
        recs = dec.finish()
        if live is not None:
            recs = live.place(recs)
        take(recs)
        if out is not None and recs:
            for rec in recs:
                out.write(json.dumps(rec) + "\n")
            out.flush()
    res.elapsed = time.perf_counter() - t0
    res.pending = dec.pending
    if not burst:
        res.stats = stream_summary(res.records, cap, wave, dec)
        if hasattr(dec, "finish"):
            res.stats.update(frame_summary(res.records, cap))
    return res
