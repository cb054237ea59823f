"""The NumPy model of the capture writer's wire conversion (the independent
oracle of the tests) and small shared helpers."""
import contextlib
import ctypes
import os
import subprocess
import sys
import threading

import numpy as np

from hxquant import TYPE_NAMES, TYPES, encode, quantise, special_block  # noqa: F401


def gain_of(headroom):
    return np.float32(np.exp(headroom * -0.05 * 2.302585092994046)) if headroom else np.float32(1.0)


def gained(x, headroom=0.0):
    """Interleaved float32 components after the gain (single precision)."""
    return np.ascontiguousarray(x, np.complex64).view(np.float32) * gain_of(headroom)


def expected_components(x, name, headroom=0.0):
    """The written components (I, Q or I only) in host order, as the wire dtype."""
    v = gained(x, headroom)
    if not TYPES[name][1]:
        v = v[0::2]
    return encode(v, name)


def wire_dtype(name, endian="le"):
    dt = np.dtype(TYPES[name][0])
    return dt.newbyteorder("<" if endian == "le" else ">")


def run_python(code, preexec=None):
    """Runs code in a fresh interpreter with this test's module path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          preexec_fn=preexec, timeout=120)


@contextlib.contextmanager
def pipe_sink():
    """Yields (path of a pipe's write end, bytearray); the bytes read from the
    pipe are in the bytearray once the block has closed its writers."""
    r, w = os.pipe()
    chunks, got = [], bytearray()
    reader = threading.Thread(target=lambda: chunks.extend(iter(lambda: os.read(r, 65536), b"")))
    reader.start()
    try:
        yield f"/dev/fd/{w}", got
    finally:
        os.close(w)
        reader.join(timeout=60)
        os.close(r)
        got.extend(b"".join(chunks))


libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]


# ---- composition records of the waveform generator (ctypes) -------------------------------

class Segment(ctypes.Structure):
    _fields_ = [("signals", ctypes.c_void_p), ("n_signals", ctypes.c_uint64), ("fs", ctypes.c_double),
                ("length", ctypes.c_uint64), ("tail", ctypes.c_uint64), ("flags", ctypes.c_uint32),
                ("reserved0", ctypes.c_uint32), ("length_max", ctypes.c_uint64), ("tail_max", ctypes.c_uint64),
                ("repeat", ctypes.c_uint64), ("lead", ctypes.c_uint64), ("lead_max", ctypes.c_uint64),
                ("reserved1", ctypes.c_uint64)]


class Span(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint64) for n in ("segment", "repetition", "offset", "lead", "length", "tail")]


SIGNAL_TYPES = ["tone", "noise", "pn", "bpsk", "qpsk", "chirp", "bits", "symbols", "kelvo"]


def signals(*descs):
    """A buffer of 280-byte signal descriptors from dicts of their fields."""
    import struct

    buf = ctypes.create_string_buffer(280 * len(descs))
    for i, d in enumerate(descs):
        o = 280 * i
        struct.pack_into("<i4xddiIiiQ", buf, o, SIGNAL_TYPES.index(d.get("type", "tone")), d.get("freq", 0.0),
                         d.get("snr", 0.0), d.get("snr_mode", 0), d.get("seed", 1), d.get("sps", 0),
                         d.get("pn_length", 0), d.get("pn_poly", 0))
        struct.pack_into("<d", buf, o + 72, d.get("freq_end", 0.0))
        struct.pack_into("<di", buf, o + 240, d.get("symbol_rate", 0.0), d.get("no_data", 0))
        # Bytes the helpers must not read stay non-zero.
        buf[o + 48 : o + 72] = b"\xa5" * 24
    return buf


def segments(*segs):
    """A ctypes array of Segment from (signal buffer or None, n_signals, dict of fields) tuples."""
    arr = (Segment * len(segs))()
    keep = []
    for s, (sig, n, fields) in zip(arr, segs):
        if sig is not None:
            s.signals = ctypes.cast(sig, ctypes.c_void_p)
            keep.append(sig)
        s.n_signals = n
        for k, v in fields.items():
            setattr(s, k, v)
    arr._keep = keep
    return arr


def bind(lib):
    """Declares the exported helpers used by the tests."""
    c = ctypes
    f = lib.wfm_draw_range
    f.restype, f.argtypes = c.c_double, [c.c_uint32, c.c_uint32, c.c_uint64, c.c_uint64, c.c_uint64, c.c_uint32,
                                         c.c_double, c.c_double]
    f = lib.wfm_draw_samples
    f.restype, f.argtypes = c.c_uint64, [c.c_uint32, c.c_uint32, c.c_uint64, c.c_uint64, c.c_uint32, c.c_uint64,
                                         c.c_uint64]
    f = lib.wfm_compose_spans
    f.restype, f.argtypes = c.c_uint64, [c.c_void_p, c.c_size_t, c.c_void_p, c.c_uint64]
    f = lib.wfm_sigmf_meta_json
    f.restype, f.argtypes = c.c_void_p, [c.c_int, c.c_int, c.c_void_p, c.c_size_t, c.c_double, c.c_double,
                                         c.c_double]
    return lib


def meta_json(lib, sample_type, big_endian, segs, fs, fc, t0):
    """The metadata document as text (None when the builder failed)."""
    p = lib.wfm_sigmf_meta_json(sample_type, big_endian, segs, len(segs) if segs is not None else 0, fs, fc, t0)
    if not p:
        return None
    try:
        return ctypes.string_at(p).decode()
    finally:
        libc.free(p)
