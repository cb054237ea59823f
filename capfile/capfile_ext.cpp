// The capture-file module `capfile`: the Writer class and write_blue_header.
// Nothing here releases the interpreter lock.
#include "hx_pyframe.h"

#include "capfile_types.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kCreateError[] =
    "cannot open the capture for writing: check the path, the directory, and permissions -- and note that "
    "file_type=\"sigmf\" requires a path ending in .sigmf-data, since a SigMF capture is a <base>.sigmf-data + "
    "<base>.sigmf-meta pair found by name";
const char kFinaliseError[] =
    "failed to finalise the capture: the trailing header patch or extended header was not written";

const char* const kFileTypes[] = {"raw", "csv", "blue", "sigmf"};
const char* const kEndians[] = {"le", "be"};

template <size_t N>
int index_of(const char* const (&names)[N], const char* s)
{
    for (size_t i = 0; i < N; ++i)
        if (std::strcmp(names[i], s) == 0) return int(i);
    return -1;
}

int sample_type_index(const char* s)
{
    for (int i = 0; i < hx::cap::kTypes; ++i)
        if (std::strcmp(hx::cap::kType[i].name, s) == 0) return i;
    return -1;
}

// Owned reference released at scope exit.
struct Ref {
    PyObject* p = nullptr;
    ~Ref() { Py_XDECREF(p); }
};

// Release at deallocation: a failed finalisation has no caller to raise to,
// so it goes to Python's unraisable-exception hook.
void release_writer(void* p)
{
    if (capfile_destroy(static_cast<capfile_t*>(p)) == 0) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_SetString(PyExc_OSError, kFinaliseError);
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, tb);
}

// A capture's sample rate is positive (it becomes the SigMF core:sample_rate);
// a value without a finite form says "not stated".
bool fs_ok(double fs)
{
    if (!std::isfinite(fs) || fs > 0.0) return true;
    if (PyObject* v = PyFloat_FromDouble(fs)) {
        PyErr_Format(PyExc_ValueError, "fs must be positive (or non-finite for \"not stated\"), got %R", v);
        Py_DECREF(v);
    }
    return false;
}

// What a BLUE capture on a stream that cannot seek leaves unwritten.
std::string unfinalised_parts(int mask)
{
    std::string s;
    auto add = [&s](const char* what) { s += s.empty() ? what : std::string(", ") + what; };
    if (mask & CAPFILE_UNFINALISED_DATA_SIZE) add("the data size");
    if (mask & CAPFILE_UNFINALISED_KEYWORDS) add("the main-header keywords");
    if (mask & CAPFILE_UNFINALISED_EXTENDED) add("the extended header");
    return s;
}

// Finalises and releases the open capture, if any; -1 with OSError when the
// finalisation failed (the writer is gone either way). A BLUE capture on a
// stream that cannot seek (a pipe, a FIFO) closes successfully with its
// header as written at open, and says so with a RuntimeWarning.
int finalise(PyObject* self)
{
    void* p = std::exchange(hxpy::obj(self)->native, nullptr);
    if (!p) return 0;
    int missing = capfile_get_unfinalisable(static_cast<capfile_t*>(p));
    if (capfile_destroy(static_cast<capfile_t*>(p)) != 0) {
        PyErr_SetString(PyExc_OSError, kFinaliseError);
        return -1;
    }
    if (missing) {
        std::string msg;
        try {
            msg = "BLUE capture on a stream that cannot seek: " + unfinalised_parts(missing) +
                  " could not be written into the header";
        } catch (...) {
            PyErr_NoMemory();
            return -1;
        }
        if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) return -1;
    }
    return 0;
}

int writer_init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"path", "fs",    "file_type", "sample_type", "endian", "fc",
                                   "total", "headroom", "t0",     "sidecar",     nullptr};
    Ref path;
    double fs = 0, fc = 0, headroom = 0, t0 = 0;
    const char *file_type = "raw", *sample_type = "cf32", *endian = "le";
    unsigned long long total = 0;
    int sidecar = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&d|sssdKddp", const_cast<char**>(kwlist), PyUnicode_FSConverter,
                                     &path.p, &fs, &file_type, &sample_type, &endian, &fc, &total, &headroom, &t0,
                                     &sidecar))
        return -1;
    if (!fs_ok(fs)) return -1;
    int container = index_of(kFileTypes, file_type);
    if (container < 0)
        return hxpy::create_failed(PyExc_ValueError,
                                   "file_type must be one of \"raw\", \"csv\", \"blue\", \"sigmf\", got '%s'",
                                   file_type);
    int type = sample_type_index(sample_type);
    if (type < 0)
        return hxpy::create_failed(PyExc_ValueError,
                                   "sample_type must be one of \"cf32\", \"cf64\", \"ci32\", \"ci16\", \"ci8\", "
                                   "\"f32\", \"f64\", \"i32\", \"i16\", \"i8\", got '%s'",
                                   sample_type);
    int be = index_of(kEndians, endian);
    if (be < 0) return hxpy::create_failed(PyExc_ValueError, "endian must be one of \"le\", \"be\", got '%s'", endian);
    // A repeated initialisation finalises the capture already open before the
    // new one is opened: the new one may be the same file, whose header the
    // old one's closing patch would otherwise overwrite.
    if (finalise(self) < 0) return -1;
    capfile_t* w = capfile_create(PyBytes_AS_STRING(path.p), container, type, be, total, sidecar, fs, fc, headroom,
                                  t0);
    return hxpy::install(self, w, kCreateError, PyExc_OSError);
}

PyObject* writer_write(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"x", nullptr};
    PyObject* xo = nullptr;
    hxpy::Array x;
    capfile_t* w = hxpy::live_after<capfile_t>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &xo) &&
               (x = hxpy::as_array(xo, NPY_COMPLEX64));
    });
    if (!w) return nullptr;
    return PyLong_FromSize_t(capfile_write(w, x.data<const float>(), x.size()));
}

PyObject* writer_flush(PyObject* self, PyObject*)
{
    capfile_t* w = hxpy::live<capfile_t>(self);
    if (!w) return nullptr;
    int rc = capfile_flush(w);
    if (rc != 0) return PyErr_Format(PyExc_OSError, "%s (rc=%lld)", "flush failed", static_cast<long long>(rc));
    Py_RETURN_NONE;
}

PyObject* writer_track_clipping(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"on", nullptr};
    int on = 1;
    capfile_t* w = hxpy::live_after<capfile_t>(
        self, [&] { return PyArg_ParseTupleAndKeywords(args, kw, "|i", const_cast<char**>(kwlist), &on); });
    if (!w) return nullptr;
    capfile_track_clipping(w, on);
    Py_RETURN_NONE;
}

// One numeric keyword element in host order into `dst` (elem bytes).
bool keyword_element(PyObject* v, char code, size_t elem, unsigned char* dst)
{
    if (code == 'F' || code == 'D') {
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) return false;
        if (code == 'F') {
            float f = float(d);
            std::memcpy(dst, &f, 4);
        } else {
            std::memcpy(dst, &d, 8);
        }
        return true;
    }
    long long i = PyLong_AsLongLong(v);
    uint64_t u = static_cast<uint64_t>(i);
    if (i == -1 && PyErr_Occurred()) {
        // Above the signed range: the unsigned 64-bit value, else the error stands.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        unsigned long long x = PyLong_AsUnsignedLongLong(v);
        if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
        u = x;
    }
    std::memcpy(dst, &u, elem);  // the low bytes: wraps to the element width (little-endian host)
    return true;
}

PyObject* writer_add_keyword(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"tag", "type", "value", nullptr};
    capfile_t* w = hxpy::live<capfile_t>(self);
    if (!w) return nullptr;
    const char* tag;
    int code;
    PyObject* value;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "sCO", const_cast<char**>(kwlist), &tag, &code, &value))
        return nullptr;
    int rc;
    if (code == 'A') {
        if (!PyUnicode_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "value must be a str");
            return nullptr;
        }
        Py_ssize_t len;
        const char* text = PyUnicode_AsUTF8AndSize(value, &len);
        if (!text) return nullptr;
        rc = capfile_add_keyword(w, tag, 'A', text, size_t(len));
    } else {
        // Only the ASCII letters themselves: a wider character must not pass as
        // the letter its low byte happens to be.
        const bool known = code > 0 && code < 128 && std::strchr("BILTXFD", code);
        const size_t elem = known ? wfm_kw_elem_size(char(code)) : 0;
        if (elem == 0) return PyErr_Format(PyExc_ValueError, "unsupported code '%c'", code);
        std::vector<unsigned char> buf;
        if (PyUnicode_Check(value) || !PySequence_Check(value)) {
            buf.resize(elem);
            if (!keyword_element(value, char(code), elem, buf.data())) return nullptr;
        } else {
            Ref seq;
            seq.p = PySequence_Fast(value, "value must be a number or a sequence");
            if (!seq.p) return nullptr;
            Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.p);
            if (n == 0) {
                PyErr_SetString(PyExc_ValueError, "value sequence is empty");
                return nullptr;
            }
            try {
                buf.resize(size_t(n) * elem);
            } catch (...) {
                return PyErr_NoMemory();
            }
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!keyword_element(PySequence_Fast_GET_ITEM(seq.p, i), char(code), elem, buf.data() + i * elem))
                    return nullptr;
        }
        if (!(w = hxpy::live<capfile_t>(self))) return nullptr;  // Python code run above may have closed it
        rc = capfile_add_keyword(w, tag, char(code), buf.data(), buf.size() / elem);
    }
    if (rc != 0) {
        PyErr_SetString(PyExc_ValueError, "add_keyword failed");
        return nullptr;
    }
    Py_RETURN_NONE;
}


PyObject* writer_close(PyObject* self, PyObject*)
{
    if (finalise(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* writer_exit(PyObject* self, PyObject*) { return writer_close(self, nullptr); }

using hxpy::kw_method;

hxpy::ClassDef writer_def{
    "capfile.Writer",
    "Writer(path, fs, file_type=\"raw\", sample_type=\"cf32\", endian=\"le\", fc=0.0, total=0, headroom=0.0, "
    "t0=0.0, sidecar=True)\n\n"
    "Writes an IQ capture: complex64 blocks at unit scale, gained by -headroom dB, converted to the wire\n"
    "sample type and appended to a raw, CSV, BLUE or SigMF file. close() finalises the container and\n"
    "writes the SigMF metadata (<path>.sigmf-meta beside raw and CSV captures when sidecar is true).",
    hxpy::NativeOps{release_writer},
    writer_init,
    {
        {"write", kw_method(writer_write), METH_VARARGS | METH_KEYWORDS,
         "write(x) -> int\n\nConvert and append a block; returns the whole samples that reached the file."},
        {"flush", writer_flush, METH_NOARGS, "Hand buffered samples to the operating system (OSError on failure)."},
        {"track_clipping", kw_method(writer_track_clipping), METH_VARARGS | METH_KEYWORDS,
         "track_clipping(on=1)\n\nCount saturated components from now on (integer types)."},
        {"add_keyword", kw_method(writer_add_keyword), METH_VARARGS | METH_KEYWORDS,
         "add_keyword(tag, type, value)\n\nAdd a BLUE header keyword; type is one of A B I L T X F D."},
        {"close", writer_close, METH_NOARGS, "Finalise and close the capture (OSError when finalisation failed)."},
        {"destroy", writer_close, METH_NOARGS, "Same as close()."},
        {"__exit__", writer_exit, METH_VARARGS, nullptr},
    },
    {
        hxpy::prop("peak_dbfs", hxpy::getter<&capfile_get_peak_dbfs>, "Peak component level in dBFS."),
        hxpy::prop("clipped", hxpy::getter_bool<&capfile_get_clipped>,
                   "True when an integer capture's peak exceeded full scale."),
        hxpy::prop("clip_fraction", hxpy::getter<&capfile_get_clip_fraction>,
                   "Saturated components over written components (with tracking on)."),
    },
    false,
};

hxpy::Type WriterType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &writer_def};

PyObject* py_write_blue_header(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"path",       "fs",    "sample_type", "endian", "fc",
                                   "data_start", "total", "detached",    "t0",     nullptr};
    Ref path;
    double fs = 0, fc = 0, data_start = 0, t0 = 0;
    const char *sample_type = "cf32", *endian = "le";
    unsigned long long total = 0;
    int detached = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&d|ssddKid", const_cast<char**>(kwlist), PyUnicode_FSConverter,
                                     &path.p, &fs, &sample_type, &endian, &fc, &data_start, &total, &detached, &t0))
        return nullptr;
    int type = sample_type_index(sample_type);
    if (type < 0)
        return PyErr_Format(PyExc_ValueError,
                            "invalid sample_type '%s' (choices: cf32, cf64, ci32, ci16, ci8, f32, f64, i32, i16, i8)",
                            sample_type);
    int be = index_of(kEndians, endian);
    if (be < 0) return PyErr_Format(PyExc_ValueError, "invalid endian '%s' (choices: le, be)", endian);
    int rc = write_blue_header(PyBytes_AS_STRING(path.p), type, be, total, detached, fs, fc, data_start, t0);
    if (rc != 0) return PyErr_Format(PyExc_RuntimeError, "write_blue_header failed (rc=%d)", rc);
    Py_RETURN_NONE;
}

PyMethodDef capfile_functions[] = {
    {"write_blue_header", kw_method(py_write_blue_header), METH_VARARGS | METH_KEYWORDS,
     "Write a standalone BLUE type-1000 HCB header (the detached .hdr): 512 bytes carrying the BLUE magic, byte "
     "order, data_size (total x bytes-per-sample), the type-1000 tag and xdelta = 1/fs. Pair it with a detached "
     ".det body of raw interleaved I/Q. Raises on a failed write."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef capfile_module = {
    PyModuleDef_HEAD_INIT, "capfile", "Capfile module.", -1, capfile_functions,
};

}  // namespace

PyMODINIT_FUNC PyInit_capfile(void) { return hxpy::make_module(&capfile_module, {&WriterType}); }
