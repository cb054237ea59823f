// Scoped signal guard: installs forwarding handlers (and optionally a polling
// latency) for its lifetime and puts everything back when destroyed.
#pragma once

#include "hx_interrupt.h"

typedef struct hx_interrupt_guard hx_interrupt_guard_t;

HX_EXPORT hx_interrupt_guard_t* hx_interrupt_guard_create(const int* signals, uint32_t count, uint32_t latency_ms);
HX_EXPORT void hx_interrupt_guard_destroy(hx_interrupt_guard_t* guard);
HX_EXPORT void hx_interrupt_guard_interrupt(void);
HX_EXPORT int hx_interrupt_guard_interrupted(void);
HX_EXPORT void hx_interrupt_guard_resume(void);
HX_EXPORT uint32_t hx_interrupt_guard_latency_ms(void);
