"""Many streams, many machines: `halvex publish` and `halvex worker`.

The sample path is native: a publisher's StreamSink(work_queue=True) stores
every block as one frame in the JetStream work queue of the stream's name
(stream HX_WORK_<name>, subjects work.<name>.>), and the worker that owns the
stream reads it with StreamSource(mode="work_queue") (durable pull consumer
HX_PULL_<name>, explicit acknowledgement, AckWait 5 s).

The control path uses nats-py:
  - key-value bucket HX_RECEIVE:
      stream.<name>  the publisher's descriptor (JSON: waveform, fs, fc, the
                     receiver and its settings; "frames" once the stream has
                     ended)
      lease.<name>   the owner (JSON), created if absent, renewed by
                     compare-and-set on its revision, taken over when its
                     revision has not moved for the lease time
      ckpt.<name>    checkpoint: one JSON line (last frame sequence covered,
                     stream sample position, records so far) then the
                     decoder's state blob (the receiver's with what turns
                     its output into records); written by compare-and-set
                     only
      done.<name>    set when the stream has been received to its end
  - results: JetStream stream HX_RESULTS, subject results.<name>, one message
    per record (the JSON record of `halvex decode`), message id
    "<name>:<sample>" for a burst, "<name>:<kind>:<sample>" otherwise, inside a 10-minute duplicate window, so a replay after a
    failover stores nothing twice.

A block is acknowledged only after the results it produced are stored and the
checkpoint covering it is written: a worker that dies loses nothing (its
unacknowledged frames come back after AckWait) and a successor resumes the
receiver bit for bit from the checkpoint, dropping frames the checkpoint
already covers and putting redelivered frames back in sequence order.
"""

import asyncio
import json
import math
import os
import re
import socket
import sys
import time
import uuid

from halvex.receive import UsageError

BUCKET = "HX_RECEIVE"
RESULTS_STREAM = "HX_RESULTS"
RESULTS_DUPLICATE_WINDOW_S = 600.0
ACK_WAIT_S = 5.0  # the work queue consumer's acknowledgement wait (native)
MAX_HELD = 256  # frames held unacknowledged before a checkpoint is forced (the consumer allows 1000)
NAME_RE = re.compile(r"[A-Za-z0-9_-]{1,128}\Z")
SERVER_RE = re.compile(r"nats://[A-Za-z0-9.:\[\]_-]+\Z")
RELEASED = b"released"  # lease value of a stream given up with frames maybe unacknowledged
HANDED_BACK = b"handed back"  # ... with every frame received in order acknowledged


class ControlError(Exception):
    """The bus failed us (server unreachable, a store refused): one line, exit status 1."""


class LostLease(Exception):
    """Another worker owns the stream now."""


class InvalidControl(Exception):
    """A stream's descriptor or checkpoint that no worker can use: the stream
    is parked (marked failed with this reason) instead of being retried."""


class Interrupted(KeyboardInterrupt):
    """The worker was stopped by SIGINT or SIGTERM; `handed_back` names the
    stream it gave back to the pool (or is None)."""

    def __init__(self, handed_back=None, signum=None):
        super().__init__(handed_back)
        self.handed_back = handed_back
        self.signum = signum


def check_name(name):
    if not isinstance(name, str) or not NAME_RE.match(name):
        raise UsageError(f"stream name {name!r}: use 1 to 128 letters, digits, '_' or '-'")
    return name


def check_server(url):
    if not SERVER_RE.match(url or ""):
        raise UsageError(f"server {url!r}: expected nats://host:port")
    return url


# ------------------------------------------------- control data from the bus

MAX_CONTROL_BYTES = 1 << 20  # a descriptor or checkpoint head
MAX_CONTROL_DEPTH = 8  # nesting of JSON arrays and objects
_JSON_STRING = re.compile(r'"(?:[^"\\]|\\.)*"')


def _short(v):
    r = repr(v)
    return r if len(r) <= 40 else r[:37] + "..."


def load_control(raw, what):
    """A JSON document from the bus, parsed only when small and shallow enough,
    with NaN and Infinity refused; InvalidControl otherwise."""
    if len(raw) > MAX_CONTROL_BYTES:
        raise InvalidControl(f"its {what} is larger than {MAX_CONTROL_BYTES} bytes")
    try:
        text = bytes(raw).decode("utf-8")
    except UnicodeDecodeError:
        raise InvalidControl(f"its {what} is not UTF-8 text") from None
    # the depth is measured before parsing (the parser recurses once a level)
    depth = level = 0
    for c in _JSON_STRING.sub("", text):
        if c in "[{":
            level += 1
            depth = max(depth, level)
        elif c in "]}":
            level -= 1
    if depth > MAX_CONTROL_DEPTH:
        raise InvalidControl(f"its {what} nests deeper than {MAX_CONTROL_DEPTH} levels")

    def no_constant(c):
        raise ValueError(f"{c} is not a number here")

    try:
        return json.loads(text, parse_constant=no_constant)
    except (ValueError, RecursionError) as e:
        raise InvalidControl(f"its {what} is not valid JSON ({e})") from None


def _int(d, key, what, lo=0, hi=(1 << 63) - 1, none=False):
    v = d.get(key)
    if v is None and none:
        return None
    if isinstance(v, bool) or not isinstance(v, int) or not lo <= v <= hi:
        raise InvalidControl(f"its {what} field {key!r} is {_short(v)}: expected an integer in [{lo}, {hi}]")
    return v


def _num(d, key, what, lo=-math.inf, hi=math.inf, positive=False):
    v = d.get(key)
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) or not lo <= v <= hi \
            or (positive and v <= 0):
        rng = "a positive number" if positive else f"a number in [{lo:g}, {hi:g}]"
        raise InvalidControl(f"its {what} field {key!r} is {_short(v)}: expected {rng}")
    return float(v)


def check_descriptor(desc):
    """The descriptor of a stream, checked field by field (types, ranges,
    inline codes only: a descriptor never names a file) before anything is
    built from it."""
    if not isinstance(desc, dict):
        raise InvalidControl(f"its descriptor is {type(desc).__name__}, not a JSON object")
    from halvex.receive import Wave

    if not isinstance(desc.get("waveform"), dict):
        raise InvalidControl("its descriptor has no waveform object")
    try:
        Wave.from_meta(desc["waveform"], inline_only=True)
    except UsageError as e:
        raise InvalidControl(f"its descriptor's {e}") from None
    _num(desc, "fs", "descriptor", positive=True)
    if desc.get("fc") is not None:
        _num(desc, "fc", "descriptor")
    if "receiver" in desc and not isinstance(desc["receiver"], str):
        raise InvalidControl(f"its descriptor's receiver is {_short(desc['receiver'])}")
    for key in ("cn0_dbhz", "doppler_hz", "pfa", "pd"):
        if key in desc:
            _num(desc, key, "descriptor")
    for key in ("n_samples", "frames", "samples"):
        if key in desc:
            _int(desc, key, "descriptor", none=True)
    return desc


def check_checkpoint(meta, published, end, n_samples):
    """The head of a checkpoint against its stream: `published` messages were
    ever stored in the work queue (frames and the end-of-stream frame), `end`
    is the descriptor's frame count (or None), `n_samples` the capture's
    length (or None). Returns (next frame, samples, records, end)."""
    if not isinstance(meta, dict):
        raise InvalidControl("its checkpoint head is not a JSON object")
    seq = _int(meta, "seq", "checkpoint", -1, max(published - 1, -1))
    ck_end = _int(meta, "end", "checkpoint", 0, max(published - 1, 0), none=True)
    if ck_end is not None:
        if end is not None and ck_end != end:
            raise InvalidControl(f"its checkpoint ends the stream at frame {ck_end}, its descriptor at {end}")
        end = ck_end
    if end is not None and seq + 1 > end:
        raise InvalidControl(f"its checkpoint covers frame {seq}, beyond the end of the stream ({end} frames)")
    samples = _int(meta, "samples", "checkpoint", 0, (1 << 63) - 1 if n_samples is None else n_samples)
    records = _int(meta, "records", "checkpoint", 0, samples)
    return seq + 1, samples, records, end


# ------------------------------------------------------------- control path

TRANSIENT = ()


def _transient():
    global TRANSIENT
    if not TRANSIENT:
        import nats.errors as ne
        import nats.js.errors as je

        TRANSIENT = (ne.TimeoutError, ne.NoRespondersError, ne.ConnectionClosedError, ne.StaleConnectionError,
                     ne.OutboundBufferLimitError, je.ServiceUnavailableError, asyncio.TimeoutError,
                     ConnectionError)
    return TRANSIENT


async def retry(fn, *, seconds=60.0):
    """fn() again while the server is away (reconnecting, restarting)."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return await fn()
        except _transient():
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.2)


async def connect(url):
    import nats

    async def quiet(*_):
        pass

    # Once connected the client reconnects for ever; a server that is not
    # there at the start is reported at once.
    host, _, port = url[len("nats://"):].rpartition(":")
    try:
        socket.create_connection((host.strip("[]") or "127.0.0.1", int(port or 4222)), timeout=5).close()
        return await asyncio.wait_for(
            nats.connect(url, max_reconnect_attempts=-1, reconnect_time_wait=0.2, connect_timeout=5,
                         error_cb=quiet, disconnected_cb=quiet, reconnected_cb=quiet, closed_cb=quiet), 15)
    except Exception as e:  # nats-py raises several types for an unreachable server
        raise ControlError(f"{url}: cannot connect ({e.__class__.__name__}: {e})") from None


async def open_bucket(js):
    from nats.js.api import KeyValueConfig, StorageType

    async def make():
        try:
            return await js.key_value(BUCKET)
        except Exception as e:
            import nats.js.errors as je

            if not isinstance(e, (je.BucketNotFoundError, je.NotFoundError)):
                raise
        return await js.create_key_value(KeyValueConfig(bucket=BUCKET, history=1, storage=StorageType.FILE))

    return await retry(make)


async def open_results(js):
    from nats.js.api import StorageType, StreamConfig

    async def make():
        import nats.js.errors as je

        try:
            await js.stream_info(RESULTS_STREAM)
            return
        except je.NotFoundError:
            pass
        try:
            await js.add_stream(StreamConfig(name=RESULTS_STREAM, subjects=["results.>"],
                                             duplicate_window=RESULTS_DUPLICATE_WINDOW_S,
                                             storage=StorageType.FILE))
        except je.BadRequestError:  # made meanwhile by another worker
            await js.stream_info(RESULTS_STREAM)

    await retry(make)


async def kv_get(kv, key):
    """The entry of `key`, or None."""
    import nats.js.errors as je

    try:
        return await retry(lambda: kv.get(key))
    except (je.KeyNotFoundError, je.KeyDeletedError):
        return None


# ---------------------------------------------------------------- publisher

RECEIVER_SETTINGS = ("receiver", "cn0_dbhz", "doppler_hz", "pfa", "pd")


def descriptor(cap, wave, **settings):
    """What a worker needs to receive the stream (`settings`: the keywords of
    receive.make_receiver), and "frames" once it has ended."""
    # as_meta gives every code in its inline form: a worker never reads a file
    return {"waveform": wave.as_meta(), "fs": cap.fs, "fc": cap.fc,
            **{k: settings[k] for k in RECEIVER_SETTINGS if k in settings},
            "capture": os.path.basename(cap.data_path), "n_samples": cap.n_samples, "frames": None}


async def _put_descriptor(url, name, desc, create, frame_bytes=0):
    import nats.js.errors as je

    nc = await connect(url)
    try:
        if frame_bytes > nc.max_payload:
            # found before anything is stored: a work queue takes whole frames only
            raise UsageError(f"a frame of {frame_bytes} bytes exceeds the server's message limit of "
                             f"{nc.max_payload}: give a smaller --block")
        kv = await open_bucket(nc.jetstream())
        value = json.dumps(desc).encode()
        if create:
            try:
                await retry(lambda: kv.create(f"stream.{name}", value))
            except je.KeyWrongLastSequenceError:
                raise UsageError(f"a stream named {name!r} was published on this server already: give a new "
                                 "name") from None
        else:
            await retry(lambda: kv.put(f"stream.{name}", value))
    finally:
        await nc.close()


def publish(url, name, cap, desc, *, block=1 << 16, rate="max", stop=None, progress=None):
    """Streams the capture onto the work queue of `name` (cf32, which carries
    the capture's samples unchanged); returns (frames, samples) sent."""
    from halvex import iqcast

    check_name(name)
    n = cap.n_samples if cap.n_samples is not None else block  # None: a live input, without end
    frame_bytes = 64 + 8 * min(block, max(n, 1))  # header + cf32 block
    asyncio.run(_put_descriptor(url, name, desc, create=True, frame_bytes=frame_bytes))
    try:
        sink = iqcast.StreamSink(f"{url}/{name}", "cf32", work_queue=True)
    except RuntimeError as e:
        raise ControlError(f"{url}: cannot open the work queue of {name!r} ({e})") from None
    frames = samples = 0
    t0 = time.monotonic()
    interrupted = False
    with sink:
        for x in cap.blocks(block):
            if rate == "realtime":
                wait = t0 + samples / cap.fs - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
            rc = sink.send(x, cap.fs, cap.fc)
            if rc == -7:
                raise UsageError(f"a block of {len(x)} samples exceeds the server's message limit: give a smaller "
                                 "--block")
            if rc != 0:
                raise ControlError(f"{url}: sending a block of {name!r} failed (rc={rc})")
            frames += 1
            samples += len(x)
            if progress:
                progress(len(x))
            if stop is not None and stop.hit:
                interrupted = True  # the stream ends here: what was sent is received to its end
                break
        sink.send_eos()
        sink.drain(timeout_ms=10000)
    desc = dict(desc, frames=frames, samples=samples)
    if hasattr(cap, "descriptor_extra"):  # a live input: its device and the gaps it bridged
        desc.update(cap.descriptor_extra())
    asyncio.run(_put_descriptor(url, name, desc, create=False))
    return frames, samples, interrupted


# ------------------------------------------------------------------ results

async def _read_results(url, name, follow, write):
    import nats.errors as ne
    import nats.js.errors as je
    from nats.js.api import DeliverPolicy

    subject = f"results.{name}"
    nc = await connect(url)
    try:
        js = nc.jetstream()
        kv = None

        async def state():
            """The stream's state line, and whether it is over."""
            nonlocal kv
            if kv is None:  # made by the first publisher or worker, maybe after we started
                try:
                    kv = await retry(lambda: js.key_value(BUCKET), seconds=10)
                except (je.BucketNotFoundError, je.NotFoundError):
                    pass
            done = await kv_get(kv, f"done.{name}") if kv is not None else None
            if done is not None:
                try:
                    d = json.loads(done.value)
                except ValueError:
                    d = {}
                if isinstance(d, dict) and d.get("failed"):
                    return f"parked as failed: {d['failed']}", True
                return "the stream is finished", True
            if kv is None or await kv_get(kv, f"stream.{name}") is None:
                return "no stream of this name was published on this server", not follow
            return "the stream is still being received", False

        if follow:
            await open_results(js)
        try:
            si = await retry(lambda: js.stream_info(RESULTS_STREAM, subjects_filter=subject), seconds=10)
            have = int((si.state.subjects or {}).get(subject, 0))
        except je.NotFoundError:
            have = 0
        count = 0
        if have or follow:
            sub = await retry(lambda: js.subscribe(subject, ordered_consumer=True, deliver_policy=DeliverPolicy.ALL),
                              seconds=10)
            pending = have
            while True:
                if not follow and count >= have:
                    break
                try:
                    m = await sub.next_msg(timeout=1.0)
                except ne.TimeoutError:
                    if follow and pending == 0 and (await state())[1]:
                        break
                    continue
                write(m.data.decode("utf-8", "replace"))
                count += 1
                pending = m.metadata.num_pending if m.metadata else 0
        return count, (await state())[0]
    finally:
        await nc.close()


def read_results(url, name, *, follow=False, write=print):
    """Writes (`write(line)`) the JSON records stored for stream `name`, in
    store order; with `follow`, goes on until the stream is finished. Returns
    (records written, the stream's state)."""
    check_name(name)
    return asyncio.run(_read_results(url, name, follow, write))


# ------------------------------------------------------------------- worker

def record_id(name, rec, k=0):
    """The message id of a result: NAME:SAMPLE for a burst, NAME:KIND:SAMPLE
    for the continuous receivers' records (a block's lock change, its
    symbols and its frames share the sample), with :K appended for the k-th
    (k > 0) record of one kind a block gave (several frames)."""
    kind = rec.get("kind", "burst")
    base = f"{name}:{rec['sample']}" if kind == "burst" else f"{name}:{kind}:{rec['sample']}"
    return base if k == 0 else f"{base}:{k}"


def _frames(desc):
    """The frame count a descriptor gives once its stream has ended, or None."""
    v = desc.get("frames") if isinstance(desc, dict) else None
    return v if isinstance(v, int) and not isinstance(v, bool) and v >= 0 else None


class Worker:
    """Takes streams from the work queues one at a time and receives each to
    its end (see the module's description)."""

    def __init__(self, url, *, names=None, checkpoint_every=1.0, lease_ttl=3.0, idle_exit=None, stream_idle=30.0,
                 log=None, monitor=None):
        self.url = url
        self.monitor = monitor  # a halvex.monitor.Monitor: the stream in hand and the pool's streams
        self.names = set(names) if names else None
        self.checkpoint_every = checkpoint_every
        self.lease_ttl = lease_ttl
        self.idle_exit = idle_exit
        self.stream_idle = stream_idle
        self.log = log or (lambda msg: None)
        self.id = f"{socket.gethostname()}-{os.getpid()}-{uuid.uuid4().hex[:6]}"
        self.seen = {}  # name -> (lease revision, when first seen at it)
        self.later = {}  # name -> when to look at a stream this worker could not receive again
        self.done = set()  # streams known to be finished
        self.finished = 0
        self.handed_back = None  # the stream given back when interrupted

    # -- pool
    async def run(self):
        self.nc = await connect(self.url)
        try:
            self.js = self.nc.jetstream()
            self.kv = await open_bucket(self.js)
            await open_results(self.js)
            watch = asyncio.ensure_future(self._watch_pool()) if self.monitor is not None else None
            idle_since = time.monotonic()
            while True:
                took = False
                for name in await self.discover():
                    lease = await self.acquire(name)
                    if lease is not None:
                        await self.work(name, lease)
                        took = True
                        break
                if took:
                    idle_since = time.monotonic()
                    continue
                if self.idle_exit is not None and time.monotonic() - idle_since > self.idle_exit:
                    return 0
                await asyncio.sleep(0.2)
        finally:
            if watch is not None:
                watch.cancel()
            await self.nc.close()

    async def _watch_pool(self):
        """Twice a second: the pool's streams, from the bucket and the work
        queues, to the monitor page."""
        seen = {}
        while True:
            try:
                rows = await pool_status(self.js, self.kv, seen)
            except asyncio.CancelledError:
                raise
            except Exception as e:  # the page must never take the worker down
                self.log(f"monitor: the pool's streams cannot be read ({e.__class__.__name__}: {e})")
                rows = None
            if rows is not None:
                self.monitor.streams(rows)
            self.monitor.flush()  # records of a stream that just ended
            await asyncio.sleep(0.5)

    async def discover(self):
        """Names of the work queues that are not finished, in name order."""
        infos = []
        try:
            while True:  # the server answers in pages
                page = await retry(lambda: self.js.streams_info(offset=len(infos)), seconds=5)
                infos += page
                if not page:
                    break
        except _transient():
            return []
        names = []
        for si in infos:
            cfg = si.config
            subj = cfg.subjects or []
            if not (cfg.name or "").startswith("HX_WORK_") or len(subj) != 1:
                continue
            m = re.fullmatch(r"work\.([A-Za-z0-9_-]{1,128})\.>", subj[0])
            if not m or (self.names is not None and m.group(1) not in self.names):
                continue
            names.append(m.group(1))
        out = []
        now = time.monotonic()
        for n in sorted(names):
            if n in self.done or self.later.get(n, 0) > now:
                continue
            if await kv_get(self.kv, f"done.{n}") is None:
                out.append(n)
            else:
                self.done.add(n)  # for good
        return out

    def _me(self):
        return json.dumps({"owner": self.id, "pid": os.getpid(), "host": socket.gethostname()}).encode()

    async def acquire(self, name):
        """[revision, take-over] of the lease on `name`, or None."""
        import nats.js.errors as je

        key = f"lease.{name}"
        try:
            try:
                return [await retry(lambda: self.kv.create(key, self._me()), seconds=5), False]
            except je.KeyWrongLastSequenceError:
                pass
            e = await kv_get(self.kv, key)
            if e is None:
                return None
            now = time.monotonic()
            first = self.seen.get(name)
            stale = first is not None and first[0] == e.revision and now - first[1] > self.lease_ttl
            free = e.value in (RELEASED, HANDED_BACK)
            if not free and not stale:
                if first is None or first[0] != e.revision:
                    self.seen[name] = (e.revision, now)
                return None
            rev = await retry(lambda: self.kv.update(key, self._me(), last=e.revision), seconds=5)
            self.seen.pop(name, None)
            return [rev, e.value != HANDED_BACK]
        except je.KeyWrongLastSequenceError:
            return None  # someone else was quicker
        except _transient():
            self.seen.clear()  # the server was away: no lease can be judged stale from that
            return None

    async def renew(self, name, lease):
        import nats.js.errors as je

        try:
            lease[0] = await retry(lambda: self.kv.update(f"lease.{name}", self._me(), last=lease[0]))
        except je.KeyWrongLastSequenceError:
            raise LostLease(name) from None

    async def release(self, name, lease, value=RELEASED):
        import nats.js.errors as je

        try:
            await retry(lambda: self.kv.update(f"lease.{name}", value, last=lease[0]), seconds=5)
        except (je.KeyWrongLastSequenceError, *_transient()):
            pass

    # -- one stream
    async def work(self, name, lease):
        try:
            await self._work(name, lease)
        except LostLease:
            self.log(f"lost the lease on {name}: another worker continues it")
        except InvalidControl as e:
            await self.park(name, lease, str(e))
        except UsageError as e:
            self.log(f"cannot receive {name}: {e}")
            self.later[name] = time.monotonic() + 10.0
            await self.release(name, lease, HANDED_BACK)  # nothing was received from it
        except (KeyboardInterrupt, asyncio.CancelledError):
            # Ctrl-C or SIGTERM: the stream is handed back at once (its
            # unacknowledged frames return to the queue after their
            # acknowledgement wait).
            await self.release(name, lease)
            self.handed_back = name
            raise
        except Exception as e:
            import nats.errors

            if isinstance(e, nats.errors.Error):
                raise  # the bus refused a store: the worker's own failure
            # Anything else is this stream's: it is handed back and looked
            # at again later, and this worker goes on with the others.
            self.log(f"{name}: {e.__class__.__name__}: {e}; handed back")
            self.later[name] = time.monotonic() + 30.0
            await self.release(name, lease)

    async def park(self, name, lease, reason):
        """Marks a stream whose control data is invalid failed, for good, and
        gives up its lease: no worker takes it again."""
        self.log(f"{name}: parked as failed: {reason}")
        await retry(lambda: self.kv.put(f"done.{name}", json.dumps(
            {"failed": reason, "owner": self.id}).encode()), seconds=10)
        self.done.add(name)
        await self.release(name, lease, HANDED_BACK)

    async def _descriptor(self, name):
        """The stream's descriptor, checked (InvalidControl); None when there is none."""
        e = await kv_get(self.kv, f"stream.{name}")
        if e is None:
            return None
        return check_descriptor(load_control(e.value, "descriptor"))

    async def _published(self, name):
        """Messages ever stored in the stream's work queue."""
        si = await retry(lambda: self.js.stream_info(f"HX_WORK_{name}"), seconds=10)
        return int(si.state.last_seq or 0)

    async def _work(self, name, lease):
        import nats.js.errors as je

        from halvex import iqcast
        from halvex.receive import Wave, make_decoder, monitor_update

        desc = await self._descriptor(name)
        if desc is None:
            raise UsageError("no descriptor (stream.<name> in the HX_RECEIVE bucket): publish with halvex "
                             "publish")
        try:
            wave = Wave.from_meta(desc["waveform"])
            fs = float(desc["fs"])
            # Every setting comes from the descriptor: whichever worker resumes
            # a stream builds the same receiver, so its checkpoint fits.
            dec = make_decoder(wave, fs, **{k: desc[k] for k in RECEIVER_SETTINGS if k in desc})
        except (UsageError, KeyError, TypeError, ValueError, OverflowError, MemoryError, AttributeError) as e:
            raise InvalidControl(f"its descriptor describes no receiver ({e})") from None
        ck_key = f"ckpt.{name}"
        ck = await kv_get(self.kv, ck_key)
        ck_rev = None
        next_seq, samples, records = 0, 0, 0
        end = _frames(desc)
        if ck is not None:
            head, _, blob = ck.value.partition(b"\n")
            meta = load_control(head, "checkpoint")
            next_seq, samples, records, end = check_checkpoint(meta, await self._published(name), end,
                                                               desc.get("n_samples"))
            try:
                dec.set_state(blob)
            except (ValueError, TypeError, OverflowError, MemoryError) as e:
                raise InvalidControl(f"its checkpoint does not fit the receiver ({e})") from None
            ck_rev = ck.revision
        if lease[1]:
            # The previous owner's unacknowledged frames come back once their
            # acknowledgement wait has run out: wait for that, so they arrive
            # first and in order (a later one is put back in order anyway).
            self.log(f"{self.id} takes over {name} after frame {next_seq - 1}")
            until = time.monotonic() + ACK_WAIT_S + 0.5
            while time.monotonic() < until:
                await asyncio.sleep(min(0.5, self.lease_ttl / 3))
                await self.renew(name, lease)
        else:
            self.log(f"{self.id} takes {name}")
        if ck is not None:
            # Re-written under our own revision: a previous owner that still
            # runs can no longer store a checkpoint.
            try:
                ck_rev = await retry(lambda: self.kv.update(ck_key, ck.value, last=ck_rev))
            except je.KeyWrongLastSequenceError:
                raise LostLease(name) from None

        st = {"rev": ck_rev}
        if self.monitor is not None:
            self.monitor.attach(None, fs=fs)
        held, pending = [], {}
        stores = []  # results on their way to the server, all stored before the next checkpoint

        async def store(data, msg_id):
            await retry(lambda: self.js.publish(f"results.{name}", data,
                                                headers={"Nats-Msg-Id": msg_id, "Hx-Worker": self.id}))

        async def stored():
            try:
                await asyncio.gather(*stores)
            finally:
                stores.clear()

        async def checkpoint():
            await stored()
            # `end` is kept too: the end-of-stream frame is consumed when it is
            # received and would not come back to a successor.
            meta = json.dumps({"seq": next_seq - 1, "samples": samples, "records": records, "end": end,
                               "owner": self.id})
            value = meta.encode() + b"\n" + dec.get_state()
            try:
                if st["rev"] is None:
                    st["rev"] = await retry(lambda: self.kv.create(ck_key, value))
                else:
                    st["rev"] = await retry(lambda: self.kv.update(ck_key, value, last=st["rev"]))
            except je.KeyWrongLastSequenceError:
                raise LostLease(name) from None
            for b in held:
                b.ack()
            held.clear()

        try:
            src = iqcast.StreamSource(f"{self.url}/{name}", "work_queue", timeout=0.2)
        except OSError as e:
            raise UsageError(f"its work queue cannot be opened ({e})") from None
        try:
            last_ck = last_renew = last_desc = last_frame = time.monotonic()
            while end is None or next_seq < end:
                now = time.monotonic()
                if now - last_renew > self.lease_ttl / 3:
                    await self.renew(name, lease)
                    last_renew = now
                if held and (now - last_ck >= self.checkpoint_every or len(held) >= MAX_HELD):
                    await checkpoint()
                    last_ck = now
                try:
                    b = src.recv()
                except TimeoutError:
                    if end is None and now - last_desc > 1.0:
                        # the end of stream may have been taken by a worker that died
                        end = _frames(await self._descriptor(name))
                        last_desc = now
                        if end is not None and end < next_seq:
                            raise InvalidControl(f"its descriptor ends the stream at {end} frames, but frame "
                                                 f"{next_seq - 1} was received")
                    if now - last_frame > self.stream_idle:
                        # A stream that stalls (its publisher paused or gone)
                        # must not hold this worker: it is handed back, all
                        # received in order checkpointed, and looked at later.
                        await checkpoint()
                        self.log(f"{name}: no frame for {self.stream_idle:g} s while waiting for frame {next_seq}: "
                                 "handed back")
                        self.later[name] = time.monotonic() + max(self.stream_idle, 10.0)
                        await self.release(name, lease, HANDED_BACK)
                        return
                    await asyncio.sleep(0)
                    continue
                except ValueError as e:
                    self.log(f"{name}: {e}")
                    continue
                except InterruptedError:
                    raise KeyboardInterrupt from None
                except OSError as e:  # connection lost: the client reconnects
                    self.log(f"{name}: {e}")
                    await asyncio.sleep(0.2)
                    continue
                last_frame = time.monotonic()
                if b.eos:
                    if b.seq < next_seq:
                        raise InvalidControl(f"its end of stream comes at frame {b.seq}, after frame "
                                             f"{next_seq - 1} was received")
                    end = b.seq
                    await checkpoint()
                    last_ck = time.monotonic()
                    continue
                if b.seq < next_seq:
                    held.append(b)  # covered already: acknowledged with the next checkpoint
                    continue
                if b.seq in pending:
                    continue  # delivered again while waiting for an earlier frame
                pending[b.seq] = b
                while next_seq in pending:
                    blk = pending.pop(next_seq)
                    x = blk.samples
                    recs = dec.push(x)
                    seen = {}
                    for r in recs:
                        key = (r.get("kind"), r["sample"])
                        seen[key] = seen.get(key, -1) + 1
                        # sent in this order; the acknowledgements are awaited together
                        stores.append(asyncio.ensure_future(store(json.dumps(r).encode(),
                                                                  record_id(name, r, seen[key]))))
                    if len(stores) >= MAX_HELD:
                        await stored()
                    records += len(recs)
                    samples += len(x)
                    next_seq += 1
                    if self.monitor is not None:
                        monitor_update(self.monitor, dec, x, recs)
                    held.append(blk)
            if hasattr(dec, "finish"):
                # what the decoder still holds at the end (frames inside the Viterbi traceback); a
                # successor resuming before the checkpoint below makes the same records, stored once by id
                for r in dec.finish():
                    stores.append(asyncio.ensure_future(store(json.dumps(r).encode(), record_id(name, r))))
                    records += 1
            await checkpoint()
            await retry(lambda: self.kv.put(f"done.{name}", json.dumps(
                {"records": records, "samples": samples, "frames": next_seq, "owner": self.id}).encode()))
            await self.release(name, lease, HANDED_BACK)
            self.finished += 1
            self.log(f"{self.id} finished {name}: {records} records in {samples} samples")
        finally:
            for t in stores:
                t.cancel()
            src.close()


async def pool_status(js, kv, seen):
    """One row per stream the bucket knows: name, state (finished, owned,
    free), owner, position (samples and seconds checkpointed), lag (frames
    waiting in the work queue) and checkpoint age (seconds since this
    process saw its revision move: no common clock needed). `seen` carries
    the revisions between calls."""
    import nats.js.errors as je

    try:
        keys = await kv.keys()
    except je.NoKeysError:
        return []
    names = sorted({k.split(".", 1)[1] for k in keys if k.startswith("stream.")})
    rows, now = [], time.monotonic()
    for n in names:
        row = {"name": n}
        desc = await kv_get(kv, f"stream.{n}")
        done = await kv_get(kv, f"done.{n}")
        lease = await kv_get(kv, f"lease.{n}")
        ck = await kv_get(kv, f"ckpt.{n}")
        fs = None
        try:
            fs = float(json.loads(desc.value)["fs"]) if desc is not None else None
        except (ValueError, KeyError, TypeError):
            pass
        if done is not None:
            row["state"] = "finished"
        elif lease is None or lease.value in (RELEASED, HANDED_BACK):
            row["state"] = "free"
        else:
            row["state"] = "owned"
            try:
                row["owner"] = str(json.loads(lease.value)["owner"])[:200]
            except (ValueError, KeyError, TypeError):
                row["owner"] = "?"
        if ck is not None:
            try:
                meta = json.loads(ck.value.partition(b"\n")[0])
                smp = int(meta["samples"])
                row["position"] = f"{smp} ({smp / fs:.3f} s)" if fs and fs > 0 else str(smp)
            except (ValueError, KeyError, TypeError, OverflowError):
                row["position"] = "?"
            rev, since = seen.get(n, (None, now))
            if rev != ck.revision:
                rev, since = ck.revision, now
            seen[n] = (rev, since)
            row["checkpoint_age_s"] = round(now - since, 1)
        if done is None:
            try:
                info = await js.stream_info(f"HX_WORK_{n}")
                row["lag"] = int(info.state.messages)
            except je.NotFoundError:
                pass
        rows.append(row)
    return rows


def run_worker(url, **kw):
    """Runs a worker until --idle-exit, SIGINT or SIGTERM (both raise
    Interrupted once the stream in hand is handed back)."""
    import signal

    import nats.errors

    w = Worker(url, **kw)
    got = []

    def on_term(signum, frame):
        # SIGTERM takes SIGINT's way: the handler in place (asyncio's, which
        # cancels the running task) ends the stream in hand with its hand-back.
        got.append(signum)
        handler = signal.getsignal(signal.SIGINT)
        if callable(handler):
            handler(signal.SIGINT, frame)
        else:
            raise KeyboardInterrupt

    try:
        old = signal.signal(signal.SIGTERM, on_term)
    except ValueError:  # not the main thread
        old = None
    try:
        return asyncio.run(w.run())
    except KeyboardInterrupt:
        raise Interrupted(w.handed_back, got[0] if got else signal.SIGINT) from None
    except nats.errors.Error as e:  # a store refused (not a passing outage: those are retried)
        raise ControlError(f"{url}: {e.__class__.__name__}: {e}") from None
    finally:
        if old is not None:
            signal.signal(signal.SIGTERM, old)
