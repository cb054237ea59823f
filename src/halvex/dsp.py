"""Building blocks of the native signal-processing library as Python classes.

Every class wraps one processing object of the library (the ``halvex.kelvo``
extension): complex64 (or uint8) NumPy arrays in and out, ``out=`` where the
call writes into a buffer, the interpreter lock released around the work.
Objects stream (any split of the input gives the same output), and
``get_state``/``set_state``, ``copy.copy``/``copy.deepcopy`` and pickle
resume them mid-stream. Constructor keywords carry the names of the native
create function's parameters.
"""
from halvex import kelvo as _kelvo

# ---- rate conversion -------------------------------------------------------------------
Fir = _kelvo.Fir
Agc = _kelvo.Agc
Cic = _kelvo.Cic
HalfBand = _kelvo.HalfBand
HalfBandReal = _kelvo.HalfBandReal
Resampler = _kelvo.Resampler
RateConverter = _kelvo.RateConverter
Farrow = _kelvo.Farrow
Nco = _kelvo.Nco

_RATE = ["Fir", "Agc", "Cic", "HalfBand", "HalfBandReal", "Resampler", "RateConverter", "Farrow", "Nco"]

__all__ = _RATE
