"""FFT engine through its exported functions, against numpy.fft in double precision."""
import ctypes

import numpy as np
import pytest

from hxtest import proto

c_size = ctypes.c_size_t
vp = ctypes.c_void_p

LENGTHS = [1, 2, 3, 7, 8, 16, 17, 24, 48, 80, 112, 124, 240, 2046, 4093, 4096, 65536]


@pytest.fixture(scope="module")
def fft(kelvo_lib):
    L = kelvo_lib
    f = {}
    f["create"] = proto(L, "fft_create", vp, ctypes.c_uint64, ctypes.c_int32, ctypes.c_int32)
    f["destroy"] = proto(L, "fft_destroy", None, vp)
    f["create2d"] = proto(L, "fft2d_create", vp, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int32, ctypes.c_int32)
    f["destroy2d"] = proto(L, "fft2d_destroy", None, vp)
    for name in ["fft_execute_cf32", "fft_execute_cf64", "fft_execute_inplace_cf32", "fft_execute_inplace_cf64",
                 "fft2d_execute_cf32", "fft2d_execute_cf64", "fft2d_execute_inplace_cf32",
                 "fft2d_execute_inplace_cf64"]:
        f[name] = proto(L, name, c_size, vp, vp, c_size, vp, c_size)
    for name in ["fft_execute_ci16", "fft_execute_ci8"]:
        f[name] = proto(L, name, c_size, vp, vp, c_size, vp)
    for name in ["fft_execute_cf32_max_out", "fft_execute_ci16_max_out", "fft2d_execute_cf64_max_out"]:
        f[name] = proto(L, name, c_size, vp)
    f["plan_1d"] = proto(L, "hx_fftw_plan_1d", vp, ctypes.c_uint64, ctypes.c_int32)
    f["plan_2d"] = proto(L, "hx_fftw_plan_2d", vp, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int32)
    f["has_single"] = proto(L, "hx_fftw_has_single", ctypes.c_int, vp)
    f["destroy_plan"] = proto(L, "hx_fftw_destroy_plan", None, vp)
    return f


def ref(x, sign):
    x = x.astype(np.complex128)
    return np.fft.fft(x) if sign < 0 else np.fft.ifft(x) * len(x)


def ptr(a):
    return a.ctypes.data


def tol(dtype, n):
    # relative to the RMS of the output; single precision grows with log n
    return 2e-6 * max(1.0, np.log2(max(n, 2))) if dtype == np.complex64 else 1e-12 * max(1.0, np.log2(max(n, 2)))


def close(got, want, dtype):
    scale = max(np.sqrt(np.mean(np.abs(want) ** 2)), 1e-30)
    err = np.max(np.abs(got.astype(np.complex128) - want)) / scale
    assert err < tol(dtype, len(want)), err


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("sign", [-1, 1])
def test_1d_matches_numpy(fft, n, sign):
    rng = np.random.default_rng(n * 7 + (sign > 0))
    x64 = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    f = fft["create"](n, sign, 1)
    assert f
    try:
        want = ref(x64, sign)
        for dtype, call in [(np.complex64, "fft_execute_cf32"), (np.complex128, "fft_execute_cf64")]:
            x = x64.astype(dtype)
            y = np.zeros(n, dtype)
            assert fft[call](f, ptr(x), n, ptr(y), n) == n
            close(y, ref(x, sign), dtype)
            # in place: input and output the same buffer
            z = x.copy()
            assert fft[call.replace("execute_", "execute_inplace_")](f, ptr(z), n, ptr(z), n) == n
            close(z, ref(x, sign), dtype)
        # integer inputs, scaled to [-1, 1) before the transform
        for itype, call, scale in [(np.int16, "fft_execute_ci16", 2.0 ** -15), (np.int8, "fft_execute_ci8", 2.0 ** -7)]:
            info = np.iinfo(itype)
            xi = rng.integers(info.min, info.max + 1, size=2 * n).astype(itype)
            y = np.zeros(n, np.complex64)
            assert fft[call](f, ptr(xi), n, ptr(y)) == n
            close(y, ref((xi[0::2] + 1j * xi[1::2]) * scale, sign), np.complex64)
        assert want is not None
    finally:
        fft["destroy"](f)


@pytest.mark.parametrize("n,single", [(16, True), (48, True), (80, True), (240, True), (4096, True),
                                      (8, False), (24, False), (112, False), (17, False), (4093, False)])
def test_single_precision_path_rule(fft, n, single):
    p = fft["plan_1d"](n, -1)
    assert p
    assert bool(fft["has_single"](p)) == single
    fft["destroy_plan"](p)


@pytest.mark.parametrize("n", [16, 17, 240, 4096])
def test_forward_backward_scales_by_n(fft, n):
    rng = np.random.default_rng(n)
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    fw, bw = fft["create"](n, -1, 1), fft["create"](n, 1, 1)
    y, z = np.zeros(n, np.complex64), np.zeros(n, np.complex64)
    fft["fft_execute_cf32"](fw, ptr(x), n, ptr(y), n)
    fft["fft_execute_cf32"](bw, ptr(y), n, ptr(z), n)
    np.testing.assert_allclose(z, n * x, atol=1e-4 * n)
    fft["destroy"](fw)
    fft["destroy"](bw)


@pytest.mark.parametrize("n", [16, 48, 4096, 17, 2046])
@pytest.mark.parametrize("in_off,out_off", [(8, 0), (0, 8), (8, 8), (4, 12)])
def test_misaligned_buffers_bit_identical(fft, n, in_off, out_off):
    rng = np.random.default_rng(3)
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    f = fft["create"](n, -1, 1)
    y = np.zeros(n, np.complex64)
    fft["fft_execute_cf32"](f, ptr(x), n, ptr(y), n)
    raw_in = np.zeros(8 * n + 64, np.uint8)
    raw_out = np.zeros(8 * n + 64, np.uint8)
    base_in = (-raw_in.ctypes.data) % 64 + in_off
    base_out = (-raw_out.ctypes.data) % 64 + out_off
    xin = raw_in[base_in:base_in + 8 * n].view(np.complex64)
    yout = raw_out[base_out:base_out + 8 * n].view(np.complex64)
    xin[:] = x
    fft["fft_execute_cf32"](f, ptr(xin), n, ptr(yout), n)
    assert yout.tobytes() == y.tobytes()
    # in place on a misaligned buffer
    xin[:] = x
    fft["fft_execute_inplace_cf32"](f, ptr(xin), n, ptr(xin), n)
    z = x.copy()
    fft["fft_execute_inplace_cf32"](f, ptr(z), n, ptr(z), n)
    assert xin.tobytes() == z.tobytes()
    fft["destroy"](f)


@pytest.mark.parametrize("call", ["fft_execute_cf32", "fft_execute_inplace_cf32", "fft_execute_cf64"])
def test_short_capacity_and_short_input(fft, call):
    n = 48
    dtype = np.complex128 if call.endswith("cf64") else np.complex64
    rng = np.random.default_rng(5)
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(dtype)
    f = fft["create"](n, -1, 1)
    full = ref(x, -1)
    # capacity N - 1: the first N - 1 bins of the whole transform
    y = np.full(n, 7, dtype)
    assert fft[call](f, ptr(x.copy()), n, ptr(y), n - 1) == n - 1
    close(y[: n - 1], full[: n - 1], dtype)
    assert y[n - 1] == 7  # nothing written past the capacity
    # a short input is zero-extended, never read past its end
    k = 20
    xs = x[:k].copy()
    y = np.full(n, 7, dtype)
    assert fft[call](f, ptr(xs), k, ptr(y), n) == n
    close(y, ref(np.concatenate([x[:k], np.zeros(n - k)]), -1), dtype)
    assert fft[call](f, ptr(xs), k, ptr(y), 0) == 0
    fft["destroy"](f)


def test_ci16_constant_and_short_integer_input(fft):
    f = fft["create"](16, -1, 1)
    x = np.full(32, 16384, np.int16)
    y = np.zeros(16, np.complex64)
    assert fft["fft_execute_ci16"](f, ptr(x), 16, ptr(y)) == 16
    assert y[0] == 8 + 8j and np.all(y[1:] == 0)
    # only 4 samples given: the rest is zero
    assert fft["fft_execute_ci16"](f, ptr(x), 4, ptr(y)) == 16
    close(y, ref(np.r_[np.full(4, 0.5 + 0.5j), np.zeros(12)], -1), np.complex64)
    fft["destroy"](f)


@pytest.mark.parametrize("rows,cols", [(4, 8), (3, 5), (124, 20), (16, 48), (1, 7)])
@pytest.mark.parametrize("sign", [-1, 1])
def test_2d_matches_numpy(fft, rows, cols, sign):
    rng = np.random.default_rng(rows * cols)
    x64 = rng.standard_normal((rows, cols)) + 1j * rng.standard_normal((rows, cols))
    want = np.fft.fft2(x64) if sign < 0 else np.fft.ifft2(x64) * rows * cols
    f = fft["create2d"](rows, cols, sign, 1)
    assert f
    m = rows * cols
    for dtype, call in [(np.complex64, "fft2d_execute_cf32"), (np.complex128, "fft2d_execute_cf64")]:
        x = x64.astype(dtype)
        y = np.zeros((rows, cols), dtype)
        assert fft[call](f, ptr(x), m, ptr(y), m) == m
        close(y.ravel(), want.ravel(), dtype)
        z = x.copy()
        assert fft[call.replace("execute_", "execute_inplace_")](f, ptr(z), m, ptr(z), m) == m
        close(z.ravel(), want.ravel(), dtype)
    assert fft["fft2d_execute_cf64_max_out"](f) == m
    fft["destroy2d"](f)


def test_create_rejects_empty_and_overflowing_sizes(fft):
    assert not fft["create"](0, -1, 1)
    assert not fft["create2d"](0, 8, -1, 1)
    assert not fft["create2d"](8, 0, -1, 1)
    assert not fft["create2d"](2 ** 33, 2 ** 33, -1, 1)
    assert not fft["create"](2 ** 62, -1, 1)
    fft["destroy"](None)
    fft["destroy2d"](None)
    f = fft["create"](24, 1, 0)
    assert fft["fft_execute_cf32_max_out"](f) == 24 and fft["fft_execute_ci16_max_out"](f) == 24
    fft["destroy"](f)


def test_plans_built_from_many_threads(fft):
    import threading

    errors = []

    def work(seed):
        rng = np.random.default_rng(seed)
        for n in [48, 17, 4096, 240, 1000]:
            f = fft["create"](n, -1, 1)
            x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
            y = np.zeros(n, np.complex64)
            fft["fft_execute_cf32"](f, ptr(x), n, ptr(y), n)
            fft["destroy"](f)
            if np.max(np.abs(y - np.fft.fft(x))) > 1e-3 * n:
                errors.append(n)

    ts = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not errors
