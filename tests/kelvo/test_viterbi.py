"""Soft-decision Viterbi decoder and streaming convolutional encoder: libfec
interoperability, a float64 NumPy Viterbi as oracle, the same bits on every
instruction set, streaming (random splits, 1-symbol calls, checkpoints) and
blob refusal; the coded bit error rate against the union bound (slow)."""
import ctypes as C

import numpy as np
import pytest

from ccsds_native import Ccsds, ConvParams, conv_ref
from conv_theory import (CCSDS_GENS, bound_ebn0, bpsk_llrs, distance_spectrum, puncture, rate_of, union_bound,
                         viterbi_ref)
from viterbi_native import PUNCT, LibFec, Viterbi, have_libfec, to_u8

from halvex.dsp import ConvEncoder, ViterbiDecoder

needs_libfec = pytest.mark.skipif(not have_libfec(), reason="libfec (libfec-dev) not installed")

# (K, generators, inversion): the CCSDS code, a code whose generators lack an
# end tap (the general branch-metric path), the smallest and largest codes.
CODES = [
    (7, CCSDS_GENS, 2),
    (5, (0b10011, 0b01110), 0),
    (2, (0b11,), 1),
    (3, (0b111, 0b101, 0b011), 0b101),
    (9, (0x1FF, 0x157, 0x1A1, 0x111, 0x0F3, 0x181), 0b101010),
    (8, (0b10011101, 0b11100111, 0b10101011), 0),
]


@pytest.fixture(scope="module")
def vt(kelvo_lib):
    return Viterbi(kelvo_lib)


@pytest.fixture(scope="module")
def cc(kelvo_lib):
    return Ccsds(kelvo_lib)


def params(K, gens, inv):
    return ConvParams(K, len(gens), (C.c_uint32 * 6)(*gens), inv)


def decode_all(dec, syms, splits=None):
    """Bits of a whole stream through decode (in the given pieces) and flush."""
    parts = [syms] if splits is None else np.split(syms, splits)
    return np.concatenate([dec.decode(p) for p in parts] + [dec.flush()])


def noisy(code_bits, esn0_db, rng):
    sigma2 = 1 / (2 * 10 ** (esn0_db / 10))
    y = 1 - 2.0 * code_bits + rng.normal(0, np.sqrt(sigma2), len(code_bits))
    return (2 * y / sigma2).astype(np.float32)


# ---- interoperability with libfec ------------------------------------------------------

def libfec_encode(bits):
    """libfec's own encoder form (vtest27): the newest bit in the register's
    low bit, the symbols parity(reg & 0x4F), then inverted parity(reg & 0x6D),
    from libfec's parity table; 6 zero tail bits; 0 / 255 symbols."""
    lib = C.CDLL("libfec.so.0")
    lib.partab_init()
    partab = (C.c_ubyte * 256).in_dll(lib, "Partab")
    par = np.array(partab[:], np.uint8)

    def parity(x):
        x ^= x >> 16
        x ^= x >> 8
        return par[x & 0xFF]

    reg, out = 0, []
    for b in list(bits) + [0] * 6:
        reg = ((reg << 1) | int(b)) & 0x7F
        out += [parity(reg & 0x4F), 1 - parity(reg & 0x6D)]
    return np.array(out, np.uint8) * 255


@needs_libfec
def test_libfec_interoperates_both_ways(cc):
    rng = np.random.default_rng(36)
    fec = LibFec()
    bits = rng.integers(0, 2, 4000, dtype=np.uint8)
    # libfec's encoding is ours, and our decoder reads it (float and 8-bit)
    theirs = libfec_encode(bits)
    ours, _ = cc.conv(np.concatenate([bits, np.zeros(6, np.uint8)]))
    np.testing.assert_array_equal(theirs // 255, ours)
    for quantized in (False, True):
        d = ViterbiDecoder(quantized=quantized)
        d.start_state(0)
        syms = theirs if quantized else (1 - 2 * (theirs / 255.0)).astype(np.float32) * 3
        np.testing.assert_array_equal(decode_all(d, syms)[:len(bits)], bits)
    # libfec decodes ours, with noise that flips no decision
    enc = ConvEncoder()
    sym = enc.encode(np.concatenate([bits, np.zeros(6, np.uint8)]))
    soft = to_u8(noisy(sym, 8.0, rng), 6.0)
    np.testing.assert_array_equal(fec.decode_frame(soft, len(bits)), bits)


@needs_libfec
def test_same_decisions_as_libfec_at_esn0_1db():
    """Frames of 1024 bits with a zero tail at Es/N0 1 dB (Eb/N0 4 dB), the same
    8-bit symbols into both decoders, both started and ended in state 0."""
    rng = np.random.default_rng(7)
    fec = LibFec()
    frames, nbits, same, errors = 1500, 1024, 0, 0
    enc = ConvEncoder()
    dec = ViterbiDecoder(quantized=True)
    for _ in range(frames):
        bits = rng.integers(0, 2, nbits, dtype=np.uint8)
        enc.reset()
        sym = enc.encode(np.concatenate([bits, np.zeros(6, np.uint8)]))
        soft = to_u8(noisy(sym, 1.0, rng), 8.0)
        dec.start_state(0)
        ours = np.concatenate([dec.decode(soft), dec.flush(end_state=0)])
        assert len(ours) == nbits + 6
        ours = ours[:nbits]
        theirs = fec.decode_frame(soft, nbits)
        same += np.array_equal(ours, theirs)
        errors += int(np.count_nonzero(ours != bits))
    assert same >= 0.999 * frames, (same, frames)
    assert errors < 1e-3 * frames * nbits  # and the frames decode at all


# ---- against a float64 oracle, and across instruction sets -------------------------------

@pytest.mark.parametrize("K,gens,inv", CODES)
def test_matches_float64_viterbi(K, gens, inv):
    """Integer LLRs make every metric exact in float32: a sequence shorter than
    one output block, flushed from the best state, is the maximum-likelihood
    path, tie rules included."""
    rng = np.random.default_rng(K)
    u = rng.integers(0, 2, 300, dtype=np.uint8)
    sym = conv_ref(u, gens, K, inv)
    llr = np.rint(noisy(sym, 0.0, rng) * 2).astype(np.float32)
    d = ViterbiDecoder(code=(K, gens, inv), traceback=64)
    got = decode_all(d, llr)
    np.testing.assert_array_equal(got, viterbi_ref(llr, gens, K, inv))


@pytest.mark.parametrize("rate", list(PUNCT))
@pytest.mark.parametrize("K,gens,inv", CODES[:2] + CODES[4:])
@pytest.mark.parametrize("quantized", [False, True])
def test_same_bits_on_every_instruction_set(K, gens, inv, rate, quantized):
    if rate != "1/2" and gens != CCSDS_GENS:
        pytest.skip("the punctured rates are those of the CCSDS code")
    rng = np.random.default_rng(K * 7 + len(rate))
    u = rng.integers(0, 2, 20000, dtype=np.uint8)
    enc = ConvEncoder(code=(K, gens, inv), rate=rate)
    llr = noisy(enc.encode(u), 5.0 + 10 * np.log10(rate_of(rate)) - 2.0, rng)  # Eb/N0 3 dB
    x = to_u8(llr, 6.0) if quantized else llr
    results = {}
    for isa in ("scalar", "sse2", "avx2"):
        d = ViterbiDecoder(code=(K, gens, inv), rate=rate, quantized=quantized)
        try:
            d.isa = isa
        except ValueError:
            continue  # not on this processor, or too few states for the width
        results[isa] = decode_all(d, x)
    assert "scalar" in results and len(results) >= 2 or K < 5
    for isa, bits in results.items():
        np.testing.assert_array_equal(bits, results["scalar"], err_msg=isa)
    assert np.count_nonzero(results["scalar"] != u) < len(u) * 0.05


def test_vector_paths_are_available_for_the_ccsds_code():
    d = ViterbiDecoder()
    d.isa = "sse2"
    assert d.isa == "sse2"
    with pytest.raises(ValueError):
        ViterbiDecoder(code=(3, (7, 5), 0), quantized=True).isa = "sse2"  # 4 states
    with pytest.raises(ValueError):
        d.isa = "neon"


# ---- encoder ---------------------------------------------------------------------------

@pytest.mark.parametrize("rate", list(PUNCT))
def test_encoder_is_the_punctured_numpy_code(rate):
    rng = np.random.default_rng(5)
    u = rng.integers(0, 2, 3001, dtype=np.uint8)
    inv = 2 if rate == "1/2" else 0  # the punctured CCSDS code has no inversion
    want = puncture(conv_ref(u, CCSDS_GENS, 7, inv), PUNCT[rate])
    enc = ConvEncoder(rate=rate)
    np.testing.assert_array_equal(enc.encode(bits=u), want)
    # any split, with a checkpoint in the middle of a puncture period
    enc.reset()
    a = enc.encode(u[:1001])
    blob = enc.get_state()
    b = enc.encode(u[1001:])
    other = ConvEncoder(rate=rate)
    other.set_state(blob)
    np.testing.assert_array_equal(np.concatenate([a, b]), want)
    np.testing.assert_array_equal(other.encode(u[1001:]), b)


@pytest.mark.parametrize("kwargs,exc", [
    (dict(rate="4/5"), ValueError),
    (dict(code="nasa"), ValueError),
    (dict(code=(10, (1,), 0)), ValueError),
    (dict(code=(7, (0o171, 0o133, 0o165), 0), rate="3/4"), ValueError),
    (dict(code=(7, (0o171, 256), 0)), ValueError),
    (dict(code=5), TypeError),
    (dict(traceback=0), ValueError),
    (dict(traceback=5000), ValueError),
])
def test_constructor_refusals(kwargs, exc):
    with pytest.raises(exc):
        ViterbiDecoder(**kwargs)
    if "traceback" not in kwargs:
        with pytest.raises(exc):
            ConvEncoder(**kwargs)


def test_input_kinds_are_not_mixed():
    with pytest.raises(TypeError, match="quantized=True"):
        ViterbiDecoder().decode(np.zeros(10, np.uint8))
    with pytest.raises(TypeError):
        ViterbiDecoder(quantized=True).decode(np.zeros(10, np.float32))


# ---- streaming and state ---------------------------------------------------------------

STREAMS = [("1/2", False), ("1/2", True), ("3/4", False), ("7/8", True)]


@pytest.mark.parametrize("rate,quantized", STREAMS)
def test_any_split_gives_the_same_bits(rate, quantized):
    rng = np.random.default_rng(11)
    u = rng.integers(0, 2, 6000, dtype=np.uint8)
    llr = noisy(ConvEncoder(rate=rate).encode(u), 2.0, rng)
    x = to_u8(llr, 6.0) if quantized else llr
    whole = decode_all(ViterbiDecoder(rate=rate, quantized=quantized), x)
    assert len(whole) == len(u)
    for trial in range(3):
        cuts = np.sort(rng.integers(0, len(x), 25))
        np.testing.assert_array_equal(decode_all(ViterbiDecoder(rate=rate, quantized=quantized), x, cuts), whole)
    d = ViterbiDecoder(rate=rate, quantized=quantized)
    ones = [d.decode(x[i:i + 1]) for i in range(2000)]
    rest = decode_all(d, x[2000:])
    np.testing.assert_array_equal(np.concatenate(ones + [rest]), whole)
    # decode_max_out is exact for every call
    d = ViterbiDecoder(rate=rate, quantized=quantized)
    for a, b in zip(np.r_[0, cuts], np.r_[cuts, len(x)]):
        want = d.decode_max_out(b - a)
        assert len(d.decode(x[a:b])) == want


@pytest.mark.parametrize("rate,quantized", STREAMS)
def test_checkpoint_mid_group_resumes_bit_identically(rate, quantized):
    rng = np.random.default_rng(12)
    u = rng.integers(0, 2, 5000, dtype=np.uint8)
    llr = noisy(ConvEncoder(rate=rate).encode(u), 2.0, rng)
    x = to_u8(llr, 6.0) if quantized else llr
    cut = 3001  # an odd count: a partial symbol group is held
    d = ViterbiDecoder(rate=rate, quantized=quantized)
    d.decode(x[:cut])
    blob = d.get_state()
    assert len(blob) == d.state_bytes()
    tail = decode_all(d, x[cut:])
    other = ViterbiDecoder(rate=rate, quantized=quantized)
    other.set_state(blob)
    np.testing.assert_array_equal(decode_all(other, x[cut:]), tail)


def corrupt(blob, at, value):
    b = bytearray(blob)
    b[at:at + len(value)] = value
    return bytes(b)


@pytest.mark.parametrize("quantized", [False, True])
def test_rejected_blobs_leave_the_decoder_untouched(quantized):
    rng = np.random.default_rng(13)
    u = rng.integers(0, 2, 3000, dtype=np.uint8)
    llr = noisy(ConvEncoder(rate="3/4").encode(u), 2.0, rng)
    x = to_u8(llr, 6.0) if quantized else llr
    d = ViterbiDecoder(rate="3/4", quantized=quantized)
    d.decode(x[:1001])
    good = d.get_state()
    ref = ViterbiDecoder(rate="3/4", quantized=quantized)
    ref.set_state(good)
    want = decode_all(ref, x[1001:])
    # payload: step, symbols, bits (u64), fill, head, phase, pending (u32), 6 pending values, metrics
    off = 16
    nan = np.float32(np.nan).tobytes()
    bad = [
        corrupt(good, 0, b"VITC"),                          # tag
        corrupt(good, 4, b"\x02"),                          # version
        corrupt(good, 6, b"\x00"),                          # marker
        corrupt(good, 8, (len(good) + 1).to_bytes(4, "little")),
        corrupt(good, off + 24, (10 ** 6).to_bytes(4, "little")),  # decisions held beyond the store
        corrupt(good, off + 28, (10 ** 6).to_bytes(4, "little")),  # ring position
        corrupt(good, off + 32, (3).to_bytes(4, "little")),        # puncture phase of a period of 3
        corrupt(good, off + 36, (2).to_bytes(4, "little")),        # a full group pending
        corrupt(good, off + 40, nan),                               # pending value
    ]
    if quantized:
        bad.append(corrupt(good, off + 64 + 2, (0x8000).to_bytes(2, "little")))  # metric spread
    else:
        bad.append(corrupt(good, off + 64 + 4, nan))
    for i, blob in enumerate(bad):
        with pytest.raises(ValueError, match="rejected"):
            d.set_state(blob)
    with pytest.raises(ValueError, match="size mismatch"):
        d.set_state(good[:-1])
    np.testing.assert_array_equal(decode_all(d, x[1001:]), want)


def test_native_refusals_write_nothing(vt, cc):
    h = vt.make(cc.CONV)
    try:
        x = np.zeros(4000, np.float32)
        need = vt.max_out(h, len(x))
        assert need > 0
        out = np.full(need, 7, np.uint8)
        from ccsds_native import ptr
        from viterbi_native import fptr
        assert vt.decode_f(h, fptr(x), len(x), ptr(out), need - 1) == 0
        assert (out == 7).all() and vt.max_out(h, len(x)) == need
        assert vt.decode_u(h, ptr(out), 10, ptr(out), need) == 0  # the other input kind
        assert vt.start_state(h, 64) == -1
    finally:
        vt.destroy(h)
    bad = np.array([0, 0, 0, 0], np.uint8)  # nothing sent
    assert not vt.make(cc.CONV, punct=bad)
    assert not vt.make(cc.CONV, punct=np.ones(3, np.uint8))  # not whole groups
    assert not vt.make(cc.CONV, quantized=2)


# ---- bit error rate against the union bound -------------------------------------------------

def measured_ber(rate, ebn0_db, nbits, quantized, seed, scale=None):
    rng = np.random.default_rng(seed)
    errors = total = 0
    dec = ViterbiDecoder(rate=rate, quantized=quantized)
    enc = ConvEncoder(rate=rate)
    lag = []
    chunk = 1 << 20
    while total < nbits:
        u = rng.integers(0, 2, chunk, dtype=np.uint8)
        llr, y = bpsk_llrs(enc.encode(u), ebn0_db, rate_of(rate), rng)
        x = to_u8(y, scale) if quantized else llr
        out = dec.decode(x)
        lag.append(u)
        ref = np.concatenate(lag)
        errors += int(np.count_nonzero(out != ref[:len(out)]))
        lag = [ref[len(out):]]
        total += len(out)
    return errors / total


@pytest.fixture(scope="module")
def spectra():
    return {r: distance_spectrum(CCSDS_GENS, 7, PUNCT[r]) for r in PUNCT}


@pytest.mark.slow
@pytest.mark.parametrize("rate,quantized,margin_db,nbits", [
    ("1/2", False, 0.2, 12_000_000),
    ("1/2", True, 0.45, 12_000_000),
    ("2/3", False, 0.3, 8_000_000),
    ("3/4", False, 0.3, 8_000_000),
    ("5/6", False, 0.3, 8_000_000),
    ("7/8", False, 0.3, 8_000_000),
])
def test_ber_within_margin_of_the_union_bound(spectra, rate, quantized, margin_db, nbits):
    """The union bound of the code's distance spectrum (computed here by a
    trellis search) crosses 1e-5 at E; at E + margin the decoder's BER is below
    1e-5. For K = 7 rate 1/2 E is 4.17 dB; the 8-bit symbols are the received
    values x 48 around 127.5 (0.25 dB allowed over the float margin)."""
    spectrum = spectra[rate]
    e = bound_ebn0(spectrum, rate_of(rate))
    if rate == "1/2":
        assert abs(e - 4.17) < 0.02
    assert union_bound(spectrum, rate_of(rate), e + margin_db) < 1e-5
    ber = measured_ber(rate, e + margin_db, nbits, quantized, seed=100 + len(rate), scale=48.0)
    assert ber <= 1e-5, (rate, quantized, e, ber)
