// The binding frame shared by every extension module of the package.
//
// Each Python class wraps exactly one native object. The frame supplies the
// type object, construction and release, the context-manager protocol, reset
// and state-blob methods, the destroyed/busy checks, array conversion, the
// `out=` rules, interpreter-lock release and the error texts; a class then
// declares only its own constructor, methods and properties.
#pragma once

#include "hx_numpy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace hxpy {

// ---- wrapper object and type ---------------------------------------------------------

// A telemetry attachment (see tlm_take below). Zero is "none".
struct TlmRef {
    void* ring;        // the hx_tlm_t* handed to the native set_telemetry (borrowed)
    PyObject* owner;   // strong reference that keeps the ring alive while attached
    int counted;       // owner.attach() was called: owner.detach() is due
};

struct Object {
    PyObject_HEAD
    void* native;       // owned native object, null before construction and after destroy()
    int busy;           // set (under the interpreter lock) while native work runs without it
    unsigned busy_gen;  // fork generation at which busy was set (see check_not_busy)
    TlmRef tlm;         // the telemetry ring this object writes to, if any
    PyObject* ctor;     // constructor arguments as given to the native create (a tuple), or null
};

// Life-cycle functions of the wrapped native type, taking void* handles.
struct NativeOps {
    void (*destroy)(void*) = nullptr;
    void (*reset)(void*) = nullptr;  // null: reset() only performs the checks
    size_t (*state_bytes)(const void*) = nullptr;  // null: no state methods
    void (*get_state)(const void*, void*) = nullptr;
    int (*set_state)(void*, const void*) = nullptr;
};

// Builds NativeOps from a C prefix and handle type:
//   HXPY_OPS(fir, fir_t)            destroy, reset and state calls
//   HXPY_OPS_NOSTATE(ppe, ppe_t)    destroy only
#define HXPY_OPS(prefix, T)                                                                      \
    hxpy::NativeOps                                                                              \
    {                                                                                            \
        [](void* p) { prefix##_destroy(static_cast<T*>(p)); },                                   \
            [](void* p) { prefix##_reset(static_cast<T*>(p)); },                                 \
            [](const void* p) -> size_t { return prefix##_state_bytes(static_cast<const T*>(p)); }, \
            [](const void* p, void* d) { prefix##_get_state(static_cast<const T*>(p), d); },     \
            [](void* p, const void* b) -> int { return prefix##_set_state(static_cast<T*>(p), b); } \
    }
#define HXPY_OPS_NOSTATE(prefix, T) \
    hxpy::NativeOps { [](void* p) { prefix##_destroy(static_cast<T*>(p)); } }

// What a class declares; the frame adds the common members.
struct ClassDef {
    const char* name;  // type name, e.g. "kelvo.Despreader"
    const char* doc;
    NativeOps ops;
    initproc init;
    std::vector<PyMethodDef> methods;  // class-specific methods (a name here replaces the common one)
    std::vector<PyGetSetDef> props;    // class-specific properties
    bool has_reset = true;             // adds reset()
    int (*on_ready)() = nullptr;       // run once when the type is readied (module import); 0 or -1
    const void* user = nullptr;        // the class's own description, for a generic __init__
    // The constructor's text signature, "(code, sps=4, ...)", for a doc that
    // does not open with one (help() and inspect.signature show it).
    const char* sig = nullptr;
};

// A type: the Python type object followed by its definition. Declare one per
// class as `static hxpy::Type T{{PyVarObject_HEAD_INIT(nullptr, 0)}, &def};`.
struct Type {
    PyTypeObject tp;
    ClassDef* def;
};

// Fills and readies a static type from its definition (once). Returns 0 or -1.
int ready_type(Type& t);

// Module set-up: imports NumPy's array API (NumPy's own checks and messages),
// readies the types in order, creates the module and adds them in order.
PyObject* make_module(PyModuleDef* def, const std::vector<Type*>& types);
// Imports NumPy's array API; -1 with ImportError set on failure.
int import_numpy();

// ---- checks --------------------------------------------------------------------------

inline Object* obj(PyObject* self) { return reinterpret_cast<Object*>(self); }

// Raises RuntimeError "destroyed" or the busy error; returns false then.
bool check_live(PyObject* self);
bool check_not_busy(PyObject* self);

// The live native pointer, or null with the error set.
template <class T>
inline T* live(PyObject* self)
{
    return check_live(self) ? static_cast<T*>(obj(self)->native) : nullptr;
}

// The open native object of a wrapper whose closed state has its own message
// (the stream classes: "StreamSink is closed"), or null with that
// RuntimeError or the busy error.
template <class T>
inline T* open_or(PyObject* self, const char* closed)
{
    void* p = obj(self)->native;
    if (!p) {
        PyErr_SetString(PyExc_RuntimeError, closed);
        return nullptr;
    }
    return check_not_busy(self) ? static_cast<T*>(p) : nullptr;
}

// Closes a wrapper's native object once with `close` (0). A handle orphaned
// by a fork, busy in a thread the child does not have, is dropped, not
// closed: its client's state is mid-call in this process. Refused (-1 with
// the busy error) while a call runs in another thread.
int close_native(PyObject* self, void (*close)(void*));

// Argument parsing and array conversion may run Python code (__array__,
// __index__, __float__, __len__, ...) that calls destroy() or __init__ on the
// object itself. A method therefore checks the object first (so "destroyed"
// comes before any argument error), then converts its arguments in `conv`
// (false with the error set on failure), and only then takes the native
// pointer it works with: never one looked up before the conversion.
template <class T, class Conv>
inline T* live_after(PyObject* self, Conv&& conv)
{
    if (!check_live(self) || !conv()) return nullptr;
    return live<T>(self);
}

// Stores a freshly created native object in the wrapper (from __init__).
// A null object raises `exc(msg)`; a previous native object is released only
// after the new one exists. Returns 0 or -1 as __init__ does.
int install(PyObject* self, void* native, const char* msg, PyObject* exc = PyExc_MemoryError);
// Same, with a printf-style message.
int create_failed(PyObject* exc, const char* fmt, ...);

// ---- interpreter-lock release --------------------------------------------------------

// Number of fork() calls this process descends from (counted in each child).
unsigned fork_generation();

// True (and the busy mark cleared) when the object was busy in a thread that
// vanished in a fork(): every method but destroy() refuses such an object
// (check_not_busy), destroy() releases it.
bool clear_orphan(PyObject* self);

// Runs fn() without the interpreter lock, the wrapper marked busy meanwhile.
template <class F>
inline auto nogil(PyObject* self, F&& fn) -> decltype(fn())
{
    Object* o = obj(self);
    o->busy = 1;
    o->busy_gen = fork_generation();
    PyThreadState* ts = PyEval_SaveThread();
    if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        PyEval_RestoreThread(ts);
        o->busy = 0;
    } else {
        auto r = fn();
        PyEval_RestoreThread(ts);
        o->busy = 0;
        return r;
    }
}

// ---- arrays --------------------------------------------------------------------------

// Owned reference to a NumPy array.
class Array {
public:
    Array() = default;
    explicit Array(PyArrayObject* a) : a_(a) {}
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    Array(Array&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
    Array& operator=(Array&& o) noexcept
    {
        std::swap(a_, o.a_);
        return *this;
    }
    ~Array() { Py_XDECREF(a_); }

    explicit operator bool() const { return a_ != nullptr; }
    PyArrayObject* get() const { return a_; }
    PyObject* release() { return reinterpret_cast<PyObject*>(std::exchange(a_, nullptr)); }
    size_t size() const { return size_t(PyArray_SIZE(a_)); }
    size_t nbytes() const { return size_t(PyArray_NBYTES(a_)); }
    template <class T = void>
    T* data() const { return static_cast<T*>(PyArray_DATA(a_)); }

private:
    PyArrayObject* a_ = nullptr;
};

// Converts any object to a C-contiguous, aligned, native-order base-class
// array of the given type number with NumPy's safe casting (NumPy's own
// errors on failure). A subclass instance that needs no copy is viewed, not copied.
Array as_array(PyObject* x, int typenum);

// Output buffer of one producing call, following the frame's `out=` rules.
class Output {
public:
    // `out` may be null or None. Validates or allocates room for `capacity`
    // elements of `typenum`. False with the error set.
    bool prepare(PyObject* out, int typenum, size_t capacity);
    // Same for a structured dtype (`descr` borrowed), with the dtype's own message.
    bool prepare(PyObject* out, PyArray_Descr* descr, size_t capacity);
    // When the input shares memory with `out`, replaces it by a private copy.
    bool separate(Array& x);
    template <class T = void>
    T* data() const { return static_cast<T*>(PyArray_DATA(arr_)); }
    size_t limit() const { return limit_; }
    // The result: a new reference (the trimmed array, or a view of `out`).
    PyObject* finish(size_t produced);

private:
    bool adopt(PyArrayObject* out, size_t capacity);
    bool allocate(PyArray_Descr* descr, size_t capacity);  // steals descr
    PyArrayObject* arr_ = nullptr;  // borrowed `out` or the owned new array
    Array owned_;
    size_t limit_ = 0;
    bool user_ = false;
};

// Generic producing method: `x` and optional `out` (positional or keyword);
// cap(native, len(x)) gives the capacity; run(native, in, n, out, limit)
// returns the produced count; the lock is released around run when asked.
template <class T, class In, class Out, class Cap, class Run>
PyObject* produce(PyObject* self, PyObject* args, PyObject* kw, int in_type, int out_type, bool release,
                  Cap cap, Run run)
{
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *xo = nullptr, *outo = nullptr;
    Array x;
    T* p = live_after<T>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &xo, &outo) &&
               (x = as_array(xo, in_type));
    });
    if (!p) return nullptr;
    size_t n = x.size();
    Output out;
    if (!out.prepare(outo, out_type, cap(p, n)) || !out.separate(x)) return nullptr;
    const In* in = x.data<const In>();
    Out* dst = out.data<Out>();
    size_t lim = out.limit();
    size_t got = release ? nogil(self, [&] { return run(p, in, n, dst, lim); }) : run(p, in, n, dst, lim);
    return out.finish(got);
}

// ---- argument and result helpers -----------------------------------------------------

// Python int from any native scalar; bool from `bool`.
template <class V>
inline PyObject* to_py(V v)
{
    if constexpr (std::is_same_v<V, bool>) return PyBool_FromLong(v);
    else if constexpr (std::is_floating_point_v<V>) return PyFloat_FromDouble(double(v));
    else if constexpr (std::is_unsigned_v<V>) return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    else return PyLong_FromLongLong(static_cast<long long>(v));
}

template <class F>
struct fn_traits;
template <class R, class A, class... B>
struct fn_traits<R (*)(A, B...)> {
    using ret = R;
    using arg = std::remove_cv_t<std::remove_pointer_t<A>>;  // the handle type
};

// Read-only live property from a native getter `R get(const T*)`.
template <auto Get>
PyObject* getter(PyObject* self, void*)
{
    using T = typename fn_traits<decltype(Get)>::arg;
    T* p = live<T>(self);
    return p ? to_py(Get(p)) : nullptr;
}
// Same, presented as bool.
template <auto Get>
PyObject* getter_bool(PyObject* self, void*)
{
    using T = typename fn_traits<decltype(Get)>::arg;
    T* p = live<T>(self);
    return p ? PyBool_FromLong(Get(p) != 0) : nullptr;
}
// A property setter's common steps: refuses deletion, parses the value as a
// double, checks the object, then returns apply(native, value) (0 or -1).
template <class T, class Apply>
int set_double(PyObject* self, PyObject* value, Apply&& apply)
{
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute");
        return -1;
    }
    double v = 0.0;
    T* p = live_after<T>(self, [&] { return !((v = PyFloat_AsDouble(value)) == -1.0 && PyErr_Occurred()); });
    return p ? apply(p, v) : -1;
}

// Settable double property from a native setter `Set(T*, double)`.
template <auto Set>
int setter_double(PyObject* self, PyObject* value, void*)
{
    using T = typename fn_traits<decltype(Set)>::arg;
    return set_double<T>(self, value, [](T* p, double v) {
        Set(p, v);
        return 0;
    });
}

// The same for a native setter `int Set(T*, double)` that refuses a value
// with a non-zero result: ValueError `Msg` (formatted with the value, %R),
// the old value kept.
template <auto Set, const char* Msg>
int setter_double_checked(PyObject* self, PyObject* value, void*)
{
    using T = typename fn_traits<decltype(Set)>::arg;
    return set_double<T>(self, value, [value](T* p, double v) {
        if (Set(p, v) == 0) return 0;
        PyErr_Format(PyExc_ValueError, Msg, value);
        return -1;
    });
}

// No-argument method returning a native count: `R fn(const T*)`.
template <auto Fn>
PyObject* method_count(PyObject* self, PyObject*)
{
    using T = typename fn_traits<decltype(Fn)>::arg;
    T* p = live<T>(self);
    return p ? to_py(Fn(p)) : nullptr;
}

// Method of one positional signed size returning a native count:
// `R fn(const T*, int64_t)` (push_max_out(x_len), llrs_max_out(n)).
template <auto Fn>
PyObject* method_count_n(PyObject* self, PyObject* arg)
{
    using T = typename fn_traits<decltype(Fn)>::arg;
    Py_ssize_t n = 0;
    T* p = live_after<T>(self, [&] { return !((n = PyNumber_AsSsize_t(arg, PyExc_OverflowError)) == -1 && PyErr_Occurred()); });
    return p ? to_py(Fn(p, int64_t(n))) : nullptr;
}

// `name(count=1, out=None)`: results of the last producing call (LLRs,
// events) copied into a new array or `out`, following the out= rules.
// `dtype` is a type number or a descriptor; cap(native, count) gives the
// capacity and copy(native, count, dst, limit) the number written. The
// native calls never use `count`: it only sets the size a caller's `out`
// must have. A new array is sized by cap(native, 0), the results there are
// (trimmed to the count copied either way), so a huge count cannot ask for
// an absurd allocation.
template <class T, class Out, class D, class Cap, class Copy>
PyObject* fetch(PyObject* self, PyObject* args, PyObject* kw, D dtype, Cap cap, Copy copy)
{
    static const char* kwlist[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject* outo = nullptr;
    T* p = live_after<T>(
        self, [&] { return PyArg_ParseTupleAndKeywords(args, kw, "|nO", const_cast<char**>(kwlist), &count, &outo); });
    if (!p) return nullptr;
    const bool fresh = !outo || outo == Py_None;
    Output out;
    if (!out.prepare(outo, dtype, cap(p, fresh ? 0 : int64_t(count)))) return nullptr;
    return out.finish(copy(p, int64_t(count), out.data<Out>(), out.limit()));
}

// ---- telemetry attachment --------------------------------------------------------------

// set_telemetry's `tlm` argument: None (detach), a capsule named
// "halvex.telemetry.hx_tlm", or an object whose `_capsule` attribute is one.
// The Ring that owns a capsule stores itself as the capsule's context and
// counts attachments (halvex.telemetry): it refuses close() and resize()
// while any is held.
//
// A set_telemetry method is then:
//   hxpy::TlmRef r{};
//   if (!hxpy::tlm_take(arg, r)) return nullptr;          // capsule errors as they are
//   int rc = x_set_telemetry(p, static_cast<hx_tlm_t*>(r.ring), prefix, decim);
//   if (rc != 0) { hxpy::tlm_release(r); return hxpy::call_failed("set_telemetry", rc); }
//   hxpy::tlm_keep(self, r);                               // releases the previous one
// destroy(), deallocation and a re-run __init__ release the attachment after
// the native object is gone.
extern const char kTlmCapsule[];  // "halvex.telemetry.hx_tlm"

// Resolves `arg` and takes an attachment on the ring's owner: r.ring is the
// ring (null for None). False with the error set (a missing attribute, a
// capsule of another name, a closed ring); nothing is taken then.
bool tlm_take(PyObject* arg, TlmRef& r);
// Releases an attachment taken by tlm_take (a no-op for an empty one); keeps
// any pending exception. r is empty afterwards.
void tlm_release(TlmRef& r);
// Makes `r` the wrapper's attachment, releasing the one it replaces; r is
// empty afterwards.
void tlm_keep(PyObject* self, TlmRef& r);

// "%s failed (rc=%d)" for a non-zero configure or attach result.
PyObject* call_failed(const char* call, long long rc);

// A METH_VARARGS | METH_KEYWORDS function as a method table's PyCFunction.
template <class F>
inline PyCFunction kw_method(F f)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Property table entry helpers.
inline PyGetSetDef prop(const char* name, ::getter get, const char* doc = nullptr, ::setter set = nullptr)
{
    return PyGetSetDef{name, get, set, doc, nullptr};
}

}  // namespace hxpy
