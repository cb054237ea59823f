#define HX_NUMPY_IMPORT
#include "hx_pyframe.h"

#include <atomic>
#include <deque>
#include <string>
#include <cstdarg>
#include <pthread.h>

namespace hxpy {

// ---- fork ------------------------------------------------------------------------------

// A thread running native work at the moment of fork() does not exist in the
// child, so the objects it had marked busy would stay busy there for ever.
// The child counts the fork; a busy mark from an earlier generation belongs
// to such a vanished thread.
static std::atomic<unsigned> g_fork_gen{0};

// The child starts with a single thread, so a relaxed increment is enough. The count is inherited,
// so marks from before several nested forks differ as well.
static void on_fork_child() { g_fork_gen.fetch_add(1, std::memory_order_relaxed); }

unsigned fork_generation() { return g_fork_gen.load(std::memory_order_relaxed); }

// Relies on busy_gen holding the generation in which busy was set. A call begun at generation 0 is
// orphaned in the child, which is at 1, but not in the parent, which stays at 0.
static bool orphaned(const Object* o) { return o->busy && o->busy_gen != fork_generation(); }

// False means idle or truly busy, so callers still need check_not_busy afterwards. The native
// pointer is left in place.
bool clear_orphan(PyObject* self)
{
    Object* o = obj(self);
    if (!orphaned(o)) return false;
    o->busy = 0;
    return true;
}

int close_native(PyObject* self, void (*close)(void*))
{
    if (clear_orphan(self)) {
        // For an orphan the pointer is only cleared; close is not called.
        obj(self)->native = nullptr;
        return 0;
    }
    if (!check_not_busy(self)) return -1;
    // The pointer is cleared before the call, so a second close finds null and does nothing.
    if (void* p = std::exchange(obj(self)->native, nullptr)) close(p);
    return 0;
}

// import_array1 is a macro that returns its argument from the enclosing function on failure, hence
// this small function of its own.
int import_numpy()
{
    // NumPy's own import: ABI, feature-level and endianness checks with its
    // messages; on failure the error is printed and replaced by ImportError.
    import_array1(-1);
    return 0;
}

// ---- checks ----------------------------------------------------------------------------

bool check_not_busy(PyObject* self)
{
    // Tested first because an orphan is marked busy too and would otherwise get the message about
    // another thread.
    if (orphaned(obj(self))) {
        PyErr_SetString(PyExc_RuntimeError,
                        "object was busy in a thread that does not exist in this process (the process forked "
                        "during a call); only destroy() is possible");
        return false;
    }
    if (obj(self)->busy) {
        PyErr_SetString(PyExc_RuntimeError, "object is busy in another thread");
        return false;
    }
    return true;
}

bool check_live(PyObject* self)
{
    if (!obj(self)->native) {
        PyErr_SetString(PyExc_RuntimeError, "destroyed");
        return false;
    }
    return check_not_busy(self);
}

// The cast needs the PyTypeObject at the start of Type. It also needs the exact class: ready_type
// does not set the base-type flag, so Python cannot derive a class whose type object is no Type.
static const NativeOps& ops_of(PyObject* self)
{
    return reinterpret_cast<Type*>(Py_TYPE(self))->def->ops;
}

static void release_native(PyObject* self)
{
    Object* o = obj(self);
    if (void* p = std::exchange(o->native, nullptr)) ops_of(self).destroy(p);
    // The native object no longer writes to its ring.
    tlm_release(o->tlm);
}

// Takes ownership of native: if the object is busy, the new one is destroyed rather than leaked.
// On a null native the old object stays in use. The old telemetry reference goes too, so tlm_keep
// belongs after this call.
int install(PyObject* self, void* native, const char* msg, PyObject* exc)
{
    if (!native) {
        PyErr_SetString(exc, msg);
        return -1;
    }
    if (!check_not_busy(self)) {
        ops_of(self).destroy(native);
        return -1;
    }
    // The replacement exists before the old object goes.
    release_native(self);
    obj(self)->native = native;
    return 0;
}

int create_failed(PyObject* exc, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    PyObject* msg = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    // If formatting failed, its own exception is already set and stays.
    if (msg) {
        PyErr_SetObject(exc, msg);
        Py_DECREF(msg);
    }
    return -1;
}

// ---- telemetry attachment ------------------------------------------------------------

const char kTlmCapsule[] = "halvex.telemetry.hx_tlm";

static bool call_noargs(PyObject* o, const char* name)
{
    PyObject* r = PyObject_CallMethod(o, name, nullptr);
    Py_XDECREF(r);
    return r != nullptr;
}

bool tlm_take(PyObject* arg, TlmRef& r)
{
    // Overwrites r without releasing it, so the caller must pass an empty reference.
    r = TlmRef{};
    if (arg == Py_None) return true;
    PyObject* cap = PyCapsule_CheckExact(arg) ? Py_NewRef(arg) : PyObject_GetAttrString(arg, "_capsule");
    if (!cap) return false;
    if (!PyCapsule_GetPointer(cap, kTlmCapsule)) {
        Py_DECREF(cap);
        return false;
    }
    // The owning Ring, when the capsule names one (read and referenced before
    // any Python code runs, while the capsule still has its live name).
    void* ctx = PyCapsule_GetContext(cap);
    PyObject* owner = ctx ? Py_NewRef(static_cast<PyObject*>(ctx)) : nullptr;
    if (owner && !call_noargs(owner, "attach")) {
        Py_DECREF(owner);
        Py_DECREF(cap);
        return false;
    }
    // attach() ran Python code: the pointer is read after it, when a counted
    // ring can no longer be closed.
    void* ring = PyCapsule_GetPointer(cap, kTlmCapsule);
    // attach() has already counted this user, so a temporary reference is released to call
    // detach(). tlm_release preserves the exception set by the failed pointer read.
    if (!ring) {
        if (owner) {
            TlmRef undo{nullptr, owner, 1};
            tlm_release(undo);
        }
        Py_DECREF(cap);
        return false;
    }
    if (owner) {
        Py_DECREF(cap);
        r = TlmRef{ring, owner, 1};
    } else {
        // No counting owner: keep what was handed over alive instead.
        Py_DECREF(cap);
        r = TlmRef{ring, Py_NewRef(arg), 0};
    }
    return true;
}

// The reference is emptied first, so a nested release triggered by detach() finds nothing to do. A
// pending exception is set aside during the call and restored after it; an error from detach()
// itself is only reported, as there is no caller to raise it to.
void tlm_release(TlmRef& r)
{
    TlmRef t = std::exchange(r, TlmRef{});
    if (!t.owner) return;
    if (t.counted) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (!call_noargs(t.owner, "detach")) PyErr_WriteUnraisable(t.owner);
        PyErr_Restore(type, value, tb);
    }
    Py_DECREF(t.owner);
}

// Moves the reference out of r, so the caller has nothing left to release. The old one goes only
// after the new one is stored.
void tlm_keep(PyObject* self, TlmRef& r)
{
    TlmRef old = std::exchange(obj(self)->tlm, std::exchange(r, TlmRef{}));
    tlm_release(old);
}

PyObject* call_failed(const char* call, long long rc)
{
    return PyErr_Format(PyExc_ValueError, "%s failed (rc=%lld)", call, rc);
}

// ---- common members --------------------------------------------------------------------

static PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*)
{
    PyObject* self = type->tp_alloc(type, 0);
    if (self) {
        obj(self)->native = nullptr;
        obj(self)->busy = 0;
        obj(self)->busy_gen = 0;
        obj(self)->tlm = TlmRef{};
        obj(self)->ctor = nullptr;
    }
    return self;
}

static void tp_dealloc(PyObject* self)
{
    // A busy object cannot be deallocated: the running call holds a reference.
    release_native(self);
    Py_CLEAR(obj(self)->ctor);
    Py_TYPE(self)->tp_free(self);
}

static PyObject* m_destroy(PyObject* self, PyObject*)
{
    // An orphan's call will never return in this process: it may go.
    if (!clear_orphan(self) && !check_not_busy(self)) return nullptr;
    release_native(self);
    Py_RETURN_NONE;
}

static PyObject* m_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Returns None, which is false, so an exception from the with block propagates.
static PyObject* m_exit(PyObject* self, PyObject*) { return m_destroy(self, nullptr); }

static PyObject* m_reset(PyObject* self, PyObject*)
{
    if (!check_live(self)) return nullptr;
    if (auto r = ops_of(self).reset) r(obj(self)->native);
    Py_RETURN_NONE;
}

static PyObject* m_state_bytes(PyObject* self, PyObject*)
{
    if (!check_live(self)) return nullptr;
    return PyLong_FromSize_t(ops_of(self).state_bytes(obj(self)->native));
}

static PyObject* m_get_state(PyObject* self, PyObject*)
{
    if (!check_live(self)) return nullptr;
    const NativeOps& ops = ops_of(self);
    size_t n = ops.state_bytes(obj(self)->native);
    if (n > size_t(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    PyObject* b = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n));
    if (!b) return nullptr;
    ops.get_state(obj(self)->native, PyBytes_AS_STRING(b));
    return b;
}

static PyObject* m_set_state(PyObject* self, PyObject* blob)
{
    if (!check_live(self)) return nullptr;
    if (!PyBytes_Check(blob)) {
        PyErr_SetString(PyExc_TypeError, "set_state expects bytes");
        return nullptr;
    }
    const NativeOps& ops = ops_of(self);
    // The native call receives no length, so only a blob of exactly the expected size may reach
    // it.
    if (size_t(PyBytes_GET_SIZE(blob)) != ops.state_bytes(obj(self)->native)) {
        PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
        return nullptr;
    }
    if (ops.set_state(obj(self)->native, PyBytes_AS_STRING(blob)) != 0) {
        PyErr_SetString(PyExc_ValueError, "set_state rejected the blob");
        return nullptr;
    }
    Py_RETURN_NONE;
}


// ---- text signatures -------------------------------------------------------------------

// Docstrings rewritten with a text signature live as long as the types.
static std::deque<std::string>& doc_store()
{
    static std::deque<std::string> d;
    return d;
}

// Length of "(...)" at s (balanced parentheses), 0 when s does not start one.
static size_t paren_span(const char* s)
{
    if (*s != '(') return 0;
    int depth = 0;
    for (size_t i = 0; s[i]; ++i) {
        if (s[i] == '(') ++depth;
        else if (s[i] == ')' && --depth == 0) return i + 1;
        else if (s[i] == '\n' && s[i + 1] == '\n') return 0;
    }
    return 0;
}

// A method's docstring with the text signature inspect.signature reads: a doc
// that starts "name(args)" becomes "name($self, /, args)\n--\n\n<doc>"
// (positional-only for methods without keywords), an argument-less method
// gets "name($self, /)". Docs that carry a signature already, or none that
// can be derived, are kept.
static const char* method_doc(const PyMethodDef& m)
{
    const char* doc = m.ml_doc ? m.ml_doc : "";
    if (std::strstr(doc, "\n--\n\n")) return m.ml_doc;
    const size_t nl = std::strlen(m.ml_name);
    std::string sig;
    if (std::strncmp(doc, m.ml_name, nl) == 0 && paren_span(doc + nl)) {
        std::string inner(doc + nl + 1, paren_span(doc + nl) - 2);
        if (inner.find_first_of("<>[]") != std::string::npos) return m.ml_doc;
        const bool kw = m.ml_flags & METH_KEYWORDS;
        if (inner.empty()) sig = "($self, /)";
        else if (kw) sig = "($self, /, " + inner + ")";
        else sig = "($self, " + inner + ", /)";
    } else if (m.ml_flags & METH_NOARGS) {
        sig = "($self, /)";
    } else if (std::strcmp(m.ml_name, "__exit__") == 0) {
        sig = "($self, /, *args)";
    } else {
        return m.ml_doc;
    }
    doc_store().push_back(std::string(m.ml_name) + sig + "\n--\n\n" + doc);
    return doc_store().back().c_str();
}

// The type's docstring with its constructor's text signature: `sig` when the
// class gives one, else the "Name(args)" that opens the doc.
static const char* type_doc(const ClassDef& def)
{
    const char* doc = def.doc ? def.doc : "";
    if (std::strstr(doc, "\n--\n\n")) return def.doc;
    const char* dot = std::strrchr(def.name, '.');
    const char* name = dot ? dot + 1 : def.name;
    const size_t nl = std::strlen(name);
    if (def.sig) {
        doc_store().push_back(std::string(name) + def.sig + "\n--\n\n" + doc);
    } else if (std::strncmp(doc, name, nl) == 0 && paren_span(doc + nl)) {
        const size_t end = nl + paren_span(doc + nl);
        doc_store().push_back(std::string(doc, end) + "\n--\n\n" + doc);
    } else {
        return def.doc;
    }
    return doc_store().back().c_str();
}

int ready_type(Type& t)
{
    if (t.tp.tp_flags & Py_TPFLAGS_READY) return 0;
    ClassDef& def = *t.def;
    // Companion objects of the class (result record types...) are made here,
    // under the import, never lazily from a method that may run in any thread.
    if (def.on_ready && def.on_ready() < 0) return -1;
    std::vector<PyMethodDef>& m = def.methods;
    // A common member is added unless the class defines its own of that name.
    auto common = [&m, n = m.size()](PyMethodDef md) {
        for (size_t i = 0; i < n; ++i)
            if (std::strcmp(m[i].ml_name, md.ml_name) == 0) return;
        m.push_back(md);
    };
    common({"destroy", m_destroy, METH_NOARGS, "destroy($self, /)\n--\n\nRelease the native object (a second call does nothing)."});
    common({"__enter__", m_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n"});
    common({"__exit__", m_exit, METH_VARARGS, "__exit__($self, /, *args)\n--\n\nSame as destroy(); never suppresses an exception."});
    if (def.has_reset) common({"reset", m_reset, METH_NOARGS, "reset($self, /)\n--\n\nReturn the state to its create-time value."});
    if (def.ops.state_bytes) {
        common({"state_bytes", m_state_bytes, METH_NOARGS, "state_bytes($self, /)\n--\n\nSize of the state blob in bytes."});
        common({"get_state", m_get_state, METH_NOARGS, "get_state($self, /)\n--\n\nThe state blob as bytes."});
        common({"set_state", m_set_state, METH_O, "set_state($self, blob, /)\n--\n\nRestore a state blob taken from a like-built object."});
    }
    for (PyMethodDef& md : m) md.ml_doc = method_doc(md);
    m.push_back({nullptr, nullptr, 0, nullptr});
    def.props.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    PyTypeObject& tp = t.tp;
    tp.tp_name = def.name;
    tp.tp_basicsize = sizeof(Object);
    tp.tp_flags = Py_TPFLAGS_DEFAULT;
    tp.tp_doc = type_doc(def);
    tp.tp_new = tp_new;
    tp.tp_init = def.init;
    tp.tp_dealloc = tp_dealloc;
    tp.tp_methods = m.data();
    tp.tp_getset = def.props.data();
    return PyType_Ready(&tp);
}

PyObject* make_module(PyModuleDef* def, const std::vector<Type*>& types)
{
    if (import_numpy() < 0) return nullptr;
    // The static runs the registration once per process; a second handler would only count each
    // fork twice.
    static const int fork_hook = pthread_atfork(nullptr, nullptr, on_fork_child);
    (void)fork_hook;
    for (Type* t : types)
        if (ready_type(*t) < 0) return nullptr;
    PyObject* m = PyModule_Create(def);
    if (!m) return nullptr;
    for (Type* t : types) {
        const char* dot = std::strrchr(t->tp.tp_name, '.');
        // PyModule_AddObject takes over the reference only on success, so it is added here and
        // dropped again on failure. A name such as a.b.C is registered as C.
        Py_INCREF(&t->tp);
        if (PyModule_AddObject(m, dot ? dot + 1 : t->tp.tp_name, reinterpret_cast<PyObject*>(&t->tp)) < 0) {
            Py_DECREF(&t->tp);
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}

// ---- arrays ------------------------------------------------------------------------------

Array as_array(PyObject* x, int typenum)
{
    // A base-class array: copies made of it later (Output::separate) run no
    // __array_finalize__ of a Python subclass behind the method's back.
    PyObject* a = PyArray_FROM_OTF(x, typenum, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_ENSUREARRAY);
    return Array(reinterpret_cast<PyArrayObject*>(a));
}

static const char kOutType[] = "out must be a writable, C-contiguous ndarray of the output dtype";

// Native code writes through a raw pointer, so the elements must be gapless, aligned and in native
// byte order; a matching type number alone does not rule out swapped bytes.
static bool out_usable(PyArrayObject* a)
{
    int need = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED;
    return PyArray_CHKFLAGS(a, need) && PyArray_ISNOTSWAPPED(a);
}

static bool check_out_size(PyArrayObject* a, size_t capacity)
{
    // Counts elements over all dimensions, so a contiguous 2-D array serves as a flat buffer.
    size_t have = size_t(PyArray_SIZE(a));
    if (have < capacity) {
        PyErr_Format(PyExc_ValueError, "out has %zu elements, need >= %zu", have, capacity);
        return false;
    }
    return true;
}

// No reference is taken, so the caller must keep the array alive until finish. The limit is the
// full array size, which may exceed capacity.
bool Output::adopt(PyArrayObject* a, size_t capacity)
{
    if (!check_out_size(a, capacity)) return false;
    arr_ = a;
    user_ = true;
    limit_ = size_t(PyArray_SIZE(a));
    return true;
}

// Consumes the reference to descr on every path, so the caller must own one.
bool Output::allocate(PyArray_Descr* descr, size_t capacity)
{
    if (capacity > size_t(NPY_MAX_INTP)) {
        Py_DECREF(descr);
        PyErr_NoMemory();
        return false;
    }
    npy_intp dim = npy_intp(capacity);
    owned_ = Array(reinterpret_cast<PyArrayObject*>(
        PyArray_NewFromDescr(&PyArray_Type, descr, 1, &dim, nullptr, nullptr, 0, nullptr)));  // steals descr
    if (!owned_) return false;
    arr_ = owned_.get();
    limit_ = capacity;
    return true;
}

bool Output::prepare(PyObject* out, int typenum, size_t capacity)
{
    if (!out || out == Py_None) {
        PyArray_Descr* d = PyArray_DescrFromType(typenum);
        return d && allocate(d, capacity);
    }
    PyArrayObject* a = PyArray_Check(out) ? reinterpret_cast<PyArrayObject*>(out) : nullptr;
    if (!a || PyArray_TYPE(a) != typenum || !out_usable(a)) {
        PyErr_SetString(PyExc_TypeError, kOutType);
        return false;
    }
    return adopt(a, capacity);
}

bool Output::prepare(PyObject* out, PyArray_Descr* descr, size_t capacity)
{
    if (!out || out == Py_None) {
        Py_INCREF(descr);
        return allocate(descr, capacity);
    }
    PyArrayObject* a = PyArray_Check(out) ? reinterpret_cast<PyArrayObject*>(out) : nullptr;
    if (!a || !PyArray_EquivTypes(PyArray_DESCR(a), descr) || !out_usable(a)) {
        PyObject* got = a ? reinterpret_cast<PyObject*>(PyArray_DESCR(a)) : Py_None;
        PyErr_Format(PyExc_TypeError, "out must be a writable, C-contiguous ndarray of dtype %R, not %R",
                     reinterpret_cast<PyObject*>(descr), got);
        return false;
    }
    return adopt(a, capacity);
}

// Call it after prepare and before fetching data pointers from x, since x may be replaced by a
// copy. Ranges are half-open: an input ending at byte 1080 and an output starting there do not
// overlap.
bool Output::separate(Array& x)
{
    if (!user_ || !x) return true;
    const char* a0 = PyArray_BYTES(x.get());
    const char* a1 = a0 + x.nbytes();
    const char* b0 = PyArray_BYTES(arr_);
    const char* b1 = b0 + PyArray_NBYTES(arr_);
    if (a0 >= b1 || b0 >= a1 || a0 == a1 || b0 == b1) return true;
    PyObject* c = PyArray_NewCopy(x.get(), NPY_CORDER);
    if (!c) return false;
    x = Array(reinterpret_cast<PyArrayObject*>(c));
    return true;
}

PyObject* Output::finish(size_t produced)
{
    if (produced > limit_) produced = limit_;  // never trust a count past the buffer
    npy_intp dim = npy_intp(produced);
    if (!user_) {
        if (produced != limit_) {
            PyArray_Dims d{&dim, 1};
            // The array has not been handed out yet, so the reference check is switched off.
            // Shrinking keeps the first elements, and the call returns a new None to drop.
            PyObject* r = PyArray_Resize(owned_.get(), &d, 0, NPY_CORDER);
            if (!r) return nullptr;
            Py_DECREF(r);
        }
        return owned_.release();
    }
    PyArray_Descr* descr = PyArray_DESCR(arr_);
    Py_INCREF(descr);
    // The caller's array keeps its size; the result is a 1-D view of its first produced elements.
    PyObject* view = PyArray_NewFromDescr(&PyArray_Type, descr, 1, &dim, nullptr, PyArray_DATA(arr_),
                                          NPY_ARRAY_CARRAY, nullptr);
    if (!view) return nullptr;
    Py_INCREF(arr_);
    // Steals the reference to arr_ even when it fails, so only the view is dropped on error.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view), reinterpret_cast<PyObject*>(arr_)) < 0) {
        Py_DECREF(view);
        return nullptr;
    }
    return view;
}

}  // namespace hxpy
