// The receiving class of the streaming module (StreamSource and its blocks).
#pragma once

#include "hx_numpy.h"

// Readies StreamSource and StreamBlock and adds them to the module: 0 or -1.
int iqcast_add_source_types(PyObject* module);
