// The receiving class of the streaming module (StreamSource and its blocks).
#pragma once

#include "hx_numpy.h"

// Readies StreamSource and StreamBlock and adds them to the module: 0 or -1.
int iqcast_add_source_types(PyObject* module);

// Forwards SIGINT to the interrupt flag for one wait of the main thread, when
// Python handles SIGINT and nothing forwards it yet (undo with
// hx_restore_signal(SIGINT)). True when installed.
bool iqcast_forward_sigint();
