"""Signal-processing building blocks of halvex, importable on their own.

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

# ---- convolutional coding ---------------------------------------------------------------
from halvex.kelvo import ConvEncoder, TmFrameDecoder, TmFrameEncoder, ViterbiDecoder  # noqa: F401
# ---- end of convolutional coding -------------------------------------------------------
