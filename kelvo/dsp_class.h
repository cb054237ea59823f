// Classes of halvex.dsp: each one wraps a processing object of the library and
// is declared as a table (constructor parameters named like the create
// function's, the create call, methods and properties). The frame here turns
// the table into a type of the binding frame with a keyword constructor, a
// real text signature, __reduce__ (constructor arguments plus the state blob,
// so copy, deepcopy and pickle resume mid-stream) and the producing-method
// templates shared by every class.
#pragma once
#include "kelvo_classes.h"

#include "clib_common.h"

#include <complex>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace hxdsp {

// ---- constructor parameters ----------------------------------------------------------

enum class Kind {
    U64,   // non-negative integer
    U32,   // integer in 0 .. 2^32 - 1
    I32,   // integer in -2^31 .. 2^31 - 1
    I64,   // signed 64-bit integer
    F64,   // float
    Bool,  // truth value (stored as 0 or 1)
    CF32,  // complex64 array
    F32,   // float32 array
    F64s,  // float64 array
    U8,    // uint8 array
    Taps,  // complex64 array when complex, else float32 (the value's i is 1 for complex)
};

// One constructor parameter. `dflt` is the default as Python source (it is
// shown in the signature and parsed for the value); null for a required one.
// An array parameter may default to "None" (an absent array).
struct Param {
    const char* name;
    Kind kind;
    const char* dflt = nullptr;
};

struct Value {
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0.0;
    hxpy::Array a;
    bool none = false;
};

// The converted constructor arguments, in declaration order.
struct Args {
    std::vector<Value> v;
    uint64_t u(size_t k) const { return v[k].u; }
    uint32_t u32(size_t k) const { return uint32_t(v[k].u); }
    int32_t i32(size_t k) const { return int32_t(v[k].i); }
    int64_t i64(size_t k) const { return v[k].i; }
    double f(size_t k) const { return v[k].f; }
    bool none(size_t k) const { return v[k].none; }
    template <class T>
    const T* arr(size_t k) const
    {
        return v[k].none ? nullptr : v[k].a.template data<const T>();
    }
    // Element count of an array argument (0 when absent).
    size_t len(size_t k) const { return v[k].none ? 0 : v[k].a.size(); }
};

// A class: its table. `invalid` is the ValueError text when the create call
// refuses the arguments (the constraints in the class's own terms).
struct Table {
    const char* name;  // type name, "halvex.dsp.Fir"
    const char* doc;   // after the signature line
    std::vector<Param> params;
    void* (*create)(const Args&);
    const char* invalid;
    hxpy::NativeOps ops;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> props;
};

// The type built from a Table; registers itself with the module (registry()).
class Class {
public:
    explicit Class(Table s);
    Class(const Class&) = delete;
    Class& operator=(const Class&) = delete;
    const Table& table() const { return table_; }
    hxpy::Type type;

private:
    Table table_;
    std::string doc_;
    hxpy::ClassDef def_;
};

// Every Class of the module, in the order of construction.
std::vector<hxpy::Type*>& registry();

// Module-level functions of halvex.dsp; a unit adds its own with a static
// Function object.
std::vector<PyMethodDef>& functions();
struct Function {
    explicit Function(PyMethodDef d) { functions().push_back(d); }
};

// ---- dtypes ------------------------------------------------------------------------------

template <class T>
constexpr int npy()
{
    if constexpr (std::is_same_v<T, hx::cf32>) return NPY_COMPLEX64;
    else if constexpr (std::is_same_v<T, std::complex<double>>) return NPY_COMPLEX128;
    else if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
    else if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
    else if constexpr (std::is_same_v<T, uint8_t>) return NPY_UINT8;
    else if constexpr (std::is_same_v<T, uint32_t>) return NPY_UINT32;
    else static_assert(sizeof(T) == 0, "no NumPy type for this element");
}

// Interleaved float view of complex samples, as the C calls take them.
inline const float* fl(const hx::cf32* p) { return reinterpret_cast<const float*>(p); }
inline float* fl(hx::cf32* p) { return reinterpret_cast<float*>(p); }

// "Fir" from "halvex.dsp.Fir".
const char* short_name(PyObject* self);

// Sum of two sizes, SIZE_MAX when it does not fit.
inline size_t add_sat(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// ---- producing methods -------------------------------------------------------------------

// The arguments (x, out=None) of a hand-written producing method: the object
// checked, x converted to `type`; null with the error set.
template <class T>
T* x_out_args(PyObject* self, PyObject* args, PyObject* kw, int type, hxpy::Array& x, PyObject*& outo)
{
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject* xo = nullptr;
    outo = nullptr;
    return hxpy::live_after<T>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &xo, &outo) &&
               (x = hxpy::as_array(xo, type));
    });
}
// Each is a METH_VARARGS | METH_KEYWORDS function (use with hxpy::kw_method)
// following the frame's out= rules, the interpreter lock released around
// the native call. Cap gives the output capacity, Run does the work and
// returns the count written.

// name(x, out=None): Cap(T*, n), Run(T*, const In*, n, Out*, cap).
template <class T, class In, class Out, auto Cap, auto Run>
PyObject* stream(PyObject* self, PyObject* args, PyObject* kw)
{
    return hxpy::produce<T, In, Out>(self, args, kw, npy<In>(), npy<Out>(), true, Cap, Run);
}

// A timing control whose output bound is SIZE_MAX asks for outputs without end.
inline PyObject* unbounded(PyObject* self)
{
    return PyErr_Format(PyExc_ValueError, "%s: the timing control asks for an unbounded number of outputs",
                        short_name(self));
}

// name(x, ctrl, out=None): ctrl is one float64 value per input.
// Cap(T*, const double* ctrl, n), Run(T*, const In*, const double*, n, Out*, cap).
template <class T, class In, class Out, auto Cap, auto Run>
PyObject* stream_ctrl(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"x", "ctrl", "out", nullptr};
    PyObject *xo = nullptr, *co = nullptr, *outo = nullptr;
    hxpy::Array x, c;
    T* p = hxpy::live_after<T>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "OO|O", const_cast<char**>(kwlist), &xo, &co, &outo) &&
               (x = hxpy::as_array(xo, npy<In>())) && (c = hxpy::as_array(co, NPY_FLOAT64));
    });
    if (!p) return nullptr;
    const size_t n = x.size();
    if (c.size() != n)
        return PyErr_Format(PyExc_ValueError, "%s: ctrl has %zu values, x has %zu samples", short_name(self), c.size(),
                            n);
    const size_t cap = Cap(p, c.data<const double>(), n);
    if (cap == SIZE_MAX) return unbounded(self);
    hxpy::Output out;
    if (!out.prepare(outo, npy<Out>(), cap) || !out.separate(x)) return nullptr;
    const In* in = x.data<const In>();
    const double* ctrl = c.data<const double>();
    Out* dst = out.data<Out>();
    const size_t lim = out.limit();
    return out.finish(hxpy::nogil(self, [&] { return Run(p, in, ctrl, n, dst, lim); }));
}

// name(x, <U>, out=None) with one float argument named U.
// Cap(T*, n, u), Run(T*, const In*, n, Out*, cap, u).
template <class T, class In, class Out, const char* U, auto Cap, auto Run>
PyObject* stream_u(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"x", U, "out", nullptr};
    PyObject *xo = nullptr, *outo = nullptr;
    double u = 0.0;
    hxpy::Array x;
    T* p = hxpy::live_after<T>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "Od|O", const_cast<char**>(kwlist), &xo, &u, &outo) &&
               (x = hxpy::as_array(xo, npy<In>()));
    });
    if (!p) return nullptr;
    const size_t n = x.size();
    const size_t cap = Cap(p, n, u);
    if (cap == SIZE_MAX) return unbounded(self);
    hxpy::Output out;
    if (!out.prepare(outo, npy<Out>(), cap) || !out.separate(x)) return nullptr;
    const In* in = x.data<const In>();
    Out* dst = out.data<Out>();
    const size_t lim = out.limit();
    return out.finish(hxpy::nogil(self, [&] { return Run(p, in, n, dst, lim, u); }));
}

// name(n, out=None): n outputs from the object alone (oscillators, generators).
// Cap(T*, n), Run(T*, n, Out*, cap).
template <class T, class Out, auto Cap, auto Run>
PyObject* generate(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"n", "out", nullptr};
    Py_ssize_t n = 0;
    PyObject* outo = nullptr;
    T* p = hxpy::live_after<T>(
        self, [&] { return PyArg_ParseTupleAndKeywords(args, kw, "n|O", const_cast<char**>(kwlist), &n, &outo); });
    if (!p) return nullptr;
    if (n < 0) return PyErr_Format(PyExc_ValueError, "%s: n must be >= 0, got %zd", short_name(self), n);
    hxpy::Output out;
    if (!out.prepare(outo, npy<Out>(), Cap(p, size_t(n)))) return nullptr;
    Out* dst = out.data<Out>();
    const size_t lim = out.limit();
    return out.finish(hxpy::nogil(self, [&] { return Run(p, size_t(n), dst, lim); }));
}

// name(x): consumes x; returns what Run(T*, const In*, n) returns (None for void).
template <class T, class In, auto Run>
PyObject* consume(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"x", nullptr};
    PyObject* xo = nullptr;
    hxpy::Array x;
    T* p = hxpy::live_after<T>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &xo) &&
               (x = hxpy::as_array(xo, npy<In>()));
    });
    if (!p) return nullptr;
    const In* in = x.data<const In>();
    const size_t n = x.size();
    using R = decltype(Run(p, in, n));
    if constexpr (std::is_void_v<R>) {
        hxpy::nogil(self, [&] { Run(p, in, n); });
        Py_RETURN_NONE;
    } else {
        return hxpy::to_py(hxpy::nogil(self, [&] { return Run(p, in, n); }));
    }
}

// name(out=None): a result read from the object. Cap(T*), Run(T*, Out*, cap).
template <class T, class Out, auto Cap, auto Run>
PyObject* read(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"out", nullptr};
    PyObject* outo = nullptr;
    T* p = hxpy::live_after<T>(
        self, [&] { return PyArg_ParseTupleAndKeywords(args, kw, "|O", const_cast<char**>(kwlist), &outo); });
    if (!p) return nullptr;
    hxpy::Output out;
    if (!out.prepare(outo, npy<Out>(), Cap(p))) return nullptr;
    return out.finish(Run(p, out.data<Out>(), out.limit()));
}

// ---- plain calls ---------------------------------------------------------------------------

template <class V>
struct Fmt;
template <>
struct Fmt<double> {
    static constexpr char c = 'd';
};
template <>
struct Fmt<float> {
    static constexpr char c = 'f';
};
template <>
struct Fmt<uint64_t> {
    static constexpr char c = 'K';
};
template <>
struct Fmt<int64_t> {
    static constexpr char c = 'L';
};
template <>
struct Fmt<int32_t> {
    static constexpr char c = 'i';
};
template <>
struct Fmt<uint32_t> {
    static constexpr char c = 'I';
};

template <class F>
struct call_traits;
template <class R, class H, class... A>
struct call_traits<R (*)(H*, A...)> {
    using ret = R;
    using handle = std::remove_cv_t<H>;
    using args = std::tuple<std::remove_cv_t<A>...>;
};

// A method forwarding its arguments to `Fn(T*, args...)`; Kw lists the
// method's name then its keyword names (null-terminated). A status result
// (int) other than 0 raises ValueError "<Class>.<name> rejected the
// arguments (rc=N)"; any other result is returned as a Python value.
template <auto Fn, const char* const* Kw>
PyObject* call(PyObject* self, PyObject* args, PyObject* kw)
{
    using Tr = call_traits<decltype(Fn)>;
    using T = typename Tr::handle;
    using Tuple = typename Tr::args;
    constexpr size_t N = std::tuple_size_v<Tuple>;
    Tuple vals{};
    T* p = hxpy::live_after<T>(self, [&] {
        return std::apply(
            [&](auto&... v) {
                static const char fmt[] = {Fmt<std::remove_reference_t<decltype(v)>>::c..., '\0'};
                return PyArg_ParseTupleAndKeywords(args, kw, fmt, const_cast<char**>(Kw + 1), &v...) != 0;
            },
            vals);
    });
    (void)N;
    if (!p) return nullptr;
    using R = typename Tr::ret;
    if constexpr (std::is_void_v<R>) {
        std::apply([&](auto... v) { Fn(p, v...); }, vals);
        Py_RETURN_NONE;
    } else if constexpr (std::is_same_v<R, int>) {
        const int rc = std::apply([&](auto... v) { return Fn(p, v...); }, vals);
        if (rc != 0)
            return PyErr_Format(PyExc_ValueError, "%s.%s rejected the arguments (rc=%d)", short_name(self), Kw[0], rc);
        Py_RETURN_NONE;
    } else {
        return hxpy::to_py(std::apply([&](auto... v) { return Fn(p, v...); }, vals));
    }
}

}  // namespace hxdsp

// Method-table entries. The docstring starts with the text signature.
#define HXDSP_KW(name, fn, sig, doc) \
    PyMethodDef { name, hxpy::kw_method(fn), METH_VARARGS | METH_KEYWORDS, name sig "\n--\n\n" doc }
// A module-level function of halvex.dsp (METH_VARARGS | METH_KEYWORDS), registered at load.
#define HXDSP_FN(name, fn, sig, doc) \
    hxdsp::Function fn##_def{{name, hxpy::kw_method(fn), METH_VARARGS | METH_KEYWORDS, name sig "\n--\n\n" doc}}
#define HXDSP_NOARGS(name, fn, doc) PyMethodDef{name, fn, METH_NOARGS, name "($self, /)\n--\n\n" doc}
