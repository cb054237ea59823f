// The streaming module `iqcast`: the StreamSink class, module set-up and the
// adoption of the process-wide interrupt state. The stream layer and the
// telemetry sink are exported as C functions of this library.
#include "hx_pyframe.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "hx_interrupt.h"
#include "iqcast.h"
#include "sdr/sdr_source_ext.h"
#include "stream_source_ext.h"

namespace {

// ---- StreamSink ------------------------------------------------------------------------

constexpr char kClosed[] = "StreamSink is closed";
// The writer's type names: the first five are the sink's wire types, the real
// types have no sink (their index makes the open fail).
const char* const kTypeNames[] = {"cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8"};

// The open sink, or null with RuntimeError (closed, or busy in another thread).
wfm_stream_sink_t* sink_of(PyObject* self) { return hxpy::open_or<wfm_stream_sink_t>(self, kClosed); }

// Closes the native sink once; refused while a send runs in another thread.
int close_sink(PyObject* self)
{
    return hxpy::close_native(self, [](void* p) { wfm_stream_sink_close(static_cast<wfm_stream_sink_t*>(p)); });
}

int sink_init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"endpoint", "sample_type", "work_queue", nullptr};
    const char *endpoint, *sample_type = "cf32";
    int work_queue = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s|s$p", const_cast<char**>(kwlist), &endpoint, &sample_type,
                                     &work_queue))
        return -1;
    int index = -1;
    for (int i = 0; i < int(std::size(kTypeNames)); ++i)
        if (std::strcmp(kTypeNames[i], sample_type) == 0) index = i;
    if (index < 0)
        return hxpy::create_failed(
            PyExc_ValueError, "invalid sample_type '%s' (choices: cf32, cf64, ci32, ci16, ci8, f32, f64, i32, i16, i8)",
            sample_type);
    // A repeated initialisation closes the sink already open first.
    if (close_sink(self) < 0) return -1;
    if (work_queue)
        return hxpy::install(self, wfm_stream_sink_open_work_queue(endpoint, index),
                             "wfm_stream_sink_open_work_queue failed", PyExc_RuntimeError);
    return hxpy::install(self, wfm_stream_sink_open(endpoint, index), "wfm_stream_sink_open failed",
                         PyExc_RuntimeError);
}

PyObject* sink_send(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"iq", "fs", "fc", nullptr};
    PyObject* iq;
    double fs, fc;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Odd", const_cast<char**>(kwlist), &iq, &fs, &fc)) return nullptr;
    // Conversion may run Python code (an __array__ method) that closes the
    // sink: look the sink up only afterwards.
    hxpy::Array x = hxpy::as_array(iq, NPY_COMPLEX64);
    if (!x) return nullptr;
    wfm_stream_sink_t* s = sink_of(self);
    if (!s) return nullptr;
    const float* data = x.data<const float>();
    size_t n = x.size();
    int rc = hxpy::nogil(self, [&] { return wfm_stream_sink_send(s, data, n, fs, fc); });
    return PyLong_FromLong(rc);
}

// A status-returning transport call: a non-zero code raises OSError naming the call.
template <class F>
PyObject* status_call(PyObject* self, const char* call, F fn)
{
    wfm_stream_sink_t* s = sink_of(self);
    if (!s) return nullptr;
    int rc = fn(s);
    if (rc != 0) return PyErr_Format(PyExc_OSError, "%s (rc=%lld)", call, static_cast<long long>(rc));
    Py_RETURN_NONE;
}

PyObject* sink_send_eos(PyObject* self, PyObject*)
{
    return status_call(self, "wfm_stream_sink_send_eos failed", wfm_stream_sink_send_eos);
}

PyObject* sink_drain(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"timeout_ms", nullptr};
    int timeout_ms = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|i", const_cast<char**>(kwlist), &timeout_ms)) return nullptr;
    return status_call(self, "wfm_stream_sink_drain failed",
                       [timeout_ms](wfm_stream_sink_t* s) { return wfm_stream_sink_drain(s, timeout_ms); });
}

PyObject* sink_track_clipping(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"on", nullptr};
    int on = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|i", const_cast<char**>(kwlist), &on)) return nullptr;
    wfm_stream_sink_t* s = sink_of(self);
    if (!s) return nullptr;
    wfm_stream_sink_track_clipping(s, on);
    Py_RETURN_NONE;
}

PyObject* sink_close(PyObject* self, PyObject*)
{
    if (close_sink(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* sink_exit(PyObject* self, PyObject*) { return sink_close(self, nullptr); }

PyObject* sink_peak_dbfs(PyObject* self, void*)
{
    wfm_stream_sink_t* s = sink_of(self);
    if (!s) return nullptr;
    double peak = wfm_stream_sink_peak(s);
    return PyFloat_FromDouble(peak > 0.0 ? 20.0 * std::log10(peak) : -std::numeric_limits<double>::infinity());
}

PyObject* sink_clip_fraction(PyObject* self, void*)
{
    wfm_stream_sink_t* s = sink_of(self);
    return s ? PyFloat_FromDouble(wfm_stream_sink_clip_fraction(s)) : nullptr;
}

PyObject* sink_clipped(PyObject* self, void*)
{
    wfm_stream_sink_t* s = sink_of(self);
    if (!s) return nullptr;
    return PyBool_FromLong(wfm_sink_is_int(s) && wfm_stream_sink_peak(s) > 1.0);
}

using hxpy::kw_method;

hxpy::ClassDef sink_def{
    "halvex.wfm.StreamSink",
    "StreamSink(endpoint, sample_type=\"cf32\", *, work_queue=False)\n\n"
    "Publishes complex64 blocks at unit scale on a NATS stream (\"nats://host:port/name\"), converted to\n"
    "the wire sample type cf32, cf64, ci32, ci16 or ci8 and stamped with sample rate and centre frequency.\n"
    "End a stream with send_eos(), drain() and close().\n\n"
    "work_queue=True publishes on the durable JetStream work queue of the name instead (one frame per\n"
    "message, each stored by the server before send returns; a block larger than the server's message\n"
    "limit returns -7). StreamSource(endpoint, mode=\"work_queue\") receives it.",
    hxpy::NativeOps{[](void* p) { wfm_stream_sink_close(static_cast<wfm_stream_sink_t*>(p)); }},
    sink_init,
    {
        {"send", kw_method(sink_send), METH_VARARGS | METH_KEYWORDS,
         "send($self, /, iq, fs, fc)\n--\n\nConvert a cf32 block to the wire type and publish it.\n\n"
         "Returns 0 or the stream layer's error code (-4 for an empty block, -9 after drain())."},
        {"send_eos", sink_send_eos, METH_NOARGS,
         "Tell subscribers this stream has ended.\n\nSend it before drain(): a drained sink sends nothing more."},
        {"drain", kw_method(sink_drain), METH_VARARGS | METH_KEYWORDS,
         "drain($self, /, timeout_ms=0)\n--\n\nLet everything already sent reach the server, then stop.\n\n"
         "A send hands the block to the bus client, which writes it in the background; closing\n"
         "without draining relies on the client's own short best-effort flush. timeout_ms <= 0\n"
         "waits up to 5 seconds. Raises OSError when the drain fails or times out."},
        {"track_clipping", kw_method(sink_track_clipping), METH_VARARGS | METH_KEYWORDS,
         "track_clipping($self, /, on=1)\n--\n\nEnable the per-component clip counter (off by default; peak always\n"
         "on)."},
        {"close", sink_close, METH_NOARGS, "Release the handle and free resources."},
        {"destroy", sink_close, METH_NOARGS, "Same as close()."},
        {"__exit__", sink_exit, METH_VARARGS, nullptr},
    },
    {
        hxpy::prop("peak_dbfs", sink_peak_dbfs,
                   "Peak gained component of the integer wire types in dBFS (-inf before any such sample)."),
        hxpy::prop("clip_fraction", sink_clip_fraction,
                   "Components above full scale over all components sent (integer types, tracking on)."),
        hxpy::prop("clipped", sink_clipped, "True when an integer wire type's peak exceeded full scale."),
    },
    false,
};

hxpy::Type StreamSinkType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &sink_def};

// ---- module ------------------------------------------------------------------------------

constexpr char kInterruptModule[] = "halvex.interrupt.interrupt";
constexpr char kInterruptAttr[] = "_kq_pg_hx_interrupt_guard";
constexpr char kInterruptCapsule[] = "halvex.hx_interrupt_guard._kq_procglobal";

// Every component of the process that adopts the same record sees the same
// interrupt; the record stays owned by the module that published it.
int adopt_interrupt_state()
{
    PyObject* mod = PyImport_ImportModule(kInterruptModule);
    if (!mod) return -1;
    PyObject* cap = PyObject_GetAttrString(mod, kInterruptAttr);
    Py_DECREF(mod);
    if (!cap) return -1;
    void* p = PyCapsule_GetPointer(cap, kInterruptCapsule);
    Py_DECREF(cap);
    if (!p) return -1;
    hx_interrupt_guard_state_adopt(static_cast<hx_interrupt_state_t*>(p));
    return 0;
}

PyModuleDef iqcast_module = {
    PyModuleDef_HEAD_INIT,
    "iqcast",
    "IQ streaming over a NATS message bus: StreamSink publishes complex64 blocks converted to a wire "
    "sample type, StreamSource receives them as StreamBlock objects; the library also exports the stream layer (framed sample blocks, end-of-stream markers, "
    "work queues, request/reply, a process-wide interrupt for blocking receives) and the telemetry sink.",
    -1,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_iqcast(void)
{
    PyObject* m = hxpy::make_module(&iqcast_module, {&StreamSinkType});
    if (!m) return nullptr;
    if (iqcast_add_source_types(m) < 0 || iqcast_add_sdr_types(m) < 0 || adopt_interrupt_state() < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
