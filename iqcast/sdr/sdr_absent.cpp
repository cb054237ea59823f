// Built instead of the SoapySDR source when the build found no SoapySDR: the
// module then has no SoapySource (halvex.sdr says how to get one).
#include "sdr_source_ext.h"

int iqcast_add_sdr_types(PyObject*) { return 0; }
