"""2-D correlator through its exported functions, against numpy.fft and scipy.signal.resample."""
import ctypes

import numpy as np
import pytest
import scipy.signal

from hxtest import proto

c_size = ctypes.c_size_t
u64 = ctypes.c_uint64
vp = ctypes.c_void_p


@pytest.fixture(scope="module")
def cr(kelvo_lib):
    L = kelvo_lib
    f = {
        "create": proto(L, "corr2d_create", vp, vp, u64, u64, u64, ctypes.c_int32, u64, u64),
        "destroy": proto(L, "corr2d_destroy", None, vp),
        "reset": proto(L, "corr2d_reset", None, vp),
        "set_ref": proto(L, "corr2d_set_ref", ctypes.c_int, vp, vp),
        "execute": proto(L, "corr2d_execute", c_size, vp, vp, c_size, vp, c_size),
        "max_out": proto(L, "corr2d_execute_max_out", c_size, vp),
        "state_bytes": proto(L, "corr2d_state_bytes", c_size, vp),
        "get_state": proto(L, "corr2d_get_state", None, vp, vp),
        "set_state": proto(L, "corr2d_set_state", ctypes.c_int, vp, vp),
    }
    return f


class Corr:
    def __init__(self, f, ref, n_accum=1, out_rows=0, out_cols=0):
        self.f = f
        ref = np.ascontiguousarray(ref, np.complex64)
        self.rows, self.cols = ref.shape
        self.h = f["create"](ref.ctypes.data, self.rows, self.cols, n_accum, 1, out_rows, out_cols)
        assert self.h

    def __call__(self, x, cap=None, n=None):
        x = np.ascontiguousarray(x, np.complex64)
        m = self.f["max_out"](self.h)
        cap = m if cap is None else cap
        out = np.zeros(max(m, 1), np.complex64)
        got = self.f["execute"](self.h, x.ctypes.data, x.size if n is None else n, out.ctypes.data, cap)
        return out[:got]

    def state(self):
        b = ctypes.create_string_buffer(self.f["state_bytes"](self.h))
        self.f["get_state"](self.h, b)
        return b.raw

    def set_state(self, blob):
        return self.f["set_state"](self.h, blob)

    def close(self):
        self.f["destroy"](self.h)


def crandn(rng, *shape):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)


def row_ref(x, r0):
    return np.fft.ifft(np.fft.fft(x.astype(np.complex128), axis=1) * np.conj(np.fft.fft(r0.astype(np.complex128))),
                       axis=1)


def close(got, want, tol=2e-5):
    scale = np.sqrt(np.mean(np.abs(want) ** 2))
    assert np.max(np.abs(got - want)) <= tol * scale * max(1, np.log2(want.size))


def test_row_mode_textbook_peak(cr):
    r = np.array([1, -1, 1, 1, -1, -1, 1, -1], np.complex64)
    c = Corr(cr, r[None, :])
    y = c(np.roll(r, 3)).real
    assert np.argmax(y) == 3 and y[3] == pytest.approx(8.0, abs=1e-5)
    c.close()


@pytest.mark.parametrize("rows,cols", [(1, 8), (16, 124), (5, 31), (16, 2048), (3, 2046)])
def test_row_mode_matches_numpy(cr, rows, cols):
    rng = np.random.default_rng(rows * 1000 + cols)
    ref = np.zeros((rows, cols), np.complex64)
    ref[0] = crandn(rng, cols)
    x = crandn(rng, rows, cols)
    c = Corr(cr, ref)
    close(c(x).reshape(rows, cols), row_ref(x, ref[0]) )
    c.close()


@pytest.mark.parametrize("rows,cols", [(2, 3), (64, 64), (7, 16), (12, 10)])
def test_2d_mode_matches_numpy(cr, rows, cols):
    rng = np.random.default_rng(rows * 1000 + cols)
    ref, x = crandn(rng, rows, cols), crandn(rng, rows, cols)
    c = Corr(cr, ref)
    want = np.fft.ifft2(np.fft.fft2(x.astype(np.complex128)) * np.conj(np.fft.fft2(ref.astype(np.complex128))))
    close(c(x).reshape(rows, cols), want)
    c.close()


@pytest.mark.parametrize("rows,cols,out_rows,out_cols", [
    (4, 8, 0, 16), (3, 31, 0, 62), (2, 10, 0, 25),          # row mode, even and odd lengths
    (4, 8, 8, 8), (5, 6, 10, 12), (4, 7, 9, 7), (6, 6, 6, 12),  # 2-D
])
def test_padded_output_is_resampled_unpadded(cr, rows, cols, out_rows, out_cols):
    rng = np.random.default_rng(rows + cols + out_rows + out_cols)
    x = crandn(rng, rows, cols)
    ref = crandn(rng, rows, cols)
    if out_rows == 0:
        ref[1:] = 0
    plain = Corr(cr, ref)
    padded = Corr(cr, ref, out_rows=out_rows, out_cols=out_cols)
    y = plain(x).reshape(rows, cols).astype(np.complex128)
    orows = out_rows or rows
    want = scipy.signal.resample(y, out_cols, axis=1)
    if orows != rows:
        want = scipy.signal.resample(want, orows, axis=0)
    got = padded(x).reshape(orows, out_cols)
    close(got, want)
    if out_cols == 2 * cols and orows == rows:  # even indices land on the unpadded grid
        close(got[:, ::2], y)
    plain.close()
    padded.close()


@pytest.mark.parametrize("two_d", [False, True])
def test_accumulation_and_blob_between_inputs(cr, two_d):
    rng = np.random.default_rng(7)
    rows, cols = 4, 12
    ref = crandn(rng, rows, cols)
    if not two_d:
        ref[1:] = 0
    xs = [crandn(rng, rows, cols) for _ in range(3)]
    one = Corr(cr, ref)
    want = one(sum(x.astype(np.complex128) for x in xs))
    a = Corr(cr, ref, n_accum=3)
    assert a(xs[0]).size == 0
    blob = a.state()
    assert len(blob) == 24 + 8 * rows * cols and blob[:4] == b"CR2D"
    assert a(xs[1]).size == 0
    got = a(xs[2])
    close(got, want)
    # restore into a fresh like-built correlator: the same output, bit for bit
    b = Corr(cr, ref, n_accum=3)
    assert b.set_state(blob) == 0
    assert b(xs[1]).size == 0
    assert np.array_equal(b(xs[2]), got)
    # the output cleared the accumulation; a reset does too
    a(xs[0])
    cr["reset"](a.h)
    for x in xs:
        r = a(x)
    assert np.array_equal(r, got)
    # a blob whose frame count does not fit n_accum, or with a bad tag, changes nothing
    bad = bytearray(blob)
    bad[16] = 3
    assert b.set_state(bytes(bad)) == -4
    bad = bytearray(blob)
    bad[0] = ord("X")
    assert b.set_state(bytes(bad)) == -4
    for o in (one, a, b):
        o.close()


@pytest.mark.parametrize("cols", [16, 31])  # 31: rows with a large prime factor take the fast-length path
def test_short_input_zero_filled_and_short_capacity(cr, cols):
    rng = np.random.default_rng(3)
    rows = 3
    ref = np.zeros((rows, cols), np.complex64)
    ref[0] = crandn(rng, cols)
    x = crandn(rng, rows * cols)
    c = Corr(cr, ref)
    full = c(x)
    k = rows * cols - 20
    padded = np.concatenate([x[:k], np.zeros(20, np.complex64)])
    # only k values are read: garbage beyond them must not matter
    x2 = x.copy()
    x2[k:] = 1e30
    assert np.array_equal(c(x2, n=k), c(padded))
    assert c(x, n=0).size == rows * cols and not np.any(c(x, n=0))
    part = c(x, cap=5)
    assert part.size == 5 and np.array_equal(part, full[:5])
    assert c(x, cap=0).size == 0
    close(full.reshape(rows, cols), row_ref(x.reshape(rows, cols), ref[0]))
    c.close()


def test_mode_choice_set_ref_and_bad_create(cr):
    rng = np.random.default_rng(11)
    ref = np.zeros((3, 8), np.complex64)
    ref[0] = crandn(rng, 8)
    c = Corr(cr, ref)
    two = ref.copy()
    two[2, 5] = 1e-3j
    assert cr["set_ref"](c.h, two.ctypes.data) == -1
    x = crandn(rng, 3, 8)
    close(c(x).reshape(3, 8), row_ref(x, ref[0]))  # unchanged after the refusal
    new = np.zeros_like(ref)
    new[0] = crandn(rng, 8)
    assert cr["set_ref"](c.h, new.ctypes.data) == 0
    close(c(x).reshape(3, 8), row_ref(x, new[0]))
    c.close()
    d = Corr(cr, two)  # a non-zero second row selects 2-D mode
    want = np.fft.ifft2(np.fft.fft2(x.astype(np.complex128)) * np.conj(np.fft.fft2(two.astype(np.complex128))))
    close(d(x).reshape(3, 8), want)
    d.close()
    r = ref.ctypes.data
    for args in [(3, 8, 0, 0, 0), (3, 8, 1, 0, 7), (3, 8, 1, 2, 0), (0, 8, 1, 0, 0), (3, 0, 1, 0, 0),
                 (1 << 33, 1 << 33, 1, 0, 0), (1 << 20, 1 << 20, 1, 0, 0), (3, 8, 1, 1 << 62, 1 << 62)]:
        rows, cols, acc, orow, ocol = args
        assert not cr["create"](r, rows, cols, acc, 1, orow, ocol), args
    assert not cr["create"](None, 3, 8, 1, 1, 0, 0)
