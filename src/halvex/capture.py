"""Reading IQ captures: SigMF recordings, BLUE type-1000 files and raw
interleaved samples, in blocks of bounded memory.

    cap = open_capture("pass.sigmf-data")              # or .sigmf-meta
    cap = open_capture("pass.blue")                     # BLUE, header read
    cap = open_capture("pass.iq", fs=2e6, type="ci16")  # raw: say what it is
    for block in cap.blocks(1 << 16):                   # complex64, unit scale
        ...

Integer samples are scaled back to unit full scale the way `capfile.Writer`
wrote them (full scale 2**(bits-1) - 1), so a capture written and read again
gives the samples that were written, up to quantisation. A raw file that has
the metadata sidecar `capfile.Writer` writes beside it (`<path>.sigmf-meta`)
needs no options.

Every failure to read raises CaptureError with one line naming the file and
the problem.
"""
import json
import math
import os
import struct
from dataclasses import dataclass, field

import numpy as np


class CaptureError(Exception):
    """A capture that cannot be read; the message names the file and the problem."""


# Complex sample types: component dtype (little-endian form) and the full-scale
# integer (None for floating point).
SAMPLE_TYPES = {
    "cf64": ("<f8", None),
    "cf32": ("<f4", None),
    "ci32": ("<i4", 2147483647),
    "ci16": ("<i2", 32767),
    "ci8": ("i1", 127),
}


def _parse_type(name, where):
    """'ci16_le' / 'ci16' / 'cf32_be' -> (base, big_endian)."""
    base, _, end = str(name).lower().partition("_")
    if base not in SAMPLE_TYPES:
        if base.startswith("r") and base[1:] in ("f64", "f32", "i32", "i16", "i8", "u8", "u16", "u32"):
            raise CaptureError(f"{where}: real-valued samples ({name}) are not supported; give complex IQ")
        raise CaptureError(f"{where}: unsupported sample type {name!r} (use one of cf64, cf32, ci32, ci16, ci8)")
    if end not in ("", "le", "be"):
        raise CaptureError(f"{where}: unsupported sample type {name!r}")
    return base, end == "be"


# ---------------------------------------------------------------- BLUE header

BLUE_FORMATS = {"CF": "cf32", "CD": "cf64", "CL": "ci32", "CI": "ci16", "CB": "ci8"}
_BLUE_REAL = {"SF", "SD", "SL", "SI", "SB"}
_BLUE_COMPONENTS = {"CF": ("f4", 2), "CD": ("f8", 2), "CL": ("i4", 2), "CI": ("i2", 2), "CB": ("i1", 2),
                    "SF": ("f4", 1), "SD": ("f8", 1), "SL": ("i4", 1), "SI": ("i2", 1), "SB": ("i1", 1)}
KW_TYPES = {"B": "b", "I": "h", "L": "i", "T": "i", "X": "q", "F": "f", "D": "d"}


class Blue:
    """A BLUE type-1000 header: the 512-byte header control block, the
    main-header keywords and the extended header of typed keyword records.
    `blob` is the start of the file: at least the 512-byte block, and the
    extended header too when its keywords are wanted."""

    def __init__(self, blob, name="BLUE file"):
        if len(blob) < 512 or blob[:4] != b"BLUE":
            raise CaptureError(f"{name}: not a BLUE file (no 512-byte header starting with 'BLUE')")
        self.head_rep = blob[4:8].decode("latin-1")
        self.data_rep = blob[8:12].decode("latin-1")
        if self.head_rep not in ("EEEI", "IEEE") or self.data_rep not in ("EEEI", "IEEE"):
            raise CaptureError(f"{name}: unknown BLUE byte order {self.head_rep!r}/{self.data_rep!r}")
        e = "<" if self.head_rep == "EEEI" else ">"
        self.endian = e

        def u(fmt, off):
            return struct.unpack_from(e + fmt, blob, off)[0]

        self.detached, self.protected, self.pipe = u("i", 12), u("i", 16), u("i", 20)
        self.ext_start, self.ext_size = u("i", 24), u("i", 28)
        self.data_start, self.data_size = u("d", 32), u("d", 40)
        self.type = u("i", 48)
        self.format = blob[52:54].decode("latin-1")
        self.flagmask = u("h", 54)
        self.timecode = u("d", 56)
        self.keylength = u("i", 160)
        if not 0 <= self.keylength <= 92:
            raise CaptureError(f"{name}: corrupt BLUE header (main keyword length {self.keylength})")
        area = blob[164:164 + self.keylength]
        self.main_keywords = [kv.decode("latin-1") for kv in area.split(b"\0") if kv]
        self.xstart, self.xdelta, self.xunits = u("d", 256), u("d", 264), u("i", 272)
        self.blob = blob
        self.name = name
        self.extended = self._walk() if len(blob) >= self.ext_start * 512 + self.ext_size else []

    def _walk(self):
        """(tag, type, values, entry offset, entry size) of every extended-header record."""
        out = []
        if self.ext_size <= 0:
            return out
        e, b = self.endian, self.blob
        start = self.ext_start * 512
        pos, end = start, start + self.ext_size
        while pos < end:
            if pos + 8 > end:
                raise CaptureError(f"{self.name}: corrupt BLUE extended header")
            lkey, lext, ltag, typ = struct.unpack_from(e + "IhBc", b, pos)
            if lkey < 8 or lkey % 8 or pos + lkey > end or not 8 <= lext <= lkey:
                raise CaptureError(f"{self.name}: corrupt BLUE extended header record at byte {pos}")
            nval = lkey - lext
            raw = b[pos + 8:pos + 8 + nval]
            tag = b[pos + 8 + nval:pos + 8 + nval + ltag].decode("latin-1")
            t = typ.decode("latin-1")
            if t == "A":
                val = raw.decode("latin-1")
            elif t in KW_TYPES:
                code = KW_TYPES[t]
                size = struct.calcsize(code)
                val = list(struct.unpack(e + code * (nval // size), raw[:nval - nval % size]))
            else:
                val = bytes(raw)
            out.append((tag, t, val, pos - start, lkey))
            pos += lkey
        return out

    def keywords(self):
        """Main-header and extended-header keywords as one dict (tag -> value)."""
        kw = {}
        for item in self.main_keywords:
            k, _, v = item.partition("=")
            kw[k] = v
        for tag, _, val, _, _ in self.extended:
            kw[tag] = val[0] if isinstance(val, list) and len(val) == 1 else val
        return kw

    def data(self, path):
        """All the data samples as stored (for small files and tests)."""
        dt, _ = _BLUE_COMPONENTS[self.format]
        dt = np.dtype(dt).newbyteorder("<" if self.data_rep == "EEEI" else ">")
        count = int(self.data_size) // dt.itemsize
        return np.fromfile(path, dt, count=count, offset=int(self.data_start))


def read_blue(path):
    """The BLUE header (with its extended header) of a file."""
    with open(path, "rb") as f:
        head = f.read(512)
        b = Blue(head, path)
        if b.ext_size > 0:
            f.seek(0)
            head = f.read(b.ext_start * 512 + b.ext_size)
            b = Blue(head, path)
    return b


# ------------------------------------------------------------------ captures

@dataclass
class Capture:
    """An opened capture. Samples are read on demand from `data_path`."""

    kind: str  # "sigmf", "blue" or "raw"
    data_path: str
    fs: float
    fc: float
    sample_type: str  # cf64, cf32, ci32, ci16, ci8
    big_endian: bool
    offset: int  # byte offset of sample 0
    n_samples: int
    metadata: dict = field(default_factory=dict)
    annotations: list = field(default_factory=list)
    truncated_bytes: int = 0  # bytes after the last whole sample

    @property
    def duration_s(self):
        return self.n_samples / self.fs

    @property
    def component_dtype(self):
        dt = np.dtype(SAMPLE_TYPES[self.sample_type][0])
        return dt.newbyteorder(">" if self.big_endian else "<") if dt.itemsize > 1 else dt

    @property
    def sample_bytes(self):
        return 2 * self.component_dtype.itemsize

    @property
    def type_name(self):
        if self.sample_type == "ci8":
            return "ci8"
        return f"{self.sample_type}_{'be' if self.big_endian else 'le'}"

    def _convert(self, raw, out):
        comp = raw.view(self.component_dtype)
        full = SAMPLE_TYPES[self.sample_type][1]
        v = out.view(np.float32)
        if full is None:
            v[:] = comp
        else:
            np.multiply(comp, np.float32(1.0 / full), out=v, casting="unsafe")
        return out

    def read(self, start, count):
        """`count` samples from sample `start` (fewer at the end), complex64."""
        start = max(0, int(start))
        count = max(0, min(int(count), self.n_samples - start))
        out = np.empty(count, np.complex64)
        with open(self.data_path, "rb") as f:
            f.seek(self.offset + start * self.sample_bytes)
            raw = np.frombuffer(f.read(count * self.sample_bytes), np.uint8)
        if raw.size < count * self.sample_bytes:
            raise CaptureError(f"{self.data_path}: the file ended early (it shrank while being read?)")
        return self._convert(raw, out)

    def blocks(self, block, start=0, stop=None):
        """Blocks of up to `block` samples (complex64) from `start` to `stop`.
        Memory stays bounded whatever the capture's size: the yielded array is
        reused for the next block, so copy what must be kept."""
        block = int(block)
        if block < 1:
            raise ValueError("block must be at least 1 sample")
        stop = self.n_samples if stop is None else min(int(stop), self.n_samples)
        pos = max(0, int(start))
        out = np.empty(block, np.complex64)
        # cf32 in the machine's order is read straight into the output
        direct = self.sample_type == "cf32" and self.component_dtype.isnative
        raw = out.view(np.uint8) if direct else np.empty(block * self.sample_bytes, np.uint8)
        with open(self.data_path, "rb", buffering=0) as f:
            f.seek(self.offset + pos * self.sample_bytes)
            while pos < stop:
                n = min(block, stop - pos)
                want = n * self.sample_bytes
                got = 0
                while got < want:
                    more = f.readinto(memoryview(raw)[got:want])
                    if not more:
                        raise CaptureError(f"{self.data_path}: the file ended early (it shrank while being read?)")
                    got += more
                yield out[:n] if direct else self._convert(raw[:want], out[:n])
                pos += n


def _check_file(path):
    if os.path.isdir(path):
        raise CaptureError(f"{path}: is a directory, not a capture file")
    if not os.path.exists(path):
        raise CaptureError(f"{path}: no such file")
    if not os.access(path, os.R_OK):
        raise CaptureError(f"{path}: permission denied")


def _count(path, offset, sample_bytes, limit_bytes=None):
    size = os.path.getsize(path) - offset
    if limit_bytes is not None:
        size = min(size, limit_bytes)
    if size < 0:
        raise CaptureError(f"{path}: the file is shorter than its header ({offset} bytes)")
    return size // sample_bytes, size % sample_bytes


def _positive(value, what, path):
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise CaptureError(f"{path}: {what} {value!r} is not a number") from None
    if not np.isfinite(v) or v <= 0:
        raise CaptureError(f"{path}: {what} must be a positive number, not {value!r}")
    return v


def _open_sigmf(meta_path, data_path, validate):
    try:
        with open(meta_path, "r", encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        raise CaptureError(f"{meta_path}: unreadable SigMF metadata ({e})") from None
    if not isinstance(doc, dict) or not isinstance(doc.get("global"), dict):
        raise CaptureError(f"{meta_path}: SigMF metadata without a 'global' object")
    g = doc["global"]
    for key in ("core:datatype", "core:sample_rate"):
        if key not in g:
            raise CaptureError(f"{meta_path}: SigMF metadata lacks {key}")
    for key in ("captures", "annotations"):
        if not isinstance(doc.get(key, []), list) or not all(isinstance(v, dict) for v in doc.get(key, [])):
            raise CaptureError(f"{meta_path}: SigMF '{key}' must be a list of objects")
    if validate:
        # the sigmf package checks the whole document against the schema
        # (its import alone costs a few tenths of a second, so only on request)
        from sigmf import sigmffile
        from sigmf.error import SigMFError

        try:
            sigmffile.SigMFFile(metadata=doc, skip_checksum=True).validate()
        except (SigMFError, ValueError, KeyError, TypeError) as e:
            raise CaptureError(f"{meta_path}: invalid SigMF metadata ({str(e).splitlines()[0]})") from None
    if int(g.get("core:num_channels", 1) or 1) != 1:
        raise CaptureError(f"{meta_path}: multi-channel recordings are not supported")
    base, big = _parse_type(g["core:datatype"], meta_path)
    fs = _positive(g["core:sample_rate"], "core:sample_rate", meta_path)
    first = (doc.get("captures") or [{}])[0]
    try:
        fc = float(first.get("core:frequency", 0.0) or 0.0)
        offset = int(first.get("core:header_bytes", 0) or 0)
    except (TypeError, ValueError):
        raise CaptureError(f"{meta_path}: SigMF capture with a malformed frequency or header size") from None
    if offset < 0:
        raise CaptureError(f"{meta_path}: negative core:header_bytes")
    _check_file(data_path)
    cap = Capture("sigmf", data_path, fs, fc, base, big, offset, 0, metadata=g,
                  annotations=list(doc.get("annotations") or []))
    cap.n_samples, cap.truncated_bytes = _count(data_path, offset, cap.sample_bytes)
    return cap


def _open_blue(path):
    b = read_blue(path)
    if b.detached:
        raise CaptureError(f"{path}: a detached BLUE header; open its data with --type and --fs")
    if b.type // 1000 != 1:
        raise CaptureError(f"{path}: BLUE type {b.type} is not supported (type 1000 only)")
    if b.format in _BLUE_REAL:
        raise CaptureError(f"{path}: real-valued BLUE data ({b.format}) is not supported; give complex IQ")
    if b.format not in BLUE_FORMATS:
        raise CaptureError(f"{path}: unsupported BLUE data format {b.format!r}")
    if not (np.isfinite(b.xdelta) and b.xdelta > 0):
        raise CaptureError(f"{path}: BLUE header without a sample interval (xdelta {b.xdelta})")
    kw = b.keywords()
    fc = 0.0
    for tag in ("FREQ", "RF_FREQ", "CENTER_FREQ"):
        if tag in kw:
            try:
                fc = float(kw[tag])
            except (TypeError, ValueError):
                pass
            break
    cap = Capture("blue", path, 1.0 / b.xdelta, fc, BLUE_FORMATS[b.format], b.data_rep == "IEEE",
                  int(b.data_start), 0, metadata={"keywords": kw})
    limit = None
    if b.data_size > 0:
        limit = int(b.data_size)
        held = os.path.getsize(path) - cap.offset
        if held < limit:
            raise CaptureError(f"{path}: truncated: the header promises {limit} bytes of data, the file holds "
                               f"{max(held, 0)}")
    cap.n_samples, cap.truncated_bytes = _count(path, cap.offset, cap.sample_bytes, limit)
    return cap


def open_capture(path, *, fs=None, type=None, fc=None, offset=0, validate=False):
    """Opens a capture. SigMF (either file of the pair), BLUE and raw files
    with a metadata sidecar are recognised by themselves; a bare raw file
    needs `type` (cf32, ci16, ... with optional _le/_be) and `fs`. Explicit
    `fs` and `fc` override what the file says. `validate` checks SigMF
    metadata against the format's schema (the sigmf package) as well."""
    path = os.fspath(path)
    if type is not None:
        _check_file(path)
        base, big = _parse_type(type, path)
        if fs is None:
            raise CaptureError(f"{path}: a raw capture needs its sample rate (--fs)")
        rate = _positive(fs, "sample rate", path)
        if int(offset) < 0:
            raise CaptureError(f"{path}: the byte offset must not be negative")
        cap = Capture("raw", path, rate, float(fc or 0.0), base, big, int(offset), 0)
        cap.n_samples, cap.truncated_bytes = _count(path, cap.offset, cap.sample_bytes)
        return cap
    if path.endswith(".sigmf-meta"):
        cap = _open_sigmf(path, path[: -len(".sigmf-meta")] + ".sigmf-data", validate)
    elif path.endswith(".sigmf-data"):
        _check_file(path)
        meta = path[: -len(".sigmf-data")] + ".sigmf-meta"
        if not os.path.exists(meta):
            raise CaptureError(f"{path}: SigMF data without its metadata file {os.path.basename(meta)}")
        cap = _open_sigmf(meta, path, validate)
    else:
        _check_file(path)
        with open(path, "rb") as f:
            magic = f.read(4)
        if magic == b"BLUE":
            cap = _open_blue(path)
        elif os.path.exists(path + ".sigmf-meta"):
            if path.lower().endswith(".csv"):
                raise CaptureError(f"{path}: CSV captures are not read; write raw, BLUE or SigMF")
            cap = _open_sigmf(path + ".sigmf-meta", path, validate)
            cap.kind = "raw"
        else:
            raise CaptureError(f"{path}: unknown capture format; for a raw file give --type and --fs")
    if fs is not None:
        cap.fs = _positive(fs, "sample rate", path)
    if fc is not None:
        cap.fc = float(fc)
    return cap


def update_sigmf_meta(meta_path, update):
    """Rewrites a SigMF metadata file through `update(doc)` (the document as a
    dict, changed in place), declaring the halvex extension; the new file
    replaces the old one atomically."""
    from halvex import __version__

    with open(meta_path, "r", encoding="utf-8") as f:
        doc = json.load(f)
    g = doc.setdefault("global", {})
    exts = g.setdefault("core:extensions", [])
    if not any(e.get("name") == "halvex" for e in exts):
        exts.append({"name": "halvex", "version": __version__, "optional": True})
    update(doc)
    tmp = meta_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1)
    os.replace(tmp, meta_path)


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


def meta_path_of(cap):
    """The SigMF metadata file beside a SigMF capture's data, else None."""
    if cap.kind == "sigmf" and cap.data_path.endswith(".sigmf-data"):
        return cap.data_path[: -len(".sigmf-data")] + ".sigmf-meta"
    if os.path.exists(cap.data_path + ".sigmf-meta"):
        return cap.data_path + ".sigmf-meta"
    return None


def write_annotated_meta(cap, out_path, annotations, *, generator=None):
    """Writes a SigMF metadata file `out_path` for the capture with
    `annotations` added to those it has (in sample order). For any capture
    other than the SigMF pair it is named in, the file describes the data as
    a non-conforming dataset (`core:dataset`, `core:header_bytes`), so SigMF
    tools open it beside the capture. The input's own metadata is never
    rewritten unless `out_path` names it. Returns the path."""
    from halvex import __version__

    own = meta_path_of(cap)
    doc = {"global": {}, "captures": [], "annotations": []}
    if own is not None:
        try:
            with open(own, "r", encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError) as e:
            raise CaptureError(f"{own}: unreadable SigMF metadata ({e})") from None
    g = doc.setdefault("global", {})
    g["core:datatype"] = cap.type_name
    g["core:sample_rate"] = cap.fs
    g.setdefault("core:version", "1.2.0")
    exts = g.setdefault("core:extensions", [])
    if not any(e.get("name") == "halvex" for e in exts):
        exts.append({"name": "halvex", "version": __version__, "optional": True})
    if generator:
        g["core:generator"] = generator
    out_path = os.path.abspath(out_path)
    if not out_path.endswith(".sigmf-meta"):
        raise CaptureError(f"{out_path}: annotated metadata goes to a file ending in .sigmf-meta")
    pair = cap.data_path.endswith(".sigmf-data") and \
        os.path.abspath(cap.data_path)[: -len(".sigmf-data")] == out_path[: -len(".sigmf-meta")]
    g.pop("core:sha512", None)  # not recomputed here
    if pair:
        g.pop("core:dataset", None)
    else:
        rel = os.path.relpath(os.path.abspath(cap.data_path), os.path.dirname(out_path))
        g["core:dataset"] = rel
    caps = doc.get("captures") or [{"core:sample_start": 0}]
    caps[0].setdefault("core:sample_start", 0)
    if cap.fc:
        caps[0].setdefault("core:frequency", cap.fc)
    if cap.offset and not pair:
        caps[0]["core:header_bytes"] = cap.offset
    doc["captures"] = caps
    ann = list(doc.get("annotations") or []) + list(annotations)
    doc["annotations"] = sorted(ann, key=lambda a: (a.get("core:sample_start", 0), a.get("core:sample_count", 0)))
    tmp = out_path + ".tmp"
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=1)
        os.replace(tmp, out_path)
    except OSError as e:
        raise CaptureError(f"{out_path}: {e.strerror or e}") from None
    return out_path

