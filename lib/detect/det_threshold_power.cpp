// Threshold of the power detector (exponential noise power) for a false-alarm probability.
#include "detection_core.h"

#include <cmath>

HX_EXPORT double det_threshold_power(double pfa) { return -std::log(pfa); }
