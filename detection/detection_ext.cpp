// The detection module: detection statistics, the lock detector LockDet and
// the sync-word finder SyncFinder.
#include "hx_pyframe.h"

#include "detection_core.h"
#include "detection_docs.h"
#include "lockdet_core.h"
#include "syncword_core.h"

#include <memory>
#include <new>
#include <tuple>

namespace {

// ---- module functions ------------------------------------------------------------------
//
// Each forwards its arguments unchanged to the native function of the same
// name: `int` parameters parse as signed 32-bit integers (with overflow
// checking), `double` parameters as floats.

template <class A>
constexpr char arg_format()
{
    static_assert(std::is_same_v<A, int> || std::is_same_v<A, double>);
    return std::is_same_v<A, int> ? 'i' : 'd';
}

template <auto Fn, const char* const* Kw>
struct Forward;
template <class R, class... A, R (*Fn)(A...), const char* const* Kw>
struct Forward<Fn, Kw> {
    static PyObject* call(PyObject*, PyObject* args, PyObject* kw)
    {
        static constexpr char fmt[] = {arg_format<A>()..., '\0'};
        std::tuple<A...> v{};
        const bool ok = std::apply(
            [&](auto&... x) { return PyArg_ParseTupleAndKeywords(args, kw, fmt, const_cast<char**>(Kw), &x...) != 0; },
            v);
        if (!ok) return nullptr;
        return hxpy::to_py(std::apply(Fn, v));
    }
};

#define HX_KW(name, ...) constexpr const char* kw_##name[] = {__VA_ARGS__, nullptr};
HX_KW(marcum_q, "m", "a", "b")
HX_KW(det_threshold, "pfa")
HX_KW(det_pd, "snr", "dwell", "threshold")
HX_KW(det_dwell, "snr", "pd_min", "pfa", "max_dwell")
HX_KW(det_snr, "dwell", "pd_min", "pfa")
HX_KW(det_threshold_noncoherent, "pfa", "n_noncoh")
HX_KW(det_q_inv, "p")
HX_KW(det_dwell_gauss, "mean", "var", "pd", "pfa")
HX_KW(det_threshold_gauss, "mean", "pd", "pfa")
HX_KW(det_ema_alpha, "snr_in_db", "snr_out_db")
HX_KW(det_verify_count, "p_look", "p_target")
HX_KW(det_verify_delay, "p_look", "n")
HX_KW(det_threshold_f, "pfa", "n")
HX_KW(det_pd_noncoherent, "snr", "n_coh", "n_noncoh", "threshold")
HX_KW(det_n_noncoh, "snr", "n_coh", "pd_min", "pfa", "max_n_noncoh")
HX_KW(det_threshold_power, "pfa")
HX_KW(det_pd_power, "snr_power", "dwell", "power_threshold")
HX_KW(det_dwell_power, "snr_power", "pd_min", "pfa", "max_dwell")
HX_KW(det_snr_power, "dwell", "pd_min", "pfa")
#undef HX_KW

#define HX_FN(name, doc) \
    {#name, hxpy::kw_method(&Forward<&::name, kw_##name>::call), METH_VARARGS | METH_KEYWORDS, doc}

PyMethodDef detection_functions[] = {
    HX_FN(marcum_q, HX_DOC_MARCUM_Q),
    HX_FN(det_threshold, HX_DOC_DET_THRESHOLD),
    HX_FN(det_pd, HX_DOC_DET_PD),
    HX_FN(det_dwell, HX_DOC_DET_DWELL),
    HX_FN(det_snr, HX_DOC_DET_SNR),
    HX_FN(det_threshold_noncoherent, HX_DOC_DET_THRESHOLD_NONCOHERENT),
    HX_FN(det_q_inv, HX_DOC_DET_Q_INV),
    HX_FN(det_dwell_gauss, HX_DOC_DET_DWELL_GAUSS),
    HX_FN(det_threshold_gauss, HX_DOC_DET_THRESHOLD_GAUSS),
    HX_FN(det_ema_alpha, HX_DOC_DET_EMA_ALPHA),
    HX_FN(det_verify_count, HX_DOC_DET_VERIFY_COUNT),
    HX_FN(det_verify_delay, HX_DOC_DET_VERIFY_DELAY),
    HX_FN(det_threshold_f, HX_DOC_DET_THRESHOLD_F),
    HX_FN(det_pd_noncoherent, HX_DOC_DET_PD_NONCOHERENT),
    HX_FN(det_n_noncoh, HX_DOC_DET_N_NONCOH),
    HX_FN(det_threshold_power, HX_DOC_DET_THRESHOLD_POWER),
    HX_FN(det_pd_power, HX_DOC_DET_PD_POWER),
    HX_FN(det_dwell_power, HX_DOC_DET_DWELL_POWER),
    HX_FN(det_snr_power, HX_DOC_DET_SNR_POWER),
    {nullptr, nullptr, 0, nullptr},
};
#undef HX_FN

// ---- LockDet -----------------------------------------------------------------------------

int lockdet_init_py(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"up_thresh", "down_thresh", "n_up", "n_down", nullptr};
    double up = 1.0, down = 1.0;
    unsigned long long n_up = 1, n_down = 1;  // wrapping conversion, then the low 32 bits
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddKK", const_cast<char**>(kwlist), &up, &down, &n_up, &n_down))
        return -1;
    return hxpy::install(self, lockdet_create(uint32_t(n_up), uint32_t(n_down), up, down),
                         "lockdet_create returned NULL");
}

PyObject* lockdet_step_py(PyObject* self, PyObject* args)
{
    double x = 0.0;
    lockdet_t* d = hxpy::live_after<lockdet_t>(self, [&] { return PyArg_ParseTuple(args, "d:step", &x); });
    if (!d) return nullptr;
    return PyLong_FromLong(lockdet_step(d, x));
}

bool overlaps(PyArrayObject* a, PyArrayObject* b)
{
    const char* a0 = PyArray_BYTES(a);
    const char* b0 = PyArray_BYTES(b);
    const size_t na = size_t(PyArray_NBYTES(a)), nb = size_t(PyArray_NBYTES(b));
    return na && nb && a0 < b0 + nb && b0 < a0 + na;
}

PyObject* lockdet_steps_py(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *xo = nullptr, *outo = nullptr;
    hxpy::Array x;
    lockdet_t* d = hxpy::live_after<lockdet_t>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &xo, &outo) &&
               (x = hxpy::as_array(xo, NPY_FLOAT64));
    });
    if (!d) return nullptr;
    const size_t n = x.size();
    hxpy::Array out;
    if (outo && outo != Py_None) {
        PyArrayObject* o = PyArray_Check(outo) ? reinterpret_cast<PyArrayObject*>(outo) : nullptr;
        if (!o || PyArray_TYPE(o) != NPY_INT32 || !PyArray_ISWRITEABLE(o)) {
            PyErr_SetString(PyExc_TypeError, "out must be a writable ndarray of the output dtype");
            return nullptr;
        }
        if (size_t(PyArray_SIZE(o)) != n)
            return PyErr_Format(PyExc_ValueError, "out length %zd != input length %zd", Py_ssize_t(PyArray_SIZE(o)),
                                Py_ssize_t(n));
        // A non-contiguous `out` is worked on through a contiguous copy that is
        // written back into it before returning. The copy is a base-class
        // array, so no __array_finalize__ of a subclass runs Python code here.
        PyArray_Descr* descr = PyArray_DescrFromType(NPY_INT32);
        out = hxpy::Array(reinterpret_cast<PyArrayObject*>(PyArray_FromArray(
            o, descr, NPY_ARRAY_CARRAY | NPY_ARRAY_WRITEBACKIFCOPY | NPY_ARRAY_ENSUREARRAY)));
        if (!out) return nullptr;
        if (overlaps(x.get(), out.get())) {
            hxpy::Array copy(reinterpret_cast<PyArrayObject*>(PyArray_NewCopy(x.get(), NPY_CORDER)));
            if (!copy) {
                PyArray_DiscardWritebackIfCopy(out.get());
                return nullptr;
            }
            x = std::move(copy);
        }
        lockdet_steps(d, x.data<const double>(), out.data<int32_t>(), n);
        if (PyArray_ResolveWritebackIfCopy(out.get()) < 0) return nullptr;
        return Py_NewRef(outo);
    }
    npy_intp dim = npy_intp(n);
    out = hxpy::Array(reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(1, &dim, NPY_INT32)));
    if (!out) return nullptr;
    lockdet_steps(d, x.data<const double>(), out.data<int32_t>(), n);
    return out.release();
}

PyObject* lockdet_configure_py(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"up_thresh", "down_thresh", "n_up", "n_down", nullptr};
    double up = 0.0, down = 0.0;
    unsigned long long n_up = 0, n_down = 0;
    lockdet_t* d = hxpy::live_after<lockdet_t>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "ddKK", const_cast<char**>(kwlist), &up, &down, &n_up, &n_down);
    });
    if (!d) return nullptr;
    lockdet_configure(d, uint32_t(n_up), uint32_t(n_down), up, down);
    Py_RETURN_NONE;
}

double ld_up(const lockdet_t* d) { return d->up_thresh; }
double ld_down(const lockdet_t* d) { return d->down_thresh; }
uint32_t ld_n_up(const lockdet_t* d) { return d->n_up; }
uint32_t ld_n_down(const lockdet_t* d) { return d->n_down; }
uint32_t ld_cnt(const lockdet_t* d) { return d->cnt; }
uint32_t ld_locked(const lockdet_t* d) { return d->locked; }
void ld_set_up(lockdet_t* d, double v) { d->up_thresh = v; }
void ld_set_down(lockdet_t* d, double v) { d->down_thresh = v; }

hxpy::ClassDef lockdet_def{
    "detection.LockDet",
    "LockDet type.\n",
    HXPY_OPS(lockdet, lockdet_t),
    lockdet_init_py,
    {
        {"step", lockdet_step_py, METH_VARARGS,
         "step(x) -> int\n\nApply one look x and return the decision after it (1 locked, 0 not)."},
        {"steps", hxpy::kw_method(lockdet_steps_py), METH_VARARGS | METH_KEYWORDS,
         "steps(x, out=None) -> int32 array\n\nApply every look of x (flattened) in order; returns the "
         "decision after each look. `out`, when given, is a writable int32 array of len(x) elements."},
        {"configure", hxpy::kw_method(lockdet_configure_py), METH_VARARGS | METH_KEYWORDS,
         "configure(up_thresh, down_thresh, n_up, n_down)\n\nReplace thresholds and counts and restart the "
         "verify run; the current decision is kept."},
    },
    {
        hxpy::prop("up_thresh", hxpy::getter<&ld_up>, "declare side: hit when metric > up_thresh.\n",
                   hxpy::setter_double<&ld_set_up>),
        hxpy::prop("down_thresh", hxpy::getter<&ld_down>, "drop side: miss when metric < down_thresh.\n",
                   hxpy::setter_double<&ld_set_down>),
        hxpy::prop("n_up", hxpy::getter<&ld_n_up>, "consecutive hits required to declare (>= 1).\n"),
        hxpy::prop("n_down", hxpy::getter<&ld_n_down>, "consecutive misses required to drop (>= 1).\n"),
        hxpy::prop("cnt", hxpy::getter<&ld_cnt>,
                   "Running consecutive-look verify counter: hits toward a declare while unlocked, misses "
                   "toward a drop while locked.\n"),
        hxpy::prop("locked", hxpy::getter_bool<&ld_locked>, "Current decision (True = locked).\n"),
    },
};
// The constructor's text signature (help() and inspect.signature).
const bool lockdet_def_sig = (lockdet_def.sig = "(up_thresh=1.0, down_thresh=1.0, n_up=1, n_down=1)", true);

// ---- SyncFinder --------------------------------------------------------------------------
//
// The wrapper holds a shared reference to the sync word. A search takes its
// own reference before it lets go of the interpreter lock, so destroy() from
// another thread never frees the marker under a running search, and one
// finder may serve several threads at once.

struct SyncRef {
    std::shared_ptr<const syncword_t> sw;
};

PyTypeObject* sync_hit_type = nullptr;

PyStructSequence_Field sync_hit_fields[] = {
    {"found", "A marker was found: 1 yes, 0 no."},
    {"offset", "Bit index where the marker starts."},
    {"inverted",
     "1 when the stream carries the complement of the marker: a BPSK carrier recovered through "
     "a 180-degree phase ambiguity delivers every bit inverted."},
    {"errors", "Hamming distance to the marker at that offset, in the polarity reported."},
    {nullptr, nullptr},
};

PyStructSequence_Desc sync_hit_desc = {
    "halvex.detection.SyncHit",
    "Where a marker was found, and in which polarity. `found` is the verdict: the other three fields mean "
    "nothing without it, which is why the record carries it rather than spelling a miss as a sentinel offset.",
    sync_hit_fields,
    4,
};

int syncfinder_init_py(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"marker", nullptr};
    PyObject* mo = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &mo)) return -1;
    hxpy::Array m = hxpy::as_array(mo, NPY_UINT8);
    if (!m) return -1;
    syncword_t* sw = syncword_create(m.data<const uint8_t>(), m.size());
    static const char kBad[] = "SyncFinder: the marker must be a non-empty array of 0/1 bits, one per element";
    if (!sw) return hxpy::install(self, nullptr, kBad, PyExc_ValueError);
    std::shared_ptr<const syncword_t> shared;
    try {
        shared.reset(sw, [](const syncword_t* p) { syncword_destroy(const_cast<syncword_t*>(p)); });
    } catch (...) {  // reset() has released sw already
        PyErr_NoMemory();
        return -1;
    }
    SyncRef* ref = new (std::nothrow) SyncRef{std::move(shared)};  // on failure `shared` releases sw
    return hxpy::install(self, ref, "SyncFinder: out of memory");
}

PyObject* syncfinder_find_py(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"bits", "max_errors", nullptr};
    PyObject* bo = nullptr;
    unsigned long long tol = 0;
    hxpy::Array bits;
    SyncRef* ref = hxpy::live_after<SyncRef>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "O|K", const_cast<char**>(kwlist), &bo, &tol) &&
               (bits = hxpy::as_array(bo, NPY_UINT8));
    });
    if (!ref) return nullptr;
    std::shared_ptr<const syncword_t> sw = ref->sw;  // held for the whole search
    syncword_hit_t hit;
    Py_BEGIN_ALLOW_THREADS
    hit = syncword_find(sw.get(), bits.data<const uint8_t>(), bits.size(), uint32_t(tol));
    Py_END_ALLOW_THREADS
    PyObject* r = PyStructSequence_New(sync_hit_type);
    if (!r) return nullptr;
    PyObject* vals[] = {PyLong_FromLong(hit.found), PyLong_FromUnsignedLongLong(hit.offset),
                        PyLong_FromLong(hit.inverted), PyLong_FromUnsignedLongLong(hit.errors)};
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        ok = ok && vals[i];
        PyStructSequence_SetItem(r, i, vals[i] ? vals[i] : Py_NewRef(Py_None));
    }
    if (!ok) Py_CLEAR(r);
    return r;
}

PyObject* syncfinder_pfa_py(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"max_errors", nullptr};
    unsigned long long t = 0;
    SyncRef* ref = hxpy::live_after<SyncRef>(
        self, [&] { return PyArg_ParseTupleAndKeywords(args, kw, "K", const_cast<char**>(kwlist), &t); });
    if (!ref) return nullptr;
    return PyFloat_FromDouble(syncword_pfa(ref->sw.get(), uint32_t(t)));
}

PyObject* syncfinder_max_errors_for_py(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"window_bits", "pfa", nullptr};
    unsigned long long w = 0;
    double pfa = 0.0;
    SyncRef* ref = hxpy::live_after<SyncRef>(
        self, [&] { return PyArg_ParseTupleAndKeywords(args, kw, "Kd", const_cast<char**>(kwlist), &w, &pfa); });
    if (!ref) return nullptr;
    return PyLong_FromLong(syncword_max_errors_for(ref->sw.get(), w, pfa));
}

size_t sf_nbits(const SyncRef* r) { return syncword_len(r->sw.get()); }

hxpy::ClassDef syncfinder_def{
    "detection.SyncFinder",
    "Create a searcher for marker.\n\n"
    "SyncFinder(marker): `marker` is an array of bits, one per element (any shape, flattened, "
    "converted to uint8); only the lowest bit of each byte is used. find() returns the first offset "
    "where the marker or its complement lies within a Hamming tolerance; pfa() and max_errors_for() "
    "size that tolerance from a false-alarm budget.",
    hxpy::NativeOps{[](void* p) { delete static_cast<SyncRef*>(p); }},
    syncfinder_init_py,
    {
        {"find", hxpy::kw_method(syncfinder_find_py), METH_VARARGS | METH_KEYWORDS,
         "find(bits, max_errors=0) -> SyncHit\n\nFirst offset where the marker, or its complement, lies within "
         "max_errors bit errors (lowest bit of each element). Runs without the interpreter lock."},
        {"pfa", hxpy::kw_method(syncfinder_pfa_py), METH_VARARGS | METH_KEYWORDS,
         "pfa(max_errors) -> float\n\nProbability that one random offset matches within max_errors errors, "
         "either polarity."},
        {"max_errors_for", hxpy::kw_method(syncfinder_max_errors_for_py), METH_VARARGS | METH_KEYWORDS,
         "max_errors_for(window_bits, pfa) -> int\n\nLargest tolerance whose false-frame probability over "
         "window_bits offsets stays within pfa, or -1."},
    },
    {hxpy::prop("nbits", hxpy::getter<&sf_nbits>, "Marker length in bits.\n")},
    false,
};
// The constructor's text signature (help() and inspect.signature).
const bool syncfinder_def_sig = (syncfinder_def.sig = "(marker)", true);

}  // namespace

hxpy::Type LockDetType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &lockdet_def};
hxpy::Type SyncFinderType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &syncfinder_def};

static PyModuleDef detection_module = {
    PyModuleDef_HEAD_INIT,
    "detection",
    "Detection primitives: a portable lock detector (LockDet) applying level and time hysteresis to any "
    "scalar lock metric.\n\n"
    "Also the detection-theory functions that size acquisition and lock detectors (thresholds, detection "
    "probabilities, dwell, SNR and look-count requirements, verification counts, the Marcum Q function) "
    "and the sync-word finder SyncFinder.\n\n"
    "Examples\n--------\n"
    ">>> ld = LockDet(up_thresh=1.5, down_thresh=1.2, n_up=2, n_down=2)\n"
    ">>> ld.step(2.0)\n0\n>>> ld.step(2.0)\n1\n",
    -1,
    detection_functions,
};

PyMODINIT_FUNC PyInit_detection(void)
{
    PyObject* m = hxpy::make_module(&detection_module, {&LockDetType, &SyncFinderType});
    if (!m) return nullptr;
    // The hit record type is made here, under the import lock, never lazily from threads.
    if (!sync_hit_type) {
        sync_hit_type = PyStructSequence_NewType(&sync_hit_desc);
        if (!sync_hit_type) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}
