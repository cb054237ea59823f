"""Helpers shared by the test folders (import as `from hxtest import ...`)."""
import ctypes
import os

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
