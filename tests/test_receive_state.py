"""The continuous decoders' checkpoints: a decoder restored from another's
state mid-capture gives the very records the uninterrupted one gives (the
receiver, the rate converter, the lock and SNR state all travel), and a state
that does not fit is refused whole, leaving the decoder as it was."""
import numpy as np
import pytest

from halvex import receive
from halvex import testsignal as ts

CODE = ts.gold(10, 3)


def capture(fs, n, seed, framed=False):
    rng = np.random.default_rng(seed)
    if framed:
        wave = receive.Wave(kind="continuous", framing="sync+crc16", payload_bits=64)
        bits = np.concatenate([ts.make_frame(rng.integers(0, 2, 64), wave.sync) for _ in range(40)])[37:]
    else:
        wave = receive.Wave(kind="continuous")
        bits = rng.integers(0, 2, 4000)
    syms = 1.0 - 2.0 * bits
    x = ts.continuous(CODE, n, chip_rate=1.023e6, spc=fs / 1.023e6, symbol_rate=1000.0, symbols=syms,
                      doppler_hz=40.0, doppler_rate_hz=-20.0, chip0=311.7, symbol0=0.4)
    sigma = np.sqrt(10 ** (-45 / 10) * fs / 2)
    x = x + sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return wave, x.astype(np.complex64)


@pytest.mark.parametrize("receiver, fs, framed", [("continuous", 2.046e6, False), ("continuous", 3e6, True),
                                                   ("async", 2.046e6, True)])
def test_restored_decoder_continues_bit_for_bit(receiver, fs, framed):
    wave, x = capture(fs, int(1.2 * fs), 5, framed)
    block = 20000
    blocks = [x[i:i + block] for i in range(0, len(x), block)]
    settings = dict(receiver=receiver, cn0_dbhz=45.0, doppler_hz=150.0 if receiver == "continuous" else 1000.0,
                    pfa=1e-4, pd=0.9)
    one = receive.make_decoder(wave, fs, **settings)
    want = [r for b in blocks for r in one.push(b)]
    assert any(r["kind"] == "lock" for r in want)
    assert not framed or sum(r["kind"] == "frame" and r["frame_ok"] for r in want) >= 5
    for cut in (3, len(blocks) // 2, len(blocks) - 2):
        a = receive.make_decoder(wave, fs, **settings)
        got = [r for b in blocks[:cut] for r in a.push(b)]
        b = receive.make_decoder(wave, fs, **settings)
        b.set_state(a.get_state())
        got += [r for blk in blocks[cut:] for r in b.push(blk)]
        assert got == want, cut
        assert (b.symbols, b.unlocks, b.lock_samples) == (one.symbols, one.unlocks, one.lock_samples)


def test_a_state_that_does_not_fit_is_refused_whole():
    fs = 3e6
    wave, x = capture(fs, int(0.6 * fs), 6)
    settings = dict(receiver="continuous", cn0_dbhz=45.0, doppler_hz=150.0, pfa=1e-4, pd=0.9)
    src = receive.make_decoder(wave, fs, **settings)
    src.push(x[: len(x) // 2])
    good = src.get_state()
    head, _, rest = good.partition(b"\n")
    dst = receive.make_decoder(wave, fs, **settings)
    dst.push(x[:50000])
    before = dst.get_state()
    bad = [b"", b"not json\n" + rest, good[:-1], good + b"\0" * 8,
           head.replace(b'"locked": ', b'"locked": 3, "x": ') + b"\n" + rest]
    # a receiver blob corrupted inside: the rate converter's part is still whole
    corrupt = bytearray(good)
    corrupt[len(head) + 1 + 20] ^= 0xFF
    bad.append(bytes(corrupt))
    other = receive.make_decoder(wave, 2.046e6, **settings)  # no rate converter: its state has none
    bad.append(other.get_state())
    for i, blob in enumerate(bad):
        with pytest.raises((ValueError, KeyError, TypeError)):
            dst.set_state(blob)
        assert dst.get_state() == before
