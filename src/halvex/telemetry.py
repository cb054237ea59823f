"""Telemetry rings: lock-free record rings that processing objects publish
their internal quantities into (lock metrics, discriminator errors, ...).

A :class:`Ring` owns one native ring and hands it to processing objects as a
capsule named "halvex.telemetry.hx_tlm" (its ``_capsule`` attribute; pass the
ring itself to ``set_telemetry``). Reading happens from one consumer thread.

Attachments. Whatever uses the ring from native code outside the Ring's own
methods (a processing object after ``set_telemetry``, a producer or a drain
such as the stream layer's telemetry sink driven through ctypes) holds an
attachment, counted by the Ring itself: :meth:`Ring.attach` takes one,
:meth:`Ring.detach` releases it, :attr:`Ring.attachments` reads the count.
While the count is non-zero, :meth:`Ring.close` and :meth:`Ring.resize` raise
RuntimeError instead of freeing or moving the memory a producer writes to.

The extension modules take and release attachments through their binding
frame: ``set_telemetry`` resolves the ring (a capsule, or an object whose
``_capsule`` is one) and finds the Ring that owns it in the capsule's context
pointer, calls its ``attach()`` and keeps a reference to it until the object
is detached, re-attached, destroyed or deallocated, which calls ``detach()``.
The reference also keeps the Ring alive while attached. Closing a Ring renames
its capsule to "halvex.telemetry.hx_tlm.closed", so a capsule kept past the
close is refused instead of handing out a freed ring.
"""
import ctypes
import threading

import numpy as np

CAPSULE_NAME = b"halvex.telemetry.hx_tlm"

#: One telemetry record as NumPy sees it.
RECORD_DTYPE = np.dtype([("stamp", "<u8"), ("value", "<f4"), ("probe", "<u2"), ("reserved", "<u2")])

_lib = None


def _native():
    global _lib
    if _lib is None:
        from halvex import kelvo

        L = ctypes.CDLL(kelvo.__file__)
        vp, u64, sz = ctypes.c_void_p, ctypes.c_uint64, ctypes.c_size_t
        sigs = {
            "hx_tlm_create": (vp, [u64]),
            "hx_tlm_destroy": (None, [vp]),
            "hx_tlm_probe": (ctypes.c_int, [vp, ctypes.c_char_p, ctypes.c_uint32]),
            "hx_tlm_probe_id": (ctypes.c_int, [vp, ctypes.c_char_p]),
            "hx_tlm_set_decim": (ctypes.c_int, [vp, ctypes.c_char_p, ctypes.c_uint32]),
            "hx_tlm_probe_name": (ctypes.c_char_p, [vp, ctypes.c_int32]),
            "hx_tlm_probe_count": (ctypes.c_uint32, [vp]),
            "hx_tlm_emitted": (u64, [vp, ctypes.c_int32]),
            "hx_tlm_capacity": (u64, [vp]),
            "hx_tlm_dropped": (u64, [vp]),
            "hx_tlm_avail": (u64, [vp]),
            "hx_tlm_read": (sz, [vp, sz, vp, sz]),
            "hx_tlm_resize": (ctypes.c_int, [vp, u64]),
        }
        for name, (res, args) in sigs.items():
            fn = getattr(L, name)
            fn.restype, fn.argtypes = res, args
        _lib = L
    return _lib


CLOSED_NAME = CAPSULE_NAME + b".closed"

_PyCapsule_New = ctypes.pythonapi.PyCapsule_New
_PyCapsule_New.restype = ctypes.py_object
_PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_PyCapsule_SetName = ctypes.pythonapi.PyCapsule_SetName
_PyCapsule_SetName.restype = ctypes.c_int
_PyCapsule_SetName.argtypes = [ctypes.py_object, ctypes.c_char_p]
_PyCapsule_SetContext = ctypes.pythonapi.PyCapsule_SetContext
_PyCapsule_SetContext.restype = ctypes.c_int
_PyCapsule_SetContext.argtypes = [ctypes.py_object, ctypes.c_void_p]


class Ring:
    """A telemetry ring of at least ``capacity`` records (a power of two)."""

    _ptr = None
    _attachments = 0

    def __init__(self, capacity=4096):
        cap = int(capacity)
        if cap <= 0 or cap & (cap - 1):
            raise ValueError(f"capacity must be a power of two, got {capacity!r}")
        self._lib = _native()
        self._lock = threading.RLock()  # count, close and resize
        self._ptr = self._lib.hx_tlm_create(cap)
        if not self._ptr:
            raise MemoryError("hx_tlm_create returned NULL")
        self._name = CAPSULE_NAME  # the capsule keeps a pointer to these bytes
        self._closed_name = CLOSED_NAME
        self._capsule = _PyCapsule_New(self._ptr, self._name, None)
        # The context names the owner (borrowed: cleared by close(), which
        # also runs before the Ring goes away).
        _PyCapsule_SetContext(self._capsule, id(self))

    def _live(self):
        if not self._ptr:
            raise RuntimeError("telemetry ring is closed")
        return self._ptr

    # The ring's own calls run under the lock, so that close() or resize()
    # from another thread waits for them instead of freeing the ring under
    # them (the native calls run without the interpreter lock).

    @property
    def capacity(self):
        with self._lock:
            return self._lib.hx_tlm_capacity(self._live())

    @property
    def dropped(self):
        with self._lock:
            return self._lib.hx_tlm_dropped(self._live())

    @property
    def stamp(self):
        with self._lock:
            return ctypes.c_uint64.from_address(self._live() + 8).value

    @stamp.setter
    def stamp(self, value):
        # every record emitted afterwards carries this value
        v = int(value)
        with self._lock:
            ctypes.c_uint64.from_address(self._live() + 8).value = v

    def probes(self):
        """Registered probe names, in id order."""
        with self._lock:
            p = self._live()
            return [self._lib.hx_tlm_probe_name(p, i).decode() for i in range(self._lib.hx_tlm_probe_count(p))]

    def probe(self, name, decim=1):
        """Registers (or re-tunes) a probe; returns its id."""
        raw, d = name.encode(), int(decim)
        with self._lock:
            rc = self._lib.hx_tlm_probe(self._live(), raw, d)
        if rc < 0:
            raise ValueError(f"cannot register probe {name!r} (decim {decim})")
        return rc

    def read(self, max_records=0):
        """Drains up to ``max_records`` records (all when 0) as a RECORD_DTYPE array."""
        limit = int(max_records)
        with self._lock:
            p = self._live()
            n = self._lib.hx_tlm_avail(p)
            if limit:
                n = min(n, limit)
            out = np.empty(n, RECORD_DTYPE)
            got = self._lib.hx_tlm_read(p, n, out.ctypes.data, n) if n else 0
        return out[:got]

    def demux(self, records):
        """Splits records by probe: {name: (values, stamps)}."""
        names = self.probes()
        res = {}
        for i, name in enumerate(names):
            sel = records[records["probe"] == i]
            res[name] = (sel["value"].copy(), sel["stamp"].copy())
        return res

    @property
    def attachments(self):
        """Number of producers attached to the ring."""
        return self._attachments

    def attach(self):
        """Takes one attachment (a producer is about to write into the ring)."""
        with self._lock:
            self._live()
            self._attachments += 1

    def detach(self):
        """Releases one attachment taken by :meth:`attach`."""
        with self._lock:
            if self._attachments <= 0:
                raise RuntimeError("telemetry ring has no attachment to release")
            self._attachments -= 1

    def _idle(self, what):
        if self._attachments:
            raise RuntimeError(
                f"cannot {what} the telemetry ring: {self._attachments} object(s) attached; detach them first"
            )

    def resize(self, capacity):
        """Grows the ring (unread records are discarded); no producer may be attached."""
        cap = int(capacity)
        with self._lock:
            p = self._live()
            self._idle("resize")
            if self._lib.hx_tlm_resize(p, cap) != 0:
                raise ValueError(f"cannot resize the ring to {capacity!r}")

    def close(self):
        """Releases the ring; raises RuntimeError while a producer is attached."""
        with self._lock:
            if not self._ptr:
                return
            self._idle("close")
            _PyCapsule_SetContext(self._capsule, None)
            _PyCapsule_SetName(self._capsule, self._closed_name)
            p, self._ptr = self._ptr, None
            self._lib.hx_tlm_destroy(p)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        # Attached producers hold a reference, so this runs attached only when
        # an attachment was taken by hand and never released: the ring is then
        # left allocated rather than freed under its writer.
        if self._ptr is None:
            return
        if self._attachments:
            _PyCapsule_SetContext(self._capsule, None)  # the owner is going
            return
        self.close()
