// Second-order proportional-plus-integral loop filter: the two gains of a
// type-II loop with unity detector and oscillator gain, designed by the
// bilinear transform from a normalised noise bandwidth `bn` (cycles per
// update) and a damping factor `zeta`.
//
// The record is embedded by value in every tracking loop, which applies
// loop_filter_step_inline() (or the same two lines on its own integrator
// value) once per loop update; the stand-alone object wraps the same record.
//
// A design is valid when bn >= 0, zeta > 0 and t_update > 0 are all finite and
// give finite gains. Every call that designs (create, init, configure and the
// loops' bandwidth setters) refuses an invalid one and keeps the previous
// design, so a loop can never be left with NaN or infinite gains.
#pragma once

#include "clib_common.h"

#include <cmath>

struct loop_filter_t {
    double kp;        // proportional gain
    double ki;        // integral gain
    double integ;     // integrator state
    double bn;        // noise bandwidth, cycles per update
    double zeta;      // damping factor
    double t_update;  // update interval in the units of bn (1 in every loop of the library)

    static constexpr hx::BlobTag kTag{{'L', 'P', 'F', 'L'}, 1};
    static constexpr size_t kStateBytes = hx::kBlobHeader + 48;

    void reset() { integ = 0.0; }
    size_t state_bytes() const { return kStateBytes; }
    // The six fields in order (also the record's image inside the loops' blobs).
    void save(hx::BlobWriter& w) const
    {
        w.put(kp);
        w.put(ki);
        w.put(integ);
        w.put(bn);
        w.put(zeta);
        w.put(t_update);
    }
    inline bool load(hx::BlobReader& r, loop_filter_t& s) const;
    loop_filter_t& state() { return *this; }
};

// Natural frequency of the design: 8 zeta bn / (4 zeta^2 + 1).
static inline double loop_filter_wn_inline(double bn, double zeta)
{
    return 8.0 * zeta * bn / (4.0 * zeta * zeta + 1.0);
}

// Gains of a design into *kp, *ki; false (nothing written) for an invalid one.
static inline bool loop_filter_gains(double bn, double zeta, double t_update, double* kp, double* ki)
{
    if (!(std::isfinite(bn) && bn >= 0.0 && std::isfinite(zeta) && zeta > 0.0 && std::isfinite(t_update) &&
          t_update > 0.0))
        return false;
    const double theta = loop_filter_wn_inline(bn, zeta) * t_update;
    const double d = 4.0 + 4.0 * zeta * theta + theta * theta;
    const double p = 8.0 * zeta * theta / d, i = 4.0 * theta * theta / d;
    if (!std::isfinite(p) || !std::isfinite(i)) return false;
    *kp = p;
    *ki = i;
    return true;
}

// Stores the design and its gains; the integrator is not touched. HX_OK, or
// HX_EINVAL with the filter unchanged for an invalid design.
static inline int loop_filter_design(loop_filter_t* f, double bn, double zeta, double t_update)
{
    double kp, ki;
    if (!loop_filter_gains(bn, zeta, t_update, &kp, &ki)) return HX_EINVAL;
    f->kp = kp;
    f->ki = ki;
    f->bn = bn;
    f->zeta = zeta;
    f->t_update = t_update;
    return HX_OK;
}

// Redesign of a loop record that keeps its own bn and zeta next to its
// filter `lf` (designed with t_update 1): both stored on success, the
// integrator kept; HX_EINVAL with nothing changed otherwise.
template <class Loop>
inline int loop_filter_retune(Loop* l, double bn, double zeta)
{
    if (!l || loop_filter_design(&l->lf, bn, zeta, 1.0) != HX_OK) return HX_EINVAL;
    l->bn = bn;
    l->zeta = zeta;
    return HX_OK;
}

// One update on error e: integ += ki e, then the output kp e + integ.
static inline double loop_filter_step_inline(loop_filter_t* f, double e)
{
    f->integ += f->ki * e;
    return f->kp * e + f->integ;
}

// A restored record must carry a valid design and the gains this build
// computes for it (any integrator value is state).
inline bool loop_filter_t::load(hx::BlobReader& r, loop_filter_t& s) const
{
    r.get(s.kp);
    r.get(s.ki);
    r.get(s.integ);
    r.get(s.bn);
    r.get(s.zeta);
    r.get(s.t_update);
    double kp, ki;
    return r.require(loop_filter_gains(s.bn, s.zeta, s.t_update, &kp, &ki) && kp == s.kp && ki == s.ki);
}

HX_EXPORT double loop_filter_wn(double bn, double zeta);
// Returns HX_OK, or HX_EINVAL (filter unchanged) for an invalid design.
HX_EXPORT int loop_filter_init(loop_filter_t* f, double bn, double zeta, double t_update);
HX_EXPORT int loop_filter_configure(loop_filter_t* f, double bn, double zeta, double t_update);
// Null for an invalid design or when allocation fails; the integrator starts at 0.
HX_EXPORT loop_filter_t* loop_filter_create(double bn, double zeta, double t_update);
HX_EXPORT void loop_filter_destroy(loop_filter_t* f);
HX_EXPORT void loop_filter_reset(loop_filter_t* f);
HX_EXPORT size_t loop_filter_state_bytes(const loop_filter_t* f);
HX_EXPORT void loop_filter_get_state(const loop_filter_t* f, void* dst);
HX_EXPORT int loop_filter_set_state(loop_filter_t* f, const void* blob);
// outputs[i] = the filter's output for errors[i], in order.
HX_EXPORT void loop_filter_steps(loop_filter_t* f, const double* errors, double* outputs, size_t n);
