// The SDR receiving class of the streaming module (SoapySource and its errors).
#pragma once

#include "hx_numpy.h"

// Readies SoapySource, DeviceError and DeviceLost and adds them to the
// module: 0 or -1. A build without SoapySDR adds nothing and returns 0.
int iqcast_add_sdr_types(PyObject* module);
