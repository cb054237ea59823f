"""ctypes view of the M-PSK demodulation units: symbol and rate
synchronisers, down-converters and SNR estimators."""
import ctypes as C

import numpy as np

from hxtest import proto

vp, sz, u32, u64, i32, i64, dbl = C.c_void_p, C.c_size_t, C.c_uint32, C.c_uint64, C.c_int32, C.c_int64, C.c_double
fp = C.c_float
ip = C.POINTER(C.c_int32)

SIGS = {
    # SNR estimators
    "snr_data_aided_db": (dbl, vp, sz, vp, sz),
    "snr_m2m4_db": (dbl, vp, sz),
    "snr_data_aided_db_series": (None, vp, sz, vp, sz, u64, vp),
    "snr_m2m4_db_series": (None, vp, sz, u64, vp),
    # symbol synchroniser
    "symsync_create": (vp, u64, i32, i32, dbl, dbl),
    "symsync_destroy": (None, vp),
    "symsync_reset": (None, vp),
    "symsync_configure": (C.c_int, vp, dbl, dbl),
    "symsync_set_bn": (C.c_int, vp, dbl),
    "symsync_get_bn": (dbl, vp),
    "symsync_configure_lock": (C.c_int, vp, dbl, dbl, dbl, dbl),
    "symsync_configure_lock_raw": (None, vp, u64, u32, u32, dbl, dbl),
    "symsync_steps": (sz, vp, vp, sz, vp, sz),
    "symsync_steps_max_out": (sz, vp),
    "symsync_get_timing_error": (dbl, vp),
    "symsync_get_rate": (dbl, vp),
    "symsync_get_lock_stat": (dbl, vp),
    "symsync_get_locked": (i32, vp),
    "symsync_set_telemetry": (C.c_int, vp, vp, C.c_char_p, i32),
    "symsync_state_bytes": (sz, vp),
    "symsync_get_state": (None, vp, vp),
    "symsync_set_state": (C.c_int, vp, vp),
    "symsync_s_curve": (dbl, i32, i32, i64, dbl, dbl),
    "symsync_ted_slope": (dbl, i32, i32, i64, dbl),
    # rate synchroniser
    "ratesync_loop_init": (C.c_int, vp, u64, i32, dbl, dbl, dbl),
    "ratesync_loop_reset": (None, vp),
    "ratesync_loop_set_cascade": (None, vp, u64, dbl),
    "ratesync_loop_bind_cascade": (None, vp, vp),
    "ratesync_loop_configure": (C.c_int, vp, dbl, dbl),
    "ratesync_loop_step": (i32, vp, vp, vp),
    "ratesync_loop_state_bytes": (sz, vp),
    "ratesync_loop_get_state": (None, vp, vp),
    "ratesync_loop_set_state": (C.c_int, vp, vp),
    "ratesync_loop_record_bytes": (sz,),
    "ratesync_create": (vp, u32, u64, u64, u64, u32, dbl, dbl, dbl, dbl),
    "ratesync_destroy": (None, vp),
    "ratesync_reset": (None, vp),
    "ratesync_steps": (sz, vp, vp, sz, vp, sz),
    "ratesync_configure": (C.c_int, vp, dbl, dbl),
    "ratesync_get_bn": (dbl, vp),
    "ratesync_get_timing_error": (dbl, vp),
    "ratesync_get_rate": (dbl, vp),
    "ratesync_get_ctrl": (dbl, vp),
    "ratesync_get_lock_stat": (dbl, vp),
    "ratesync_get_locked": (i32, vp),
    "ratesync_get_clipped": (i32, vp),
    "ratesync_get_dropped": (u64, vp),
    "ratesync_get_converter": (vp, vp),
    "ratesync_set_telemetry": (C.c_int, vp, vp, C.c_char_p, i32),
    "ratesync_state_bytes": (sz, vp),
    "ratesync_get_state": (None, vp, vp),
    "ratesync_set_state": (C.c_int, vp, vp),
    "RateConverter_create_matched": (vp, i32, u32, u64, u64, dbl, dbl, dbl),
    "RateConverter_create": (vp, i32, dbl),
    "RateConverter_destroy": (None, vp),
    "RateConverter_execute": (sz, vp, vp, sz, vp, sz),
    "RateConverter_execute_ctrl_push": (sz, vp, vp, sz, vp, dbl),
    "RateConverter_num_stages": (i32, vp),
    "RateConverter_stages_value": (C.c_char_p, vp, i32),
    "RateConverter_bank_shape_value": (u64, vp, i32),
    "RateConverter_get_rate": (dbl, vp),
    # down-converters
    "ddc_create": (vp, dbl, dbl),
    "ddcr_create": (vp, dbl, dbl),
    "ddc_create_matched": (vp, i32, u64, u64, dbl, dbl, dbl, dbl),
    "ddcr_create_matched": (vp, i32, u64, u64, dbl, dbl, dbl, dbl),
    "ddc_destroy": (None, vp),
    "ddcr_destroy": (None, vp),
    "ddc_reset": (None, vp),
    "ddcr_reset": (None, vp),
    "ddc_execute": (sz, vp, vp, sz, vp, sz),
    "ddcr_execute": (sz, vp, vp, sz, vp, sz),
    "ddc_execute_ctrl": (sz, vp, vp, sz, vp, sz, dbl, dbl),
    "ddcr_execute_ctrl": (sz, vp, vp, sz, vp, sz, dbl, dbl),
    "ddc_execute_ctrl_push_tap2": (sz, vp, vp, sz, vp, ip, vp, vp, dbl, dbl, ip),
    "ddcr_execute_ctrl_push_tap2": (sz, vp, vp, sz, vp, ip, vp, fp, dbl, dbl, ip),
    "ddc_execute_ctrl_push": (sz, vp, vp, sz, vp, dbl, dbl),
    "ddcr_execute_ctrl_push": (sz, vp, vp, sz, fp, dbl, dbl),
    "ddc_run": (sz, vp, vp, vp, vp, sz, vp, sz),
    "ddcr_run": (sz, vp, vp, vp, vp, sz, vp, sz),
    "ddc_execute_max_out": (sz, vp, sz),
    "ddc_execute_ctrl_max_out": (sz, vp, sz),
    "ddc_execute_ctrl_push_max_out": (sz, vp),
    "ddcr_execute_max_out": (sz, vp, sz),
    "ddcr_execute_ctrl_max_out": (sz, vp, sz),
    "ddcr_execute_ctrl_push_max_out": (sz, vp),
    "ddc_get_norm_freq": (dbl, vp),
    "ddc_set_norm_freq": (None, vp, dbl),
    "ddcr_get_norm_freq": (dbl, vp),
    "ddc_get_rate": (dbl, vp),
    "ddcr_get_rate": (dbl, vp),
    "ddc_get_narrow_pulse": (i32, vp),
    "ddcr_get_narrow_pulse": (i32, vp),
    "ddc_get_phase": (u32, vp),
    "ddcr_get_phase": (u32, vp),
    "ddc_state_bytes": (sz, vp),
    "ddc_get_state": (None, vp, vp),
    "ddc_set_state": (C.c_int, vp, vp),
    "ddcr_state_bytes": (sz, vp),
    "ddcr_get_state": (None, vp, vp),
    "ddcr_set_state": (C.c_int, vp, vp),
    "lo_freq_to_inc": (u32, dbl),
    # M-PSK receiver
    "mpsk_receiver_create": (vp, i32, i64, u32, i32, i32, u64, dbl, dbl, dbl, dbl, dbl, dbl, dbl, dbl, u64),
    "mpsk_receiver_create_real": (vp, i32, i64, u32, i32, i32, u64, dbl, dbl, dbl, dbl, dbl, dbl, dbl, dbl, u64),
    "mpsk_receiver_create_bpsk": (vp, i32, i32, i32, u64, dbl, dbl, dbl, dbl, dbl, dbl),
    "mpsk_receiver_destroy": (None, vp),
    "mpsk_receiver_reset": (None, vp),
    "mpsk_receiver_steps": (sz, vp, vp, sz, vp, sz),
    "mpsk_receiver_steps_real": (sz, vp, vp, sz, vp, sz),
    "mpsk_receiver_bits": (sz, vp, vp, sz, vp, sz),
    "mpsk_receiver_bits_real": (sz, vp, vp, sz, vp, sz),
    "mpsk_receiver_steps_max_out": (sz, vp, sz),
    "mpsk_receiver_steps_real_max_out": (sz, vp, sz),
    "mpsk_receiver_bits_max_out": (sz, vp, sz),
    "mpsk_receiver_bits_real_max_out": (sz, vp, sz),
    "mpsk_receiver_get_norm_freq": (dbl, vp),
    "mpsk_receiver_get_nco_freq": (dbl, vp),
    "mpsk_receiver_set_norm_freq": (None, vp, dbl),
    "mpsk_receiver_get_lock": (dbl, vp),
    "mpsk_receiver_get_locked": (i32, vp),
    "mpsk_receiver_get_lock_time": (i64, vp),
    "mpsk_receiver_get_last_error": (dbl, vp),
    "mpsk_receiver_get_timing_rate": (dbl, vp),
    "mpsk_receiver_get_m": (i32, vp),
    "mpsk_receiver_get_sps": (dbl, vp),
    "mpsk_receiver_get_m_out": (u64, vp),
    "mpsk_receiver_get_zeta": (dbl, vp),
    "mpsk_receiver_get_bn_agc_ratio": (dbl, vp),
    "mpsk_receiver_get_lock_thresh": (dbl, vp),
    "mpsk_receiver_get_lock_drop_thresh": (dbl, vp),
    "mpsk_receiver_get_sync_lock_thresh": (dbl, vp),
    "mpsk_receiver_get_sync_lock_drop_thresh": (dbl, vp),
    "mpsk_receiver_get_num_phases": (u64, vp),
    "mpsk_receiver_get_clipped": (i32, vp),
    "mpsk_receiver_get_agc_gain_db": (dbl, vp),
    "mpsk_receiver_get_real_input": (i32, vp),
    "mpsk_receiver_get_dropped": (u64, vp),
    "mpsk_receiver_set_telemetry": (C.c_int, vp, vp, C.c_char_p, i32),
    "mpsk_receiver_state_bytes": (sz, vp),
    "mpsk_receiver_get_state": (None, vp, vp),
    "mpsk_receiver_set_state": (C.c_int, vp, vp),
}


class Demod:
    """The functions above as attributes, declared on first use."""

    def __init__(self, lib):
        self.lib = lib

    def __getattr__(self, name):
        restype, *args = SIGS[name]
        fn = proto(self.lib, name, restype, *args)
        setattr(self, name, fn)
        return fn

    def blob(self, prefix, h):
        b = C.create_string_buffer(getattr(self, prefix + "_state_bytes")(h))
        getattr(self, prefix + "_get_state")(h, b)
        return b.raw

    def restore(self, prefix, h, blob):
        return getattr(self, prefix + "_set_state")(h, C.create_string_buffer(bytes(blob), len(blob)))


def cf(x):
    return np.ascontiguousarray(x, np.complex64)


def ptr(a):
    return a.ctypes.data if a is not None else None


def run(fn, h, x, cap=None, extra=()):
    """Calls a block function fn(h, in, n, out, cap, *extra); returns the outputs."""
    cap = x.size * 4 + 16 if cap is None else cap
    out = np.zeros(max(cap, 1), np.complex64)
    got = fn(h, ptr(x), x.size, out.ctypes.data, cap, *extra)
    return out[:got]


class Ring:
    """A telemetry ring through its exported functions."""

    def __init__(self, lib):
        from halvex import telemetry

        self.dtype = telemetry.RECORD_DTYPE
        self.create = proto(lib, "hx_tlm_create", vp, u64)
        self.destroy = proto(lib, "hx_tlm_destroy", None, vp)
        self.probe_name = proto(lib, "hx_tlm_probe_name", C.c_char_p, vp, i32)
        self.probe_count = proto(lib, "hx_tlm_probe_count", u32, vp)
        self.read = proto(lib, "hx_tlm_read", sz, vp, sz, vp, sz)

    def records(self, ring):
        out = np.zeros(8192, self.dtype)
        return out[: self.read(ring, 0, out.ctypes.data, len(out))]
