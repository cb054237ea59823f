// The module's classes, in the order the module readies and adds them. Each is
// defined in the binding unit of its object; a class not linked in is absent.
#pragma once
#include "hx_pyframe.h"

#define HX_KELVO_CLASS(name) extern hxpy::Type name##Type __attribute__((weak, visibility("hidden")))
HX_KELVO_CLASS(Despreader);
HX_KELVO_CLASS(BurstDespreader);
HX_KELVO_CLASS(Acquisition);
HX_KELVO_CLASS(BurstAcquisition);
HX_KELVO_CLASS(PolynomialPhaseEstimator);
HX_KELVO_CLASS(BurstDemod);
HX_KELVO_CLASS(KelvoReceiver);
HX_KELVO_CLASS(AsyncKelvoReceiver);
HX_KELVO_CLASS(KelvoBurstReceiver);
#undef HX_KELVO_CLASS
