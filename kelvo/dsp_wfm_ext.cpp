// halvex.dsp sequence generators, waveform helpers and the FFT: classes
// PnGenerator, GoldGenerator, Fft; functions mseq, gold, fft, ifft, rrc_taps,
// spread, cont_chips.
#include "dsp_class.h"

#include "fft_core.h"
#include "gold_core.h"
#include "pn_core.h"
#include "wfm_dsp.h"

#include <algorithm>
#include <climits>

namespace {

using hx::cf32;
using hxdsp::Kind;
using hxdsp::fl;
using hxpy::getter;
using hxpy::prop;

// ---- generators ----------------------------------------------------------------------

// generate(n, out=None) of a bit generator `Fn(g, n, out, cap)`.
template <class G, size_t (*Fn)(G*, size_t, uint8_t*, size_t)>
PyObject* gen_bits(PyObject* self, PyObject* args, PyObject* kw)
{
    return hxdsp::generate<G, uint8_t, [](G*, size_t n) { return n; },
                           [](G* g, size_t n, uint8_t* y, size_t cap) { return Fn(g, n, y, cap); }>(self, args, kw);
}

hxdsp::Class PnGenerator{{
    "halvex.dsp.PnGenerator",
    "Maximal-length sequence generator: one shift register of `degree` (1 .. 64) bits with feedback polynomial "
    "`poly` and a non-zero `seed`, in Galois (form 0) or Fibonacci (form 1) form; one bit (uint8 0/1) per step.\n\n"
    "Example::\n\n    g = PnGenerator(poly=0b110, seed=1, degree=3)\n    g.generate(7)  # 1, 0, 1, 1, 1, 0, 0\n",
    {{"poly", Kind::U64}, {"degree", Kind::U32}, {"seed", Kind::U64, "1"}, {"form", Kind::I32, "0"}},
    [](const hxdsp::Args& a) -> void* { return pn_create(a.u(0), a.u(2), a.u32(1), a.i32(3)); },
    "PnGenerator: need degree in 1 .. 64 and a seed that is non-zero in its low `degree` bits",
    HXPY_OPS(pn, pn_t),
    {
        HXDSP_KW("generate", (gen_bits<pn_t, pn_generate>),
                 "($self, /, n, out=None)", "The next n bits (uint8)."),
    },
    {},
}};

hxdsp::Class GoldGenerator{{
    "halvex.dsp.GoldGenerator",
    "Gold-code generator: two shift registers of `degree` bits (polynomials poly1, poly2, non-zero seeds) added "
    "bit by bit; one bit (uint8 0/1) per step.\n\n"
    "Example::\n\n    g = GoldGenerator(poly1=0b1001, seed1=1, poly2=0b1111, seed2=1, degree=5)\n"
    "    code = g.generate(31)\n",
    {{"poly1", Kind::U64}, {"seed1", Kind::U64}, {"poly2", Kind::U64}, {"seed2", Kind::U64}, {"degree", Kind::U32}},
    [](const hxdsp::Args& a) -> void* { return gold_create(a.u(0), a.u(1), a.u(2), a.u(3), a.u32(4)); },
    "GoldGenerator: need degree in 1 .. 64 and seeds that are non-zero in their low `degree` bits",
    HXPY_OPS(gold, gold_t),
    {
        HXDSP_KW("generate", (gen_bits<gold_t, gold_generate>),
                 "($self, /, n, out=None)", "The next n bits (uint8)."),
    },
    {},
}};

// n = -1 means one period (2^degree - 1, degree <= 31).
bool seq_len(unsigned degree, Py_ssize_t n, size_t& len)
{
    if (n >= 0) {
        len = size_t(n);
        return true;
    }
    if (degree < 1 || degree > 31) {
        PyErr_Format(PyExc_ValueError, "give n for degree %u (one period is 2^degree - 1 bits; degree 1 .. 31)",
                     degree);
        return false;
    }
    len = (size_t(1) << degree) - 1;
    return true;
}

PyObject* py_mseq(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"poly", "degree", "seed", "n", "form", nullptr};
    unsigned long long poly = 0, seed = 1;
    unsigned degree = 0;
    Py_ssize_t n = -1;
    int form = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KI|Kni", const_cast<char**>(kwlist), &poly, &degree, &seed, &n,
                                     &form))
        return nullptr;
    size_t len = 0;
    if (!seq_len(degree, n, len)) return nullptr;
    pn_t* g = pn_create(poly, seed, degree, form);
    if (!g) return PyErr_Format(PyExc_ValueError, "mseq: need degree in 1 .. 64 and a seed non-zero in its low bits");
    hxpy::Output out;
    PyObject* r = nullptr;
    if (out.prepare(nullptr, NPY_UINT8, len)) r = out.finish(pn_generate(g, len, out.data<uint8_t>(), out.limit()));
    pn_destroy(g);
    return r;
}

PyObject* py_gold(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"poly1", "seed1", "poly2", "seed2", "degree", "n", nullptr};
    unsigned long long p1 = 0, s1 = 0, p2 = 0, s2 = 0;
    unsigned degree = 0;
    Py_ssize_t n = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KKKKI|n", const_cast<char**>(kwlist), &p1, &s1, &p2, &s2, &degree,
                                     &n))
        return nullptr;
    size_t len = 0;
    if (!seq_len(degree, n, len)) return nullptr;
    gold_t* g = gold_create(p1, s1, p2, s2, degree);
    if (!g) return PyErr_Format(PyExc_ValueError, "gold: need degree in 1 .. 64 and seeds non-zero in their low bits");
    hxpy::Output out;
    PyObject* r = nullptr;
    if (out.prepare(nullptr, NPY_UINT8, len)) r = out.finish(gold_generate(g, len, out.data<uint8_t>(), out.limit()));
    gold_destroy(g);
    return r;
}

// ---- FFT -----------------------------------------------------------------------------

PyObject* fft_execute_py(PyObject* self, PyObject* args, PyObject* kw)
{
    hxpy::Array x;
    PyObject* outo = nullptr;
    fft_t* f = hxdsp::x_out_args<fft_t>(self, args, kw, NPY_COMPLEX64, x, outo);
    if (!f) return nullptr;
    const size_t m = fft_execute_cf32_max_out(f);
    if (x.size() > m)
        return PyErr_Format(PyExc_ValueError, "Fft.execute: len(x) = %zu exceeds the transform size %zu", x.size(), m);
    hxpy::Output out;
    if (!out.prepare(outo, NPY_COMPLEX64, m)) return nullptr;
    const float* in = x.data<const float>();
    const size_t n = x.size();
    float* dst = out.data<float>();
    const size_t lim = out.limit();
    // The transform handles an input overlapping its output.
    return out.finish(hxpy::nogil(self, [&] { return fft_execute_cf32(f, in, n, dst, lim); }));
}

hxdsp::Class Fft{{
    "halvex.dsp.Fft",
    "Complex FFT of size n, complex64 in and out, unscaled: sign < 0 forward (X[k] = sum x[j] e^{-2 pi i jk/n}), "
    "sign >= 0 backward. A shorter input is zero-extended.\n\n"
    "Example::\n\n    f = Fft(n=1024)\n    X = f.execute(x)  # == numpy.fft.fft(x) to single precision\n",
    {{"n", Kind::U64}, {"sign", Kind::I32, "-1"}},
    [](const hxdsp::Args& a) -> void* { return fft_create(a.u(0), a.i32(1), 0); },
    "Fft: n must be >= 1 (and the plan must build)",
    hxpy::NativeOps{[](void* p) { fft_destroy(static_cast<fft_t*>(p)); },
                    [](void* p) { fft_reset(static_cast<fft_t*>(p)); }},
    {
        HXDSP_KW("execute", fft_execute_py, "($self, /, x, out=None)", "Transform complex64 samples x (len(x) <= n)."),
    },
    {
        prop("n", getter<&fft_execute_cf32_max_out>, "Transform size."),
    },
}};

// fft(x, n=None) / ifft(x, n=None): NumPy's conventions (ifft scaled by 1/n,
// x cut or zero-extended to n), in single precision.
PyObject* transform(PyObject* args, PyObject* kw, int sign, const char* name)
{
    static const char* kwlist[] = {"x", "n", nullptr};
    PyObject *xo = nullptr, *no = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &xo, &no)) return nullptr;
    hxpy::Array x = hxpy::as_array(xo, NPY_COMPLEX64);
    if (!x) return nullptr;
    size_t n = x.size();
    if (no != Py_None) {
        Py_ssize_t v = PyNumber_AsSsize_t(no, PyExc_OverflowError);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        if (v < 1) return PyErr_Format(PyExc_ValueError, "%s: n must be >= 1, got %zd", name, v);
        n = size_t(v);
    }
    if (n == 0) return PyErr_Format(PyExc_ValueError, "%s: empty input", name);
    fft_t* f = fft_create(n, sign, 0);
    if (!f) return PyErr_NoMemory();
    hxpy::Output out;
    PyObject* r = nullptr;
    if (out.prepare(nullptr, NPY_COMPLEX64, n)) {
        const float* in = x.data<const float>();
        const size_t k = std::min(x.size(), n);
        float* dst = out.data<float>();
        size_t got;
        Py_BEGIN_ALLOW_THREADS got = fft_execute_cf32(f, in, k, dst, n);
        if (sign >= 0) {
            const float s = float(1.0 / double(n));
            for (size_t j = 0; j < 2 * got; ++j) dst[j] *= s;
        }
        Py_END_ALLOW_THREADS r = out.finish(got);
    }
    fft_destroy(f);
    return r;
}

PyObject* py_fft(PyObject*, PyObject* args, PyObject* kw) { return transform(args, kw, -1, "fft"); }
PyObject* py_ifft(PyObject*, PyObject* args, PyObject* kw) { return transform(args, kw, +1, "ifft"); }

// ---- waveform helpers ----------------------------------------------------------------

PyObject* py_rrc_taps(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"sps", "span", "beta", nullptr};
    int sps = 0, span = 0;
    double beta = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "iid", const_cast<char**>(kwlist), &sps, &span, &beta)) return nullptr;
    if (sps < 1 || span < 0 || !(beta >= 0.0 && beta <= 1.0) || int64_t(sps) * span > (INT32_MAX - 1) / 2)
        return PyErr_Format(PyExc_ValueError, "rrc_taps: need sps >= 1, span >= 0 and 0 <= beta <= 1");
    const size_t n = size_t(2) * size_t(sps) * size_t(span) + 1;
    hxpy::Output out;
    if (!out.prepare(nullptr, NPY_FLOAT32, n)) return nullptr;
    return out.finish(wfm_rrc_taps(sps, span, out.data<float>(), beta));
}

PyObject* py_spread(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"symbols", "chips", nullptr};
    PyObject *so = nullptr, *co = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO", const_cast<char**>(kwlist), &so, &co)) return nullptr;
    hxpy::Array s = hxpy::as_array(so, NPY_COMPLEX64);
    if (!s) return nullptr;
    hxpy::Array c = hxpy::as_array(co, NPY_UINT8);
    if (!c) return nullptr;
    if (c.size() && s.size() > SIZE_MAX / c.size()) return PyErr_NoMemory();
    hxpy::Output out;
    if (!out.prepare(nullptr, NPY_COMPLEX64, s.size() * c.size())) return nullptr;
    return out.finish(wfm_kelvo_spread(s.data<const float>(), s.size(), c.data<const uint8_t>(), c.size(),
                                       out.data<float>()));
}

PyObject* py_cont_chips(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"code", "data", "n", "chips_per_bit", nullptr};
    PyObject *co = nullptr, *dobj = nullptr;
    Py_ssize_t n = 0;
    double cpb = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOnd", const_cast<char**>(kwlist), &co, &dobj, &n, &cpb))
        return nullptr;
    hxpy::Array c = hxpy::as_array(co, NPY_UINT8);
    if (!c) return nullptr;
    hxpy::Array d = hxpy::as_array(dobj, NPY_UINT8);
    if (!d) return nullptr;
    if (n < 0 || !c.size() || !d.size() || !(cpb > 0.0))
        return PyErr_Format(PyExc_ValueError, "cont_chips: need non-empty code and data, n >= 0, chips_per_bit > 0");
    hxpy::Output out;
    if (!out.prepare(nullptr, NPY_UINT8, size_t(n))) return nullptr;
    return out.finish(wfm_cont_kelvo_chips(c.data<const uint8_t>(), c.size(), d.data<const uint8_t>(), d.size(),
                                           uint64_t(n), out.data<uint8_t>(), cpb));
}

HXDSP_FN("mseq", py_mseq, "(poly, degree, seed=1, n=None, form=0)",
         "Maximal-length sequence (uint8 bits): n bits (default one period, 2^degree - 1) of PnGenerator.");
HXDSP_FN("gold", py_gold, "(poly1, seed1, poly2, seed2, degree, n=None)",
         "Gold code (uint8 bits): n bits (default one period, 2^degree - 1) of GoldGenerator.");
HXDSP_FN("fft", py_fft, "(x, n=None)",
         "Forward FFT of complex64 samples (NumPy's numpy.fft.fft convention, single precision).");
HXDSP_FN("ifft", py_ifft, "(x, n=None)",
         "Inverse FFT of complex64 samples, scaled by 1/n (numpy.fft.ifft's convention, single precision).");
HXDSP_FN("rrc_taps", py_rrc_taps, "(sps, span, beta)",
         "Root-raised-cosine taps (float32, 2 sps span + 1 of them, unit energy).");
HXDSP_FN("spread", py_spread, "(symbols, chips)",
         "Each complex64 symbol repeated over the chips, negated where a chip is 1 (len(symbols) * len(chips)).");
HXDSP_FN("cont_chips", py_cont_chips, "(code, data, n, chips_per_bit)",
         "n chips of a continuously spread signal: code[i % len(code)] ^ data[int(i / chips_per_bit) % len(data)].");

}  // namespace
