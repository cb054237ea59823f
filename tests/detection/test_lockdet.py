"""Lock detector: the decision rule against a plain model, LockDet's Python surface,
and the native object's state blob."""
import ctypes
import math
import struct

import numpy as np
import pytest

import halvex.detection as det
from detection_helpers import native, proto


def model(looks, up, down, n_up, n_down, cnt=0, locked=0):
    """The decision rule written out plainly."""
    out = []
    for x in looks:
        if math.isnan(x):
            x = -math.inf
        if not locked:
            if x > up:
                cnt += 1
                if cnt >= n_up:
                    locked, cnt = 1, 0
            else:
                cnt = 0
        else:
            if x < down:
                cnt += 1
                if cnt >= n_down:
                    locked, cnt = 0, 0
            else:
                cnt = 0
        out.append(locked)
    return out, cnt, locked


def metric(rng, n):
    """A lock metric that wanders through the hysteresis band, with NaN and infinities."""
    x = np.repeat(rng.uniform(0.5, 2.0, n // 8 + 1), 8)[:n] + rng.normal(0, 0.35, n)
    x[rng.random(n) < 0.02] = np.nan
    x[rng.random(n) < 0.01] = np.inf
    x[rng.random(n) < 0.01] = -np.inf
    return x


def sparse_metric(rng, n):
    """Long steady stretches with rare outliers, NaN and infinities at arbitrary positions:
    most blocks of looks are quiet, and events fall on every position within a block."""
    x = np.repeat(rng.choice([0.3, 1.4, 2.2], n // 300 + 1), 300)[:n] + rng.normal(0, 0.02, n)
    for v, p in ((0.0, 0.01), (3.0, 0.01), (np.nan, 0.005), (np.inf, 0.002), (-np.inf, 0.002)):
        x[rng.random(n) < p] = v
    return x


CONFIGS = [
    (1.5, 1.2, 2, 3),
    (1.2, 1.5, 3, 2),  # thresholds in the "wrong" order are applied as written
    (1.0, 1.0, 1, 1),
    (1.3, 1.3, 5, 8),
    (-math.inf, math.inf, 2, 2),
    (math.nan, math.nan, 1, 2),
    (1.5, 1.2, 8, 32),  # runs longer than a block of looks
    (1.5, 1.2, 17, 16),
    (1.4, 1.4, 3, 20),
]


def test_documented_sequence():
    ld = det.LockDet(up_thresh=1.5, down_thresh=1.2, n_up=2, n_down=3)
    assert [ld.step(v) for v in (2.0, 2.0, 1.3, 1.0, 1.0, 1.0)] == [0, 1, 1, 1, 1, 0]
    ld = det.LockDet(up_thresh=1.5, down_thresh=1.2, n_up=2, n_down=2)
    assert [ld.step(2.0), ld.step(2.0)] == [0, 1]


@pytest.mark.parametrize("gen", [metric, sparse_metric])
@pytest.mark.parametrize("cfg", CONFIGS)
def test_steps_follow_the_rule_for_any_split(cfg, gen):
    rng = np.random.default_rng(7)
    x = gen(rng, 3000)
    want, cnt, locked = model(x, *cfg)
    ld = det.LockDet(*cfg)
    parts = np.split(x, [1, 2, 300, 301, 1777])
    got = np.concatenate([ld.steps(p) for p in parts])
    assert got.dtype == np.int32 and got.tolist() == want
    assert (ld.cnt, int(ld.locked)) == (cnt, locked)
    ld2 = det.LockDet(*cfg)
    assert [ld2.step(float(v)) for v in x] == want


@pytest.mark.parametrize("which", ["detection", "kelvo"])
def test_native_batch_and_inline_step_agree(which):
    import halvex.kelvo

    lib = native(det if which == "detection" else halvex.kelvo)
    create = proto(lib, "lockdet_create", ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_double,
                   ctypes.c_double)
    destroy = proto(lib, "lockdet_destroy", None, ctypes.c_void_p)
    step = proto(lib, "lockdet_step", ctypes.c_int, ctypes.c_void_p, ctypes.c_double)
    steps = proto(lib, "lockdet_steps", ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                  ctypes.c_size_t)
    x = np.concatenate([metric(np.random.default_rng(3), 2000), sparse_metric(np.random.default_rng(4), 5000)])
    for cfg in CONFIGS + [(1.5, 1.2, 1, 1), (1.0, -math.inf, 2, 2), (1.0, math.nan, 2, 2)]:
        want = model(x, *cfg)[0]
        a, b = create(cfg[2], cfg[3], cfg[0], cfg[1]), create(cfg[2], cfg[3], cfg[0], cfg[1])
        out = np.full(len(x) + 1, 7, np.int32)
        assert steps(a, x.ctypes.data, out.ctypes.data, len(x)) == len(x)
        assert out[:-1].tolist() == want and out[-1] == 7
        assert steps(a, None, None, 0) == 0
        assert [step(b, float(v)) for v in x] == want
        destroy(a)
        destroy(b)
    destroy(None)


def test_nan_is_a_miss_in_both_states():
    ld = det.LockDet(1.5, 1.2, 2, 2)
    ld.step(2.0)
    assert ld.cnt == 1
    assert ld.step(math.nan) == 0 and ld.cnt == 0
    ld.steps([2.0, 2.0])
    assert ld.locked is True
    assert ld.step(math.nan) == 1 and ld.cnt == 1
    assert ld.step(math.nan) == 0 and ld.locked is False


def test_threshold_equality_is_neither_hit_nor_miss():
    ld = det.LockDet(1.5, 1.2, 2, 2)
    assert ld.steps([2.0, 1.5, 2.0]).tolist() == [0, 0, 0]  # equal look resets the declare run
    ld.step(2.0)
    assert ld.steps([1.0, 1.2, 1.0]).tolist() == [1, 1, 1]  # equal look resets the drop run


def test_construction_configure_and_properties():
    ld = det.LockDet()
    assert (ld.up_thresh, ld.down_thresh, ld.n_up, ld.n_down, ld.cnt, ld.locked) == (1.0, 1.0, 1, 1, 0, False)
    assert det.LockDet(n_up=0).n_up == 1 and det.LockDet(n_down=0).n_down == 1
    assert det.LockDet(n_up=-1).n_up == 2**32 - 1  # taken modulo 2**64, then the low 32 bits
    assert det.LockDet(n_up=2**32 + 3).n_up == 3

    ld = det.LockDet(1.5, 1.2, 2, 2)
    ld.configure(up_thresh=3.0, down_thresh=2.5, n_up=1, n_down=1)
    assert ld.up_thresh == 3.0 and ld.step(4.0) == 1

    ld = det.LockDet(1.5, 1.2, 1, 3)
    ld.steps([2.0, 1.0])  # locked with one miss counted
    assert (ld.locked, ld.cnt) == (True, 1)
    ld.up_thresh = 9.0  # a direct write touches neither counter nor decision
    ld.down_thresh = 1.1
    assert (ld.up_thresh, ld.down_thresh, ld.locked, ld.cnt) == (9.0, 1.1, True, 1)
    ld.configure(1.5, 1.2, 1, 3)  # keeps the lock, restarts the run
    assert (ld.locked, ld.cnt) == (True, 0)
    ld.reset()
    assert (ld.locked, ld.cnt, ld.n_down) == (False, 0, 3)
    with pytest.raises(AttributeError):
        ld.n_up = 4
    with pytest.raises(TypeError):
        ld.step(x=1.0)
    with pytest.raises(TypeError):
        del ld.up_thresh


def test_steps_output_rules():
    ld = det.LockDet(1.0, 1.0, 1, 1)
    r = ld.steps(np.zeros(4))
    assert r.shape == (4,) and r.dtype == np.int32 and not r.any()
    assert ld.steps([]).dtype == np.int32 and ld.steps([]).size == 0
    assert ld.steps(np.full((2, 3), 2.0, np.float32)).tolist() == [1] * 6  # any shape, safe cast
    with pytest.raises(TypeError):
        ld.steps(np.zeros(3, np.complex128))

    ld = det.LockDet(1.5, 1.2, 2, 2)
    o = np.zeros(5, np.int32)
    assert ld.steps([2.0] * 5, out=o) is o and o.tolist() == [0, 1, 1, 1, 1]
    for bad in (np.zeros(5, np.int64), np.zeros(5, np.int32)[::1].copy().view(np.uint32), [0] * 5):
        with pytest.raises(TypeError, match="out must be a writable ndarray of the output dtype"):
            ld.steps(np.zeros(5), out=bad)
    ro = np.zeros(5, np.int32)
    ro.flags.writeable = False
    with pytest.raises(TypeError, match="out must be a writable ndarray"):
        ld.steps(np.zeros(5), out=ro)
    with pytest.raises(ValueError, match=r"out length 4 != input length 5"):
        ld.steps(np.zeros(5), out=np.zeros(4, np.int32))


def test_steps_into_non_contiguous_out_writes_the_callers_array():
    buf = np.full(10, -1, np.int32)
    strided = buf[::2]
    ld = det.LockDet(1.5, 1.2, 1, 1)
    r = ld.steps([2.0, 1.0, 2.0, 2.0, 1.0], out=strided)
    assert strided.tolist() == [1, 0, 1, 1, 0]
    assert buf[1::2].tolist() == [-1] * 5  # untouched between the strides
    assert np.shares_memory(r, buf) and r.tolist() == [1, 0, 1, 1, 0]
    swapped = np.zeros(3, ">i4")
    ld.steps([2.0, 2.0, 1.0], out=swapped)
    assert swapped.tolist() == [1, 1, 0]


def test_state_blob_round_trip_and_rejections():
    a = det.LockDet(1.5, 1.2, 3, 4)
    a.steps([2.0, 2.0, 2.0, 1.0])  # locked, one miss counted
    blob = a.get_state()
    assert a.state_bytes() == 48 and len(blob) == 48 and blob[:4] == b"LKDT"
    assert struct.unpack("<4sHBBII", blob[:16]) == (b"LKDT", 1, 1, 0, 48, 0)
    assert struct.unpack("<ddIIII", blob[16:]) == (1.5, 1.2, 3, 4, 1, 1)
    b = det.LockDet()
    b.set_state(blob)
    assert (b.up_thresh, b.down_thresh, b.n_up, b.n_down, b.cnt, b.locked) == (1.5, 1.2, 3, 4, 1, True)
    x = metric(np.random.default_rng(5), 500)
    assert a.steps(x).tolist() == b.steps(x).tolist()

    c = det.LockDet()
    with pytest.raises(TypeError, match="set_state expects bytes"):
        c.set_state(bytearray(blob))
    with pytest.raises(ValueError, match="state blob size mismatch"):
        c.set_state(blob[:47])
    bad = [blob[:3] + b"X" + blob[4:], blob[:4] + b"\x02" + blob[5:], blob[:6] + b"\x00" + blob[7:],
           blob[:8] + b"\x31" + blob[9:],
           blob[:32] + struct.pack("<I", 0) + blob[36:],  # n_up zero
           blob[:44] + struct.pack("<I", 2)]  # decision other than 0/1
    for blob_bad in bad:
        with pytest.raises(ValueError, match="set_state rejected the blob"):
            c.set_state(blob_bad)
    assert (c.up_thresh, c.n_up, c.locked) == (1.0, 1, False)  # untouched
    c.set_state(blob[:7] + b"\xaa" + blob[8:12] + b"\xff\xff\xff\xff" + blob[16:])  # reserved fields ignored
    assert c.n_down == 4


def test_destroy_and_context_manager():
    ld = det.LockDet()
    assert ld.destroy() is None and ld.destroy() is None
    for use in (lambda: ld.locked, lambda: ld.step(1.0), lambda: ld.steps([1.0]), ld.reset, ld.get_state,
                lambda: ld.set_state(b""), lambda: setattr(ld, "up_thresh", 1.0), lambda: ld.configure()):
        with pytest.raises(RuntimeError, match="destroyed"):
            use()
    with det.LockDet() as ld2:
        assert isinstance(ld2, det.LockDet)
    with pytest.raises(RuntimeError, match="destroyed"):
        ld2.cnt
    with pytest.raises(KeyError):
        with det.LockDet() as ld3:
            raise KeyError
    with pytest.raises(RuntimeError):
        ld3.n_up
    assert type(det.LockDet()).__name__ == "LockDet" and det.LockDet.__doc__ == "LockDet type.\n"
    assert det.LockDet.locked.__doc__ == "Current decision (True = locked).\n"


@pytest.mark.parametrize("cfg", [(1.5, 1.2, 3, 5), (1.5, 1.2, 8, 32), (1.2, 1.5, 2, 2)])
def test_long_batches_match_short_ones(cfg):
    """Outputs of a million looks and more (written with streaming stores, from any
    start alignment) equal the same stream fed in short blocks."""
    rng = np.random.default_rng(9)
    x = np.concatenate([sparse_metric(rng, 700_000), metric(rng, 400_000)])
    ref = det.LockDet(*cfg)
    want = np.concatenate([ref.steps(c) for c in np.array_split(x, 40)])
    for skew in (0, 1, 5):
        buf = np.zeros(len(x) + skew, np.int32)
        ld = det.LockDet(*cfg)
        ld.steps(x, out=buf[skew:])
        assert np.array_equal(buf[skew:], want) and not buf[:skew].any()
        assert (ld.cnt, ld.locked) == (ref.cnt, ref.locked)


@pytest.mark.parametrize("cfg", [(1.5, 1.2, 70, 130), (1.3, 1.3, 64, 65), (1.3, 1.3, 63, 1)])
def test_runs_longer_than_a_mask_of_looks(cfg):
    """Runs of 63 to 130 events, crossing the 64-look masks the batch form scans by, against the model."""
    x = sparse_metric(np.random.default_rng(11), 30_000)
    want, cnt, locked = model(x, *cfg)
    assert 4 <= sum(a != b for a, b in zip(want, want[1:]))
    ld = det.LockDet(*cfg)
    assert ld.steps(x).tolist() == want and (ld.cnt, int(ld.locked)) == (cnt, locked)


@pytest.mark.parametrize("cnt, locked, first", [(9, 0, 2.0), (9, 0, 1.0), (0xFFFFFFFF, 0, 2.0), (7, 1, 1.0),
                                                (7, 1, math.nan), (0xFFFFFFFF, 1, 1.0)])
def test_restored_count_at_or_over_its_limit(cnt, locked, first):
    """A blob may carry a count the rule never leaves behind; the batch form applies the rule
    to it as the single step does (the 32-bit count wraps)."""
    blob = det.LockDet(1.5, 1.2, 3, 4).get_state()
    blob = blob[:40] + struct.pack("<II", cnt, locked)
    x = np.concatenate([[first], sparse_metric(np.random.default_rng(12), 500)])
    a, b = det.LockDet(), det.LockDet()
    a.set_state(blob)
    b.set_state(blob)
    assert a.steps(x).tolist() == [b.step(float(v)) for v in x]
    assert (a.cnt, a.locked) == (b.cnt, b.locked)
