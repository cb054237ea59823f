"""A live status page for a running receiver: waterfall and PSD of the input,
constellation of the latest symbols, C/N0 / Doppler / Doppler rate against
time with the lock state shaded, the list of bursts or frames, counters and,
for a worker pool, every stream the pool holds.

    from halvex.monitor import Monitor

    with Monitor(8090) as m:                       # http://127.0.0.1:8090/
        m.attach(rx, fs=fs)                        # read-outs taken after every update
        for x in blocks:
            bits = rx.push(x)
            m.update(samples=x, records=records_of(bits))
        m.finish()

The receive loop only hands a snapshot to a bounded queue, at most `rate_hz`
times a second (a full queue drops the snapshot, never blocks, and the records
it held wait for the next one); the page's server runs in threads of its own
and pushes updates to every open page as server-sent events. The page and its
script are files of this package: nothing is fetched from elsewhere.

The server binds to 127.0.0.1 by default. A bind to any other address needs
`allow_remote=True` and a `token`, which every request must carry (`?token=`
in the address, or an `Authorization: Bearer` header); without it the answer
is 403.
"""
import collections
import hmac
import http.server
import ipaddress
import json
import math
import os
import queue
import socket
import threading
import time
import urllib.parse

import numpy as np

STATIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "monitor_static")
STATIC = {"/": ("index.html", "text/html; charset=utf-8"),
          "/monitor.js": ("monitor.js", "text/javascript; charset=utf-8"),
          "/monitor.css": ("monitor.css", "text/css; charset=utf-8")}

STATES = ("searching", "refining", "tracking")
# What the page draws per burst or frame; other keys of a record are kept
# in the record list as they are.
RECORD_KEYS = ("kind", "index", "sample", "time_s", "doppler_hz", "cn0_dbhz", "snr_db", "sync_ok", "frame_ok",
               "state", "reason", "scid", "vcid", "mc_count", "lost_before", "n_bits")


def parse_bind(text):
    """'[HOST:]PORT' -> (host, port); a bare port binds to 127.0.0.1."""
    s = str(text).strip()
    host, sep, port = s.rpartition(":")
    if not sep:
        host, port = "127.0.0.1", s
    host = host.strip("[]") or "127.0.0.1"
    try:
        p = int(port)
    except ValueError:
        raise ValueError(f"--monitor {text!r}: expected [HOST:]PORT") from None
    if not 0 <= p <= 65535:
        raise ValueError(f"--monitor {text!r}: the port must lie in 0..65535")
    return host, p


def is_local(host):
    """True when `host` names only this machine (a loopback address or localhost)."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _finite(v):
    try:
        v = float(v)
    except (TypeError, ValueError):
        return None
    return v if math.isfinite(v) else None


def _plain(v):
    """A JSON-safe copy of a scalar (non-finite numbers become None)."""
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, np.integer)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        return _finite(v)
    if isinstance(v, str):
        return v[:200]
    return None


def _readouts(rx):
    """What a receiver reports of itself, as plain values (names absent on a
    receiver are left out). Called in the receive loop's thread."""
    out = {}
    if rx is None:
        return out
    for key, attr in (("state", "state"), ("carrier_lock", "carrier_locked"), ("code_lock", "code_locked"),
                      ("doppler_hz", "tracked_doppler_hz"), ("doppler_rate_hz_s", "doppler_rate_hz_s"),
                      ("cn0_dbhz", "cn0_dbhz"), ("losses", "losses")):
        try:
            v = getattr(rx, attr)
        except Exception:  # a read-out the receiver lacks or cannot give now
            continue
        if key == "state":
            if isinstance(v, str):
                out[key] = v
            elif isinstance(v, (int, np.integer)) and 0 <= int(v) < len(STATES):
                out[key] = STATES[int(v)]
        elif key in ("carrier_lock", "code_lock"):
            out[key] = bool(v)
        elif key == "losses":
            out[key] = int(v)
        else:
            f = _finite(v)
            if f is not None:
                out[key] = f
    return out


class _Client:
    def __init__(self):
        self.q = queue.Queue(maxsize=64)
        self.resync = False


class Monitor:
    """Serves the live page on `host`:`port` (port 0 picks a free one: see
    `port` and `url`). `rate_hz` bounds the snapshots taken from the receive
    loop and the updates sent to a page; `psd_bins` is the PSD's transform
    size, `waterfall_rows` and `history` the rows and time-series points a
    newly opened page receives. `linger` keeps serving that many seconds
    after `finish` (or until `close`) so an open page gets the final state."""

    def __init__(self, port=0, host="127.0.0.1", *, token=None, allow_remote=False, rate_hz=5.0, title="halvex",
                 psd_bins=512, waterfall_rows=120, history=3000, max_records=500, linger=0.0):
        if not is_local(host):
            if not allow_remote:
                raise ValueError(f"the monitor binds to {host}, which is not this machine only: "
                                 "allow a remote bind explicitly and give a token")
            if not token:
                raise ValueError("a monitor bound beyond this machine needs a token")
        if token is not None and (not isinstance(token, str) or len(token) < 8 or not token.isprintable()
                                  or any(c.isspace() for c in token)):
            raise ValueError("the monitor token must be at least 8 printable characters without spaces")
        if not (isinstance(rate_hz, (int, float)) and math.isfinite(rate_hz) and 0 < rate_hz <= 100):
            raise ValueError("rate_hz must lie in (0, 100]")
        if int(psd_bins) < 16 or int(psd_bins) & (int(psd_bins) - 1) or int(psd_bins) > 65536:
            raise ValueError("psd_bins must be a power of two from 16 to 65536")
        self.host, self._port, self.token = host, int(port), token
        self.rate_hz, self.title, self.psd_bins = float(rate_hz), str(title), int(psd_bins)
        self.linger = float(linger)
        self._snap = queue.Queue(maxsize=4)
        self._rx = None
        self._fs = None
        self._fc = 0.0
        self._last_post = -math.inf
        self._pending = collections.deque(maxlen=max_records)
        self._pending_lost = 0
        self._drops = 0
        self._latest_readouts, self._latest_symbols = {}, None
        self._t0 = None
        self._samples = 0
        self._tail = np.zeros(0, np.complex64)
        self.snapshots_dropped = 0
        # state of the page (touched by the publisher thread only, read under _lock)
        self._lock = threading.Lock()
        self._seq = 0
        self._waterfall = collections.deque(maxlen=int(waterfall_rows))
        self._series = collections.deque(maxlen=int(history))
        self._records = collections.deque(maxlen=int(max_records))
        self._counters = {"samples": 0, "seconds": 0.0, "rtf": None, "drops": 0, "losses": 0, "records": 0,
                          "bursts": 0, "frames_good": 0, "frames_bad": 0, "cn0_mean_dbhz": None,
                          "snapshots_dropped": 0}
        self._cn0_sum, self._cn0_n = 0.0, 0
        self._last = {}
        self._const = []
        self._streams = []
        self._status = "starting"
        self._freq = None
        self._trace = None
        self._clients = set()
        self._server = None
        self._threads = []
        self._closed = threading.Event()
        self._finished_at = None

    # ------------------------------------------------------------ lifetime

    def start(self):
        if self._server is not None:
            return self
        handler = _handler_for(self)
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET

        class Server(http.server.ThreadingHTTPServer):
            address_family = family
            daemon_threads = True
            allow_reuse_address = True

        try:
            self._server = Server((self.host, self._port), handler)
        except OSError as e:
            raise OSError(e.errno, f"the monitor cannot listen on {self.host}:{self._port}: {e.strerror or e}") \
                from None
        self._port = self._server.server_address[1]
        self._status = "running"
        for fn in (self._server.serve_forever, self._publish_loop):
            t = threading.Thread(target=fn, name="halvex-monitor", daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def close(self):
        """Stops serving (an open page keeps what it shows)."""
        if self._server is None:
            return
        self._closed.set()
        for c in list(self._clients):
            c.resync = False
            try:
                c.q.put_nowait(None)
            except queue.Full:
                pass
        self._server.shutdown()
        self._server.server_close()
        for t in self._threads:
            t.join(timeout=5)
        self._threads = []
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self._finished_at is None and self._server is not None:
            self.finish()
        self.close()
        return False

    @property
    def port(self):
        return self._port

    @property
    def url(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        q = f"?token={urllib.parse.quote(self.token)}" if self.token else ""
        return f"http://{host}:{self._port}/{q}"

    @property
    def clients(self):
        """Pages connected now."""
        return len(self._clients)

    def wait_for_client(self, timeout=None):
        """Blocks until a page is connected (True) or `timeout` seconds pass (False)."""
        end = None if timeout is None else time.monotonic() + timeout
        while not self._clients:
            if end is not None and time.monotonic() >= end:
                return False
            time.sleep(0.05)
        return True

    # ------------------------------------------------------ receive side

    def attach(self, receiver, fs=None, fc=0.0):
        """Reads `receiver`'s state, Doppler, C/N0 and lock read-outs at every
        snapshot (in the thread that calls `update`, the receiver's own);
        `fs` and `fc` (Hz) label the PSD. Returns the receiver."""
        self._rx = receiver
        if fs is not None:
            self._fs = float(fs)
        self._fc = float(fc or 0.0)
        return receiver

    def update(self, samples=None, records=(), symbols=None, drops=0, **readouts):
        """Called by the receive loop after each block: `samples` the block of
        input (complex), `records` the records the block completed (dicts
        like `halvex decode` writes), `symbols` the latest complex symbols,
        `drops` samples lost before this block; other keyword arguments are
        read-outs (state, doppler_hz, cn0_dbhz, ...) that override the
        attached receiver's. Cheap: at most `rate_hz` times a second it copies
        a short tail of the input and queues a snapshot."""
        now = time.monotonic()
        if self._t0 is None:
            self._t0 = now
        n = 0 if samples is None else len(samples)
        self._samples += n
        for r in records:
            if len(self._pending) == self._pending.maxlen:
                self._pending_lost += 1
            self._pending.append(r)
        self._drops += int(drops)
        if n:
            need = 2 * self.psd_bins
            if n >= need:
                self._tail = np.array(samples[-need:], np.complex64)
            else:
                self._tail = np.concatenate([self._tail, np.asarray(samples, np.complex64)])[-need:]
        # the latest read-outs and symbols, for the next snapshot (and the final one) whenever it is taken
        self._latest_readouts = readouts
        if symbols is not None:
            self._latest_symbols = symbols
        if now - self._last_post < 1.0 / self.rate_hz:
            return
        self._post(now, self._latest_symbols, readouts, final=None)

    def flush(self):
        """Queues a snapshot now when records wait (call it from the thread
        that calls `update`, for example when a stream ends)."""
        if self._pending:
            self._post(time.monotonic(), self._latest_symbols, self._latest_readouts, final=None)

    def finish(self, **final):
        """Marks the run finished: the page shows "finished" and the final
        counters (`final` adds items to them). Waits until connected pages
        have been sent that, then keeps serving `linger` seconds."""
        self._post(time.monotonic(), self._latest_symbols, self._latest_readouts, final=final)
        end = time.monotonic() + 5.0
        while time.monotonic() < end and not self._closed.is_set():
            with self._lock:
                done = self._status == "finished" and all(c.q.empty() for c in self._clients)
            if done:
                break
            time.sleep(0.02)
        self._finished_at = time.monotonic()
        if self.linger > 0:
            self._closed.wait(self.linger)

    def streams(self, rows):
        """For a worker pool: the streams it holds (a list of dicts: name,
        owner, position, lag, checkpoint_age_s, state)."""
        try:
            self._snap.put_nowait({"streams": [dict(r) for r in rows]})
        except queue.Full:
            self.snapshots_dropped += 1

    def _post(self, now, symbols, readouts, final):
        snap = {"t": now - (self._t0 or now), "samples": self._samples, "drops": self._drops,
                "records": list(self._pending), "records_lost": self._pending_lost,
                "readouts": {**_readouts(self._rx),
                             **{k: v for k, v in ((k, _plain(v)) for k, v in readouts.items()) if v is not None}},
                "fs": self._fs, "fc": self._fc,
                "tail": self._tail.copy() if self._tail.size else None,
                "symbols": None if symbols is None else np.array(symbols, np.complex64)[-512:],
                "final": final}
        if final is not None:  # the final snapshot waits for room (a while: the page must never hold up the end)
            try:
                self._snap.put(snap, timeout=5.0)
            except queue.Full:
                self.snapshots_dropped += 1
                return
        else:
            try:
                self._snap.put_nowait(snap)
            except queue.Full:
                self.snapshots_dropped += 1
                return
        self._last_post = now
        self._pending.clear()
        self._pending_lost = 0

    # ---------------------------------------------------- publisher side

    def _psd(self, x, fs):
        n = self.psd_bins
        if x is None or x.size < n:
            return None
        win = np.hanning(n)
        segs = x[: (x.size // n) * n].reshape(-1, n)
        p = np.mean(np.abs(np.fft.fft(segs * win, axis=1)) ** 2, axis=0) / np.sum(win) ** 2
        db = 10 * np.log10(np.fft.fftshift(p) + 1e-20)
        if self._freq is None and fs:
            self._freq = [float(self._fc - fs / 2), float(self._fc + fs / 2)]
        return [round(float(v), 2) for v in db]

    def _trace_row(self, row):
        """The PSD line: an exponential average of the rows' power (about the
        last ten snapshots), in dB."""
        p = 10.0 ** (np.asarray(row) / 10.0)
        self._trace = p if self._trace is None or self._trace.size != p.size else 0.9 * self._trace + 0.1 * p
        return [round(float(v), 2) for v in 10 * np.log10(self._trace + 1e-20)]

    def _publish_loop(self):
        while not self._closed.is_set():
            try:
                snap = self._snap.get(timeout=0.2)
            except queue.Empty:
                continue
            delta = self._fold(snap)
            self._broadcast(delta)

    def _fold(self, snap):
        """Folds one snapshot into the page's state; returns the update for open pages."""
        with self._lock:
            self._seq += 1
            d = {"seq": self._seq}
            if "streams" in snap and len(snap) == 1:
                self._streams = snap["streams"]
                d["streams"] = self._streams
                return d
            c = self._counters
            fs = snap["fs"]
            c["samples"] = int(snap["samples"])
            c["drops"] = int(snap["drops"])
            if fs:
                c["seconds"] = c["samples"] / fs
                c["rtf"] = c["seconds"] / snap["t"] if snap["t"] > 0 else None
            row = self._psd(snap["tail"], fs)
            if row is not None:
                self._waterfall.append(row)
                d["psd"] = row
                d["freq"] = self._freq
                d["trace"] = self._trace_row(row)
            new = []
            for r in snap["records"]:
                r = {k: _plain(r[k]) for k in RECORD_KEYS if k in r}
                c["records"] += 1
                kind = r.get("kind", "burst")
                if kind in ("burst", "frame"):
                    if kind == "burst":
                        c["bursts"] += 1
                    c["frames_good" if r.get("frame_ok") else "frames_bad"] += 1
                    v = _finite(r.get("cn0_dbhz"))
                    if v is not None:
                        self._cn0_sum += v
                        self._cn0_n += 1
                if kind == "unlock":
                    c["losses"] += 1
                self._records.append(r)
                new.append(r)
            c["records_lost"] = c.get("records_lost", 0) + int(snap["records_lost"])
            if self._cn0_n:
                c["cn0_mean_dbhz"] = round(self._cn0_sum / self._cn0_n, 2)
            ro = dict(snap["readouts"])
            if "losses" in ro:
                c["losses"] = max(c["losses"], int(ro.pop("losses")))
            if new and "cn0_dbhz" not in ro:  # bursts: the latest burst's estimates
                for r in reversed(new):
                    for k in ("cn0_dbhz", "doppler_hz"):
                        if k not in ro and _finite(r.get(k)) is not None:
                            ro[k] = float(r[k])
            self._last.update(ro)
            if fs and snap["final"] is None:  # a point on the time line (the final snapshot adds none)
                point = {"t": round(c["seconds"], 6)}
                for k in ("cn0_dbhz", "doppler_hz", "doppler_rate_hz_s"):
                    if k in ro:
                        point[k] = round(ro[k], 3)
                point["state"] = self._last.get("state", "searching" if not new else "tracking")
                point["carrier_lock"] = self._last.get("carrier_lock")
                point["code_lock"] = self._last.get("code_lock")
                self._series.append(point)
                d["point"] = point
            if snap["symbols"] is not None and snap["symbols"].size:
                s = snap["symbols"]
                self._const = [[round(float(v), 4) for v in s.real], [round(float(v), 4) for v in s.imag]]
                d["symbols"] = self._const
            c["snapshots_dropped"] = self.snapshots_dropped
            d["records"] = new
            d["counters"] = dict(c)
            d["last"] = dict(self._last)
            if snap["final"] is not None:
                c.update({k: v for k, v in snap["final"].items() if isinstance(v, (int, float, str, bool))})
                self._status = "finished"
                d["counters"] = dict(c)
            d["status"] = self._status
            return d

    def _full(self):
        with self._lock:
            return {"full": True, "seq": self._seq, "title": self.title, "status": self._status,
                    "freq": self._freq, "waterfall": list(self._waterfall),
                    "trace": None if self._trace is None else [round(float(v), 2)
                                                               for v in 10 * np.log10(self._trace + 1e-20)], "series": list(self._series),
                    "records": list(self._records), "counters": dict(self._counters), "last": dict(self._last),
                    "symbols": self._const, "streams": self._streams, "rate_hz": self.rate_hz}

    def _broadcast(self, delta):
        msg = json.dumps(delta, allow_nan=False, default=_jsonable)
        for c in list(self._clients):
            try:
                c.q.put_nowait(msg)
            except queue.Full:  # a slow page: it gets the whole state again
                c.resync = True
                with c.q.mutex:
                    c.q.queue.clear()
                try:
                    c.q.put_nowait("")
                except queue.Full:
                    pass


def _jsonable(v):
    if isinstance(v, (np.integer,)):
        return int(v)
    if isinstance(v, (np.floating,)):
        f = float(v)
        return f if math.isfinite(f) else None
    if isinstance(v, np.bool_):
        return bool(v)
    return str(v)


def _handler_for(mon):
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "halvex-monitor"
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):  # no request log on the receiver's terminal
            pass

        def _authorised(self, query):
            if mon.token is None:
                return True
            given = query.get("token", [""])[0]
            auth = self.headers.get("Authorization", "")
            if auth.startswith("Bearer "):
                given = given or auth[7:].strip()
            return hmac.compare_digest(given.encode(), mon.token.encode())

        def _send(self, code, body, ctype="text/plain; charset=utf-8"):
            data = body if isinstance(body, bytes) else body.encode()
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.send_header("X-Content-Type-Options", "nosniff")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        def do_HEAD(self):
            self.do_GET()

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            if not self._authorised(query):
                self._send(403, "forbidden: this monitor needs its token\n")
                return
            if url.path in STATIC:
                name, ctype = STATIC[url.path]
                try:
                    with open(os.path.join(STATIC_DIR, name), "rb") as f:
                        body = f.read()
                except OSError:
                    self._send(500, "the monitor's page is missing from the installation\n")
                    return
                self._send(200, body, ctype)
            elif url.path == "/state":
                self._send(200, json.dumps(mon._full(), allow_nan=False, default=_jsonable),
                           "application/json")
            elif url.path == "/events":
                self._events()
            else:
                self._send(404, "not found\n")

        def _events(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            client = _Client()
            mon._clients.add(client)
            try:
                self._event(json.dumps(mon._full(), allow_nan=False, default=_jsonable))
                while not mon._closed.is_set():
                    try:
                        msg = client.q.get(timeout=10.0)
                    except queue.Empty:
                        self.wfile.write(b": ping\n\n")
                        self.wfile.flush()
                        continue
                    if msg is None:
                        break
                    if client.resync:
                        client.resync = False
                        msg = json.dumps(mon._full(), allow_nan=False, default=_jsonable)
                    if msg:
                        self._event(msg)
            except (BrokenPipeError, ConnectionResetError, OSError):
                pass
            finally:
                mon._clients.discard(client)

        def _event(self, msg):
            self.wfile.write(b"data: " + msg.encode() + b"\n\n")
            self.wfile.flush()

    return Handler
