// PSD estimator: splits a stream into non-overlapping segments of L samples,
// windows each (Hann, Kaiser or Blackman-Harris), zero-pads it to a
// power-of-two FFT length N, and folds its FFT-shifted power spectrum into a
// trace accumulator. Readouts turn the trace into power, dBFS and dBFS/Hz
// spectra and measurements (band power, occupied bandwidth, noise floor, band
// SNR, SFDR). Every per-bin array is FFT-shifted: index N/2 is zero frequency,
// index 0 the Nyquist bin.
#pragma once

#include "acc_trace_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct psd_s psd_t;

enum { PSD_WINDOW_HANN = 0, PSD_WINDOW_KAISER = 1, PSD_WINDOW_BLACKMAN_HARRIS = 2 };

// seg_len L >= 2, window 0..2, pad (0 counts as 1), bits (0: full_scale as
// given, else 2^(bits - 1)), trace mode 0..3, fs > 0, Kaiser beta, full scale
// > 0, trace alpha. Null on invalid arguments, a window whose sum is not
// positive, sizes that overflow, or failed allocation.
HX_EXPORT psd_t* psd_create(uint64_t seg_len, int32_t window, uint64_t pad, int32_t bits, int32_t mode, double fs,
                            float kaiser_beta, double full_scale, double alpha);
HX_EXPORT void psd_destroy(psd_t* p);
HX_EXPORT void psd_reset(psd_t* p);
HX_EXPORT size_t psd_state_bytes(const psd_t* p);
HX_EXPORT void psd_get_state(const psd_t* p, void* dst);
HX_EXPORT int psd_set_state(psd_t* p, const void* blob);

// Fold floor(n / L) whole segments from the start of x; returns that count
// (trailing samples short of a segment are not kept).
HX_EXPORT size_t psd_accumulate(psd_t* p, const float* x, size_t n);
HX_EXPORT size_t psd_accumulate_real(psd_t* p, const float* x, size_t n);

HX_EXPORT size_t psd_power_twosided(psd_t* p, float* out, size_t cap);
HX_EXPORT size_t psd_power_twosided_max_out(const psd_t* p);
HX_EXPORT size_t psd_power_onesided(psd_t* p, float* out, size_t cap);
HX_EXPORT size_t psd_power_onesided_max_out(const psd_t* p);
HX_EXPORT size_t psd_psd_db(psd_t* p, float* out, size_t cap);
HX_EXPORT size_t psd_psd_db_max_out(const psd_t* p);
HX_EXPORT size_t psd_psd_dbhz(psd_t* p, float* out, size_t cap);
HX_EXPORT size_t psd_psd_dbhz_max_out(const psd_t* p);
HX_EXPORT size_t psd_band_power(psd_t* p, const double* bands, size_t n_values, float* out, size_t cap);
HX_EXPORT size_t psd_band_power_max_out(const psd_t* p);
HX_EXPORT double psd_total_band_power(psd_t* p, const double* bands, size_t n_values);
HX_EXPORT double psd_occupied_bw(psd_t* p, double fraction);
HX_EXPORT double psd_noise_floor(psd_t* p);
HX_EXPORT double psd_snr(psd_t* p, double f1, double f2);
HX_EXPORT double psd_sfdr(psd_t* p, float threshold);

HX_EXPORT uint64_t psd_get_seg_len(const psd_t* p);
HX_EXPORT uint64_t psd_get_n_fft(const psd_t* p);
HX_EXPORT uint64_t psd_get_frames(const psd_t* p);
HX_EXPORT double psd_get_enbw(const psd_t* p);
HX_EXPORT double psd_get_full_scale(const psd_t* p);

#ifdef __cplusplus
}

#include "hx_fftw.h"

#include <utility>

struct psd_s {
    static constexpr hx::BlobTag kTag{{'P', 'S', 'D', ' '}, 1};
    using State = acc_trace_s::State;

    static std::unique_ptr<psd_s> make(uint64_t seg_len, int32_t window, uint64_t pad, int32_t bits, int32_t mode,
                                       double fs, float kaiser_beta, double full_scale, double alpha);

    // Folds floor(n / L) segments; real input when `real` (x then holds n floats).
    size_t accumulate(const float* x, size_t n, bool real);
    void reset() { trace_->reset(); }
    bool empty() const { return trace_->empty(); }

    size_t seg_len() const { return L_; }
    size_t n_fft() const { return N_; }
    uint64_t frames() const { return trace_->frames(); }
    double enbw() const { return double(L_) * s2_ / (s1_ * s1_); }
    double full_scale() const { return F_; }

    size_t power_twosided(float* out, size_t cap) const;
    size_t power_onesided(float* out, size_t cap) const;
    size_t psd_db(float* out, size_t cap) const;
    size_t psd_dbhz(float* out, size_t cap) const;
    size_t band_power(const double* bands, size_t n_values, float* out, size_t cap) const;
    double total_band_power(const double* bands, size_t n_values) const;
    double occupied_bw(double fraction);
    double noise_floor();
    double snr(double f1, double f2);
    double sfdr(float threshold);

    size_t state_bytes() const { return hx::kBlobHeader + trace_->state_bytes(); }
    void save(hx::BlobWriter& w) const;
    bool load(hx::BlobReader& r, State& s) const;
    State& state() { return trace_->state(); }
    const State& state() const { return std::as_const(*trace_).state(); }

private:
    void fold_segment();  // windowed input in in_ -> spectrum -> trace
    // The dBFS spectrum into db_.
    void fill_db();
    // Inclusive indices of a band; false when the band lies outside.
    bool band_indices(double f1, double f2, size_t* lo, size_t* hi) const;
    double band_sum(size_t lo, size_t hi) const;

    size_t L_ = 0, N_ = 0;
    double fs_ = 0.0, F_ = 1.0, s1_ = 0.0, s2_ = 0.0;
    hx::avec<float> win_;
    hx::avec<hx::cf32> in_, out_;
    hx::avec<float> spec_, db_;
    hx::avec<double> pw_;  // occupied-bandwidth scratch
    hx::FftwBatch fft_;
    std::unique_ptr<acc_trace_s> trace_;
};
#endif
