"""Live inputs of the `halvex` command: an SDR ("soapy:ARGS") or a stream on
the bus ("nats://SERVER/NAME"), offered to `decode` and `publish` in the shape
of a capture (fs, fc, metadata, blocks()), with every lost sample accounted
for.

A gap is never hidden. For a burst receiver the samples a device lost are
bridged with zeros, so the stream position of every later sample stays its
position on the device's time line and the records of the burst receiver keep
their sample numbers; a burst the gap cut through is still decoded from what
arrived (and its frame fails its check). A gap longer than FILL_MAX samples is bridged with FILL_MAX
zeros (enough for every burst in progress to finish) and the positions of
later records are moved on by the rest. A tracking receiver is restarted at
a gap instead (it drops to searching). Each gap becomes one record
{"kind": "gap", "cause": ..., ...} among the receiver's records, the progress line shows the real-time
margin and the samples lost, and the summary counts them.

`record` writes a device to a SigMF capture: the time line sample for sample
(gaps as zeros), the device settings in the global object and every gap as an
annotation.
"""

import asyncio
import json
import math
import os
import time

import numpy as np

from halvex.distributed import ControlError
from halvex.receive import EXT, UsageError

FILL_MAX = 1 << 22  # longest bridge of zeros pushed through a receiver for one gap
NATS_IDLE_S = 60.0  # a bus stream that sends nothing for this long has stopped


def is_live(name):
    return isinstance(name, str) and (name.startswith("soapy:") or name.startswith("nats://"))


def gap_record(position, lost, cause, fs, **extra):
    """The output record of one gap: where it starts on the time line, how many samples were lost (None when
    unknown), why (overflow, time, clock, frames) and what the receiver did about it."""
    rec = {"kind": "gap", "sample": int(position), "time_s": position / fs if fs else None,
           "lost": int(lost) if lost is not None and lost >= 0 else None, "cause": cause, **extra}
    if cause == "clock" and lost is not None and lost < 0:
        rec["overlap"] = int(-lost)  # hardware time went back by this many samples
    return rec


class LiveInput:
    """What the command's loops need of a live source: fs, fc, metadata,
    blocks(block) (the time line with gaps bridged), and the gap records,
    time-line placing of records, progress and summary around it."""

    live = True  # what the decode loop looks for
    data_path = ""
    n_samples = None
    annotations = ()

    def __init__(self):
        self.metadata = {}
        self.fs = 0.0
        self.fc = 0.0
        self.offset = 0  # time-line samples not pushed through the receiver (gaps beyond FILL_MAX)
        self.gaps = []  # gap records, in order
        self._new_gaps = []
        self.samples = 0  # time-line samples handed out (bridges included)
        self.lost = 0
        self.unknown = 0
        self.failure = None  # why the source stopped early (the device vanished, the bus went quiet)
        self.interrupted = False  # stopped by an interrupt while waiting for samples
        self.waited = 0.0  # seconds spent waiting for samples
        self.t0 = time.monotonic()
        self._restart = None  # a tracking receiver's decoder, restarted at every gap

    def attach(self, dec):
        """The decoder the blocks go to (halvex.receive). A burst receiver has
        every gap bridged with zeros; a tracking receiver cannot coast through
        a hole in its code and carrier phase, so it is restarted at the gap (it
        drops to searching, its loss of lock recorded there) and the gap record
        says so."""
        self._restart = None if getattr(dec, "kind", "burst") == "burst" else dec

    # -- what a source provides
    def _events(self, block):
        """Yields ("samples", array) and ("gap", position, lost, cause) in time-line order."""
        raise NotImplementedError

    def close(self):
        pass

    # -- the time line for a receiver
    def blocks(self, block):
        for ev in self._timed(self._events(block)):
            if ev[0] == "samples":
                self.samples += len(ev[1])
                yield ev[1]
                continue
            _, pos, lost, cause = ev
            # a clock stepping back loses no sample: the loops go on through it
            restart = self._restart is not None and (cause != "clock" or lost > 0)
            fill = min(lost, FILL_MAX) if lost > 0 and not restart else 0
            rec = gap_record(pos, lost, cause, self.fs, receiver="searching" if restart else "bridged", bridged=fill)
            if lost > 0:
                self.lost += lost
            elif lost < 0 and cause != "clock":
                self.unknown += 1
            self.gaps.append(rec)
            self._new_gaps.append(rec)
            for k in range(0, fill, block):
                n = min(block, fill - k)
                self.samples += n
                yield np.zeros(n, np.complex64)
            if restart:
                self._restart.restart()
                # an empty push: the loss of lock is placed at the gap, then the gap record follows
                yield np.zeros(0, np.complex64)
            if lost > fill:
                self.offset += lost - fill

    def _timed(self, events):
        it = iter(events)
        while True:
            t = time.monotonic()
            try:
                ev = next(it)
            except StopIteration:
                return
            self.waited += time.monotonic() - t
            yield ev

    def take_gaps(self):
        """The gap records found since the last call."""
        out, self._new_gaps = self._new_gaps, []
        return out

    def place(self, recs):
        """Records of the receiver moved to time-line positions."""
        if self.offset:
            for r in recs:
                r["sample"] += self.offset
                r["time_s"] = r["sample"] / self.fs
        return recs

    def progress(self):
        """Progress-line fields: the real-time margin (how many times faster than the samples arrive the
        processing runs) and the losses."""
        busy = max(time.monotonic() - self.t0 - self.waited, 1e-9)
        margin = self.samples / self.fs / busy if self.fs else 0.0
        return {"margin": f"{margin:.1f}x", "lost": self.lost, "gaps": len(self.gaps)}

    def summary(self):
        s = f"{self.data_path}: {len(self.gaps)} gap(s), {self.lost} samples lost"
        if self.unknown:
            s += f" and {self.unknown} loss(es) of unknown length"
        return s


# ------------------------------------------------------------------ soapy

def device_options(args):
    """The SoapySource keywords from the command's device options."""
    rate = getattr(args, "device_rate", None)
    if rate is None:
        rate = getattr(args, "fs", None)
    freq = getattr(args, "freq", None)
    if freq is None:
        freq = getattr(args, "fc", None)
    agc = getattr(args, "agc", None)
    if agc is not None and getattr(args, "gain", None) is not None and agc:
        raise UsageError("give --gain or --agc, not both")
    return dict(freq=freq, rate=rate, bandwidth=getattr(args, "bandwidth", None), gain=getattr(args, "gain", None),
                agc=agc, antenna=getattr(args, "antenna", None), channel=getattr(args, "channel", 0) or 0)


def open_device(uri, timeout=5.0, block=1 << 16, **opts):
    """A SoapySource for "soapy:ARGS"; UsageError for what the device refuses, ControlError when it is
    not there."""
    from halvex import sdr

    args = uri[len("soapy:"):]
    try:
        return sdr.SoapySource(args, timeout=timeout, block=block, **opts)
    except ValueError as e:
        raise UsageError(f"{uri}: {_plain(e)}") from None
    except sdr.DeviceError as e:
        raise ControlError(f"{uri}: {_plain(e)}") from None


def _plain(e):
    s = str(e)
    return s[len("SoapySource: "):] if s.startswith("SoapySource: ") else s


class SoapyInput(LiveInput):
    def __init__(self, uri, *, block=1 << 16, timeout=5.0, **opts):
        super().__init__()
        self.data_path = uri
        self.src = open_device(uri, timeout=timeout, block=block, **opts)
        self.fs = float(self.src.rate)
        self.fc = float(self.src.freq)
        self.settings = self.src.settings

    def _events(self, block):
        from halvex import sdr

        while True:
            try:
                b = self.src.read(block)
            except (sdr.DeviceLost, TimeoutError) as e:
                self.failure = f"{self.data_path}: {_plain(e)}"
                return
            except InterruptedError:
                # Ctrl-C (forwarded to the interrupt flag while the read waited) or the flag itself:
                # the command stops here; the flag is lowered for what the command still does
                from halvex.interrupt import interrupt as hxi

                hxi.resume()
                self.interrupted = True
                return
            for g in b.gaps:
                yield ("gap", g.position, g.lost, g.kind)
            if not len(b.samples):
                return  # the device ended the stream
            yield ("samples", b.samples)

    def close(self):
        self.src.close()

    def descriptor_extra(self):
        return {"device": self.settings, "gaps": self.gaps, "lost": self.lost}


# ------------------------------------------------------------------- nats

def _split_nats(uri):
    from halvex import distributed as dist

    rest = uri[len("nats://"):]
    server, sep, name = rest.rpartition("/")
    if not sep or not server:
        raise UsageError(f"{uri}: expected nats://host:port/NAME")
    dist.check_server("nats://" + server)
    dist.check_name(name)
    return "nats://" + server, name


async def _descriptor(url, name):
    from halvex import distributed as dist

    nc = await dist.connect(url)
    try:
        kv = await dist.open_bucket(nc.jetstream())
        e = await dist.kv_get(kv, f"stream.{name}")
        return json.loads(e.value) if e is not None and e.value else None
    finally:
        await nc.close()


class NatsInput(LiveInput):
    """The work queue of a stream that `halvex publish` fills; every block is
    acknowledged once the records it produced are written."""

    def __init__(self, uri, *, idle_s=NATS_IDLE_S):
        from halvex import iqcast

        super().__init__()
        self.data_path = uri
        self.url, self.name = _split_nats(uri)
        desc = asyncio.run(_descriptor(self.url, self.name))
        try:
            self.src = iqcast.StreamSource(f"{self.url}/{self.name}", mode="work_queue", timeout=idle_s)
        except OSError as e:
            raise ControlError(f"{uri}: {e}") from None
        self._first = None
        self.desc = desc or {}
        if desc:
            self.fs = float(desc.get("fs") or 0.0)
            self.fc = float(desc.get("fc") or 0.0)
            if desc.get("waveform"):
                self.metadata[f"{EXT}:waveform"] = desc["waveform"]
            if desc.get("cn0_dbhz") is not None:
                self.metadata[f"{EXT}:cn0_dbhz"] = desc["cn0_dbhz"]
            if desc.get("doppler_hz") is not None:
                self.metadata[f"{EXT}:doppler_span_hz"] = 2 * desc["doppler_hz"]
        if not self.fs:
            self._first = self._recv()  # the stream says its rate in every frame
            if self._first is None or self._first.eos:
                raise ControlError(f"{uri}: the stream ended before its first block")
            self.fs, self.fc = float(self._first.fs), float(self._first.fc)

    def _recv(self):
        try:
            return self.src.recv()
        except TimeoutError:
            self.failure = f"{self.data_path}: nothing received for {self.src.timeout:g} s"
        except InterruptedError:
            from halvex.interrupt import interrupt as hxi

            hxi.resume()
            self.interrupted = True
        except OSError as e:
            self.failure = f"{self.data_path}: {e}"
        return None

    def _events(self, block):
        expected = 0
        held = None
        blk = self._first
        while True:
            if blk is None:
                blk = self._recv()
                if blk is None:
                    break
            if held is not None:
                held.ack()  # its records are written by now
                held = None
            if blk.eos:
                break
            if blk.seq < expected:  # delivered again: taken already
                blk.ack()
                blk = None
                continue
            if blk.seq > expected:
                yield ("gap", self.samples, -1, "frames")
            expected = blk.seq + 1
            held = blk
            blk = None
            yield ("samples", held.samples)
        if held is not None:
            held.ack()
        # the publisher bridged the gaps it found with zeros and lists them at the end
        try:
            desc = asyncio.run(_descriptor(self.url, self.name)) or {}
        except ControlError:
            desc = {}
        for g in desc.get("gaps") or ():
            yield ("gap", g["sample"], -1 if g.get("lost") is None else g["lost"], g.get("cause", "overflow"))

    def blocks(self, block):
        # the publisher bridged its own gaps with zeros, and their records arrive after the samples they sit
        # in: no bridge of our own for them; a frame missing from the bus is a loss of unknown length here,
        # at which a tracking receiver is restarted
        for ev in self._timed(self._events(block)):
            if ev[0] == "samples":
                self.samples += len(ev[1])
                yield ev[1]
                continue
            _, pos, lost, cause = ev
            restart = cause == "frames" and self._restart is not None
            rec = gap_record(pos, lost, cause, self.fs, receiver="searching" if restart else "bridged",
                             bridged=lost if lost > 0 and not restart else 0)
            if lost > 0:
                self.lost += lost
            else:
                self.unknown += 1
            self.gaps.append(rec)
            self._new_gaps.append(rec)
            if restart:
                self._restart.restart()
            yield np.zeros(0, np.complex64)  # an empty push, after which the decode loop writes the record

    def close(self):
        self.src.close()


def open_input(uri, args, block=1 << 16):
    """The live input a command names (soapy:ARGS or nats://SERVER/NAME)."""
    if uri.startswith("soapy:"):
        return SoapyInput(uri, block=block, **device_options(args))
    return NatsInput(uri)


# ----------------------------------------------------------------- record

def record(uri, path, duration_s, opts, *, sample_type="cf32", block=1 << 16, stop=None, progress=None):
    """Records `duration_s` seconds of the device's time line to a SigMF
    capture; returns (samples, gap records, failure or None)."""
    from halvex import __version__, capfile
    from halvex.capture import update_sigmf_meta

    if not path.endswith(".sigmf-data"):
        raise UsageError(f"{path}: a recording is SigMF: give a path ending in .sigmf-data")
    d = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(d):
        raise UsageError(f"{path}: the directory {d} does not exist")
    if not (math.isfinite(duration_s) and duration_s > 0):
        raise UsageError("--duration must be a positive number of seconds")
    src = SoapyInput(uri, block=block, **opts)
    total = int(round(duration_s * src.fs))
    if total < 1:
        raise UsageError("--duration is shorter than one sample")
    t0 = time.time()
    written = 0
    gaps = []
    try:
        with capfile.Writer(path, src.fs, file_type="sigmf", sample_type=sample_type, fc=src.fc, t0=t0) as wr:
            for ev in src._timed(src._events(block)):
                if ev[0] == "gap":
                    _, pos, lost, kind = ev
                    fill = min(lost, total - written) if lost > 0 else 0
                    gaps.append((pos, lost, kind, fill))
                    for k in range(0, fill, block):
                        wr.write(np.zeros(min(block, fill - k), np.complex64))
                    written += fill
                    src.samples += fill
                    if lost > 0:
                        src.lost += lost
                else:
                    x = ev[1][: total - written]
                    wr.write(x)
                    written += len(x)
                    src.samples += len(x)
                    if progress:
                        progress(len(x), src)
                if written >= total or (stop is not None and stop.hit):
                    break
    finally:
        src.close()
    if src.interrupted and stop is not None:
        stop.hit = True

    settings = src.settings

    def annotate(doc):
        g = doc["global"]
        g["core:description"] = f"halvex recording of {uri}"
        g["core:generator"] = f"halvex {__version__}"
        g["core:hw"] = " ".join(v for v in (settings.get("driver"), settings.get("hardware")) if v)
        g[f"{EXT}:device"] = {"args": uri[len("soapy:"):], **settings}
        g[f"{EXT}:lost"] = src.lost
        ann = []
        for pos, lost, kind, fill in gaps:
            a = {"core:sample_start": int(pos), "core:label": "gap", f"{EXT}:cause": kind,
                 f"{EXT}:lost": int(lost) if lost >= 0 else None}
            if fill > 0:
                a["core:sample_count"] = int(fill)
                a["core:comment"] = f"{kind}: {lost} samples lost, recorded as zeros"
            else:
                a["core:comment"] = f"{kind}: samples lost, how many the device did not say"
            ann.append(a)
        doc["annotations"] = ann

    update_sigmf_meta(path[: -len(".sigmf-data")] + ".sigmf-meta", annotate)
    recs = [gap_record(p, l, k, src.fs, recorded_as_zeros=f) for p, l, k, f in gaps]
    return written, recs, src.failure
