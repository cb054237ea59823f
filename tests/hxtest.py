"""Helpers shared by the test folders (import as `from hxtest import ...`)."""
import ctypes
import os

import numpy as np

# Set by the test command for the AddressSanitizer/UBSan run; long statistical
# cases are marked slow and skipped there.
SANITIZED = os.environ.get("HX_SANITIZED") == "1"


def native(module):
    """ctypes handle on an extension module's shared library."""
    return ctypes.CDLL(module.__file__)


def proto(lib, name, restype, *argtypes):
    """Declares and returns an exported function of a native library."""
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)
    return fn


class Hook:
    """Runs `fn` whenever the argument parser converts it, or NumPy through __array__."""

    def __init__(self, fn, value=4):
        self.fn, self.value = fn, value

    def __index__(self):
        self.fn()
        return self.value

    def __float__(self):
        self.fn()
        return float(self.value)

    def __array__(self, dtype=None, copy=None):
        self.fn()
        return np.ones(self.value, dtype or np.complex64)


def state_blob(state_bytes, get_state, handle):
    """The state blob of a native object, through its `*_state_bytes` and `*_get_state`."""
    b = ctypes.create_string_buffer(state_bytes(handle))
    get_state(handle, b)
    return b.raw
