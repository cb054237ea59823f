// Python classes ViterbiDecoder and ConvEncoder (convolutional coding).
#include "ccsds_tm_core.h"
#include "conv_enc_core.h"
#include "kelvo_classes.h"
#include "viterbi_core.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The CCSDS punctured rates: per input bit, the flags (C1, C2) of the
// symbols sent, in transmission order.
struct Rate {
    const char* name;
    std::vector<uint8_t> pattern;  // empty: no puncturing
};
const Rate kRates[] = {
    {"1/2", {}},
    {"2/3", {1, 1, 0, 1}},
    {"3/4", {1, 1, 0, 1, 1, 0}},
    {"5/6", {1, 1, 0, 1, 1, 0, 0, 1, 1, 0}},
    {"7/8", {1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0}},
};

// code: "ccsds" or (K, generators, inversion mask); rate: one of kRates.
// The CCSDS punctured code carries no output inversion. False with
// ValueError or TypeError set.
bool parse_code(PyObject* code, const char* rate, conv_params_t& p, std::vector<uint8_t>& pattern)
{
    const Rate* r = nullptr;
    for (const Rate& x : kRates)
        if (std::strcmp(x.name, rate) == 0) r = &x;
    if (!r) {
        PyErr_Format(PyExc_ValueError, "rate must be one of '1/2', '2/3', '3/4', '5/6', '7/8', not '%s'", rate);
        return false;
    }
    pattern = r->pattern;
    if (!code || (PyUnicode_Check(code) && PyUnicode_CompareWithASCIIString(code, "ccsds") == 0)) {
        p = CCSDS_TM_CONV;
        if (!pattern.empty()) p.invert = 0;
        return true;
    }
    if (PyUnicode_Check(code)) {
        PyErr_Format(PyExc_ValueError, "unknown code %R (use 'ccsds' or (K, generators, invert))", code);
        return false;
    }
    unsigned long long k = 0, inv = 0;
    PyObject* gens = nullptr;
    if (!PyArg_ParseTuple(code, "KO|K", &k, &gens, &inv)) {
        PyErr_SetString(PyExc_TypeError, "code must be 'ccsds' or a tuple (K, generators, invert)");
        return false;
    }
    PyObject* seq = PySequence_Fast(gens, "generators must be a sequence of integers");
    if (!seq) return false;
    const Py_ssize_t ng = PySequence_Fast_GET_SIZE(seq);
    p = conv_params_t{};
    bool ok = ng >= 1 && ng <= CONV_MAX_OUTPUTS && k <= 9;
    for (Py_ssize_t i = 0; ok && i < ng; ++i) {
        const unsigned long long g = PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(seq, i));
        if (PyErr_Occurred()) {
            Py_DECREF(seq);
            return false;
        }
        p.g[i] = g > 0xFFFFFFFFull ? 0 : uint32_t(g);
    }
    Py_DECREF(seq);
    p.k = uint32_t(k);
    p.n = uint32_t(ng);
    p.invert = uint32_t(inv & 0x3F);
    if (!ok || !conv_code_valid(&p)) {
        PyErr_SetString(PyExc_ValueError,
                        "invalid code: K must be 2 .. 9, 1 .. 6 generators, each non-zero and below 2**K");
        return false;
    }
    if (!pattern.empty() && p.n != 2) {
        PyErr_SetString(PyExc_ValueError, "punctured rates need a code with two outputs");
        return false;
    }
    return true;
}

// ---- ViterbiDecoder ------------------------------------------------------------------

using Vt = viterbi_t;

int vit_init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"code", "rate", "traceback", "quantized", nullptr};
    PyObject *code = nullptr, *tb = Py_None;
    const char* rate = "1/2";
    int quantized = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OsOp", const_cast<char**>(kwlist), &code, &rate, &tb, &quantized))
        return -1;
    conv_params_t p;
    std::vector<uint8_t> pat;
    if (!parse_code(code, rate, p, pat)) return -1;
    uint32_t depth = 0;
    if (tb != Py_None) {
        const long long d = PyLong_AsLongLong(tb);
        if (d == -1 && PyErr_Occurred()) return -1;
        if (d < 1 || d > VITERBI_TRACEBACK_MAX)
            return hxpy::create_failed(PyExc_ValueError, "traceback must be 1 .. %d, got %lld", VITERBI_TRACEBACK_MAX,
                                       d);
        depth = uint32_t(d);
    }
    Vt* v = viterbi_create(&p, pat.empty() ? nullptr : pat.data(), uint32_t(pat.size()), depth, quantized ? 1 : 0);
    return hxpy::install(self, v, "viterbi_create returned NULL");
}

PyObject* vit_decode(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"llrs", "out", nullptr};
    PyObject *xo = nullptr, *outo = nullptr;
    hxpy::Array x;
    bool quant = false;
    Vt* v = hxpy::live_after<Vt>(self, [&] {
        if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &xo, &outo)) return false;
        Vt* h = hxpy::live<Vt>(self);
        if (!h) return false;
        quant = viterbi_get_quantized(h) != 0;
        if (!quant && PyArray_Check(xo) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(xo)) == NPY_UINT8) {
            PyErr_SetString(PyExc_TypeError,
                            "uint8 symbols need ViterbiDecoder(quantized=True); this decoder takes float LLRs");
            return false;
        }
        return bool(x = hxpy::as_array(xo, quant ? NPY_UINT8 : NPY_FLOAT32));
    });
    if (!v) return nullptr;
    const size_t n = x.size();
    hxpy::Output out;
    if (!out.prepare(outo, NPY_UINT8, viterbi_decode_max_out(v, n)) || !out.separate(x))
        return nullptr;
    uint8_t* dst = out.data<uint8_t>();
    const size_t lim = out.limit();
    size_t got;
    if (quant) {
        const uint8_t* in = x.data<const uint8_t>();
        got = hxpy::nogil(self, [&] { return viterbi_decode_u8(v, in, n, dst, lim); });
    } else {
        const float* in = x.data<const float>();
        got = hxpy::nogil(self, [&] { return viterbi_decode(v, in, n, dst, lim); });
    }
    return out.finish(got);
}

PyObject* vit_flush(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"end_state", nullptr};
    PyObject* es = Py_None;
    Vt* v = hxpy::live_after<Vt>(
        self, [&] { return PyArg_ParseTupleAndKeywords(args, kw, "|O", const_cast<char**>(kwlist), &es); });
    if (!v) return nullptr;
    long long s = -1;
    if (es != Py_None) {
        s = PyLong_AsLongLong(es);
        if (s == -1 && PyErr_Occurred()) return nullptr;
        if (s < 0 || s > INT32_MAX) return PyErr_Format(PyExc_ValueError, "end_state must be >= 0, got %lld", s);
    }
    hxpy::Output out;
    if (!out.prepare(nullptr, NPY_UINT8, viterbi_flush_max_out(v))) return nullptr;
    return out.finish(viterbi_flush(v, int32_t(s), out.data<uint8_t>(), out.limit()));
}

PyObject* vit_start_state(PyObject* self, PyObject* arg)
{
    unsigned long long s = 0;
    Vt* v = hxpy::live_after<Vt>(self, [&] { return !((s = PyLong_AsUnsignedLongLong(arg)) == (unsigned long long)-1 && PyErr_Occurred()); });
    if (!v) return nullptr;
    if (s > UINT32_MAX || viterbi_start_state(v, uint32_t(s)) != 0)
        return PyErr_Format(PyExc_ValueError, "start_state: no state %llu in this code", s);
    Py_RETURN_NONE;
}

const char* const kIsaNames[] = {"scalar", "sse2", "avx2"};

PyObject* vit_get_isa(PyObject* self, void*)
{
    Vt* v = hxpy::live<Vt>(self);
    if (!v) return nullptr;
    const int32_t i = viterbi_get_isa(v);
    return PyUnicode_FromString(kIsaNames[i >= 0 && i <= 2 ? i : 0]);
}

int vit_set_isa(PyObject* self, PyObject* value, void*)
{
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute");
        return -1;
    }
    Vt* v = hxpy::live<Vt>(self);
    if (!v) return -1;
    for (int i = 0; i < 3; ++i)
        if (PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, kIsaNames[i]) == 0) {
            if (viterbi_set_isa(v, i) == 0) return 0;
            PyErr_Format(PyExc_ValueError, "isa %R is not available for this code on this processor", value);
            return -1;
        }
    PyErr_Format(PyExc_ValueError, "isa must be 'scalar', 'sse2' or 'avx2', not %R", value);
    return -1;
}

hxpy::ClassDef vit_def{
    "kelvo.ViterbiDecoder",
    "ViterbiDecoder(code='ccsds', rate='1/2', traceback=None, quantized=False)\n\n"
    "Streaming soft-decision Viterbi decoder. code is 'ccsds' (K = 7, 171 and 133 octal, the second output "
    "inverted; the punctured rates use the same generators without inversion) or (K, generators, invert) for "
    "any code with K 2 .. 9 and 1 .. 6 outputs (output j inverted when bit j of invert is set). rate is '1/2' "
    "or a punctured rate '2/3', '3/4', '5/6', '7/8' (two-output codes; the CCSDS puncture patterns, missing "
    "symbols decoded as erasures). traceback is the survivor depth in bits (default 10 K, 20 K punctured). "
    "Inputs are float32 LLRs, positive for bit 0, one per transmitted symbol; with quantized=True, uint8 "
    "symbols (0 a confident 0, 255 a confident 1).",
    HXPY_OPS(viterbi, Vt),
    vit_init,
    {
        {"decode", hxpy::kw_method(vit_decode), METH_VARARGS | METH_KEYWORDS,
         "decode(llrs, out=None) -> uint8 bits\n\nDecodes the symbols; bits come out once they are at least "
         "`traceback` bits old, in blocks of 8 x traceback (any split of the stream gives the same bits)."},
        {"decode_max_out", hxpy::method_count_n<&viterbi_decode_max_out>, METH_O,
         "decode_max_out(n) -> exact number of bits the next decode of n symbols returns"},
        {"flush", hxpy::kw_method(vit_flush), METH_VARARGS | METH_KEYWORDS,
         "flush(end_state=None) -> uint8 bits\n\nThe bits still held, traced back from end_state (e.g. 0 after "
         "a zero tail) or from the best state; decoding may continue afterwards."},
        {"start_state", vit_start_state, METH_O,
         "start_state(s): reset, with s the known encoder state at the start (default: unknown)."},
    },
    {
        hxpy::prop("traceback", hxpy::getter<&viterbi_get_traceback>, "Traceback depth, bits."),
        hxpy::prop("symbols_in", hxpy::getter<&viterbi_get_symbols_in>, "Symbols consumed since reset."),
        hxpy::prop("bits_out", hxpy::getter<&viterbi_get_bits_out>, "Bits returned since reset."),
        hxpy::prop("quantized", hxpy::getter_bool<&viterbi_get_quantized>, "True when the decoder takes uint8 symbols."),
        hxpy::prop("isa", vit_get_isa,
                   "Add-compare-select code in use: 'avx2', 'sse2' or 'scalar' (settable; every choice gives the "
                   "same bits).",
                   vit_set_isa),
    },
};

// ---- ConvEncoder ---------------------------------------------------------------------

using Ce = conv_enc_t;

int enc_init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"code", "rate", nullptr};
    PyObject* code = nullptr;
    const char* rate = "1/2";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|Os", const_cast<char**>(kwlist), &code, &rate)) return -1;
    conv_params_t p;
    std::vector<uint8_t> pat;
    if (!parse_code(code, rate, p, pat)) return -1;
    return hxpy::install(self, conv_enc_create(&p, pat.empty() ? nullptr : pat.data(), uint32_t(pat.size())),
                         "conv_enc_create returned NULL");
}

PyObject* enc_encode(PyObject* self, PyObject* args, PyObject* kw)
{
    return hxpy::produce<Ce, uint8_t, uint8_t>(
        self, args, kw, NPY_UINT8, NPY_UINT8, true, [](Ce* e, size_t n) { return conv_enc_encode_max_out(e, n); },
        [](Ce* e, const uint8_t* x, size_t n, uint8_t* out, size_t cap) {
            return conv_enc_encode(e, x, n, out, cap);
        });
}

hxpy::ClassDef enc_def{
    "kelvo.ConvEncoder",
    "ConvEncoder(code='ccsds', rate='1/2')\n\nStreaming convolutional encoder (punctured rates as for "
    "ViterbiDecoder). The encoder state starts at 0.",
    HXPY_OPS(conv_enc, Ce),
    enc_init,
    {
        {"encode", hxpy::kw_method(enc_encode), METH_VARARGS | METH_KEYWORDS,
         "encode(bits, out=None) -> uint8 code symbols (0/1), the low bit of each input byte encoded."},
    },
    {},
};

}  // namespace

hxpy::Type ViterbiDecoderType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &vit_def};
hxpy::Type ConvEncoderType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &enc_def};
