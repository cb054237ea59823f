import numpy as np
import pytest

import halvex.kelvo as kelvo
from hxtest import proto


def test_module_identity():
    assert kelvo.__doc__.startswith(
        "Direct-sequence spread-spectrum: the full chain from acquisition (Acquisition, BurstAcquisition)")


@pytest.mark.parametrize("n", list(range(1, 300)) + [1023, 1024, 4096])
def test_bin_to_signed_matches_fftfreq(n):
    want = np.rint(np.fft.fftfreq(n, 1.0 / n)).astype(int)
    got = [kelvo.bin_to_signed(b, n) for b in range(n)]
    assert got == list(want)


def test_bin_to_signed_edges(kelvo_lib):
    assert [kelvo.bin_to_signed(b, 8) for b in range(8)] == [0, 1, 2, 3, -4, -3, -2, -1]
    assert kelvo.bin_to_signed(4, 7) == -3 and kelvo.bin_to_signed(3, 7) == 3
    assert kelvo.bin_to_signed(bin=5, n_bins=0) == 5
    assert kelvo.bin_to_signed(123456, 0) == 123456
    native = proto(kelvo_lib, "bin_to_signed", __import__("ctypes").c_int32,
                   __import__("ctypes").c_uint64, __import__("ctypes").c_uint64)
    assert [native(b, 7) for b in range(7)] == [kelvo.bin_to_signed(b, 7) for b in range(7)]
    with pytest.raises(TypeError):
        kelvo.bin_to_signed(1)
