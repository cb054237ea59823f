"""Building blocks of the native signal-processing library as Python classes.

Every class wraps one processing object of the library (the ``halvex.kelvo``
extension): complex64 (or uint8 bits and chips, float32 real samples) NumPy
arrays in and out, ``out=`` where the call writes into a buffer, the
interpreter lock released around the work, ``ValueError`` for parameters the
object refuses. Constructor keywords carry the names of the native create
function's parameters, and each streaming method is named after its native
call (``fir_execute`` -> ``Fir.execute``, ``costas_steps`` ->
``Costas.steps``).

Objects stream: any split of the input into blocks gives the same output (the
block AGC alone needs splits at multiples of 8 samples). ``get_state`` /
``set_state`` checkpoint an object, ``reset`` restarts it, and
``copy.copy``, ``copy.deepcopy`` and pickle rebuild it from its constructor
arguments (``obj.args``) and its state blob, so a copy taken mid-stream
continues exactly where the original would.

Example::

    import numpy as np
    from halvex import dsp

    fir = dsp.Fir(taps=np.hanning(15))
    y = fir.execute(x)                       # x: complex64
    rc = dsp.RateConverter(rate=0.1)         # CIC, half-band and resampler stages
    z = rc.execute(x)
    rx = dsp.MpskReceiver(m=2, sps=8.0)
    bits = rx.bits(samples)

Convolutional coding (CCSDS TM and generic codes):

- ``ViterbiDecoder(code="ccsds", rate="1/2", traceback=None, quantized=False)``:
  streaming soft-decision Viterbi decoder; ``decode(llrs)`` takes float32 LLRs
  (positive for bit 0) or, with ``quantized=True``, uint8 symbols (0 a
  confident 0, 255 a confident 1) and returns uint8 bits once they are past
  the traceback; ``flush()`` returns the rest; ``get_state``/``set_state``,
  ``reset()``.
- ``ConvEncoder(code="ccsds", rate="1/2")``: ``encode(bits)`` -> uint8 code
  symbols; punctured rates "2/3", "3/4", "5/6", "7/8" as for the decoder.
- ``TmFrameEncoder(frame_bytes, rs_depth=5, randomize=True, conv=True, asm=True)``:
  ``encode(frames)`` with frames a uint8 array of shape (n, frame_bytes) ->
  uint8 channel symbols (one per byte).
- ``TmFrameDecoder(frame_bytes, rs_depth=5, randomize=True, conv=True, asm=True)``:
  ``push(llrs)`` -> list of dicts, one per frame (``symbol``, ``frame_ok``,
  ``bytes``, ``rs_corrected``, ``scid``, ``vcid``, ``mc_count``, ``vc_count``,
  ``lost_before``, ...), ``flush()`` at the end of a stream, ``locked``,
  ``get_state``/``set_state``.
"""
import numpy as _np

from halvex import kelvo as _kelvo

# ---- rate conversion ---------------------------------------------------------------------
Fir = _kelvo.Fir
Agc = _kelvo.Agc
Cic = _kelvo.Cic
HalfBand = _kelvo.HalfBand
HalfBandReal = _kelvo.HalfBandReal
Resampler = _kelvo.Resampler
RateConverter = _kelvo.RateConverter
Farrow = _kelvo.Farrow
Nco = _kelvo.Nco

# ---- tracking loops ----------------------------------------------------------------------
LoopFilter = _kelvo.LoopFilter
Oscillator = _kelvo.Oscillator
Costas = _kelvo.Costas
Dll = _kelvo.Dll

# ---- M-PSK demodulation ------------------------------------------------------------------
MpskReceiver = _kelvo.MpskReceiver
MpskReceiverReal = _kelvo.MpskReceiverReal
SymbolSync = _kelvo.SymbolSync
RateSync = _kelvo.RateSync
Ddc = _kelvo.Ddc
DdcReal = _kelvo.DdcReal
snr_m2m4_db = _kelvo.snr_m2m4_db
snr_data_aided_db = _kelvo.snr_data_aided_db
mpsk_map = _kelvo.mpsk_map
mpsk_demap = _kelvo.mpsk_demap
mpsk_soft_demap = _kelvo.mpsk_soft_demap


class SnrEstimator:
    """SNR estimate (dB) of M-PSK symbols.

    SnrEstimator(method="m2m4")

    method "m2m4": blind, from the second and fourth moments of the symbols
    (any M-PSK); "data_aided": BPSK symbols against their known bits
    (uint8, 0 = +1). Stateless: each estimate covers the symbols given.

    Example::

        est = SnrEstimator()
        est.estimate(symbols)          # dB
    """

    _METHODS = ("m2m4", "data_aided")

    def __init__(self, method="m2m4"):
        if method not in self._METHODS:
            raise ValueError(f"SnrEstimator: method must be one of {self._METHODS}, got {method!r}")
        self._method = method

    @property
    def method(self):
        """The estimator, "m2m4" or "data_aided"."""
        return self._method

    def estimate(self, x, bits=None):
        """SNR in dB of the complex64 symbols x (bits required for "data_aided")."""
        if self._method == "m2m4":
            if bits is not None:
                raise ValueError("SnrEstimator: bits are only used by the data-aided estimator")
            return snr_m2m4_db(x)
        if bits is None:
            raise ValueError("SnrEstimator: the data-aided estimator needs the bits")
        return snr_data_aided_db(x, bits)

    def __repr__(self):
        return f"SnrEstimator(method={self._method!r})"


# ---- spectral analysis -------------------------------------------------------------------
Psd = _kelvo.Psd
Trace = _kelvo.Trace
Correlator = _kelvo.Correlator
ReferenceDetector = _kelvo.ReferenceDetector
CarrierAcquisition = _kelvo.CarrierAcquisition
hann_window = _kelvo.hann_window
blackman_harris_window = _kelvo.blackman_harris_window
kaiser_window = _kelvo.kaiser_window

# ---- sequences, waveforms and the FFT ----------------------------------------------------
PnGenerator = _kelvo.PnGenerator
GoldGenerator = _kelvo.GoldGenerator
Fft = _kelvo.Fft
mseq = _kelvo.mseq
gold = _kelvo.gold
fft = _kelvo.fft
ifft = _kelvo.ifft
rrc_taps = _kelvo.rrc_taps
spread = _kelvo.spread
cont_chips = _kelvo.cont_chips
frame_bits = _kelvo.frame_bits
frame_layout = _kelvo.frame_layout
frame_crc_ok = _kelvo.frame_crc_ok
frame_chips = _kelvo.frame_chips


class Frame:
    """A transmitted frame: preamble, sync word, payload and optional CRC-16.

    Frame(sync, payload, preamble=None, preamble_repeat=1, crc=False)

    Each part is a bit array (uint8, the lowest bit of each value) or a dict
    naming a generator: {"kind": "pn", "len", "degree", "poly" (0: the
    default polynomial of the degree), "seed", "form"}, {"kind": "gold",
    "len", "degree", "poly1", "seed1", "poly2", "seed2"} or {"kind": "alt",
    "len"} (1, 0, 1, ...). The preamble is repeated preamble_repeat times;
    with crc the payload is followed by its CRC-16/CCITT-FALSE (16 bits, most
    significant first). Stateless.

    Example::

        f = Frame(sync=[1, 1, 1, 0, 0, 1, 0], payload=bits, crc=True)
        tx = f.bits()
        f.crc_ok(rx_bits)
    """

    def __init__(self, sync, payload, preamble=None, preamble_repeat=1, crc=False):
        own = lambda p: dict(p) if isinstance(p, dict) else _np.array(p, _np.uint8, copy=True)
        self._kw = dict(sync=own(sync), payload=own(payload),
                        preamble=None if preamble is None else own(preamble),
                        preamble_repeat=int(preamble_repeat), crc=bool(crc))
        self._layout = frame_layout(**self._kw)  # checks the description

    @property
    def args(self):
        """The constructor arguments, as a dict."""
        return dict(self._kw)

    @property
    def layout(self):
        """Offset and size of each field (preamble, sync, payload, crc), and the total bits."""
        return dict(self._layout)

    @property
    def nbits(self):
        """Bits in the frame."""
        return self._layout["total"]

    def bits(self):
        """The frame's bits (uint8)."""
        return frame_bits(**self._kw)

    def crc_ok(self, bits):
        """Whether the CRC-16 of a received frame (uint8 bits, nbits of them) matches its payload."""
        kw = {k: v for k, v in self._kw.items() if k != "crc"}
        if not self._kw["crc"]:
            raise ValueError("Frame: this frame carries no CRC")
        return frame_crc_ok(bits, **kw)

    def chips(self, code, pre=None, pre_count=1):
        """The frame spread by `code` (uint8 chips), after `pre` repeated pre_count times."""
        return frame_chips(code, pre=pre, pre_count=pre_count, **self._kw)

    def __repr__(self):
        return f"Frame(<{self.nbits} bits>)"


class PulseShaper:
    """Root-raised-cosine pulse shaping of complex64 symbols.

    PulseShaper(sps, span=6, beta=0.35)

    Each symbol is followed by sps - 1 zeros and the stream is filtered by the
    unit-energy RRC taps of rrc_taps(sps, span, beta) (a Fir): sps complex64
    samples per symbol, delayed by sps * span samples. Streams across calls;
    get_state/set_state, reset, copy and pickle as the native classes.

    Example::

        tx = PulseShaper(sps=4, span=6, beta=0.25)
        samples = tx.execute(symbols)
    """

    def __init__(self, sps, span=6, beta=0.35):
        self._args = (int(sps), int(span), float(beta))
        self._fir = Fir(taps=rrc_taps(*self._args))

    @property
    def args(self):
        """The constructor arguments, as a dict."""
        return dict(zip(("sps", "span", "beta"), self._args))

    @property
    def sps(self):
        """Samples per symbol."""
        return self._args[0]

    @property
    def taps(self):
        """The pulse's taps (float32)."""
        return self._fir.args["taps"]

    def execute(self, x, out=None):
        """Shaped samples (complex64, sps per symbol) of the complex64 symbols x."""
        sym = _np.asarray(x)
        if sym.dtype != _np.complex64:
            sym = sym.astype(_np.complex64, casting="safe")
        up = _np.zeros(sym.size * self.sps, _np.complex64)
        up[:: self.sps] = sym.ravel()
        return self._fir.execute(up, out)

    def reset(self):
        self._fir.reset()

    def state_bytes(self):
        return self._fir.state_bytes()

    def get_state(self):
        return self._fir.get_state()

    def set_state(self, blob):
        self._fir.set_state(blob)

    def __reduce__(self):
        return (type(self), self._args, self.get_state())

    def __setstate__(self, blob):
        self.set_state(blob)

    def __repr__(self):
        return "PulseShaper(sps={}, span={}, beta={})".format(*self._args)


class Spreader:
    """Direct-sequence spreading of complex64 symbols by a chip sequence.

    Spreader(chips)

    Each symbol becomes len(chips) samples: the symbol where the chip is 0,
    its negation where it is 1 (spread()). Stateless.

    Example::

        sp = Spreader(chips=gold(0b1001, 1, 0b1111, 1, 5))
        chips_out = sp.execute(symbols)
    """

    def __init__(self, chips):
        c = _np.array(chips, _np.uint8, copy=True).ravel()
        if c.size == 0:
            raise ValueError("Spreader: chips must not be empty")
        self._chips = c

    @property
    def chips(self):
        """The chip sequence (uint8, a copy)."""
        return self._chips.copy()

    def execute(self, x):
        """The spread samples (complex64) of the complex64 symbols x."""
        return spread(x, self._chips)

    def __repr__(self):
        return f"Spreader(chips=<{self._chips.size} chips>)"


# ---- convolutional coding (CCSDS TM and generic codes) -----------------------------------
ViterbiDecoder = _kelvo.ViterbiDecoder
ConvEncoder = _kelvo.ConvEncoder
TmFrameEncoder = _kelvo.TmFrameEncoder
TmFrameDecoder = _kelvo.TmFrameDecoder


__all__ = [
    # rate conversion
    "Fir", "Agc", "Cic", "HalfBand", "HalfBandReal", "Resampler", "RateConverter", "Farrow", "Nco",
    # tracking loops
    "LoopFilter", "Oscillator", "Costas", "Dll",
    # M-PSK demodulation
    "MpskReceiver", "MpskReceiverReal", "SymbolSync", "RateSync", "Ddc", "DdcReal", "SnrEstimator",
    "snr_m2m4_db", "snr_data_aided_db", "mpsk_map", "mpsk_demap", "mpsk_soft_demap",
    # spectral analysis
    "Psd", "Trace", "Correlator", "ReferenceDetector", "CarrierAcquisition", "hann_window", "blackman_harris_window",
    "kaiser_window",
    # sequences, waveforms and the FFT
    "PnGenerator", "GoldGenerator", "Fft", "PulseShaper", "Spreader", "mseq", "gold", "fft", "ifft", "rrc_taps",
    "spread", "cont_chips", "Frame", "frame_bits", "frame_layout", "frame_crc_ok", "frame_chips",
    # convolutional coding
    "ViterbiDecoder", "ConvEncoder", "TmFrameEncoder", "TmFrameDecoder",
]
