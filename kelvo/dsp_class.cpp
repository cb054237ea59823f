// The table-driven class frame of halvex.dsp (see dsp_class.h).
#include "dsp_class.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace hxdsp {

std::vector<hxpy::Type*>& registry()
{
    static std::vector<hxpy::Type*> r;
    return r;
}

std::vector<PyMethodDef>& functions()
{
    static std::vector<PyMethodDef> f;
    return f;
}

const char* short_name(PyObject* self)
{
    const char* n = Py_TYPE(self)->tp_name;
    const char* dot = std::strrchr(n, '.');
    return dot ? dot + 1 : n;
}

namespace {

constexpr size_t kMaxParams = 20;

const Table& table_of(PyObject* self)
{
    const auto* def = reinterpret_cast<hxpy::Type*>(Py_TYPE(self))->def;
    return *static_cast<const Table*>(def->user);
}

bool is_array(Kind k)
{
    return k == Kind::CF32 || k == Kind::F32 || k == Kind::F64s || k == Kind::U8 || k == Kind::Taps;
}

int array_type(Kind k)
{
    switch (k) {
    case Kind::CF32: return NPY_COMPLEX64;
    case Kind::F32: return NPY_FLOAT32;
    case Kind::F64s: return NPY_FLOAT64;
    default: return NPY_UINT8;
    }
}

// Converts one argument; false with the error set. `stored` receives the
// normalised Python value kept for __reduce__.
bool convert(PyObject* self, const Param& p, PyObject* o, Value& v, PyObject*& stored)
{
    const char* cls = short_name(self);
    if (is_array(p.kind)) {
        if (o == Py_None && p.dflt && std::strcmp(p.dflt, "None") == 0) {
            v.none = true;
            stored = Py_NewRef(Py_None);
            return true;
        }
        int type = array_type(p.kind);
        if (p.kind == Kind::Taps) {
            PyObject* probe = PyArray_FROM_O(o);
            if (!probe) return false;
            v.i = PyArray_ISCOMPLEX(reinterpret_cast<PyArrayObject*>(probe)) ? 1 : 0;
            Py_DECREF(probe);
            type = v.i ? NPY_COMPLEX64 : NPY_FLOAT32;
        }
        // Coefficient arrays are cast as a user expects (float64 taps to
        // float32); codes keep NumPy's safe casting.
        if (type == NPY_UINT8) v.a = hxpy::as_array(o, type);
        else
            v.a = hxpy::Array(reinterpret_cast<PyArrayObject*>(PyArray_FROM_OTF(
                o, type, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY)));
        if (!v.a) return false;
        // A private copy: the caller may change its array after construction.
        stored = PyArray_NewCopy(v.a.get(), NPY_CORDER);
        return stored != nullptr;
    }
    if (p.kind == Kind::F64) {
        v.f = PyFloat_AsDouble(o);
        if (v.f == -1.0 && PyErr_Occurred()) return false;
        stored = PyFloat_FromDouble(v.f);
        return stored != nullptr;
    }
    if (p.kind == Kind::Bool) {
        int t = PyObject_IsTrue(o);
        if (t < 0) return false;
        v.i = t;
        v.u = uint64_t(t);
        stored = PyBool_FromLong(t);
        return true;
    }
    PyObject* idx = PyNumber_Index(o);
    if (!idx) return false;
    bool ok = true;
    if (p.kind == Kind::U64 || p.kind == Kind::U32) {
        int overflow = 0;
        const long long sign = PyLong_AsLongLongAndOverflow(idx, &overflow);  // only its sign matters
        if (sign == -1 && !overflow && PyErr_Occurred()) ok = false;
        else if (overflow < 0 || (!overflow && sign < 0)) {
            PyErr_Format(PyExc_ValueError, "%s: %s must be >= 0, got %R", cls, p.name, idx);
            ok = false;
        } else {
            v.u = PyLong_AsUnsignedLongLong(idx);
            if (v.u == (unsigned long long)-1 && PyErr_Occurred()) ok = false;
            else if (p.kind == Kind::U32 && v.u > UINT32_MAX) {
                PyErr_Format(PyExc_ValueError, "%s: %s must be <= 4294967295, got %R", cls, p.name, idx);
                ok = false;
            }
            v.i = int64_t(v.u);
        }
    } else {
        long long x = PyLong_AsLongLong(idx);
        if (x == -1 && PyErr_Occurred()) ok = false;
        else if (p.kind == Kind::I32 && (x < INT32_MIN || x > INT32_MAX)) {
            PyErr_Format(PyExc_ValueError, "%s: %s must be within -2147483648 .. 2147483647, got %R", cls, p.name,
                         idx);
            ok = false;
        }
        v.i = x;
        v.u = uint64_t(x);
    }
    if (ok) stored = Py_NewRef(idx);
    Py_DECREF(idx);
    return ok;
}

// The default's value, from its Python text.
PyObject* default_object(const Param& p)
{
    if (std::strcmp(p.dflt, "None") == 0) return Py_NewRef(Py_None);
    if (std::strcmp(p.dflt, "True") == 0) return Py_NewRef(Py_True);
    if (std::strcmp(p.dflt, "False") == 0) return Py_NewRef(Py_False);
    if (p.kind == Kind::F64) return PyFloat_FromDouble(std::strtod(p.dflt, nullptr));
    return PyLong_FromString(p.dflt, nullptr, 0);
}

int init(PyObject* self, PyObject* args, PyObject* kw)
{
    const Table& s = table_of(self);
    const size_t n = s.params.size();
    // One "O" per parameter; the parser reads only the pointers the format names.
    std::string fmt;
    std::vector<const char*> kwlist;
    bool opt = false;
    for (const Param& p : s.params) {
        if (p.dflt && !opt) {
            fmt += '|';
            opt = true;
        }
        fmt += 'O';
        kwlist.push_back(p.name);
    }
    fmt += ':';
    fmt += short_name(self);
    kwlist.push_back(nullptr);
    PyObject* o[kMaxParams] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kw, fmt.c_str(), const_cast<char**>(kwlist.data()), &o[0], &o[1], &o[2],
                                     &o[3], &o[4], &o[5], &o[6], &o[7], &o[8], &o[9], &o[10], &o[11], &o[12], &o[13],
                                     &o[14], &o[15], &o[16], &o[17], &o[18], &o[19]))
        return -1;
    Args a;
    a.v.resize(n);
    PyObject* rec = PyTuple_New(Py_ssize_t(n));
    if (!rec) return -1;
    for (size_t k = 0; k < n; ++k) {
        PyObject* given = o[k];
        PyObject* dflt = nullptr;
        if (!given) {
            dflt = default_object(s.params[k]);
            if (!dflt) {
                Py_DECREF(rec);
                return -1;
            }
            given = dflt;
        }
        PyObject* stored = nullptr;
        const bool ok = convert(self, s.params[k], given, a.v[k], stored);
        Py_XDECREF(dflt);
        if (!ok) {
            Py_DECREF(rec);
            return -1;
        }
        PyTuple_SET_ITEM(rec, Py_ssize_t(k), stored);
    }
    if (hxpy::install(self, s.create(a), s.invalid, PyExc_ValueError) < 0) {
        Py_DECREF(rec);
        return -1;
    }
    Py_XSETREF(hxpy::obj(self)->ctor, rec);
    return 0;
}

// (type, constructor arguments, state blob): pickle and copy build a like
// object and hand the blob to __setstate__.
PyObject* reduce(PyObject* self, PyObject*)
{
    if (!hxpy::check_live(self)) return nullptr;
    PyObject* ctor = hxpy::obj(self)->ctor;
    if (!ctor) return PyErr_Format(PyExc_TypeError, "%s: no constructor arguments to rebuild from", short_name(self));
    const hxpy::NativeOps& ops = reinterpret_cast<hxpy::Type*>(Py_TYPE(self))->def->ops;
    if (!ops.state_bytes) return Py_BuildValue("(OO)", Py_TYPE(self), ctor);
    PyObject* blob = PyObject_CallMethod(self, "get_state", nullptr);
    if (!blob) return nullptr;
    PyObject* r = Py_BuildValue("(OON)", Py_TYPE(self), ctor, blob);
    return r;
}

PyObject* setstate(PyObject* self, PyObject* blob)
{
    return PyObject_CallMethod(self, "set_state", "O", blob);
}

PyObject* get_args(PyObject* self, void*)
{
    if (!hxpy::check_live(self)) return nullptr;
    PyObject* ctor = hxpy::obj(self)->ctor;
    const Table& s = table_of(self);
    PyObject* d = PyDict_New();
    if (!d || !ctor) return d;
    for (size_t k = 0; k < s.params.size(); ++k)
    {
        PyObject* v = PyTuple_GET_ITEM(ctor, Py_ssize_t(k));
        // Arrays as copies: the record behind pickle stays as constructed.
        v = PyArray_Check(v) ? PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(v), NPY_CORDER) : Py_NewRef(v);
        if (!v || PyDict_SetItemString(d, s.params[k].name, v) < 0) {
            Py_XDECREF(v);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return d;
}

}  // namespace

Class::Class(Table s) : type{{PyVarObject_HEAD_INIT(nullptr, 0)}, &def_}, table_(std::move(s))
{
    const char* dot = std::strrchr(table_.name, '.');
    doc_ = dot ? dot + 1 : table_.name;
    doc_ += '(';
    for (size_t k = 0; k < table_.params.size(); ++k) {
        if (k) doc_ += ", ";
        doc_ += table_.params[k].name;
        if (table_.params[k].dflt) {
            doc_ += '=';
            doc_ += table_.params[k].dflt;
        }
    }
    doc_ += ")\n--\n\n";
    doc_ += table_.doc;
    std::vector<PyMethodDef> methods = table_.methods;
    methods.push_back({"__reduce__", reduce, METH_NOARGS,
                       "__reduce__($self, /)\n--\n\nConstructor arguments and state blob (copy, deepcopy, pickle)."});
    if (table_.ops.state_bytes)
        methods.push_back({"__setstate__", setstate, METH_O,
                           "__setstate__($self, blob, /)\n--\n\nSame as set_state(blob)."});
    std::vector<PyGetSetDef> props = table_.props;
    props.push_back(hxpy::prop("args", get_args, "The constructor arguments, as a dict (arrays as private copies)."));
    def_ = hxpy::ClassDef{table_.name, doc_.c_str(), table_.ops, init, std::move(methods), std::move(props)};
    def_.user = &table_;
    registry().push_back(&type);
}

}  // namespace hxdsp
