"""The process-wide interrupt state record.

Publishes, as the attribute ``_kq_pg_hx_interrupt_guard``, a capsule named
"halvex.hx_interrupt_guard._kq_procglobal" whose pointer addresses a record of
two unsigned 32-bit words: ``interrupted`` (0 or 1) and ``latency_ms`` (the
longest single wait of a blocking receive before it looks at the flag again).
Native modules adopt the record at import, so they all share one interrupt.
The record and the capsule name are allocated once and never freed: they stay
valid for the life of the process.
"""

import ctypes

_CAPSULE_NAME = b"halvex.hx_interrupt_guard._kq_procglobal"
_DEFAULT_LATENCY_MS = 100


class _Record(ctypes.Structure):
    _fields_ = [("interrupted", ctypes.c_uint32), ("latency_ms", ctypes.c_uint32)]


def _persistent(size):
    """Zeroed memory from the raw allocator that is never released."""
    alloc = ctypes.pythonapi.PyMem_RawCalloc
    alloc.restype = ctypes.c_void_p
    alloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
    p = alloc(1, size)
    if not p:
        raise MemoryError("cannot allocate the interrupt state record")
    return p


def _make_capsule():
    name = _persistent(len(_CAPSULE_NAME) + 1)
    ctypes.memmove(name, _CAPSULE_NAME, len(_CAPSULE_NAME))
    rec = _persistent(ctypes.sizeof(_Record))
    _Record.from_address(rec).latency_ms = _DEFAULT_LATENCY_MS
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    return new(rec, name, None), _Record.from_address(rec)


_kq_pg_hx_interrupt_guard, _record = _make_capsule()


def interrupt():
    """Raise the process-wide interrupt flag: blocking receives return soon."""
    _record.interrupted = 1


def resume():
    """Clear the interrupt flag."""
    _record.interrupted = 0


def interrupted():
    """True while the interrupt flag is raised."""
    return _record.interrupted != 0


def latency_ms():
    """The polling latency of blocking receives, in milliseconds."""
    return _record.latency_ms or _DEFAULT_LATENCY_MS


def set_latency_ms(ms):
    """Sets the polling latency (0 means the default of 100 ms)."""
    ms = int(ms)
    if not 0 <= ms <= 0xFFFFFFFF:
        raise ValueError("latency_ms must fit an unsigned 32-bit word")
    _record.latency_ms = ms or _DEFAULT_LATENCY_MS
