// Process-wide interrupt flag and the signal handlers that raise it.
//
// The flag and the polling latency live in a two-word record that may belong
// to another module of the process (adopted at import); every access goes
// through atomic 32-bit loads and stores so that signal handlers, other
// threads and other modules sharing the record see each other's writes.
#pragma once

#include <signal.h>
#include <stdint.h>

#include "clib_common.h"

// The shared record: exactly two unsigned 32-bit words.
typedef struct hx_interrupt_state {
    uint32_t interrupted;  // 0 or 1
    uint32_t latency_ms;   // longest single wait before the flag is looked at again
} hx_interrupt_state_t;

enum { HX_INTERRUPT_DEFAULT_LATENCY_MS = 100, HX_SIGNAL_SLOTS = 8 };

HX_EXPORT void hx_interrupt(void);
HX_EXPORT void hx_resume(void);
HX_EXPORT int hx_interrupted(void);
HX_EXPORT void hx_set_interrupt_latency_ms(uint32_t ms);
HX_EXPORT uint32_t hx_interrupt_latency_ms(void);
HX_EXPORT hx_interrupt_state_t* hx_interrupt_guard_state_ptr(void);
HX_EXPORT void hx_interrupt_guard_state_adopt(hx_interrupt_state_t* ptr);

HX_EXPORT int hx_interrupt_on_signal(int sig);
HX_EXPORT int hx_restore_signal(int sig);
HX_EXPORT void hx_sig_forward(int sig, siginfo_t* info, void* context);

#ifdef __cplusplus
namespace hx {
// Whether sig has an active forwarding slot (used by the guard).
bool signal_slot_active(int sig);
}  // namespace hx
#endif
