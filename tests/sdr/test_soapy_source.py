"""SoapySource against the test device: the samples are the played file's,
every injected loss is a gap at its time-line position with its length, and a
device that is missing, refuses a setting or vanishes fails cleanly."""

import threading

import numpy as np
import pytest

from halvex import sdr

N = 100_000


@pytest.fixture(scope="module")
def noise(tmp_path_factory):
    """A raw cf32 file of seeded noise and its samples (the oracle)."""
    path = tmp_path_factory.mktemp("sdr") / "noise.cf32"
    rng = np.random.default_rng(40)
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
    x.tofile(path)
    return str(path), x


def dev(path, **extra):
    args = {"driver": "hxplay", "file": path, "pace": "0", **extra}
    return ",".join(f"{k}={v}" for k, v in args.items())


def drain(src):
    """Every block of a finite stream."""
    return list(src)


def dropped_ranges(overflows="", gaps=""):
    """Sorted (position, length, kind) of the injections, from their text."""
    out = []
    for text, kind in ((overflows, "overflow"), (gaps, "time")):
        for item in filter(None, text.split("/")):
            p, n = item.split(":")
            out.append((int(p), int(n), kind))
    return sorted(out)


def holes(drops):
    """The gaps a reader sees: losses with no sample between them are one hole (of the first's kind)."""
    out = []
    for p, n, k in drops:
        if out and out[-1][0] + out[-1][1] == p:
            out[-1] = (out[-1][0], out[-1][1] + n, out[-1][2])
        else:
            out.append((p, n, k))
    return out


@pytest.mark.parametrize("overflows,gaps,block,mtu", [
    ("", "", 65536, 8192),
    ("30000:500", "", 65536, 8192),
    ("", "45000:7", 10000, 8192),
    ("30000:500/60000:100", "45000:7", 20000, 8192),
    ("20000:10", "", 10000, 10000),            # a loss exactly at a block and packet boundary
    ("1:1", "99998:1", 777, 1000),              # at the very start and one sample before the end
    ("5000:1/5001:1", "", 4096, 333),           # two overflows with no sample between: one hole
])
def test_blocks_are_the_file_and_gaps_sit_where_the_samples_went(hxplay, noise, overflows, gaps, block, mtu):
    path, x = noise
    extra = {"mtu": mtu}
    if overflows:
        extra["overflows"] = overflows
    if gaps:
        extra["gaps"] = gaps
    drops = dropped_ranges(overflows, gaps)
    want = holes(drops)
    with sdr.SoapySource(dev(path, **extra), rate=2e6, block=block, timeout=5) as src:
        blocks = drain(src)
        got_gaps = [g for b in blocks for g in b.gaps]
        assert [(g.position, g.lost, g.kind) for g in got_gaps] == want
        covered = np.zeros(N, bool)
        for b in blocks:
            assert 0 < len(b.samples) <= block
            np.testing.assert_array_equal(b.samples, x[b.start:b.start + len(b.samples)])
            covered[b.start:b.start + len(b.samples)] = True
        hole = np.zeros(N, bool)
        for p, n, _ in want:
            hole[p:p + n] = True
        np.testing.assert_array_equal(covered, ~hole)  # every sample either arrived or is in a gap
        # a block is contiguous: the next one starts where it ends, plus its gaps
        for a, b in zip(blocks, blocks[1:]):
            assert b.start == a.start + len(a.samples) + sum(g.lost for g in b.gaps)
        lost = sum(n for _, n, _ in want)
        assert (src.lost, src.delivered, src.position, src.gap_count) == (lost, N - lost, N, len(want))
        assert src.overflows == sum(k == "overflow" for *_, k in drops)  # as many as the driver reported
        assert src.ended


def test_overflow_without_hardware_time_is_a_gap_of_unknown_length(hxplay, noise):
    path, x = noise
    with sdr.SoapySource(dev(path, time=0, overflows="30000:500"), rate=2e6, timeout=5) as src:
        blocks = drain(src)
        gaps = [g for b in blocks for g in b.gaps]
        assert gaps == [sdr.Gap(30000, -1, "overflow")]
        got = np.concatenate([b.samples for b in blocks])
        np.testing.assert_array_equal(got, np.concatenate([x[:30000], x[30500:]]))
        assert (src.lost, src.unknown_losses, src.overflows) == (0, 1, 1)


def test_hardware_time_stepping_back_is_a_clock_gap_that_loses_nothing(hxplay, noise):
    path, x = noise
    with sdr.SoapySource(dev(path, clock="30000:250", mtu=1000), rate=2e6, block=8000, timeout=5) as src:
        blocks = drain(src)
        gaps = [g for b in blocks for g in b.gaps]
        assert gaps == [sdr.Gap(30000, -250, "clock")]
        np.testing.assert_array_equal(np.concatenate([b.samples for b in blocks]), x)
        for a, b in zip(blocks, blocks[1:]):  # nothing lost: the time line does not jump
            assert b.start == a.start + len(a.samples)
        assert (src.lost, src.unknown_losses, src.position) == (0, 0, N)


def test_a_loss_commanded_mid_stream_lands_at_the_current_position(hxplay, noise):
    path, x = noise
    with sdr.SoapySource(dev(path, mtu=1000), rate=2e6, block=5000, timeout=5) as src:
        first = src.read()
        pos = src.position
        src.write_setting("overflow", "123")
        b = src.read()
        assert b.gaps == [sdr.Gap(pos, 123, "overflow")]
        assert b.start == pos + 123
        np.testing.assert_array_equal(b.samples, x[b.start:b.start + len(b.samples)])
        np.testing.assert_array_equal(first.samples, x[:5000])
        with pytest.raises(ValueError, match="nosuch"):
            src.write_setting("nosuch", "1")


@pytest.mark.parametrize("mode,exc", [("error", sdr.DeviceLost), ("throw", sdr.DeviceLost),
                                      ("stall", TimeoutError)])
def test_device_that_vanishes_ends_with_an_error_after_its_samples(hxplay, noise, mode, exc):
    path, x = noise
    src = sdr.SoapySource(dev(path, vanish=50000, vanish_mode=mode), rate=2e6, block=7000, timeout=0.3)
    got = []
    with pytest.raises(exc):
        for b in src:
            got.append(b.samples)
    np.testing.assert_array_equal(np.concatenate(got), x[:50000])
    with pytest.raises(exc):  # and stays gone
        src.read()
    src.close()
    with pytest.raises(RuntimeError, match="closed"):
        src.read()


@pytest.mark.parametrize("kw,exc,text", [
    (dict(rate=1e9), ValueError, r"sample rate 1e\+09 Hz is not supported \(the device offers 1000\.\.1e\+08 Hz\)"),
    (dict(gain=99), ValueError, r"gain 99 dB is out of range \(the device offers 0\.\.40 dB\)"),
    (dict(antenna="TX"), ValueError, "antenna 'TX' is not offered"),
    (dict(bandwidth=1.0), ValueError, "bandwidth 1 Hz is not supported"),
    (dict(freq=1e3), ValueError, "frequency 1000 Hz is out of range"),
    (dict(channel=1), ValueError, "channel 1 does not exist"),
    (dict(gain=10, agc=True), ValueError, "not both"),
    (dict(rate=float("nan")), ValueError, "finite"),
    (dict(rate=-5), ValueError, "positive"),
    (dict(block=0), ValueError, "block"),
])
def test_settings_the_device_cannot_take_are_refused(hxplay, noise, kw, exc, text):
    with pytest.raises(exc, match=text):
        sdr.SoapySource(dev(noise[0]), **kw)


def test_agc_refused_by_a_device_without_one_and_settings_read_back(hxplay, noise):
    with pytest.raises(ValueError, match="no automatic gain control"):
        sdr.SoapySource(dev(noise[0], agc=0), agc=True)
    with sdr.SoapySource(dev(noise[0]), freq=1.2e9, rate=2.5e6, bandwidth=2e6, gain=17.5, antenna="CAL") as s:
        st = s.settings
        assert (st["freq"], st["rate"], st["bandwidth"], st["gain"], st["antenna"], st["agc"]) == \
            (1.2e9, 2.5e6, 2e6, 17.5, "CAL", False)
        assert st["driver"] == "hxplay" and st["hardware_time"] is True
    with sdr.SoapySource(dev(noise[0]), agc=True) as s:
        assert s.agc is True


@pytest.mark.parametrize("args", ["driver=hxplay,file=/nonexistent/x.cf32", "driver=nosuchdriver"])
def test_missing_device_is_a_device_error(hxplay, args):
    with pytest.raises(sdr.DeviceError, match="SoapySDR device .*driver=(hxplay|nosuchdriver)"):
        sdr.SoapySource(args)


def test_a_wait_releases_the_lock_and_ends_at_the_interrupt_flag(hxplay, noise):
    """A read waiting on a silent device lets other threads run, and the
    process-wide interrupt flag raised by one of them ends the wait."""
    from halvex.interrupt import interrupt as hxi

    src = sdr.SoapySource(dev(noise[0], vanish=0, vanish_mode="stall"), timeout=None)
    ticks = []

    def other():
        ticks.append(1)  # runs only while the read has the lock released
        hxi.interrupt()

    t = threading.Timer(0.2, other)
    t.start()
    try:
        with pytest.raises(InterruptedError):
            src.read()
    finally:
        t.join()
        hxi.resume()
        src.close()
    assert ticks == [1]
