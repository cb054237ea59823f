// Envelope threshold of a Rayleigh noise envelope for a false-alarm probability.
#include "detection_core.h"

#include <cmath>

HX_EXPORT double det_threshold(double pfa) { return std::sqrt(-2.0 * std::log(pfa)); }
