// Python classes ViterbiDecoder, ConvEncoder, TmFrameEncoder and TmFrameDecoder
// (CCSDS TM coding).
#include "ccsds_tm_core.h"
#include "ccsds_tm_rx.h"
#include "conv_encoder_core.h"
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

using Ce = conv_encoder_t;

int enc_init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"code", "rate", nullptr};
    PyObject* code = nullptr;
    const char* rate = "1/2";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|Os", const_cast<char**>(kwlist), &code, &rate)) return -1;
    conv_params_t p;
    std::vector<uint8_t> pat;
    if (!parse_code(code, rate, p, pat)) return -1;
    return hxpy::install(self, conv_encoder_create(&p, pat.empty() ? nullptr : pat.data(), uint32_t(pat.size())),
                         "conv_encoder_create returned NULL");
}

PyObject* enc_encode(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"bits", "out", nullptr};
    PyObject *xo = nullptr, *outo = nullptr;
    hxpy::Array x;
    Ce* e = hxpy::live_after<Ce>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &xo, &outo) &&
               (x = hxpy::as_array(xo, NPY_UINT8));
    });
    if (!e) return nullptr;
    const size_t n = x.size();
    hxpy::Output out;
    if (!out.prepare(outo, NPY_UINT8, conv_encoder_encode_max_out(e, n)) || !out.separate(x)) return nullptr;
    const uint8_t* in = x.data<const uint8_t>();
    uint8_t* dst = out.data<uint8_t>();
    const size_t lim = out.limit();
    return out.finish(hxpy::nogil(self, [&] { return conv_encoder_encode(e, in, n, dst, lim); }));
}

hxpy::ClassDef enc_def{
    "kelvo.ConvEncoder",
    "ConvEncoder(code='ccsds', rate='1/2')\n\nStreaming convolutional encoder (punctured rates as for "
    "ViterbiDecoder). The encoder state starts at 0.",
    HXPY_OPS(conv_encoder, Ce),
    enc_init,
    {
        {"encode", hxpy::kw_method(enc_encode), METH_VARARGS | METH_KEYWORDS,
         "encode(bits, out=None) -> uint8 code symbols (0/1), the low bit of each input byte encoded."},
    },
    {},
};

// ---- TmFrameEncoder / TmFrameDecoder ---------------------------------------------------

// The frame settings shared by both classes: frame_bytes, rs_depth,
// randomize, conv, asm, fecf (positional order).
struct FrameArgs {
    unsigned long long frame_bytes = 0;
    unsigned long long rs_depth = 5;
    int randomize = 1, conv = 1, asm_flag = 1, fecf = 0;
    ccsds_tm_frame_cfg_t cfg() const
    {
        return ccsds_tm_frame_cfg_t{uint32_t(std::min<unsigned long long>(rs_depth, 0xFFFFFFFFull)),
                                    uint32_t(randomize), uint32_t(asm_flag), uint32_t(conv)};
    }
    bool check() const
    {
        const ccsds_tm_frame_cfg_t c = cfg();
        if (rs_depth > 8 || !ccsds_tm_frame_layout(&c, frame_bytes, nullptr)) {
            PyErr_Format(PyExc_ValueError,
                         "invalid frame: rs_depth must be 0 (none), 1 .. 5 or 8 and frame_bytes 223 x rs_depth "
                         "(any positive length without Reed-Solomon); got frame_bytes %llu, rs_depth %llu",
                         frame_bytes, rs_depth);
            return false;
        }
        if (fecf && frame_bytes < 8) {
            PyErr_SetString(PyExc_ValueError, "fecf needs frames of at least 8 bytes");
            return false;
        }
        return true;
    }
};

using Tx = ccsds_tm_tx_t;

int tx_init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"frame_bytes", "rs_depth", "randomize", "conv", "asm", "fecf", nullptr};
    FrameArgs a;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "K|Kpppp", const_cast<char**>(kwlist), &a.frame_bytes, &a.rs_depth,
                                     &a.randomize, &a.conv, &a.asm_flag, &a.fecf) ||
        !a.check())
        return -1;
    const ccsds_tm_frame_cfg_t c = a.cfg();
    return hxpy::install(self, ccsds_tm_tx_create(&c, a.frame_bytes, uint32_t(a.fecf)),
                         "ccsds_tm_tx_create returned NULL");
}

PyObject* tx_encode(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"frames", "out", nullptr};
    PyObject *xo = nullptr, *outo = nullptr;
    hxpy::Array x;
    Tx* t = hxpy::live_after<Tx>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &xo, &outo) &&
               (x = hxpy::as_array(xo, NPY_UINT8));
    });
    if (!t) return nullptr;
    const int nd = PyArray_NDIM(x.get());
    const npy_intp* dims = PyArray_DIMS(x.get());
    const size_t fb = ccsds_tm_tx_get_frame_bytes(t);
    if (!((nd == 2 && size_t(dims[1]) == fb) || (nd == 1 && x.size() % fb == 0))) {
        return PyErr_Format(PyExc_ValueError, "frames must have shape (n, %zu) (or a flat multiple of %zu bytes)",
                            fb, fb);
    }
    const size_t nf = x.size() / fb;
    hxpy::Output out;
    if (!out.prepare(outo, NPY_UINT8, nf ? ccsds_tm_tx_encode_max_out(t, nf) : 0) || !out.separate(x))
        return nullptr;
    const uint8_t* in = x.data<const uint8_t>();
    uint8_t* dst = out.data<uint8_t>();
    const size_t lim = out.limit();
    const size_t got = nf ? hxpy::nogil(self, [&] { return ccsds_tm_tx_encode(t, in, nf, dst, lim); }) : 0;
    return out.finish(got);
}

hxpy::ClassDef tx_def{
    "kelvo.TmFrameEncoder",
    "TmFrameEncoder(frame_bytes, rs_depth=5, randomize=True, conv=True, asm=True, fecf=False)\n\n"
    "CCSDS TM frames to channel symbols: Reed-Solomon (255,223) at interleaving depth rs_depth (0: none; then "
    "frame_bytes = 223 x rs_depth), the pseudo-randomizer, the attached sync marker 1ACFFC1D and the K = 7 "
    "rate-1/2 convolutional code, whose state runs on from frame to frame. With fecf=True the last two bytes "
    "of every frame are replaced by its CRC-16 frame error control field.",
    HXPY_OPS(ccsds_tm_tx, Tx),
    tx_init,
    {
        {"encode", hxpy::kw_method(tx_encode), METH_VARARGS | METH_KEYWORDS,
         "encode(frames, out=None) -> uint8 channel symbols (0/1, one per byte) of frames, a uint8 array of "
         "shape (n, frame_bytes)."},
    },
    {
        hxpy::prop("frame_bytes", hxpy::getter<&ccsds_tm_tx_get_frame_bytes>, "Transfer frame length, bytes."),
        hxpy::prop("frame_symbols", hxpy::getter<&ccsds_tm_tx_get_frame_symbols>, "Channel symbols per frame."),
    },
};

using Rx = ccsds_tm_rx_t;

int rx_init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"frame_bytes", "rs_depth", "randomize", "conv", "asm", "fecf", "lock_after",
                                   "keep_misses", "asm_max_errors", "threshold", "traceback", nullptr};
    FrameArgs a;
    unsigned long long lock_after = 2, keep = 3, max_err = 4;
    double thr = 0.6;
    PyObject* tb = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "K|KppppKKKdO", const_cast<char**>(kwlist), &a.frame_bytes,
                                     &a.rs_depth, &a.randomize, &a.conv, &a.asm_flag, &a.fecf, &lock_after, &keep,
                                     &max_err, &thr, &tb) ||
        !a.check())
        return -1;
    if (!a.asm_flag)
        return hxpy::create_failed(PyExc_ValueError, "frame synchronisation needs the attached sync marker (asm=True)");
    if (lock_after < 1 || lock_after > 16 || keep > 1000 || max_err > 16 || !(thr > 0.0 && thr <= 1.0))
        return hxpy::create_failed(PyExc_ValueError,
                                   "lock_after must be 1 .. 16, keep_misses 0 .. 1000, asm_max_errors 0 .. 16 and "
                                   "threshold in (0, 1]");
    uint32_t depth = 0;
    if (tb != Py_None) {
        const long long d = PyLong_AsLongLong(tb);
        if (d == -1 && PyErr_Occurred()) return -1;
        if (d < 1 || d > VITERBI_TRACEBACK_MAX)
            return hxpy::create_failed(PyExc_ValueError, "traceback must be 1 .. %d", VITERBI_TRACEBACK_MAX);
        depth = uint32_t(d);
    }
    ccsds_tm_rx_cfg_t c{a.cfg(), a.frame_bytes, uint32_t(a.fecf), uint32_t(lock_after), uint32_t(keep),
                        uint32_t(max_err), float(thr), depth};
    return hxpy::install(self, ccsds_tm_rx_create(&c), "ccsds_tm_rx_create returned NULL");
}

PyObject* record_dict(const ccsds_tm_rx_frame_t& r, const uint8_t* data, size_t D)
{
    PyObject* rs = PyList_New(r.rs_blocks);
    if (!rs) return nullptr;
    for (uint32_t i = 0; i < r.rs_blocks; ++i) {
        PyObject* v = PyLong_FromLong(r.rs_corrected[i]);
        if (!v) {
            Py_DECREF(rs);
            return nullptr;
        }
        PyList_SET_ITEM(rs, i, v);
    }
    PyObject* fecf = r.fecf_ok == 2 ? Py_NewRef(Py_None) : PyBool_FromLong(r.fecf_ok);
    return Py_BuildValue("{s:K,s:N,s:y#,s:N,s:I,s:I,s:I,s:I,s:I,s:I,s:N,s:N,s:I,s:N,s:I}", "symbol",
                         (unsigned long long)r.symbol, "frame_ok", PyBool_FromLong(r.frame_ok), "bytes", data,
                         Py_ssize_t(D), "rs_corrected", rs, "scid", r.scid, "vcid", r.vcid, "mc_count", r.mc_count,
                         "vc_count", r.vc_count, "lost_before", r.lost_before, "version", r.version, "inverted",
                         PyBool_FromLong(r.inverted), "marker_found", PyBool_FromLong(r.marker_found),
                         "asm_errors", r.asm_errors, "fecf_ok", fecf, "data_status", r.data_status);
}

// push(llrs), or flush() when `flush` (x left empty).
PyObject* rx_records(PyObject* self, Rx* r, const hxpy::Array& x, bool flush)
{
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    const size_t D = size_t(ccsds_tm_rx_get_frame_bytes(r));
    const float* in = flush ? nullptr : x.data<const float>();
    const size_t n = flush ? 0 : x.size();
    constexpr size_t kSlice = size_t(1) << 18;
    std::vector<ccsds_tm_rx_frame_t> recs;
    std::vector<uint8_t> data;
    for (size_t i = 0; i < n || (n == 0 && i == 0); i += kSlice) {
        const size_t m = flush ? 0 : std::min(kSlice, n - i);
        const size_t cap = ccsds_tm_rx_push_max_out(r, m);
        try {
            recs.resize(cap);
            data.resize(cap * D);
        } catch (...) {
            Py_DECREF(list);
            return PyErr_NoMemory();
        }
        ccsds_tm_rx_frame_t* rp = recs.data();
        uint8_t* dp = data.data();
        const size_t got = hxpy::nogil(self, [&] {
            return flush ? ccsds_tm_rx_flush(r, rp, cap, dp, cap * D) : ccsds_tm_rx_push(r, in + i, m, rp, cap, dp, cap * D);
        });
        for (size_t k = 0; k < got; ++k) {
            PyObject* d = record_dict(recs[k], data.data() + k * D, D);
            if (!d || PyList_Append(list, d) != 0) {
                Py_XDECREF(d);
                Py_DECREF(list);
                return nullptr;
            }
            Py_DECREF(d);
        }
        if (n == 0) break;
    }
    return list;
}

PyObject* rx_push(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"llrs", nullptr};
    PyObject* xo = nullptr;
    hxpy::Array x;
    Rx* r = hxpy::live_after<Rx>(self, [&] {
        if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &xo)) return false;
        if (PyArray_Check(xo) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(xo)) == NPY_UINT8) {
            PyErr_SetString(PyExc_TypeError, "push takes float LLRs (positive for bit 0), not uint8 symbols");
            return false;
        }
        return bool(x = hxpy::as_array(xo, NPY_FLOAT32));
    });
    return r ? rx_records(self, r, x, false) : nullptr;
}

PyObject* rx_flush(PyObject* self, PyObject*)
{
    Rx* r = hxpy::live<Rx>(self);
    return r ? rx_records(self, r, hxpy::Array(), true) : nullptr;
}

hxpy::ClassDef rx_def{
    "kelvo.TmFrameDecoder",
    "TmFrameDecoder(frame_bytes, rs_depth=5, randomize=True, conv=True, asm=True, fecf=False, lock_after=2, "
    "keep_misses=3, asm_max_errors=4, threshold=0.6, traceback=None)\n\n"
    "Streaming CCSDS TM frame decoder from channel LLRs (positive for bit 0), the settings of TmFrameEncoder. "
    "The marker is searched by soft correlation (normalised, |c| >= threshold; the sign resolves BPSK's "
    "180-degree ambiguity, the position the code's symbol pairing); lock after lock_after markers one frame "
    "apart, kept through keep_misses missed markers (a marker is found when its decoded bits have at most "
    "asm_max_errors errors). Each frame is Viterbi decoded, derandomised and Reed-Solomon decoded; its primary "
    "header is parsed and, with fecf, its CRC-16 checked; gaps of the master channel frame count are counted "
    "as lost frames.",
    HXPY_OPS(ccsds_tm_rx, Rx),
    rx_init,
    {
        {"push", hxpy::kw_method(rx_push), METH_VARARGS | METH_KEYWORDS,
         "push(llrs) -> list of dicts, one per frame completed: symbol (index of the frame's first channel "
         "symbol), frame_ok, bytes (the transfer frame), rs_corrected (per codeword, -1 uncorrectable), scid, "
         "vcid, mc_count, vc_count, lost_before, version, inverted, marker_found (False: kept by the flywheel), "
         "asm_errors, fecf_ok (None without fecf), data_status."},
        {"flush", rx_flush, METH_NOARGS,
         "flush() -> list of records: at the end of a stream, the frames still inside the Viterbi decoder's "
         "traceback (decoded from its best state)."},
    },
    {
        hxpy::prop("locked", hxpy::getter_bool<&ccsds_tm_rx_get_locked>, "True while frame-locked."),
        hxpy::prop("frames", hxpy::getter<&ccsds_tm_rx_get_frames>, "Frames reported since reset."),
        hxpy::prop("lost_frames", hxpy::getter<&ccsds_tm_rx_get_lost_frames>,
                   "Frames missing by the master channel frame count."),
        hxpy::prop("lock_losses", hxpy::getter<&ccsds_tm_rx_get_lock_losses>, "Times the lock was lost."),
        hxpy::prop("slips", hxpy::getter<&ccsds_tm_rx_get_slips>,
                   "Re-locks at a position, pairing or polarity the flywheel did not predict."),
        hxpy::prop("symbols_in", hxpy::getter<&ccsds_tm_rx_get_symbols_in>, "LLRs consumed since reset."),
        hxpy::prop("frame_symbols", hxpy::getter<&ccsds_tm_rx_get_frame_symbols>, "Channel symbols per frame."),
    },
};

}  // namespace

hxpy::Type ViterbiDecoderType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &vit_def};
hxpy::Type ConvEncoderType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &enc_def};
hxpy::Type TmFrameEncoderType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &tx_def};
hxpy::Type TmFrameDecoderType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &rx_def};
