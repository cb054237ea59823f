"""TM frames from soft symbols: TmFrameEncoder against the NumPy references of
the coding layers, TmFrameDecoder's synchronisation (polarity, pairing,
flywheel, slips), Reed-Solomon reports, the frame error control field
(binascii's CRC-CCITT as oracle), counter gaps, streaming and state blobs,
and the frame error rate at Eb/N0 2.5 dB (slow)."""
import binascii

import numpy as np
import pytest

from ccsds_native import ASM_BITS, ccsds_parity_ref, conv_ref, lfsr_bits

from halvex.dsp import TmFrameDecoder, TmFrameEncoder


def make_frames(n, D, rng, scid=0x2C5, vcid=5, mc0=0):
    """Transfer frames with a primary header: version 0, the ids, master and
    virtual channel counts mc0 + i (mod 256); random data after it."""
    f = rng.integers(0, 256, (n, D), dtype=np.uint8)
    for i in range(n):
        mc = (mc0 + i) & 0xFF
        f[i, 0] = scid >> 4
        f[i, 1] = ((scid & 0xF) << 4) | (vcid << 1)
        f[i, 2] = mc
        f[i, 3] = (mc * 3) & 0xFF
    return f


def with_fecf(frames):
    f = frames.copy()
    for row in f:
        c = binascii.crc_hqx(row[:-2].tobytes(), 0xFFFF)
        row[-2:] = (c >> 8, c & 0xFF)
    return f


def soft(symbols, esn0_db, rng, invert=False):
    s = symbols ^ 1 if invert else symbols
    sigma2 = 1 / (2 * 10 ** (esn0_db / 10))
    y = 1 - 2.0 * s + rng.normal(0, np.sqrt(sigma2), len(s))
    return (2 * y / sigma2).astype(np.float32)


def run(dec, llr, cuts=None):
    parts = [llr] if cuts is None else np.split(llr, cuts)
    recs = []
    for p in parts:
        recs += dec.push(p)
    return recs + dec.flush()


def frame_reference(frames, depth, randomize, conv):
    """Channel symbols of a stream of frames, from the tests' references."""
    framed = []
    for data in frames:
        if depth:
            par = [ccsds_parity_ref(data[i::depth]) for i in range(depth)]
            data = np.concatenate([data, np.stack(par, axis=1).reshape(-1)])
        bits = np.unpackbits(data)
        if randomize:
            bits ^= lfsr_bits(0x10004, 0x38E3, 17, len(bits))
        framed.append(np.concatenate([ASM_BITS, bits]))
    framed = np.concatenate(framed)
    return conv_ref(framed, (0o171, 0o133), 7, 2) if conv else framed


CONFIGS = [  # rs_depth, randomize, conv
    (5, True, True),
    (1, True, False),
    (0, True, True),
    (8, False, True),
    (2, False, False),
]


def frame_bytes(depth):
    return 223 * depth if depth else 120


@pytest.mark.parametrize("depth,randomize,conv", CONFIGS)
def test_encoder_matches_the_layer_references(depth, randomize, conv):
    rng = np.random.default_rng(depth)
    D = frame_bytes(depth)
    frames = make_frames(3, D, rng)
    enc = TmFrameEncoder(D, rs_depth=depth, randomize=randomize, conv=conv)
    # the convolutional code runs on across frames, so encode them in two calls
    got = np.concatenate([enc.encode(frames[:1]), enc.encode(frames[1:])])
    np.testing.assert_array_equal(got, frame_reference(frames, depth, randomize, conv))
    assert enc.frame_symbols * 3 == len(got)
    # the state between frames (the code's register) resumes in another encoder
    enc.reset()
    enc.encode(frames[:2])
    other = TmFrameEncoder(D, rs_depth=depth, randomize=randomize, conv=conv)
    other.set_state(enc.get_state())
    np.testing.assert_array_equal(other.encode(frames[2:]), got[2 * enc.frame_symbols:])


@pytest.mark.parametrize("depth,randomize,conv", CONFIGS)
@pytest.mark.parametrize("invert", [False, True])
def test_round_trip_through_noise(depth, randomize, conv, invert):
    rng = np.random.default_rng(depth * 2 + invert)
    D = frame_bytes(depth)
    frames = with_fecf(make_frames(6, D, rng, mc0=253))
    enc = TmFrameEncoder(D, rs_depth=depth, randomize=randomize, conv=conv)
    lead = rng.integers(0, 2, 1001, dtype=np.uint8)  # odd: the code's symbol pairing shifts
    sym = np.concatenate([lead, enc.encode(frames)])
    esn0 = 1.0 if conv else (7.0 if depth else 11.0)
    dec = TmFrameDecoder(D, rs_depth=depth, randomize=randomize, conv=conv, fecf=True)
    recs = run(dec, soft(sym, esn0, rng, invert))
    assert len(recs) == 6
    for i, r in enumerate(recs):
        assert r["frame_ok"] and r["fecf_ok"] and r["inverted"] == invert, (i, r["rs_corrected"])
        assert r["bytes"] == frames[i].tobytes()
        assert r["symbol"] == len(lead) + i * enc.frame_symbols
        assert (r["scid"], r["vcid"], r["mc_count"], r["vc_count"]) == (0x2C5, 5, (253 + i) & 0xFF,
                                                                          ((253 + i) * 3) & 0xFF)
        assert r["lost_before"] == 0 and r["version"] == 0
        assert len(r["rs_corrected"]) == depth and min(r["rs_corrected"], default=0) >= 0
    assert dec.locked and dec.frames == 6 and dec.lost_frames == 0


def test_fecf_and_reed_solomon_reports():
    """Uncoded frames, RS depth 2: byte errors placed in chosen codewords are
    reported per codeword; 17 in one codeword is uncorrectable; a wrong CRC
    fails the frame though every codeword decodes."""
    rng = np.random.default_rng(3)
    D = 446
    frames = with_fecf(make_frames(5, D, rng))
    frames[3, 100] ^= 0x40  # the CRC no longer matches frame 3
    frames[3, -2:] = with_fecf(frames[3:4])[0, -2:] ^ np.array([0, 1], np.uint8)
    enc = TmFrameEncoder(D, rs_depth=2, conv=False)
    sym = enc.encode(frames)
    L = enc.frame_symbols
    # byte k of codeword i sits at block byte i + 2k; bits follow the 32 marker bits
    hits = {(1, 0): 5, (1, 1): 16, (2, 0): 17}
    for (f, cwi), count in hits.items():
        for k in rng.choice(223, count, replace=False):
            byte = cwi + 2 * int(k)
            sym[f * L + 32 + 8 * byte + 3] ^= 1
    dec = TmFrameDecoder(D, rs_depth=2, conv=False, fecf=True)
    llr = (1 - 2.0 * sym).astype(np.float32) * 4
    recs = run(dec, llr)
    assert [r["rs_corrected"] for r in recs] == [[0, 0], [5, 16], [-1, 0], [0, 0], [0, 0]]
    assert [r["frame_ok"] for r in recs] == [True, True, False, False, True]
    assert [r["fecf_ok"] for r in recs] == [True, True, False, False, True]
    for r, f in zip(recs, frames):
        if r["frame_ok"]:
            assert r["bytes"] == f.tobytes()


def test_counter_gaps_are_lost_frames():
    rng = np.random.default_rng(4)
    D = 223
    frames = make_frames(14, D, rng, mc0=250)  # the count wraps at 255
    enc = TmFrameEncoder(D, rs_depth=1, conv=False)
    L = enc.frame_symbols
    sym = enc.encode(frames).reshape(14, L)
    keep = [i for i in range(14) if i not in (3, 7, 8)]
    dec = TmFrameDecoder(D, rs_depth=1, conv=False, keep_misses=0)
    recs = run(dec, soft(sym[keep].reshape(-1), 9.0, rng))
    assert [r["mc_count"] for r in recs] == [(250 + i) & 0xFF for i in keep]
    assert [r["lost_before"] for r in recs] == [0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 0]
    assert dec.lost_frames == 3 and all(r["frame_ok"] for r in recs)


def conv_stream(n, rng, depth=1, esn0=1.0, lead=333):
    D = 223 * depth
    frames = make_frames(n, D, rng)
    enc = TmFrameEncoder(D, rs_depth=depth)
    sym = np.concatenate([rng.integers(0, 2, lead, dtype=np.uint8), enc.encode(frames)])
    return frames, soft(sym, esn0, rng), enc.frame_symbols


def test_any_split_and_one_symbol_calls_give_the_same_records():
    rng = np.random.default_rng(5)
    frames, llr, L = conv_stream(7, rng)
    whole = run(TmFrameDecoder(223, rs_depth=1), llr)
    assert len(whole) == 7 and all(r["frame_ok"] for r in whole)
    for _ in range(2):
        cuts = np.sort(rng.integers(0, len(llr), 40))
        assert run(TmFrameDecoder(223, rs_depth=1), llr, cuts) == whole
    dec = TmFrameDecoder(223, rs_depth=1)
    recs = []
    for i in range(len(llr)):
        recs += dec.push(llr[i:i + 1])
    assert recs + dec.flush() == whole


def test_checkpoint_mid_frame_and_rejected_blobs():
    rng = np.random.default_rng(6)
    frames, llr, L = conv_stream(6, rng)
    cut = 333 + 2 * L + L // 2 + 1
    dec = TmFrameDecoder(223, rs_depth=1)
    first = dec.push(llr[:cut])
    blob = dec.get_state()
    assert len(blob) == dec.state_bytes() and dec.locked
    rest = run(dec, llr[cut:])
    other = TmFrameDecoder(223, rs_depth=1)
    other.set_state(blob)
    assert run(other, llr[cut:]) == rest and len(first) + len(rest) == 6
    # refusals leave the decoder as it was
    third = TmFrameDecoder(223, rs_depth=1)
    third.set_state(blob)
    bad = [bytearray(blob) for _ in range(4)]
    bad[0][0:4] = b"TMRY"
    bad[1][6] = 0
    # payload: 12 u64 counters and positions, then s_fill, b_fill, locked (u32)
    bad[2][16 + 96:16 + 100] = (1 << 30).to_bytes(4, "little")   # more symbols than the store holds
    bad[3][16 + 104:16 + 108] = (7).to_bytes(4, "little")        # locked must be 0 or 1
    for b in bad:
        with pytest.raises(ValueError, match="rejected"):
            third.set_state(bytes(b))
    with pytest.raises(ValueError, match="size mismatch"):
        third.set_state(blob + b"\0")
    assert run(third, llr[cut:]) == rest


@pytest.mark.parametrize("lost,losses", [(3, 0), (1, 0), (700, 1)])
def test_slips_are_followed(lost, losses):
    """Symbols dropped inside frame 4: a few (the code's pairing changes with an
    odd count) are found next to the flywheel's position and followed at once;
    many lose the lock, which the search regains."""
    rng = np.random.default_rng(8)
    frames, llr, L = conv_stream(12, rng, esn0=3.0)
    at = 333 + 4 * L + 1000
    slipped = np.concatenate([llr[:at], llr[at + lost:]])
    dec = TmFrameDecoder(223, rs_depth=1, keep_misses=1)
    recs = run(dec, slipped)
    good = [r for r in recs if r["frame_ok"]]
    for r in good:
        assert r["bytes"] == frames[r["mc_count"]].tobytes()
    got = [r["mc_count"] for r in good]
    # a small slip costs only the frame it hits; a lock loss the frames until
    # the search finds a marker again (here frame 8)
    first = 5 if losses == 0 else 8
    assert got == [0, 1, 2, 3] + list(range(first, 12))
    assert dec.lock_losses == losses and dec.slips == 1 and dec.locked
    # every frame is reported, good or bad, or counted as lost
    assert len(recs) + dec.lost_frames == 12


@pytest.mark.parametrize("keep,lock_after", [(2, 2), (0, 3)])
def test_flywheel_keeps_the_lock_through_erased_markers(keep, lock_after):
    """The markers of frames 3 and 4 erased (LLR 0): with keep_misses 2 the
    flywheel carries on and the frames still decode; with 0 the lock is lost
    and regained lock_after markers later. The first frame is reported
    whatever lock_after is."""
    rng = np.random.default_rng(11)
    frames, llr, L = conv_stream(12, rng, esn0=3.0)
    for f in (3, 4):
        llr[333 + f * L:333 + f * L + 64] = 0
    dec = TmFrameDecoder(223, rs_depth=1, keep_misses=keep, lock_after=lock_after)
    recs = run(dec, llr)
    assert recs[0]["symbol"] == 333 and recs[0]["frame_ok"]
    assert [r["marker_found"] for r in recs[:5]] == [True, True, True, False, False][:len(recs[:5])] or keep == 0
    if keep:
        assert len(recs) == 12 and all(r["frame_ok"] for r in recs) and dec.lock_losses == 0
    else:
        assert dec.lock_losses == 1
        got = [r["mc_count"] for r in recs if r["frame_ok"]]
        assert got[:3] == [0, 1, 2] and got[-5:] == list(range(7, 12))
    for r in recs:
        if r["frame_ok"]:
            assert r["bytes"] == frames[r["mc_count"]].tobytes()


def test_noise_alone_yields_no_good_frame():
    rng = np.random.default_rng(9)
    dec = TmFrameDecoder(223, rs_depth=1)
    recs = run(dec, rng.normal(0, 3, 200_000).astype(np.float32))
    assert not any(r["frame_ok"] for r in recs)


@pytest.mark.parametrize("kwargs", [
    dict(frame_bytes=1000, rs_depth=5),
    dict(frame_bytes=223, rs_depth=6),
    dict(frame_bytes=223, rs_depth=1, asm=False),
    dict(frame_bytes=223, rs_depth=1, lock_after=0),
    dict(frame_bytes=223, rs_depth=1, threshold=1.5),
    dict(frame_bytes=0, rs_depth=0),
])
def test_bad_settings_are_refused(kwargs):
    with pytest.raises(ValueError):
        TmFrameDecoder(**kwargs)


def test_encoder_writes_the_fecf():
    rng = np.random.default_rng(10)
    frames = make_frames(4, 446, rng)
    got = TmFrameEncoder(446, rs_depth=2, fecf=True).encode(frames)
    np.testing.assert_array_equal(got, TmFrameEncoder(446, rs_depth=2).encode(with_fecf(frames)))


def test_decoder_refuses_hard_symbols():
    sym = TmFrameEncoder(223, rs_depth=1).encode(np.zeros((2, 223), np.uint8))
    with pytest.raises(TypeError, match="float LLRs"):
        TmFrameDecoder(223, rs_depth=1).push(sym)


def test_encoder_refuses_frames_of_the_wrong_shape():
    enc = TmFrameEncoder(223, rs_depth=1)
    with pytest.raises(ValueError, match="shape"):
        enc.encode(np.zeros((2, 222), np.uint8))
    assert len(enc.encode(np.zeros((0, 223), np.uint8))) == 0


@pytest.mark.slow
def test_frame_error_rate_at_ebn0_2_5_db():
    """RS I = 5, randomised, convolutional: Eb/N0 2.5 dB per information bit is
    channel Es/N0 = 2.5 + 10 log10(223 / 255 / 2) = -1.09 dB. Over 10^4 frames
    the frame error rate stays below 1e-3 and no frame is good with wrong
    bytes."""
    rng = np.random.default_rng(2025)
    esn0 = 2.5 + 10 * np.log10(223 / 255 / 2)
    enc = TmFrameEncoder(1115, rs_depth=5)
    dec = TmFrameDecoder(1115, rs_depth=5)
    total = bad = 0
    sent = np.zeros((0, 1115), np.uint8)
    batch = 250
    L = enc.frame_symbols
    for b in range(40):
        frames = make_frames(batch, 1115, rng, mc0=b * batch)
        sent = np.concatenate([sent, frames])
        for r in dec.push(soft(enc.encode(frames), esn0, rng)) + (dec.flush() if b == 39 else []):
            assert r["symbol"] == total * L
            total += 1
            if not r["frame_ok"]:
                bad += 1
            else:
                assert r["bytes"] == sent[r["symbol"] // L].tobytes()
    assert total == 40 * batch
    assert bad <= 1e-3 * total, bad
    assert dec.lost_frames == 0 and dec.lock_losses == 0
