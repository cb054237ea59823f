// The receiver module `kelvo`.
#include "kelvo_classes.h"

#include "clib_common.h"

static PyObject* py_bin_to_signed(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"bin", "n_bins", nullptr};
    unsigned long long bin = 0, n = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KK", const_cast<char**>(kwlist), &bin, &n)) return nullptr;
    return PyLong_FromLong(bin_to_signed(bin, n));
}

static PyMethodDef kelvo_functions[] = {
    {"bin_to_signed", hxpy::kw_method(py_bin_to_signed),
     METH_VARARGS | METH_KEYWORDS,
     "bin_to_signed(bin, n_bins) -> int\n\nSigned index of FFT bin `bin` on an `n_bins` grid "
     "(numpy.fft.fftfreq(n_bins) * n_bins)."},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef kelvo_module = {
    PyModuleDef_HEAD_INIT,
    "kelvo",
    "Direct-sequence spread-spectrum: the full chain from acquisition (Acquisition, BurstAcquisition) "
    "through despreading (Despreader, BurstDespreader) and polynomial-phase estimation to end-to-end "
    "receivers (KelvoReceiver, AsyncKelvoReceiver).",
    -1,
    kelvo_functions,
};

PyMODINIT_FUNC PyInit_kelvo(void)
{
    hxpy::Type* all[] = {&DespreaderType,      &BurstDespreaderType, &AcquisitionType,
                         &BurstAcquisitionType, &PolynomialPhaseEstimatorType, &BurstDemodType,
                         &KelvoReceiverType,   &AsyncKelvoReceiverType,       &KelvoBurstReceiverType,
                         &ViterbiDecoderType,  &ConvEncoderType,              &TmFrameEncoderType,
                         &TmFrameDecoderType};
    std::vector<hxpy::Type*> present;
    for (hxpy::Type* t : all)
        if (t) present.push_back(t);
    return hxpy::make_module(&kelvo_module, present);
}
