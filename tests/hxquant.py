"""The NumPy model of the wire conversion shared by the capture writer and the
stream sink (the independent oracle of their tests)."""
import numpy as np

# name -> (component dtype, complex?, full scale or None)
TYPES = {
    "cf32": (np.float32, True, None),
    "cf64": (np.float64, True, None),
    "ci32": (np.int32, True, 2147483647),
    "ci16": (np.int16, True, 32767),
    "ci8": (np.int8, True, 127),
    "f32": (np.float32, False, None),
    "f64": (np.float64, False, None),
    "i32": (np.int32, False, 2147483647),
    "i16": (np.int16, False, 32767),
    "i8": (np.int8, False, 127),
}
TYPE_NAMES = list(TYPES)


def quantise(v, full):
    """The integer rule: F above 1.0, else max(v, -1) * F truncated; NaN -> 0."""
    c = np.where(v > 1.0, np.float32(1.0), np.maximum(v, np.float32(-1.0)))
    c = np.where(np.isnan(c), np.float32(0.0), c)
    return np.trunc(c.astype(np.float64) * float(full))


def encode(v, name):
    """Gained float32 components as the wire dtype of `name` (host order)."""
    dt, _, full = TYPES[name]
    if full is None:
        return v.astype(dt)
    return quantise(v, full).astype(dt)


def special_block(n=1003, seed=1):
    """Random samples around full scale plus NaN, infinities and +-2 on both axes."""
    rng = np.random.default_rng(seed)
    x = (rng.uniform(-1.3, 1.3, n) + 1j * rng.uniform(-1.3, 1.3, n)).astype(np.complex64)
    sp = np.array([np.nan, np.inf, -np.inf, 2.0, -2.0, 1.0, -1.0, 0.5, 0.0, -0.0], np.float32)
    x.real[: sp.size] = sp[:n]
    x.imag[3 : 3 + sp.size] = sp[: max(n - 3, 0)]
    return x
