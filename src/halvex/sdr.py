"""Live input from SDR hardware through SoapySDR.

    from halvex.sdr import SoapySource

    with SoapySource("driver=rtlsdr", freq=1575.42e6, rate=2.048e6, gain=30) as src:
        for block in src:
            for gap in block.gaps:          # samples the device lost before this block
                print("lost", gap.lost, "at", gap.position, gap.kind)
            use(block.samples, block.start)  # complex64, time-line position of samples[0]

A block's `start` counts samples on the device's time line: every sample
delivered plus every sample known lost, so a gap shows as a jump of the
position. A gap's `lost` is -1 when the driver reported an overflow without
hardware time to measure it; its `kind` is "overflow", "time" (hardware time
jumped with no overflow reported), "corruption" or "clock" (time went
backwards). A device that stops streaming raises DeviceLost; one that sends
nothing within `timeout` seconds raises TimeoutError.
"""

from collections import namedtuple

from halvex import iqcast as _iqcast

Gap = namedtuple("Gap", "position lost kind")
Block = namedtuple("Block", "samples start gaps")

_native = getattr(_iqcast, "SoapySource", None)
AVAILABLE = _native is not None

if AVAILABLE:
    DeviceError = _iqcast.DeviceError
    DeviceLost = _iqcast.DeviceLost
else:
    class DeviceError(OSError):
        """No SDR matches the arguments, or it cannot be opened."""

    class DeviceLost(DeviceError):
        """The SDR stopped streaming."""


def parse_device_args(text):
    """A SoapySDR argument string ("driver=x,serial=y") as a dict (for metadata)."""
    out = {}
    for item in str(text).split(","):
        item = item.strip()
        if not item:
            continue
        k, sep, v = item.partition("=")
        out[k.strip()] = v.strip() if sep else ""
    return out


class SoapySource:
    """An SDR's receive stream (see the module's description).

    Keywords: freq and bandwidth in Hz, rate in samples per second, gain in dB
    (turns automatic gain control off), agc (True or False), antenna, channel,
    block (samples per read), timeout (seconds, None: wait for ever). Each
    setting is checked against what the device offers: ValueError names the
    offer; DeviceError when no device matches."""

    def __init__(self, args="", *, freq=None, rate=None, bandwidth=None, gain=None, agc=None, antenna=None,
                 channel=0, block=1 << 16, timeout=None):
        if not AVAILABLE:
            raise DeviceError("this halvex was built without SoapySDR: install it (Debian: libsoapysdr-dev) and "
                              "rebuild halvex")
        self.args = args
        self._src = _native(args, freq=freq, rate=rate, bandwidth=bandwidth, gain=gain, agc=agc, antenna=antenna,
                            channel=channel, block=block, timeout=timeout)

    def read(self, n=None, out=None, **kw):
        """The next Block: at most n contiguous samples (empty at the end of a finite stream)."""
        samples, start, gaps = self._src.read(n, out, **kw)
        return Block(samples, start, [Gap(*g) for g in gaps])

    def __iter__(self):
        for samples, start, gaps in self._src:
            yield Block(samples, start, [Gap(*g) for g in gaps])

    def close(self):
        self._src.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __getattr__(self, name):
        # position, delivered, overflows, lost, unknown_losses, gap_count, ended, rate, freq, bandwidth,
        # gain, agc, hardware_time, mtu, settings, block, timeout, closed
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._src, name)
