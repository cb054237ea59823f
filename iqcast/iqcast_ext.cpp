// The streaming module `iqcast`: module set-up and the adoption of the
// process-wide interrupt state. The stream layer itself is exported as C
// functions of this library.
#include "hx_pyframe.h"

#include "hx_interrupt.h"

namespace {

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
    "IQ streaming over a NATS message bus: framed sample blocks, end-of-stream markers, work queues and "
    "request/reply, with a process-wide interrupt for blocking receives.",
    -1,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_iqcast(void)
{
    PyObject* m = hxpy::make_module(&iqcast_module, {});
    if (!m) return nullptr;
    if (adopt_interrupt_state() < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
