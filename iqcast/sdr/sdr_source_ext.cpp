// SoapySource: an SDR's receive stream as a Python class.
//
// read() hands out contiguous complex64 blocks with their time-line start and
// the gaps found before them; the interpreter lock is released while waiting
// on the driver. Losses are never hidden: every overflow, hardware time jump
// and corrupt packet the driver reports is a gap (position, lost, kind).
#include "hx_pyframe.h"
#include "sdr_source_ext.h"

#include <signal.h>

#include <cmath>
#include <cstring>
#include <string>

#include "hx_interrupt.h"
#include "sdr_source.h"
#include "stream_source_ext.h"

namespace {

using hx::sdr::Error;
using hx::sdr::Source;

constexpr char kClosed[] = "SoapySource is closed";
constexpr size_t kDefaultBlock = 1 << 16;
constexpr size_t kMaxBlock = size_t(1) << 28;

PyObject* DeviceError = nullptr;  // OSError: no device, or it could not be opened
PyObject* DeviceLost = nullptr;   // DeviceError: the device stopped streaming

struct Sdr {
    std::unique_ptr<Source> src;
    size_t block = kDefaultBlock;
    int timeout_ms = -1;
};

void sdr_destroy(void* p) { delete static_cast<Sdr*>(p); }

Sdr* sdr_of(PyObject* self) { return hxpy::open_or<Sdr>(self, kClosed); }

PyObject* raise_status(const hx::sdr::Status& st)
{
    PyObject* exc = PyExc_OSError;
    switch (st.error) {
    case Error::kNone: return nullptr;
    case Error::kNoDevice: exc = DeviceError; break;
    case Error::kUnsupported: exc = PyExc_ValueError; break;
    case Error::kLost: exc = DeviceLost; break;
    case Error::kTimeout: exc = PyExc_TimeoutError; break;
    case Error::kInterrupted: exc = PyExc_InterruptedError; break;
    case Error::kMemory: return PyErr_NoMemory();
    }
    PyErr_Format(exc, "SoapySource: %s", st.message.c_str());
    return nullptr;
}

// None or a finite float; false with the error set.
bool opt_double(PyObject* o, const char* what, double* v)
{
    if (!o || o == Py_None) return true;
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return false;
    if (!std::isfinite(d)) {
        PyErr_Format(PyExc_ValueError, "%s must be a finite number", what);
        return false;
    }
    *v = d;
    return true;
}

bool timeout_of(PyObject* t, int* ms)
{
    if (!t || t == Py_None) {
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

bool block_of(PyObject* o, size_t* n)
{
    Py_ssize_t v = PyNumber_AsSsize_t(o, PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 1 || size_t(v) > kMaxBlock) {
        PyErr_Format(PyExc_ValueError, "block must lie in [1, %zu] samples", kMaxBlock);
        return false;
    }
    *n = size_t(v);
    return true;
}

int sdr_init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"args",    "freq",  "rate",    "bandwidth", "gain", "agc",
                                   "antenna", "channel", "block", "timeout",   nullptr};
    const char* dev_args = "";
    PyObject *freq = nullptr, *rate = nullptr, *bw = nullptr, *gain = nullptr, *agc = Py_None;
    PyObject *block = nullptr, *timeout = Py_None;
    const char* antenna = nullptr;
    Py_ssize_t channel = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|s$OOOOOznOO", const_cast<char**>(kwlist), &dev_args, &freq, &rate,
                                     &bw, &gain, &agc, &antenna, &channel, &block, &timeout))
        return -1;
    hx::sdr::Settings s;
    s.args = dev_args;
    if (!opt_double(freq, "freq", &s.freq) || !opt_double(rate, "rate", &s.rate) ||
        !opt_double(bw, "bandwidth", &s.bandwidth) || !opt_double(gain, "gain", &s.gain))
        return -1;
    if (rate && rate != Py_None && !(s.rate > 0)) {
        PyErr_SetString(PyExc_ValueError, "rate must be a positive number of samples per second");
        return -1;
    }
    if (agc != Py_None) {
        int t = PyObject_IsTrue(agc);
        if (t < 0) return -1;
        s.agc = t;
    }
    if (s.agc == 1 && !std::isnan(s.gain)) {
        PyErr_SetString(PyExc_ValueError, "give a gain or agc=True, not both");
        return -1;
    }
    if (antenna) s.antenna = antenna;
    if (channel < 0) {
        PyErr_SetString(PyExc_ValueError, "channel must not be negative");
        return -1;
    }
    s.channel = size_t(channel);
    size_t blk = kDefaultBlock;
    if (block && block != Py_None && !block_of(block, &blk)) return -1;
    int ms = -1;
    if (!timeout_of(timeout, &ms)) return -1;
    if (hxpy::close_native(self, sdr_destroy) < 0) return -1;
    auto o = hx::try_make<Sdr>();
    if (!o) return hxpy::create_failed(PyExc_MemoryError, "out of memory");
    o->block = blk;
    o->timeout_ms = ms;
    hx::sdr::Status st;
    // Opening waits on the driver (USB enumeration, network discovery).
    o->src = hxpy::nogil(self, [&] { return Source::open(s, st); });
    if (!o->src) {
        raise_status(st);
        return -1;
    }
    return hxpy::install(self, o.release(), "out of memory");
}

PyObject* gap_tuple(const hx::sdr::Gap& g)
{
    return Py_BuildValue("(LLs)", static_cast<long long>(g.position), static_cast<long long>(g.lost),
                         hx::sdr::gap_kind_name(g.kind));
}

// One read: (samples, start, gaps), or null with the error set.
PyObject* do_read(PyObject* self, size_t n, PyObject* outo, int ms)
{
    Sdr* o = sdr_of(self);
    if (!o) return nullptr;
    hxpy::Output out;
    if (!out.prepare(outo, NPY_COMPLEX64, n)) return nullptr;
    auto* dst = out.data<std::complex<float>>();
    const size_t lim = std::min(out.limit(), n);
    std::vector<hx::sdr::Gap> gaps;
    int64_t start = 0;
    hx::sdr::Status st;
    const bool forwarding = iqcast_forward_sigint();
    // Nothing may unwind through nogil: the lock must be taken back.
    size_t got = hxpy::nogil(self, [&]() -> size_t {
        try {
            return o->src->read(dst, lim, ms, &start, gaps, st);
        } catch (...) {
            st.error = Error::kMemory;
            st.message = "out of memory";
            return 0;
        }
    });
    if (forwarding) hx_restore_signal(SIGINT);
    if (st.error != Error::kNone) {
        if (st.error == Error::kInterrupted && PyErr_CheckSignals() < 0) {
            if (forwarding) hx_resume();
            return nullptr;  // Ctrl-C: the handler raised
        }
        if (st.error == Error::kInterrupted)
            return PyErr_Format(PyExc_InterruptedError,
                                "SoapySource: wait interrupted (the process-wide interrupt flag is raised; "
                                "halvex.interrupt.interrupt.resume() lowers it)");
        return raise_status(st);
    }
    PyObject* arr = out.finish(got);
    if (!arr) return nullptr;
    PyObject* list = PyList_New(Py_ssize_t(gaps.size()));
    if (!list) {
        Py_DECREF(arr);
        return nullptr;
    }
    for (size_t i = 0; i < gaps.size(); ++i) {
        PyObject* t = gap_tuple(gaps[i]);
        if (!t) {
            Py_DECREF(list);
            Py_DECREF(arr);
            return nullptr;
        }
        PyList_SET_ITEM(list, Py_ssize_t(i), t);
    }
    return Py_BuildValue("(NLN)", arr, static_cast<long long>(start), list);
}

PyObject* sdr_read(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"n", "out", "timeout", nullptr};
    PyObject *no = Py_None, *outo = nullptr, *to = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OO$O", const_cast<char**>(kwlist), &no, &outo, &to)) return nullptr;
    Sdr* o = sdr_of(self);
    if (!o) return nullptr;
    size_t n = o->block;
    if (no != Py_None && !block_of(no, &n)) return nullptr;
    int ms = o->timeout_ms;
    if (to && !timeout_of(to, &ms)) return nullptr;
    return do_read(self, n, outo, ms);
}

PyObject* sdr_iter(PyObject* self)
{
    if (!sdr_of(self)) return nullptr;
    return Py_NewRef(self);
}

PyObject* sdr_next(PyObject* self)
{
    Sdr* o = sdr_of(self);
    if (!o) return nullptr;
    PyObject* r = do_read(self, o->block, nullptr, o->timeout_ms);
    if (r && PyArray_SIZE(reinterpret_cast<PyArrayObject*>(PyTuple_GET_ITEM(r, 0))) == 0 &&
        PyList_GET_SIZE(PyTuple_GET_ITEM(r, 2)) == 0) {
        Py_DECREF(r);
        return nullptr;  // the end of a finite stream ends the iteration
    }
    return r;
}

PyObject* sdr_write_setting(PyObject* self, PyObject* args)
{
    const char *key, *value;
    if (!PyArg_ParseTuple(args, "ss", &key, &value)) return nullptr;
    Sdr* o = sdr_of(self);
    if (!o) return nullptr;
    hx::sdr::Status st;
    std::string k(key), v(value);
    if (!hxpy::nogil(self, [&] { return o->src->write_setting(k, v, st); })) return raise_status(st);
    Py_RETURN_NONE;
}

PyObject* sdr_close(PyObject* self, PyObject*)
{
    if (hxpy::close_native(self, sdr_destroy) < 0) return nullptr;
    Py_RETURN_NONE;
}

template <class F>
PyObject* field(PyObject* self, F f)
{
    Sdr* o = sdr_of(self);
    return o ? f(*o->src) : nullptr;
}

#define HX_SDR_FIELD(fn, expr) \
    PyObject* fn(PyObject* self, void*) { return field(self, [](const Source& s) { return hxpy::to_py(expr); }); }
HX_SDR_FIELD(sdr_position, s.position())
HX_SDR_FIELD(sdr_delivered, s.delivered())
HX_SDR_FIELD(sdr_overflows, s.overflows())
HX_SDR_FIELD(sdr_lost, s.lost())
HX_SDR_FIELD(sdr_unknown, s.unknown_losses())
HX_SDR_FIELD(sdr_gap_count, s.gap_count())
HX_SDR_FIELD(sdr_ended, s.ended())
HX_SDR_FIELD(sdr_rate, s.applied().rate)
HX_SDR_FIELD(sdr_freq, s.applied().freq)
HX_SDR_FIELD(sdr_bandwidth, s.applied().bandwidth)
HX_SDR_FIELD(sdr_gain, s.applied().gain)
HX_SDR_FIELD(sdr_agc, s.applied().agc)
HX_SDR_FIELD(sdr_has_time, s.applied().has_time)
HX_SDR_FIELD(sdr_mtu, uint64_t(s.mtu()))
#undef HX_SDR_FIELD

PyObject* sdr_settings(PyObject* self, void*)
{
    return field(self, [](const Source& s) -> PyObject* {
        const auto& a = s.applied();
        PyObject* info = PyDict_New();
        if (!info) return nullptr;
        for (const auto& kv : a.info) {
            PyObject* v = PyUnicode_DecodeUTF8(kv.second.data(), Py_ssize_t(kv.second.size()), "replace");
            if (!v || PyDict_SetItemString(info, kv.first.c_str(), v) < 0) {
                Py_XDECREF(v);
                Py_DECREF(info);
                return nullptr;
            }
            Py_DECREF(v);
        }
        return Py_BuildValue("{s:s,s:s,s:d,s:d,s:d,s:d,s:O,s:s,s:O,s:N}", "driver", a.driver.c_str(), "hardware",
                             a.hardware.c_str(), "freq", a.freq, "rate", a.rate, "bandwidth", a.bandwidth, "gain",
                             a.gain, "agc", a.agc ? Py_True : Py_False, "antenna", a.antenna.c_str(), "hardware_time",
                             a.has_time ? Py_True : Py_False, "info", info);
    });
}

PyObject* sdr_block(PyObject* self, void*)
{
    Sdr* o = sdr_of(self);
    return o ? hxpy::to_py(uint64_t(o->block)) : nullptr;
}

PyObject* sdr_timeout(PyObject* self, void*)
{
    Sdr* o = sdr_of(self);
    if (!o) return nullptr;
    if (o->timeout_ms < 0) Py_RETURN_NONE;
    return PyFloat_FromDouble(double(o->timeout_ms) / 1000.0);
}

PyObject* sdr_closed(PyObject* self, void*) { return PyBool_FromLong(hxpy::obj(self)->native == nullptr); }

hxpy::ClassDef sdr_def{
    "halvex.iqcast.SoapySource",
    "SoapySource(args, *, freq=None, rate=None, bandwidth=None, gain=None, agc=None, antenna=None, channel=0,\n"
    "            block=65536, timeout=None)\n\n"
    "Receives complex64 samples from an SDR through SoapySDR. `args` is the SoapySDR argument string\n"
    "(\"driver=rtlsdr\", \"driver=hackrf,serial=...\"); frequency and bandwidth in Hz, rate in samples per\n"
    "second, gain in dB (a gain turns automatic gain control off; agc=True turns it on). Each setting is\n"
    "checked against what the device offers: ValueError names the offer. DeviceError when no device\n"
    "matches or it cannot be opened.\n\n"
    "read() and iteration give (samples, start, gaps): the next contiguous block, its position on the\n"
    "device's time line (samples delivered plus samples known lost), and the gaps found just before it as\n"
    "(position, lost, kind) tuples: kind \"overflow\" (the driver's buffers overflowed), \"time\" (hardware\n"
    "time jumped ahead), \"corruption\" or \"clock\" (time went backwards; lost is then the negative\n"
    "overlap); lost is -1 when the driver gave no time to measure it. A device that stops streaming\n"
    "raises DeviceLost; nothing within `timeout` seconds raises TimeoutError. The lock is released while\n"
    "waiting; Ctrl-C in the main thread ends a wait with KeyboardInterrupt.",
    hxpy::NativeOps{sdr_destroy},
    sdr_init,
    {
        {"read", hxpy::kw_method(sdr_read), METH_VARARGS | METH_KEYWORDS,
         "read($self, /, n=<block>, out=None, *, timeout=<the source's>)\n--\n\n"
         "(samples, start, gaps): at most n contiguous samples (empty at the end of a finite stream)."},
        {"write_setting", sdr_write_setting, METH_VARARGS,
         "write_setting($self, key, value, /)\n--\n\nWrite a driver setting (SoapySDR writeSetting); ValueError when "
         "refused."},
        {"close", sdr_close, METH_NOARGS, "Stop the stream and release the device."},
        {"destroy", sdr_close, METH_NOARGS, "Same as close()."},
        {"__exit__", sdr_close, METH_VARARGS, nullptr},
    },
    {
        hxpy::prop("position", sdr_position, "Time-line position of the next sample (delivered + known lost)."),
        hxpy::prop("delivered", sdr_delivered, "Samples handed out."),
        hxpy::prop("overflows", sdr_overflows, "Overflows the driver reported."),
        hxpy::prop("lost", sdr_lost, "Samples known lost (overflows and time gaps measured by hardware time)."),
        hxpy::prop("unknown_losses", sdr_unknown, "Losses whose length the driver gave no way to measure."),
        hxpy::prop("gap_count", sdr_gap_count, "Gaps found so far."),
        hxpy::prop("ended", sdr_ended, "True once the driver ended the stream (a finite burst)."),
        hxpy::prop("rate", sdr_rate, "Sample rate the device runs at, Hz."),
        hxpy::prop("freq", sdr_freq, "Centre frequency the device is tuned to, Hz."),
        hxpy::prop("bandwidth", sdr_bandwidth, "Analogue bandwidth, Hz (0 when the device does not say)."),
        hxpy::prop("gain", sdr_gain, "Overall gain, dB."),
        hxpy::prop("agc", sdr_agc, "True when automatic gain control is on."),
        hxpy::prop("hardware_time", sdr_has_time, "True when the driver tells hardware time."),
        hxpy::prop("mtu", sdr_mtu, "The driver's stream transfer size, samples."),
        hxpy::prop("settings", sdr_settings, "What the device runs with, as a dict (for metadata)."),
        hxpy::prop("block", sdr_block, "Samples per read() by default."),
        hxpy::prop("timeout", sdr_timeout, "Default wait of read() in seconds (None: for ever)."),
        hxpy::prop("closed", sdr_closed, "True after close()."),
    },
    false,
};

hxpy::Type SoapySourceType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &sdr_def};

}  // namespace

int iqcast_add_sdr_types(PyObject* module)
{
    DeviceError = PyErr_NewExceptionWithDoc(
        "halvex.iqcast.DeviceError", "No SDR matches the arguments, or it cannot be opened.", PyExc_OSError, nullptr);
    if (!DeviceError) return -1;
    DeviceLost = PyErr_NewExceptionWithDoc("halvex.iqcast.DeviceLost",
                                           "The SDR stopped streaming (unplugged, or its driver failed).",
                                           DeviceError, nullptr);
    if (!DeviceLost) return -1;
    if (PyModule_AddObjectRef(module, "DeviceError", DeviceError) < 0 ||
        PyModule_AddObjectRef(module, "DeviceLost", DeviceLost) < 0)
        return -1;
    SoapySourceType.tp.tp_iter = sdr_iter;
    SoapySourceType.tp.tp_iternext = sdr_next;
    if (hxpy::ready_type(SoapySourceType) < 0) return -1;
    return PyModule_AddObjectRef(module, "SoapySource", reinterpret_cast<PyObject*>(&SoapySourceType.tp));
}
