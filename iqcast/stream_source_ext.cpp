// StreamSource: the receiving side of the stream layer as a Python class.
//
// One source owns one receiving context (publish/subscribe, work-queue pull or
// the reply side of request/reply) and turns every frame into a StreamBlock:
// the samples as a complex64 array at unit scale (integer types divided by
// their full scale, exactly as the capture reader does), the header fields and,
// on a work queue, the transport message, held until the block is acknowledged.
#include "hx_pyframe.h"
#include "stream_source_ext.h"

#include <pythread.h>
#include <signal.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "hx_interrupt.h"
#include "hx_quant.h"
#include "stream_core.h"

namespace {

constexpr char kClosed[] = "StreamSource is closed";

enum Mode { kSubscribe = 0, kWorkQueue = 1, kReply = 2, kModes = 3 };
const char* const kModeNames[kModes] = {"subscribe", "work_queue", "reply"};

using CreateFn = hx_stream_ctx_t* (*)(const char*);
using RecvFn = int (*)(hx_stream_ctx_t*, hx_msg_t**, hx_frame_header_t*);
using TimeoutFn = int (*)(hx_stream_ctx_t*, int);
using DestroyFn = void (*)(hx_stream_ctx_t*);
constexpr CreateFn kCreate[kModes] = {hx_sub_create, hx_pull_create, hx_rep_create};
constexpr RecvFn kRecv[kModes] = {hx_sub_recv, hx_pull_recv, hx_rep_recv_signal};
constexpr TimeoutFn kTimeout[kModes] = {hx_sub_set_timeout, hx_pull_set_timeout, hx_rep_set_timeout};
constexpr DestroyFn kDestroy[kModes] = {hx_sub_destroy, hx_pull_destroy, hx_rep_destroy};

struct Source {
    hx_stream_ctx_t* ctx = nullptr;
    int mode = kSubscribe;
    int timeout_ms = -1;  // wait of recv() when not given: negative = forever
    int applied_ms = -2;  // wait last set on the context
};

void source_destroy(void* p)
{
    auto s = static_cast<Source*>(p);
    kDestroy[s->mode](s->ctx);
    delete s;
}

struct Block {
    hx_msg_t* msg = nullptr;      // work queue: the transport message until acknowledged
    PyObject* samples = nullptr;  // complex64 array
    PyObject* source = nullptr;   // the StreamSource of a held message (kept alive for the acknowledgement)
    hx_frame_header_t h{};
    bool eos = false;
    bool acked = false;
};

void block_destroy(void* p)
{
    auto b = static_cast<Block*>(p);
    hx_msg_free(b->msg);
    Py_XDECREF(b->samples);
    Py_XDECREF(b->source);
    delete b;
}

unsigned long main_thread_ident = 0;

// ---- conversion ---------------------------------------------------------------------------

struct Wire {
    uint16_t code;
    const char* name;
};
constexpr Wire kWire[] = {{HX_CF, "cf32"}, {HX_CD, "cf64"}, {HX_CL, "ci32"}, {HX_CI, "ci16"}, {HX_CB, "ci8"}};

const Wire* wire_of(uint16_t code)
{
    for (const Wire& w : kWire)
        if (w.code == code) return &w;
    return nullptr;
}

// Integer components times the float32 reciprocal of the full scale, rounded
// as NumPy rounds `component * float32(1 / full)`: in float32 for the 8- and
// 16-bit types, in double (then rounded once) for the 32-bit type.
template <class T>
void scale_ints(const unsigned char* p, size_t comps, float* out, double full)
{
    const float s = static_cast<float>(1.0 / full);
    for (size_t i = 0; i < comps; ++i) {
        T v;
        std::memcpy(&v, p + i * sizeof(T), sizeof(T));  // payloads need not be aligned
        if constexpr (sizeof(T) >= 4) out[i] = static_cast<float>(static_cast<double>(v) * static_cast<double>(s));
        else out[i] = static_cast<float>(v) * s;
    }
}

void convert(uint16_t code, const unsigned char* p, size_t n, float* out)
{
    switch (code) {
    case HX_CF: std::memcpy(out, p, n * 8); break;
    case HX_CD:
        for (size_t i = 0; i < 2 * n; ++i) {
            double v;
            std::memcpy(&v, p + i * 8, 8);
            out[i] = static_cast<float>(v);
        }
        break;
    case HX_CL: scale_ints<int32_t>(p, 2 * n, out, hx::quant::kFullScale[hx::quant::kI32]); break;
    case HX_CI: scale_ints<int16_t>(p, 2 * n, out, hx::quant::kFullScale[hx::quant::kI16]); break;
    case HX_CB: scale_ints<int8_t>(p, 2 * n, out, hx::quant::kFullScale[hx::quant::kI8]); break;
    default: break;
    }
}

// ---- StreamBlock ------------------------------------------------------------------------

int block_init(PyObject*, PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_TypeError, "StreamBlock objects come from StreamSource.recv()");
    return -1;
}

PyObject* block_samples(PyObject* self, void*)
{
    Block* b = hxpy::live<Block>(self);
    return b ? Py_NewRef(b->samples) : nullptr;
}

#define HX_BLOCK_FIELD(fn, expr)                   \
    PyObject* fn(PyObject* self, void*)            \
    {                                              \
        Block* b = hxpy::live<Block>(self);        \
        return b ? hxpy::to_py(expr) : nullptr;    \
    }
HX_BLOCK_FIELD(block_seq, b->h.seq)
HX_BLOCK_FIELD(block_fs, b->h.fs)
HX_BLOCK_FIELD(block_fc, b->h.fc)
HX_BLOCK_FIELD(block_timestamp, b->h.timestamp_ns)
HX_BLOCK_FIELD(block_eos, b->eos)
HX_BLOCK_FIELD(block_acked, b->acked)
#undef HX_BLOCK_FIELD

PyObject* block_sample_type(PyObject* self, void*)
{
    Block* b = hxpy::live<Block>(self);
    if (!b) return nullptr;
    const Wire* w = wire_of(b->h.sample_type);
    return PyUnicode_FromString(w ? w->name : "");
}

PyObject* block_len(PyObject* self, void*)
{
    Block* b = hxpy::live<Block>(self);
    return b ? hxpy::to_py(uint64_t(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(b->samples)))) : nullptr;
}

PyObject* block_ack(PyObject* self, PyObject*)
{
    Block* b = hxpy::live<Block>(self);
    if (!b) return nullptr;
    if (!b->msg) Py_RETURN_NONE;  // nothing held: not from a work queue, or acknowledged already
    if (!hxpy::obj(b->source)->native) {
        PyErr_SetString(PyExc_RuntimeError, kClosed);
        return nullptr;
    }
    int rc = hx_msg_ack(b->msg);
    if (rc != HX_STREAM_OK)
        return PyErr_Format(PyExc_OSError, "acknowledgement failed: %s (rc=%d)", hx_strerror(rc), rc);
    hx_msg_free(std::exchange(b->msg, nullptr));
    b->acked = true;
    Py_RETURN_NONE;
}

hxpy::ClassDef block_def{
    "halvex.iqcast.StreamBlock",
    "One received frame: `samples` (complex64 at unit scale), its header fields and, on a work queue,\n"
    "the held message: ack() it once what it carries is safely kept, or the server delivers it again\n"
    "(to this or another receiver) after its acknowledgement wait.",
    hxpy::NativeOps{block_destroy},
    block_init,
    {
        {"ack", block_ack, METH_NOARGS,
         "Acknowledge a work-queue block (does nothing for other blocks or a second time).\n\n"
         "Raises RuntimeError when its StreamSource is closed and OSError when the server cannot be told."},
    },
    {
        hxpy::prop("samples", block_samples, "The samples as a complex64 array (empty for the end of stream)."),
        hxpy::prop("seq", block_seq, "Frame sequence number given by the sender (0 for its first frame)."),
        hxpy::prop("fs", block_fs, "Sample rate, Hz, as the sender stamped it."),
        hxpy::prop("fc", block_fc, "Centre frequency, Hz, as the sender stamped it."),
        hxpy::prop("timestamp_ns", block_timestamp, "Sender's time stamp, ns since the epoch."),
        hxpy::prop("sample_type", block_sample_type, "Wire sample type: cf32, cf64, ci32, ci16 or ci8 ('' at the end)."),
        hxpy::prop("eos", block_eos, "True for the end-of-stream marker."),
        hxpy::prop("acked", block_acked, "True once ack() has told the server."),
        hxpy::prop("num_samples", block_len, "Number of samples."),
    },
    false,
};

hxpy::Type StreamBlockType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &block_def};

// ---- StreamSource -----------------------------------------------------------------------

Source* source_of(PyObject* self) { return hxpy::open_or<Source>(self, kClosed); }

int close_source(PyObject* self) { return hxpy::close_native(self, source_destroy); }

// A wait in seconds (None: for ever) as milliseconds; false with ValueError.
bool timeout_ms_of(PyObject* t, int* ms)
{
    if (t == Py_None) {
        *ms = -1;
        return true;
    }
    double v = PyFloat_AsDouble(t);
    if (v == -1.0 && PyErr_Occurred()) return false;
    if (!std::isfinite(v) || v < 0) {
        PyErr_SetString(PyExc_ValueError, "timeout must be None or a non-negative number of seconds");
        return false;
    }
    *ms = hx::sat_cast<int>(std::ceil(v * 1000.0));
    return true;
}

int source_init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"endpoint", "mode", "timeout", nullptr};
    const char *endpoint, *mode = "subscribe";
    PyObject* timeout = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s|s$O", const_cast<char**>(kwlist), &endpoint, &mode, &timeout))
        return -1;
    int index = -1;
    for (int i = 0; i < kModes; ++i)
        if (std::strcmp(kModeNames[i], mode) == 0) index = i;
    if (index < 0)
        return hxpy::create_failed(PyExc_ValueError, "invalid mode '%s' (choices: subscribe, work_queue, reply)",
                                   mode);
    int ms = -1;
    if (!timeout_ms_of(timeout, &ms)) return -1;
    if (close_source(self) < 0) return -1;
    auto s = hx::try_make<Source>();
    if (!s) return hxpy::create_failed(PyExc_MemoryError, "out of memory");
    s->mode = index;
    s->timeout_ms = ms;
    // Connecting (and, for a work queue, creating its stream and consumer) waits on the server.
    std::string ep(endpoint);
    s->ctx = hxpy::nogil(self, [&] { return kCreate[index](ep.c_str()); });
    if (!s->ctx)
        return hxpy::create_failed(PyExc_OSError,
                                   "StreamSource: cannot open '%s' (check the URL nats://host:port/name, the "
                                   "name, and that the server runs%s)",
                                   endpoint, index == kWorkQueue ? " with JetStream" : "");
    return hxpy::install(self, s.release(), "out of memory");
}

// Forwards SIGINT to the interrupt flag for one wait of the main thread, when
// Python handles SIGINT and nothing forwards it yet. True when installed.
bool forward_sigint()
{
    if (PyThread_get_thread_ident() != main_thread_ident || hx::signal_slot_active(SIGINT)) return false;
    PyOS_sighandler_t h = PyOS_getsig(SIGINT);
    if (h == SIG_DFL || h == SIG_IGN) return false;
    return hx_interrupt_on_signal(SIGINT) == 0;
}

// A frame the source cannot hand out as samples: consumed (acknowledged on a
// work queue, so it is not delivered again) and reported.
PyObject* refuse(hx_msg_t* msg, const char* what)
{
    hx_msg_ack(msg);
    hx_msg_free(msg);
    return PyErr_Format(PyExc_ValueError, "StreamSource: %s refused; the stream continues", what);
}

// One receive: a StreamBlock, or null with the error set. `ms` < -1 uses the
// source's own timeout.
PyObject* receive(PyObject* self, int ms)
{
    Source* s = source_of(self);
    if (!s) return nullptr;
    if (ms < -1) ms = s->timeout_ms;
    if (ms != s->applied_ms) {
        kTimeout[s->mode](s->ctx, ms);
        s->applied_ms = ms;
    }
    hx_msg_t* msg = nullptr;
    hx_frame_header_t h{};
    const bool forwarding = forward_sigint();
    int rc = hxpy::nogil(self, [&] { return kRecv[s->mode](s->ctx, &msg, &h); });
    if (forwarding) hx_restore_signal(SIGINT);
    switch (rc) {
    case HX_STREAM_OK: break;
    case HX_STREAM_EOS: break;
    case HX_STREAM_ETIMEOUT:
        return PyErr_Format(PyExc_TimeoutError, "StreamSource: no frame within %d ms", ms);
    case HX_STREAM_EINVAL:
        return PyErr_Format(PyExc_ValueError,
                            "StreamSource: a malformed or truncated frame was refused; the stream continues");
    case HX_STREAM_ENOMEM: return PyErr_NoMemory();
    case HX_STREAM_EINTR:
        if (PyErr_CheckSignals() < 0) {
            // Ctrl-C: the handler raised; the flag our forwarding set is lowered again.
            if (forwarding) hx_resume();
            return nullptr;
        }
        return PyErr_Format(PyExc_InterruptedError,
                            "StreamSource: wait interrupted (the process-wide interrupt flag is raised; "
                            "halvex.interrupt.interrupt.resume() lowers it)");
    default:
        return PyErr_Format(PyExc_OSError, "StreamSource: receive failed: %s (rc=%d)", hx_strerror(rc), rc);
    }
    auto b = hx::try_make<Block>();
    if (!b) {
        hx_msg_free(msg);
        return PyErr_NoMemory();
    }
    b->h = h;
    size_t n = 0;
    if (rc == HX_STREAM_EOS) {
        b->eos = true;
    } else {
        if (h.kind == HX_KIND_TLM) return refuse(msg, "a telemetry frame (not samples)");
        if (!wire_of(h.sample_type)) return refuse(msg, "a frame of real samples (complex samples expected)");
        if (h.flags & HX_FLAG_FRAGMENT) return refuse(msg, "a fragment on a work queue (frames are whole there)");
        n = size_t(hx_msg_num_samples(msg));
    }
    npy_intp dim = npy_intp(n);
    PyObject* arr = PyArray_SimpleNew(1, &dim, NPY_COMPLEX64);
    if (!arr) {
        hx_msg_free(msg);
        return nullptr;
    }
    if (n)
        convert(h.sample_type, static_cast<const unsigned char*>(hx_msg_data(msg)), n,
                static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr))));
    b->samples = arr;
    if (s->mode == kWorkQueue && msg) {
        b->msg = msg;
        b->source = Py_NewRef(self);
    } else {
        hx_msg_free(msg);
    }
    PyObject* o = StreamBlockType.tp.tp_alloc(&StreamBlockType.tp, 0);
    if (!o) {
        block_destroy(b.release());
        return nullptr;
    }
    hxpy::obj(o)->native = b.release();
    return o;
}

PyObject* source_recv(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"timeout", nullptr};
    PyObject* timeout = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O", const_cast<char**>(kwlist), &timeout)) return nullptr;
    int ms = -2;
    if (timeout && !timeout_ms_of(timeout, &ms)) return nullptr;
    return receive(self, ms);
}

PyObject* source_iter(PyObject* self)
{
    if (!source_of(self)) return nullptr;
    return Py_NewRef(self);
}

PyObject* source_next(PyObject* self)
{
    PyObject* b = receive(self, -2);
    if (b && static_cast<Block*>(hxpy::obj(b)->native)->eos) {
        Py_DECREF(b);
        return nullptr;  // the end of the stream ends the iteration
    }
    return b;
}

PyObject* source_reply(PyObject* self, PyObject* arg)
{
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return nullptr;
    Source* s = source_of(self);
    int rc = HX_STREAM_EINVAL;
    if (s && s->mode != kReply) {
        PyErr_SetString(PyExc_RuntimeError, "reply() needs a StreamSource in reply mode");
        s = nullptr;
    }
    if (s) rc = hxpy::nogil(self, [&] { return hx_rep_send(s->ctx, view.buf, size_t(view.len)); });
    PyBuffer_Release(&view);
    if (!s) return nullptr;
    if (rc != HX_STREAM_OK)
        return PyErr_Format(PyExc_OSError, "StreamSource: reply failed: %s (rc=%d)", hx_strerror(rc), rc);
    Py_RETURN_NONE;
}

PyObject* source_close(PyObject* self, PyObject*)
{
    if (close_source(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* source_mode(PyObject* self, void*)
{
    Source* s = source_of(self);
    return s ? PyUnicode_FromString(kModeNames[s->mode]) : nullptr;
}

PyObject* source_timeout(PyObject* self, void*)
{
    Source* s = source_of(self);
    if (!s) return nullptr;
    if (s->timeout_ms < 0) Py_RETURN_NONE;
    return PyFloat_FromDouble(double(s->timeout_ms) / 1000.0);
}

int source_set_timeout(PyObject* self, PyObject* value, void*)
{
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute");
        return -1;
    }
    int ms = -1;
    if (!timeout_ms_of(value, &ms)) return -1;
    Source* s = source_of(self);
    if (!s) return -1;
    s->timeout_ms = ms;
    return 0;
}

PyObject* source_closed(PyObject* self, void*) { return PyBool_FromLong(hxpy::obj(self)->native == nullptr); }

using hxpy::kw_method;

hxpy::ClassDef source_def{
    "halvex.iqcast.StreamSource",
    "StreamSource(endpoint, mode=\"subscribe\", *, timeout=None)\n\n"
    "Receives the frames of a NATS stream (\"nats://host:port/name\") as StreamBlock objects: samples as\n"
    "complex64 at unit scale (integer wire types divided by their full scale), with seq, fs, fc,\n"
    "timestamp_ns, sample_type and eos. mode: \"subscribe\" (what a StreamSink publishes, from now on),\n"
    "\"work_queue\" (the durable JetStream queue a StreamSink(work_queue=True) fills; every block holds its\n"
    "message until block.ack()) or \"reply\" (frames sent as requests; answer with reply()).\n\n"
    "recv() waits without the interpreter lock, at most `timeout` seconds (None: for ever), and raises\n"
    "TimeoutError when nothing came. Iterating yields blocks until the end of the stream. Ctrl-C in the\n"
    "main thread ends a wait with KeyboardInterrupt; the process-wide interrupt flag (halvex.interrupt)\n"
    "ends it with InterruptedError. A malformed frame raises ValueError and the next recv() continues.",
    hxpy::NativeOps{source_destroy},
    source_init,
    {
        {"recv", kw_method(source_recv), METH_VARARGS | METH_KEYWORDS,
         "recv($self, /, timeout=<the source's>)\n--\n\nThe next frame as a StreamBlock (eos True for the end "
         "of stream)."},
        {"reply", source_reply, METH_O,
         "reply($self, data, /)\n--\n\nAnswer the last request received (reply mode) with bytes."},
        {"close", source_close, METH_NOARGS,
         "Disconnect. Work-queue blocks not acknowledged yet are delivered again later."},
        {"destroy", source_close, METH_NOARGS, "Same as close()."},
        {"__exit__", source_close, METH_VARARGS, nullptr},
    },
    {
        hxpy::prop("mode", source_mode, "subscribe, work_queue or reply."),
        hxpy::prop("timeout", source_timeout, "Default wait of recv() in seconds (None: for ever).",
                   source_set_timeout),
        hxpy::prop("closed", source_closed, "True after close()."),
    },
    false,
};

hxpy::Type StreamSourceType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &source_def};

}  // namespace

bool iqcast_forward_sigint() { return forward_sigint(); }

int iqcast_add_source_types(PyObject* module)
{
    main_thread_ident = PyThread_get_thread_ident();
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading) {
        PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
        PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
        if (ident) main_thread_ident = PyLong_AsUnsignedLong(ident);
        Py_XDECREF(ident);
        Py_XDECREF(main);
        Py_DECREF(threading);
    }
    if (PyErr_Occurred()) return -1;
    StreamSourceType.tp.tp_iter = source_iter;
    StreamSourceType.tp.tp_iternext = source_next;
    for (hxpy::Type* t : {&StreamBlockType, &StreamSourceType}) {
        if (hxpy::ready_type(*t) < 0) return -1;
        const char* dot = std::strrchr(t->tp.tp_name, '.');
        if (PyModule_AddObjectRef(module, dot + 1, reinterpret_cast<PyObject*>(&t->tp)) < 0) return -1;
    }
    return 0;
}
