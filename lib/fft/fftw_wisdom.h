// Planning rigour and the per-machine FFTW wisdom cache of the plan layer.
//
// HALVEX_FFTW_PLANNER selects the planner: "measure" times candidate
// algorithms once per problem, "patient" searches wider, "estimate" plans from
// FFTW's heuristics alone and neither reads nor writes wisdom (the fallback
// when planning time matters more than speed, and the mode in which the
// chosen algorithm depends on nothing but the problem). The default, "auto",
// is patient where that pays, measure elsewhere: single-precision transforms
// of kPatientMin to kPatientMax elements run about 30 % faster from a patient
// plan (planned once per machine in a few seconds to about 25 s at the top of
// the range); shorter ones gain nothing and longer ones would plan for
// minutes.
//
// In the measuring modes the wisdom of each precision is kept in the user's
// cache directory (HALVEX_FFTW_WISDOM names another directory; an empty value
// keeps nothing), read once per process before the first plan and rewritten
// after a plan taught FFTW something new. A file that cannot be read, is not
// a regular file, is too large or is not wisdom of this FFTW build is ignored;
// a file without write permission is read but never replaced; the directory is
// made on first use. Files are replaced by an atomic rename of a complete
// temporary file, so concurrent processes never see a partial file (the last
// writer wins, which costs the others only a measurement).
//
// Every function here runs with the plan layer's planner lock held.
#pragma once

#include <string>

namespace hx::fftw_wisdom {

constexpr unsigned long kPatientMin = 8192, kPatientMax = 65536;

// FFTW planner flags (FFTW_ESTIMATE, FFTW_MEASURE or FFTW_PATIENT) for the
// next plan, in precision `single` or double, of transforms of `elements`
// samples each, read from the environment on every call.
unsigned planner_flags(bool single, unsigned long elements);
// Before planning in precision `single` (float) or double with `flags`:
// imports the cached wisdom once per process (per directory).
void before_plan(bool single, unsigned flags);
// After planning the problem `key` (its sizes, strides and direction): stores
// the wisdom when it changed. A problem planned before in this process with
// the same flags is not looked at again.
void after_plan(bool single, unsigned flags, const std::string& key);

}  // namespace hx::fftw_wisdom
