"""The time line a live input hands a receiver: gaps bridged with zeros for a
burst receiver (records keep their time-line positions, also past a gap too
long to bridge whole), a tracking receiver restarted at the gap."""

import numpy as np
import pytest

from halvex import receive, sources

FS = 1e6


class Scripted(sources.LiveInput):
    """A live input playing a fixed list of events."""

    def __init__(self, events):
        super().__init__()
        self.fs = FS
        self.data_path = "scripted"
        self._script = events

    def _events(self, block):
        yield from self._script


def noise(n, seed):
    rng = np.random.default_rng(seed)
    return ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 0.1).astype(np.complex64)


class BurstLike:
    """Stands for a burst receiver: what attach() looks at is its push()."""

    def push(self, x):
        return x


@pytest.mark.parametrize("fill_max,lost,bridged", [(1 << 22, 300, 300), (100, 1000, 100), (1 << 22, -1, 0)])
def test_burst_receiver_gaps_are_bridged_and_later_records_keep_their_positions(monkeypatch, fill_max, lost,
                                                                                 bridged):
    monkeypatch.setattr(sources, "FILL_MAX", fill_max)
    a, b = noise(1000, 1), noise(500, 2)
    live = Scripted([("samples", a), ("gap", 1000, lost, "overflow"), ("samples", b)])
    live.attach(BurstLike())
    out = list(live.blocks(256))
    got = np.concatenate(out)
    np.testing.assert_array_equal(got, np.concatenate([a, np.zeros(bridged, np.complex64), b]))
    assert all(len(x) <= 256 for x in out if not np.any(x))  # a bridge comes in blocks
    (g,) = live.take_gaps()
    assert (g["kind"], g["sample"], g["lost"], g["receiver"], g["bridged"]) == \
        ("gap", 1000, lost if lost >= 0 else None, "bridged", bridged)
    assert live.take_gaps() == []
    # a record the receiver placed at its stream position p after the gap sits at p + what was not bridged
    p = 1000 + bridged + 17
    (r,) = live.place([{"sample": p, "time_s": p / FS}])
    assert r["sample"] == p + (max(lost, 0) - bridged) and r["time_s"] == r["sample"] / FS
    assert (live.lost, live.unknown) == ((lost, 0) if lost >= 0 else (0, 1))


@pytest.mark.parametrize("receiver,fs", [("continuous", 2e6), ("async", 2e6), ("continuous", 2.5e6)])
def test_tracking_receiver_restarts_at_a_gap(receiver, fs):
    """2.5 MS/s: the rate converter in front of the receiver starts again too."""
    wave = receive.Wave(kind="continuous", code="gold:7:3", chip_rate=1e6, symbol_rate=1e6 / 127)
    fresh = receive.make_decoder(wave, fs, receiver=receiver)
    dec = receive.make_decoder(wave, fs, receiver=receiver)
    a, b = noise(20000, 3), noise(3000, 4)
    live = Scripted([("samples", a), ("gap", 20000, 5000, "time"), ("samples", b)])
    live.fs = fs
    live.attach(dec)
    it = live.blocks(1 << 16)
    dec.push(next(it))
    assert dec.rx.get_state() != fresh.rx.get_state()  # the receiver has moved on
    x = next(it)  # the gap: no bridge, the receiver restarted
    assert len(x) == 0 and dec.rx.get_state() == fresh.rx.get_state()
    if fs != 2e6:
        assert dec.rc.get_state() == fresh.rc.get_state()
    (g,) = live.take_gaps()
    assert (g["kind"], g["sample"], g["lost"], g["cause"], g["receiver"], g["bridged"]) == \
        ("gap", 20000, 5000, "time", "searching", 0)
    # a record of the empty push sits at the gap; later ones past the samples lost
    (r,) = [r for r in live.place(dec.push(x)) if r["kind"] == "symbols"]
    assert r["sample"] == 20000 and r["time_s"] == 20000 / fs
    np.testing.assert_array_equal(next(it), b)
    assert live.offset == 5000
    (r,) = [r for r in live.place(dec.push(b)) if r["kind"] == "symbols"]
    assert r["sample"] == 20000 + 5000 + 3000


def test_a_restart_drops_a_locked_decoder_to_searching_with_the_gap_as_reason():
    wave = receive.Wave(kind="continuous", code="gold:7:3", chip_rate=1e6, symbol_rate=1e6 / 127)
    dec = receive.make_decoder(wave, 2e6, receiver="continuous")
    dec.locked = True  # as after a lock record
    dec.restart()
    recs = dec.push(np.zeros(0, np.complex64))
    assert [(r["kind"], r.get("reason")) for r in recs] == [("unlock", "gap in the input"), ("symbols", None)]
    assert recs[1]["state"] == "searching" and not dec.locked
    assert dec.unlocks == 1


class ScriptedBus(sources.NatsInput):
    """A bus stream playing a fixed list of events (no server)."""

    def __init__(self, events):
        sources.LiveInput.__init__(self)
        self.fs = FS
        self.data_path = "nats://scripted/x"
        self._script = events

    def _events(self, block):
        yield from self._script


@pytest.mark.parametrize("receiver", ["burst", "continuous"])
def test_bus_stream_a_missing_frame_restarts_a_tracking_receiver_and_publisher_gaps_stay_bridged(receiver):
    """A frame missing on the bus is a loss of unknown length at its stream
    position; the publisher's own gaps (listed after the samples, already
    bridged with zeros in them) are only reported."""
    a, b = noise(4000, 5), noise(4000, 6)
    live = ScriptedBus([("samples", a), ("gap", 4000, -1, "frames"), ("samples", b), ("gap", 1000, 300, "overflow")])
    if receiver == "burst":
        dec = BurstLike()
    else:
        wave = receive.Wave(kind="continuous", code="gold:7:3", chip_rate=1e6, symbol_rate=1e6 / 127)
        dec = receive.make_decoder(wave, FS * 2, receiver="continuous")
        restarts = []
        dec.restart = lambda: restarts.append(live.samples)
    live.attach(dec)
    out = list(live.blocks(1 << 16))
    assert [len(x) for x in out] == [4000, 0, 4000, 0]
    g1, g2 = live.take_gaps()
    tracking = receiver != "burst"
    assert (g1["sample"], g1["lost"], g1["cause"], g1["receiver"], g1["bridged"]) == \
        (4000, None, "frames", "searching" if tracking else "bridged", 0)
    assert (g2["sample"], g2["lost"], g2["cause"], g2["receiver"], g2["bridged"]) == (1000, 300, "overflow",
                                                                                      "bridged", 300)
    if tracking:
        assert restarts == [4000]  # once, at the missing frame
    assert (live.lost, live.unknown, live.offset) == (300, 1, 0)


def test_a_clock_step_back_does_not_restart_a_tracking_receiver():
    """The device's time went back, no sample was lost: the loops go on."""
    wave = receive.Wave(kind="continuous", code="gold:7:3", chip_rate=1e6, symbol_rate=1e6 / 127)
    dec = receive.make_decoder(wave, FS * 2, receiver="continuous")
    restarts = []
    dec.restart = lambda: restarts.append(True)
    a, b = noise(3000, 7), noise(2000, 8)
    live = Scripted([("samples", a), ("gap", 3000, -250, "clock"), ("samples", b), ("gap", 5000, 10, "time")])
    live.attach(dec)
    out = list(live.blocks(1 << 16))
    g1, g2 = live.take_gaps()
    assert (g1["cause"], g1["overlap"], g1["receiver"], g1["bridged"]) == ("clock", 250, "bridged", 0)
    assert (g2["cause"], g2["receiver"]) == ("time", "searching") and restarts == [True]  # only at the loss
    np.testing.assert_array_equal(np.concatenate(out), np.concatenate([a, b]))
    assert (live.offset, live.lost, live.unknown) == (10, 10, 0)
