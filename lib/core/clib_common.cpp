/*
 * Exports the signed FFT-bin rule: bin 5 of 8 gives -3.
 */
#include "clib_common.h"

HX_EXPORT int32_t bin_to_signed(uint64_t bin, uint64_t n_bins)
{
    return static_cast<int32_t>(hx_fftfreq_index(bin, n_bins));
}
