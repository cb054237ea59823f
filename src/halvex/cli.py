"""The `halvex` command: synthesise, inspect and decode IQ captures.

    halvex synth pass.sigmf-data --kind burst --cn0 50 --bursts 20
    halvex info pass.sigmf-data
    halvex decode pass.sigmf-data --out bursts.jsonl --plot plots/
    halvex synth c.sigmf-data --kind continuous && halvex decode c.sigmf-data --receiver continuous
    halvex acquire gps.sigmf-data --code gps:1-32
    halvex publish pass.sigmf-data pass1 --server nats://127.0.0.1:4222
    halvex worker --server nats://127.0.0.1:4222
    halvex results pass1 --server nats://127.0.0.1:4222

Exit status: 0 on success, 1 when a gate such as --max-fer or --max-ber fails
or the bus fails (publish, worker, results), 2 on bad arguments, a bad
waveform file or an unreadable capture (one line on stderr naming the file and
the problem), 130 when interrupted (what was decoded up to then is still
written), 141 when the reader of standard output went away (as SIGPIPE would).
"""
import argparse
import contextlib
import json
import math
import os
import signal
import sys
import time
import warnings

import numpy as np

from halvex import __version__
from halvex.capture import CaptureError, open_capture, psd
from halvex.distributed import ControlError
from halvex.receive import (EXT, RECEIVERS, UsageError, Wave, decode, load_waveform, make_decoder, rx_defaults,
                            wave_for)
from halvex.synth import synth

DEFAULT_SERVER = "nats://127.0.0.1:4222"


# -------------------------------------------------------------------- decode

class Interrupt:
    """Turns SIGINT into a flag checked between blocks, so an interrupted run
    finishes its current block and still reports what it decoded."""

    def __init__(self):
        self.hit = False
        self._old = None

    def __enter__(self):
        try:
            self._old = signal.signal(signal.SIGINT, self._on)
        except ValueError:  # not the main thread
            self._old = None
        return self

    def _on(self, signum, frame):
        if self.hit:  # a second Ctrl-C stops at once
            raise KeyboardInterrupt
        self.hit = True

    def __exit__(self, *exc):
        if self._old is not None:
            signal.signal(signal.SIGINT, self._old)
        return False


def _progress_bar(total, fs, quiet, desc):
    """A tqdm bar on stderr (samples, rate, real-time factor), or None."""
    if quiet or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="S", unit_scale=True, desc=desc, file=sys.stderr, dynamic_ncols=True,
                smoothing=0.1, postfix={"x real time": "-"}, leave=False)


def _decode_progress(bar, cap):
    """The progress callback of a decode run that drives `bar`; a live input adds its margin and losses."""
    live = getattr(cap, "live", False)

    def progress(n, records, elapsed):
        bar.update(n)
        if elapsed > 0:
            bar.set_postfix({"x real time": f"{bar.n / cap.fs / elapsed:.1f}", "bursts": records,
                             **(cap.progress() if live else {})}, refresh=False)
    return progress


def _stream_summary(cap, res, out):
    st = res.stats
    rt = res.samples / cap.fs / res.elapsed if res.elapsed > 0 else float("inf")
    ber = (f"BER {st['ber']:.2e} ({st['bit_errors']}/{st['bits_compared']} bits) against the annotations"
           if st.get("ber") is not None else "no BER (the capture's annotations do not give its symbols)"
           if st.get("bits_compared") is None else "no BER (no symbols in lock)")
    frames = [r for r in res.records if r["kind"] == "frame"]
    fr = f"{len(frames)} frames ({sum(r['frame_ok'] for r in frames)} check), " if frames else ""
    print(f"{st['symbols']} symbols, {fr}{st['time_in_lock_s']:.3f} s in lock of {res.samples / cap.fs:.3f} s, "
          f"{st['unlocks']} loss(es) of lock ({st['returns_to_search']} back to searching), {ber}; {res.samples} samples in {res.elapsed:.2f} s = "
          f"{rt:.1f}x real time" + ("; interrupted" if res.interrupted else ""), file=out)
    if "frames" in st:
        sent = (f" of {st['frames_sent']} in the capture, {st['frames_wrong']} reported good with wrong bytes"
                if st.get("frames_sent") is not None else "")
        print(f"{st['frames']} TM frames: {st['frames_ok']} good, {st['frames_failed']} failed, "
              f"{st['frames_lost']} lost (frame count gaps){sent}", file=out)


def _summary(cap, res, out=None):
    out = out or sys.stderr
    if res.stats:
        return _stream_summary(cap, res, out)
    n, ok = res.n, res.ok
    rt = res.samples / cap.fs / res.elapsed if res.elapsed > 0 else float("inf")
    t = res.truth
    if t is not None:
        # against what the capture's annotations say was sent
        found = len(t.found)
        head = (f"{found} of {len(t.sent)} bursts sent found, {len(t.sent) - found} missed, {t.false} false; "
                f"{ok} of {n} decoded frames check")
    else:
        head = f"{n} bursts decoded, {ok} frames check, {n - ok} fail"
    print(f"{head}; {res.samples} samples ({res.samples / cap.fs:.3f} s) in {res.elapsed:.2f} s = {rt:.1f}x real time"
          + (f"; {res.pending} burst(s) incomplete at the end" if res.pending else "")
          + ("; interrupted" if res.interrupted else ""), file=out)


# ------------------------------------------------------------------ commands

WAVE_OPTIONS = ("acq_code", "data_code", "sync", "reps", "chip_rate", "frame_syms", "payload_bits", "code",
                "symbol_rate", "modulation", "framing")


def _wave_from(args, cap):
    receiver = getattr(args, "receiver", "burst")
    return wave_for(cap, {k: getattr(args, k, None) for k in WAVE_OPTIONS}, getattr(args, "waveform", None),
                    kind="burst" if receiver == "burst" else "continuous")


def _rx_defaults(args, cap):
    return rx_defaults(cap, args.cn0, args.doppler)


def _open(args, validate=False):
    try:
        return open_capture(args.capture, fs=args.fs, type=args.type, fc=args.fc, offset=args.offset,
                            validate=validate)
    except CaptureError:
        raise
    except OSError as e:
        raise CaptureError(f"{args.capture}: {e.strerror or e}") from None


def _synth_wave(args):
    """The waveform synth writes: a waveform file's, else the defaults of its
    kind, with the options given on top."""
    given = {k: getattr(args, k, None) for k in WAVE_OPTIONS}
    if args.kind is not None:
        given["kind"] = args.kind
    if args.waveform:
        d = load_waveform(args.waveform).as_meta()
        d.update({k: v for k, v in given.items() if v is not None})
        return Wave.from_meta(d, options=True)
    return Wave(**{k: v for k, v in given.items() if v is not None}, options=True)


def cmd_synth(args):
    wave = _synth_wave(args)
    cont = wave.kind == "continuous"
    fs = args.fs_out if args.fs_out is not None else (wave.sample_rate if args.spc is None else None)
    spc = args.spc if args.spc is not None else (wave.spc or 2)
    span = args.doppler_span if args.doppler_span is not None else (300.0 if cont else 6000.0)
    rate = args.doppler_rate if args.doppler_rate is not None else (-20.0 if cont else 0.0)
    clock = args.clock_ppm if args.clock_ppm is not None else (0.5 if cont else 0.0)
    d = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(d):
        raise CaptureError(f"{args.out}: the directory {d} does not exist")
    t0 = time.perf_counter()
    bar = _progress_bar(None, 1.0, args.quiet, "synth")
    try:
        sent = synth(args.out, wave, spc=spc, fs=fs, cn0_dbhz=args.cn0, bursts=args.bursts,
                     doppler_span_hz=span, doppler_rate_hz_s=rate, carrier_hz=args.carrier, clock_ppm=clock,
                     seed=args.seed, spacing=args.spacing, sample_type=args.sample_type, fc=args.fc_out,
                     n_samples=args.samples, progress=bar.update if bar is not None else None)
    finally:
        if bar is not None:
            bar.close()
    cap = open_capture(args.out)
    if wave.kind == "continuous" and wave.tm is not None:
        n_frames = sum(a.get("core:label") == "tm frame" for a in cap.annotations or ())
        if not n_frames:
            from halvex.receive import frame_symbols

            print(f"halvex: warning: the capture holds no whole TM frame (one lasts "
                  f"{frame_symbols(wave.tm) / wave.symbol_rate:.3g} s at {wave.symbol_rate:g} symbols/s): give more "
                  f"--samples", file=sys.stderr)
    if not args.quiet:
        what = f"{len(sent)} bursts" if wave.kind == "burst" else "a continuous pass"
        if wave.kind == "continuous" and wave.tm is not None:
            what += f" of {n_frames} whole TM frames"
        print(f"{args.out}: {what}, {cap.n_samples} samples ({cap.duration_s:.3f} s at {cap.fs / 1e6:g} MS/s, "
              f"{cap.type_name}), C/N0 {args.cn0:g} dB-Hz, written in {time.perf_counter() - t0:.1f} s",
              file=sys.stderr)
    return 0


def _annotated_path(cap):
    base = cap.data_path
    for ext in (".sigmf-data", ".sigmf-meta"):
        if base.endswith(ext):
            base = base[: -len(ext)]
    return base + ".decoded.sigmf-meta"


MAX_BLOCK = 1 << 24  # samples per push or frame


def _check_block(block):
    if not 1 <= block <= MAX_BLOCK:
        raise UsageError(f"--block must lie in [1, {MAX_BLOCK}] samples, not {block}")


class _Output:
    """--out: '-' is standard output; a regular file (or a new one) is written
    to a temporary file beside it, renamed into place by commit() (a failed
    run leaves an existing file as it was); anything else (a device, a FIFO)
    is written directly."""

    def __init__(self, path):
        import tempfile

        self.path, self.tmp = path, None
        if path == "-":
            self.f = sys.stdout
            return
        try:
            if os.path.isdir(path):
                raise CaptureError(f"{path}: is a directory")
            if os.path.exists(path) and not os.path.isfile(path):
                self.f = open(path, "w", encoding="utf-8")
                return
            fd, self.tmp = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".part",
                                            dir=os.path.dirname(os.path.abspath(path)))
            mask = os.umask(0)
            os.umask(mask)
            os.chmod(self.tmp, 0o666 & ~mask)
            self.f = os.fdopen(fd, "w", encoding="utf-8")
        except OSError as e:
            raise CaptureError(f"{path}: {e.strerror or e}") from None

    def commit(self):
        """Flushes and puts the output in place."""
        if self.f is sys.stdout:
            self.f.flush()
            return
        try:
            self.f.close()
            if self.tmp is not None:
                os.replace(self.tmp, self.path)
                self.tmp = None
        except OSError as e:
            raise CaptureError(f"{self.path}: {e.strerror or e}") from None
        finally:
            self.discard()

    def discard(self):
        if self.f is not sys.stdout:
            try:
                self.f.close()
            except OSError:
                pass
        if self.tmp is not None:
            try:
                os.unlink(self.tmp)
            except OSError:
                pass
            self.tmp = None


def _plot_dir(path):
    from halvex import plots

    plots.require()
    if os.path.exists(path) and not os.path.isdir(path):
        raise UsageError(f"--plot {path}: exists and is not a directory")
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        raise CaptureError(f"{path}: {e.strerror or e}") from None
    return path


@contextlib.contextmanager
def _monitor(args, title):
    """The live page `--monitor` asks for (None without it)."""
    if getattr(args, "monitor", None) is None:
        yield None
        return
    from halvex.monitor import Monitor, parse_bind

    try:
        host, port = parse_bind(args.monitor)
        mon = Monitor(port, host, token=args.monitor_token, allow_remote=args.monitor_remote, title=title,
                      linger=args.monitor_linger)
    except ValueError as e:
        raise UsageError(str(e)) from None
    try:
        mon.start()
    except OSError as e:
        raise UsageError(str(e.strerror or e)) from None
    with mon:
        if not args.quiet:
            print(f"halvex: monitor at {mon.url}", file=sys.stderr)
        if args.monitor_wait and not mon.wait_for_client(args.monitor_wait) and not args.quiet:
            print(f"halvex: no page connected within {args.monitor_wait:g} s; going on", file=sys.stderr)
        yield mon


def _open_input(args, validate=False):
    """The capture, or the live input (soapy:ARGS, nats://SERVER/NAME) it names."""
    from halvex import sources

    if sources.is_live(args.capture):
        for opt, given in (("--plot", getattr(args, "plot", None)), ("--annotate", getattr(args, "annotate", None))):
            if given is not None:
                raise UsageError(f"{opt} needs a capture file (record the device first with halvex record)")
        return sources.open_input(args.capture, args, block=args.block)
    return _open(args, validate=validate)


def _live_end(cap, quiet):
    """After a live input: its losses on stderr; 1 with one line when it stopped early, else None."""
    if not getattr(cap, "live", False):
        return None
    cap.close()
    if not quiet:
        print(cap.summary(), file=sys.stderr)
    if cap.failure:
        print(f"halvex: error: {cap.failure}", file=sys.stderr)
        return 1
    return 130 if cap.interrupted else None


def cmd_decode(args):
    from halvex.receive import check_settings, too_short

    _check_block(args.block)
    cap = _open_input(args)
    wave = _wave_from(args, cap)
    cn0, dop = _rx_defaults(args, cap)
    check_settings(cn0_dbhz=cn0, doppler_hz=dop, pfa=args.pfa, pd=args.pd, reps=wave.reps)
    if args.max_fer is not None and not (math.isfinite(args.max_fer) and 0 <= args.max_fer <= 1):
        raise UsageError("--max-fer must lie in [0, 1]")
    if args.max_ber is not None and not (math.isfinite(args.max_ber) and 0 <= args.max_ber <= 1):
        raise UsageError("--max-ber must lie in [0, 1]")
    if args.max_fer is not None and args.receiver != "burst" and wave.tm is None:
        raise UsageError("--max-fer gates frames (bursts, or CCSDS TM frames); give --max-ber for a continuous "
                         "receiver without CCSDS framing")
    plot_dir = _plot_dir(args.plot) if args.plot is not None else None
    short = None if getattr(cap, "live", False) else too_short(cap, wave)
    if short:
        print(f"halvex decode: warning: {short}", file=sys.stderr)
    out = _Output(args.out) if args.out else None
    try:
        with _monitor(args, title=f"halvex decode {os.path.basename(args.capture)}") as mon:
            bar = _progress_bar(cap.n_samples, cap.fs, args.quiet, "decode")
            try:
                with Interrupt() as stop:
                    res = decode(cap, wave, receiver=args.receiver, cn0_dbhz=cn0, doppler_hz=dop, pfa=args.pfa,
                                 pd=args.pd, block=args.block, out=out.f if out else None,
                                 keep_records=plot_dir is not None or args.annotate is not None, stop=stop,
                                 progress=_decode_progress(bar, cap) if bar is not None else None,
                                 monitor=mon, realtime=args.realtime)
            finally:
                if bar is not None:
                    bar.close()
            if out is not None:
                out.commit()  # also after a clean interrupt: what was decoded is kept
            if mon is not None:
                mon.finish(interrupted=res.interrupted)
    except BrokenPipeError:
        raise
    except OSError as e:  # writing the output (reading errors are CaptureErrors naming the capture)
        raise CaptureError(f"{args.out}: {e.strerror or e}") from None
    finally:
        if out is not None:
            out.discard()
    if not args.quiet:
        _summary(cap, res)
    failed = _live_end(cap, args.quiet)  # a live input: its losses, and whether it stopped early
    if failed is not None:
        return failed
    if args.annotate is not None:
        from halvex.capture import write_annotated_meta
        from halvex.receive import annotations_for

        target = args.annotate or _annotated_path(cap)
        p = write_annotated_meta(cap, target, annotations_for(res.records, wave, cap.fs, res.samples),
                                 generator=f"halvex {__version__} decode --receiver {args.receiver}")
        if not args.quiet:
            print(f"wrote {p}", file=sys.stderr)
    if plot_dir is not None:
        from halvex import plots

        for p in plots.decode_plots(cap, wave, res, plot_dir):
            if not args.quiet:
                print(f"wrote {p}", file=sys.stderr)
    if res.interrupted:
        return 130
    if args.max_fer is not None and "frames" in res.stats:
        st = res.stats
        # frames failed or lost (by the frame count) over frames that should have come
        n = st["frames"] + st["frames_lost"]
        fer = (st["frames_failed"] + st["frames_lost"]) / n if n else None
        if fer is None or fer > args.max_fer:
            print(f"halvex decode: TM frame error rate {'unknown (no frame decoded)' if fer is None else f'{fer:.3f}'} "
                  f"fails --max-fer {args.max_fer}", file=sys.stderr)
            return 1
    elif args.max_fer is not None:
        if not res.n:
            print(f"halvex decode: no burst decoded in {cap.data_path}: --max-fer fails", file=sys.stderr)
            return 1
        fer = 1 - res.ok / res.n
        if fer > args.max_fer:
            print(f"halvex decode: frame error rate {fer:.3f} exceeds --max-fer {args.max_fer}", file=sys.stderr)
            return 1
    if args.max_ber is not None and res.stats:
        ber = res.stats.get("ber")
        if ber is None or ber > args.max_ber:
            print(f"halvex decode: bit error rate {'unknown' if ber is None else f'{ber:.2e}'} fails --max-ber "
                  f"{args.max_ber}", file=sys.stderr)
            return 1
    return 0


def _live_progress(bar, cap):
    """The progress callback of a command's bar (None without one); a live input adds its margin and losses."""
    if bar is None or not getattr(cap, "live", False):
        return bar.update if bar is not None else None

    def update(n):
        bar.update(n)
        bar.set_postfix(cap.progress(), refresh=False)

    return update


def cmd_publish(args):
    from halvex import distributed as dist

    dist.check_server(args.server)
    dist.check_name(args.name)
    if args.capture.startswith("nats://"):
        raise UsageError("publish takes a capture or soapy:ARGS, not a bus stream")
    cap = _open_input(args)
    wave = _wave_from(args, cap)
    cn0, dop = _rx_defaults(args, cap)
    settings = dict(receiver=args.receiver, cn0_dbhz=cn0, doppler_hz=dop, pfa=args.pfa, pd=args.pd)
    make_decoder(wave, cap.fs, **settings)  # refuse what no worker could receive
    _check_block(args.block)
    bar = _progress_bar(cap.n_samples, cap.fs, args.quiet, "publish")
    t0 = time.perf_counter()
    try:
        with Interrupt() as stop:
            frames, samples, interrupted = dist.publish(
                args.server, args.name, cap, dist.descriptor(cap, wave, **settings), block=args.block,
                rate=args.rate, stop=stop, progress=_live_progress(bar, cap))
    finally:
        if bar is not None:
            bar.close()
    if not args.quiet:
        print(f"{args.name}: {frames} frames, {samples} samples published in {time.perf_counter() - t0:.2f} s"
              + ("; interrupted (the stream ends there)" if interrupted else ""), file=sys.stderr)
    failed = _live_end(cap, args.quiet)
    if failed is not None:
        return failed
    return 130 if interrupted else 0


def cmd_record(args):
    from halvex import sources

    if not args.device.startswith("soapy:"):
        raise UsageError(f"{args.device}: record takes a device, soapy:ARGS")
    bar = _progress_bar(None, 1.0, args.quiet, "record")

    def progress(n, src):
        if bar is not None:
            _live_progress(bar, src)(n)

    try:
        with Interrupt() as stop:
            n, gaps, failure = sources.record(args.device, args.out, args.duration, sources.device_options(args),
                                              sample_type=args.sample_type, stop=stop, progress=progress)
    finally:
        if bar is not None:
            bar.close()
    if args.out_gaps:
        with open(args.out_gaps, "w", encoding="utf-8") as f:
            for g in gaps:
                f.write(json.dumps(g) + "\n")
    if not args.quiet:
        lost = sum(g["lost"] or 0 for g in gaps)
        print(f"{args.out}: {n} samples, {len(gaps)} gap(s), {lost} samples lost (recorded as zeros, annotated)"
              + ("; interrupted" if stop.hit else ""), file=sys.stderr)
    if failure:
        print(f"halvex: error: {failure}", file=sys.stderr)
        return 1
    return 130 if stop.hit else 0


def cmd_worker(args):
    from halvex import distributed as dist

    dist.check_server(args.server)
    for n in args.stream or ():
        dist.check_name(n)
    for opt, v, hi in (("--checkpoint-every", args.checkpoint_every, 60), ("--lease-ttl", args.lease_ttl, 60),
                       ("--stream-idle", args.stream_idle, 86400)):
        if not (math.isfinite(v) and 0 < v <= hi):
            raise UsageError(f"{opt} must lie in (0, {hi}] seconds")
    if args.idle_exit is not None and not (math.isfinite(args.idle_exit) and args.idle_exit >= 0):
        raise UsageError("--idle-exit must be a non-negative number of seconds")
    if args.checkpoint_every > dist.ACK_WAIT_S / 2:
        raise UsageError(f"--checkpoint-every must not exceed {dist.ACK_WAIT_S / 2:g} s (half the work queue's "
                         "acknowledgement wait)")
    log = (lambda msg: None) if args.quiet else (lambda msg: print(f"halvex worker: {msg}", file=sys.stderr,
                                                                   flush=True))
    import socket

    try:
        with _monitor(args, title=f"halvex worker {socket.gethostname()}") as mon:
            return dist.run_worker(args.server, names=args.stream, checkpoint_every=args.checkpoint_every,
                                   lease_ttl=args.lease_ttl, idle_exit=args.idle_exit,
                                   stream_idle=args.stream_idle, log=log, monitor=mon)
    except dist.Interrupted as e:
        what = "interrupted" if e.signum == signal.SIGINT else f"stopped by {signal.Signals(e.signum).name}"
        back = (f"stream {e.handed_back} handed back to the pool (its unacknowledged frames return to the queue)"
                if e.handed_back else "no stream in hand")
        print(f"halvex worker: {what}; {back}", file=sys.stderr)
        return 128 + e.signum



def cmd_results(args):
    from halvex import distributed as dist

    dist.check_server(args.server)
    dist.check_name(args.name)

    def write(line):
        sys.stdout.write(line + "\n")
        if args.follow:
            sys.stdout.flush()

    count, status = dist.read_results(args.server, args.name, follow=args.follow, write=write)
    sys.stdout.flush()
    if not args.quiet:
        print(f"halvex results: {args.name}: {count} record(s); {status}", file=sys.stderr)
    return 1 if status.startswith("parked as failed") else 0


def cmd_acquire(args):
    from halvex import acquire
    from halvex.receive import parse_code_list

    cap = _open(args)
    codes = parse_code_list(args.code)
    meta = cap.metadata.get(f"{EXT}:waveform") or {}
    chip_rate = args.chip_rate or meta.get("chip_rate") or (1.023e6 if args.code.lower().startswith("gps") else None)
    if not chip_rate:
        raise UsageError("give --chip-rate (the capture does not say it)")
    cn0 = args.cn0 if args.cn0 is not None else 40.0
    dop = args.doppler if args.doppler is not None else float(cap.metadata.get(f"{EXT}:doppler_span_hz", 10000.0)) / 2
    t0 = time.perf_counter()
    res = acquire.search(cap, codes, chip_rate=float(chip_rate), doppler_hz=dop, cn0_dbhz=cn0, pfa=args.pfa,
                         window_s=args.window, start=args.start)
    if args.out:
        try:
            with (sys.stdout if args.out == "-" else open(args.out, "w", encoding="utf-8")) as f:
                for r in res:
                    rec = {"kind": "acquisition", **{k: r[k] for k in ("code", "detected", "doppler_hz",
                                                                       "code_phase_samples", "cn0_dbhz",
                                                                       "pd_predicted")}}
                    f.write(json.dumps(rec) + "\n")
        except OSError as e:
            raise CaptureError(f"{args.out}: {e.strerror or e}") from None
    if args.out != "-" and not args.quiet:
        print(f"{'code':<12} {'detected':<8} {'Doppler Hz':>11} {'code phase':>12} {'C/N0 dB-Hz':>10} {'Pd':>6}")
        for r in res:
            if r["detected"]:
                print(f"{r['code']:<12} {'yes':<8} {r['doppler_hz']:>+11.1f} {r['code_phase_samples']:>12.2f} "
                      f"{r['cn0_dbhz']:>10.1f} {r['pd_predicted']:>6.3f}")
            else:
                why = f"  (cross-correlation of {', '.join(r['explained_by'])})" if r["explained_by"] else ""
                print(f"{r['code']:<12} {'no':<8} {'-':>11} {'-':>12} {'-':>10} {r['pd_predicted']:>6.3f}{why}")
        n = sum(r["detected"] for r in res)
        print(f"{n} of {len(res)} codes present in {args.window * 1e3:g} ms from sample {args.start} "
              f"(Pd at {cn0:g} dB-Hz for the others; {time.perf_counter() - t0:.2f} s)", file=sys.stderr)
    return 0


def cmd_info(args):
    cap = _open(args, validate=True)
    print(f"file        {cap.data_path}")
    print(f"format      {cap.kind}, samples {cap.type_name}")
    print(f"rate        {cap.fs:.6g} samples/s")
    print(f"centre      {cap.fc:.9g} Hz")
    print(f"length      {cap.n_samples} samples, {cap.duration_s:.6g} s"
          + (f" ({cap.truncated_bytes} trailing bytes ignored)" if cap.truncated_bytes else ""))
    if cap.annotations:
        bursts = sum(1 for a in cap.annotations if a.get("core:label") == "burst")
        print(f"annotations {len(cap.annotations)}" + (f" ({bursts} bursts sent)" if bursts else ""))
    for k, v in cap.metadata.items():
        if k not in ("core:datatype", "core:sample_rate"):
            text = v if isinstance(v, str) else json.dumps(v, default=repr)
            print(f"  {k} = {text if len(text) < 100 else text[:97] + '...'}")
    if cap.n_samples == 0:
        return 0
    peak = 0.0
    bar = _progress_bar(cap.n_samples, cap.fs, args.quiet, "scan")
    with Interrupt() as stop:
        for x in cap.blocks(1 << 20):
            v = x.view(np.float32)
            peak = max(peak, float(np.max(np.abs(v))) if v.size else 0.0)
            if bar is not None:
                bar.update(len(x))
            if stop.hit:
                break
    if bar is not None:
        bar.close()
    print(f"peak        {20 * math.log10(peak) if peak > 0 else float('-inf'):.2f} dBFS")
    f, p = psd(cap)
    k = int(np.argmax(p))
    print(f"PSD         median {np.median(p):.1f} dBFS/bin, strongest {p[k]:.1f} dBFS/bin at {f[k]:+.1f} Hz "
          f"({len(p)}-point, Hann)")
    try:
        wave = _wave_from(args, cap)
    except UsageError as e:
        print(f"acquisition skipped: {e}")
        return 0
    if wave.kind == "burst":
        _acq_look(cap, wave, args)
    else:
        _code_look(cap, wave, args)
    return 0


def _code_look(cap, wave, args):
    """A first look for a continuous waveform's code (as halvex acquire)."""
    from halvex import acquire

    cn0, dop = _rx_defaults(args, cap)
    name = wave.text["code"] if len(wave.text["code"]) < 40 else "its code"
    try:
        r = acquire.search(cap, [(name, wave.code)], chip_rate=wave.chip_rate, doppler_hz=dop, cn0_dbhz=cn0,
                           window_s=min(0.01, 0.9 * cap.duration_s))[0]
    except UsageError as e:
        print(f"acquisition skipped: {e}")
        return
    if r["detected"]:
        print(f"acquisition {name} present: code phase {r['code_phase_samples']:.2f} samples, Doppler "
              f"{r['doppler_hz']:+.1f} Hz, C/N0 {r['cn0_dbhz']:.1f} dB-Hz")
    else:
        print(f"acquisition {name} not found in the first 10 ms (Pd {r['pd_predicted']:.3f} at {cn0:g} dB-Hz)")


def _acq_look(cap, wave, args):
    from halvex import kelvo
    from halvex.receive import burst_len, check_settings, too_short

    try:
        spc = wave.spc_for(cap.fs)
    except UsageError as e:
        print(f"acquisition skipped: {e}")
        return
    cn0, dop = _rx_defaults(args, cap)
    check_settings(cn0_dbhz=cn0, doppler_hz=dop, reps=wave.reps)
    short = None if getattr(cap, "live", False) else too_short(cap, wave)
    if short:
        print(f"acquisition skipped: {short}")
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            acq = kelvo.BurstAcquisition(wave.acq, reps=wave.reps, spc=spc, chip_rate=wave.chip_rate,
                                         cn0_dbhz=cn0, doppler_uncertainty=dop)
        except (ValueError, MemoryError, OverflowError) as e:
            raise CaptureError(f"{cap.meta_path or cap.data_path}: no preamble search fits its waveform "
                               f"({len(wave.acq)}-chip code, {wave.reps} periods, {spc} samples per chip, "
                               f"+-{dop:g} Hz): {e.__class__.__name__}") from None
    hits, pos = [], 0
    for x in cap.blocks(1 << 16, stop=min(cap.n_samples, 1 << 21)):
        hits += acq.push(x)
        pos += len(x)
    if not hits:
        print(f"acquisition no detection in the first {pos} samples (design C/N0 {cn0:g} dB-Hz)")
        return
    # One burst is detected by several dumps of its preamble: detections
    # closer than a burst's length are one burst.
    hits.sort(key=lambda h: h[6])
    bursts, last = 0, None
    for h in hits:
        if last is None or h[6] - last > burst_len(wave, spc):
            bursts += 1
        last = h[6]
    best = max(hits, key=lambda h: h[4])
    dop_hz = kelvo.bin_to_signed(int(best[0]), int(acq.doppler_bins)) * acq.doppler_res_hz
    print(f"acquisition {bursts} burst(s) ({len(hits)} detections) in the first {pos} samples; strongest: code "
          f"phase {best[1]}, Doppler {dop_hz:+.0f} Hz (bins of {acq.doppler_res_hz:.0f} Hz), C/N0 "
          f"{best[5]:.1f} dB-Hz")


# --------------------------------------------------------------------- parser

def _capture_args(p):
    g = p.add_argument_group("capture (raw files; SigMF and BLUE say it themselves)")
    g.add_argument("--fs", type=float, help="sample rate, Hz")
    g.add_argument("--type", help="sample type of a raw file: cf32, cf64, ci32, ci16, ci8 (optional _le/_be)")
    g.add_argument("--fc", type=float, help="centre frequency, Hz")
    g.add_argument("--offset", type=int, default=0, help="bytes to skip at the start of a raw file")


def _wave_args(p, defaults=False):
    g = p.add_argument_group("waveform (read from the capture's metadata when it has them)")
    g.add_argument("--acq-code", help="preamble code: gold:D:K, mseq:D, bits:0101... or a file"
                   + (" (default gold:7:3)" if defaults else ""))
    g.add_argument("--data-code", help="data spreading code" + (" (default gold:5:6)" if defaults else ""))
    g.add_argument("--sync", help="sync word (default barker13)")
    g.add_argument("--reps", type=int, help="preamble code periods" + (" (default 4)" if defaults else ""))
    g.add_argument("--chip-rate", type=float, help="chip rate, Hz" + (" (default 1e6)" if defaults else ""))
    g.add_argument("--frame-syms", type=int, help="frame symbols (default sync + payload + 16)")
    g.add_argument("--payload-bits", type=int, help="payload bits per frame (default 64)")
    g.add_argument("--code", help="continuous: the spreading code, as --acq-code (default gold:10:3)")
    g.add_argument("--symbol-rate", type=float, help="continuous: symbols per second (default 1000)")
    g.add_argument("--modulation", choices=("bpsk", "qpsk", "8psk"), help="continuous: modulation (default bpsk)")
    g.add_argument("--framing", choices=("none", "sync+crc16"),
                   help="continuous: frames in the symbol stream, back to back (default none; sync+crc16: --sync, "
                        "default a 32-bit word 0x1ACFFC1D, --payload-bits, default 256, and a CRC-16)")
    g.add_argument("--waveform", metavar="FILE", help="a waveform file (TOML or .json) naming all of the above; "
                   "options given as well override its settings")


def _rx_args(p):
    g = p.add_argument_group("receiver")
    g.add_argument("--cn0", type=float, help="design C/N0, dB-Hz (default: the capture's, else 50)")
    g.add_argument("--doppler", type=float, help="Doppler uncertainty, +-Hz (default: the capture's, else 3000)")


def _capture_wave_rx_args(p):
    _capture_args(p)
    _wave_args(p)
    _rx_args(p)


def _receiver_args(p):
    p.add_argument("--receiver", choices=RECEIVERS, default="burst")
    p.add_argument("--pfa", type=float, default=1e-4,
                   help="false-alarm probability of one whole search (every code phase and Doppler bin of one "
                        "look), default 1e-4")
    p.add_argument("--pd", type=float, default=0.9, help="target detection probability (default 0.9)")


def _server_arg(p):
    p.add_argument("--server", default=DEFAULT_SERVER,
                   help="nats://host:port (default nats://127.0.0.1:4222)")


def _seconds(text):
    v = float(text)
    if not (math.isfinite(v) and 0 <= v <= 86400):
        raise argparse.ArgumentTypeError(f"expected seconds in [0, 86400], not {text!r}")
    return v


def _monitor_args(p):
    g = p.add_argument_group("live monitor page")
    g.add_argument("--monitor", metavar="[HOST:]PORT",
                   help="serve a live status page (bound to 127.0.0.1 unless HOST says otherwise; port 0 picks one)")
    g.add_argument("--monitor-remote", action="store_true",
                   help="allow --monitor to bind beyond this machine (needs --monitor-token)")
    g.add_argument("--monitor-token", metavar="TOKEN",
                   help="a secret every request to the page must carry (?token=TOKEN)")
    g.add_argument("--monitor-wait", type=_seconds, default=0.0, metavar="S",
                   help="wait up to S seconds for a page to connect before starting")
    g.add_argument("--monitor-linger", type=_seconds, default=0.0, metavar="S",
                   help="keep serving the final state S seconds after the end")


def _device_args(p, rate=True):
    g = p.add_argument_group("device (soapy:ARGS: a SoapySDR argument string such as soapy:driver=rtlsdr)")
    g.add_argument("--freq", type=float, help="centre frequency to tune, Hz (default: the device's)")
    if rate:
        g.add_argument("--rate", dest="device_rate", type=float, help="sample rate, samples/s (default: the device's)")
    g.add_argument("--gain", type=float, help="gain, dB (turns automatic gain control off)")
    g.add_argument("--agc", action="store_const", const=True, help="automatic gain control on")
    g.add_argument("--bandwidth", type=float, help="analogue bandwidth, Hz")
    g.add_argument("--antenna", help="antenna port name")
    g.add_argument("--channel", type=int, default=0, help="receive channel (default 0)")


def build_parser():
    ap = argparse.ArgumentParser(prog="halvex", description="Receive DSSS signals from IQ captures.")
    ap.add_argument("--version", action="version", version=f"halvex {__version__}")
    sub = ap.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    p = sub.add_parser("synth", help="write a synthetic SigMF capture",
                       description="Write a synthetic SigMF capture of DSSS bursts or a continuous DSSS signal in "
                                   "white noise; annotations give every burst's true position and Doppler.")
    p.add_argument("out", help="output path ending in .sigmf-data (the .sigmf-meta is written beside it)")
    p.add_argument("--kind", choices=("burst", "continuous"), help="bursts (default) or a continuous pass")
    p.add_argument("--cn0", type=float, default=55.0, help="C/N0, dB-Hz (default 55)")
    p.add_argument("--bursts", type=int, default=20, help="number of bursts (default 20)")
    p.add_argument("--doppler-span", type=float,
                   help="Doppler spread, Hz, centred on 0 (default 6000 for bursts, 300 for a continuous pass)")
    p.add_argument("--doppler-rate", type=float, help="continuous: Doppler ramp, Hz/s (default -20)")
    p.add_argument("--carrier", type=float, default=2.2e9,
                   help="continuous: RF carrier the code Doppler follows, Hz (default 2.2e9; 0: no code Doppler)")
    p.add_argument("--clock-ppm", type=float, help="continuous: transmitter chip-clock error, ppm (default 0.5)")
    p.add_argument("--fs", dest="fs_out", type=float,
                   help="continuous: sample rate, Hz, any (default spc x chip rate)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--spc", type=int, help="samples per chip (default 2)")
    p.add_argument("--spacing", type=int, help="samples between burst starts (default 3 burst lengths)")
    p.add_argument("--samples", type=int, help="capture length in samples (default: as the bursts need)")
    p.add_argument("--sample-type", default="cf32", choices=("cf32", "cf64", "ci32", "ci16", "ci8"))
    p.add_argument("--fc", dest="fc_out", type=float, default=0.0, help="centre frequency to record, Hz")
    p.add_argument("--quiet", action="store_true")
    _wave_args(p, defaults=True)
    p.set_defaults(func=cmd_synth)

    p = sub.add_parser("decode", help="decode a capture, a device or a bus stream",
                       description="Push a capture through a receiver in blocks and write one JSON line per record "
                                   "(a burst; or the lock, unlock and symbols of a continuous receiver). The input "
                                   "may also be an SDR (soapy:ARGS) or a stream `halvex publish` fills "
                                   "(nats://SERVER/NAME); a gap in a live input is a record of its own "
                                   "({\"kind\": \"gap\"}): the burst receiver has it bridged with zeros, a "
                                   "continuous receiver is restarted there.")
    p.add_argument("capture", help="capture file, soapy:ARGS or nats://SERVER/NAME")
    p.add_argument("--out", help="JSON lines output ('-' for standard output)")
    p.add_argument("--plot", metavar="DIR", help="write PNG plots to DIR (needs matplotlib: pip install halvex[plot])")
    p.add_argument("--block", type=int, default=1 << 16, help="samples per push (default 65536)")
    p.add_argument("--annotate", nargs="?", const="", metavar="META",
                   help="write the detections (bursts, lock intervals, frames) as SigMF annotations to a new metadata file "
                        "(default CAPTURE.decoded.sigmf-meta; the capture's own only when named)")
    _receiver_args(p)
    p.add_argument("--max-fer", type=float, help="exit status 1 when the fraction of failed frames (bursts, or TM "
                   "frames failed or lost) exceeds this")
    p.add_argument("--max-ber", type=float, help="continuous receivers: exit status 1 when the bit error rate "
                   "against the capture's annotations exceeds this (or cannot be measured)")
    p.add_argument("--quiet", action="store_true", help="no progress bar and no summary")
    p.add_argument("--realtime", action="store_true",
                   help="read the capture at its own sample rate, as a live stream would arrive")
    _monitor_args(p)
    _capture_wave_rx_args(p)
    _device_args(p)
    p.set_defaults(func=cmd_decode)

    p = sub.add_parser("info", help="describe a capture",
                       description="What a capture holds: type, rate, length, metadata, peak level, a quick PSD "
                                   "and, when the waveform is known, a look for preambles in its first samples.")
    p.add_argument("capture")
    p.add_argument("--quiet", action="store_true")
    _capture_wave_rx_args(p)
    p.set_defaults(func=cmd_info)

    p = sub.add_parser("acquire", help="which codes a capture holds",
                       description="Search a window of a capture for a list of codes (every code phase and "
                                   "Doppler bin) and print a table: code, detected, Doppler, code phase (in the "
                                   "capture's samples), C/N0 estimate and predicted detection probability. A "
                                   "strong signal's cross-correlation does not make other codes look present: "
                                   "each detection is cancelled before the weaker codes are searched again.")
    p.add_argument("capture")
    p.add_argument("--code", required=True, help="codes: gps:1-32, gold:10:3-9, mseq:9, or a comma-separated list")
    p.add_argument("--chip-rate", type=float, help="chip rate, Hz (default: the capture's, 1.023e6 for gps)")
    p.add_argument("--window", type=float, default=0.01, help="seconds searched, whole code periods (default 0.01)")
    p.add_argument("--start", type=int, default=0, help="first sample of the window (default 0)")
    p.add_argument("--cn0", type=float, help="C/N0 the Pd column of absent codes is given for (default 40)")
    p.add_argument("--doppler", type=float, help="Doppler uncertainty, +-Hz (default: the capture's, else 5000)")
    p.add_argument("--pfa", type=float, default=1e-3, help="false-alarm probability per code (default 1e-3)")
    p.add_argument("--out", help="JSON lines of kind \"acquisition\" ('-' for standard output)")
    p.add_argument("--quiet", action="store_true")
    _capture_args(p)
    p.set_defaults(func=cmd_acquire)

    p = sub.add_parser("publish", help="stream a capture onto the bus for workers",
                       description="Stream a capture onto the durable work queue SUBJECT of a NATS JetStream "
                                   "server (cf32 frames, the capture's samples unchanged), with a descriptor every "
                                   "worker receives it by: waveform, sample rate, the receiver and its settings "
                                   "(as halvex decode takes them).")
    p.add_argument("capture")
    p.add_argument("name", metavar="SUBJECT", help="stream name: letters, digits, '_' or '-' (frames go to "
                                                   "work.SUBJECT.*)")
    _server_arg(p)
    p.add_argument("--rate", choices=("realtime", "max"), default="max",
                   help="realtime: pace blocks at the sample rate; max: as fast as the server takes them")
    p.add_argument("--block", type=int, default=1 << 16, help="samples per frame (default 65536)")
    _receiver_args(p)
    p.add_argument("--quiet", action="store_true")
    _capture_wave_rx_args(p)
    _device_args(p, rate=False)  # --rate paces a capture here: --fs sets a device's rate
    p.set_defaults(func=cmd_publish)

    p = sub.add_parser("record", help="record an SDR to a SigMF capture",
                       description="Record DURATION seconds of an SDR to a SigMF capture: the device settings go "
                                   "in the metadata, and every gap (samples the device lost) is recorded as zeros "
                                   "and annotated.")
    p.add_argument("device", metavar="soapy:ARGS")
    p.add_argument("out", help="output path ending in .sigmf-data")
    p.add_argument("--duration", type=float, required=True, help="seconds of the device's time line to record")
    p.add_argument("--sample-type", default="cf32", choices=("cf32", "cf64", "ci32", "ci16", "ci8"))
    p.add_argument("--out-gaps", metavar="PATH", help="also write the gap records as JSON lines")
    p.add_argument("--quiet", action="store_true")
    _device_args(p)
    p.set_defaults(func=cmd_record)

    p = sub.add_parser("worker", help="join a pool receiving streams from the bus",
                       description="Take streams from the server's work queues one at a time, receive each with "
                                   "the receiver its publisher named and store its JSON records (as halvex decode "
                                   "writes them) in the JetStream stream HX_RESULTS, subject results.NAME; "
                                   "checkpoints let another worker resume a stream exactly.")
    _server_arg(p)
    p.add_argument("--stream", action="append", metavar="NAME", help="only this stream (repeatable)")
    p.add_argument("--checkpoint-every", type=float, default=1.0, help="seconds between checkpoints (default 1)")
    p.add_argument("--lease-ttl", type=float, default=3.0,
                   help="seconds without renewal after which a stream's owner counts as gone (default 3)")
    p.add_argument("--idle-exit", type=float, help="exit after this many seconds with nothing to do")
    p.add_argument("--stream-idle", type=float, default=30.0,
                   help="hand a stream back after this many seconds without a frame (default 30)")
    p.add_argument("--quiet", action="store_true")
    _monitor_args(p)
    p.set_defaults(func=cmd_worker)

    p = sub.add_parser("results", help="print the records workers stored for a stream",
                       description="Print the JSON records (one line per burst, as halvex decode writes them) that "
                                   "the workers stored for stream NAME in the JetStream stream HX_RESULTS, then say "
                                   "on stderr whether the stream is finished, still being received or parked as "
                                   "failed (exit status 1 then).")
    p.add_argument("name", metavar="NAME", help="the stream's name, as given to halvex publish")
    _server_arg(p)
    p.add_argument("--follow", action="store_true",
                   help="keep printing records as they are stored, until the stream is finished (or Ctrl-C)")
    p.add_argument("--quiet", action="store_true", help="no status line")
    p.set_defaults(func=cmd_results)
    return ap



def main(argv=None):
    ap = build_parser()
    args = ap.parse_args(argv)
    try:
        return args.func(args)
    except (UsageError, CaptureError) as e:
        print(f"halvex {args.command}: error: {e}", file=sys.stderr)
        return 2
    except ControlError as e:
        print(f"halvex {args.command}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"halvex {args.command}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # the reader went away (decode ... --out - | head): end quietly, with
        # the status a process killed by SIGPIPE has, and without a second
        # complaint when the interpreter flushes standard output at exit
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except OSError:
            pass
        return 128 + signal.SIGPIPE


if __name__ == "__main__":
    sys.exit(main())
