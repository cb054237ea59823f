// Scoped signal guard.
#include "hx_interrupt_guard_core.h"

struct hx_interrupt_guard {
    int signals[HX_SIGNAL_SLOTS];
    bool newly[HX_SIGNAL_SLOTS];  // installed by this guard (not already forwarded before it)
    uint32_t count = 0;
    uint32_t latency_set = 0;     // 0: the guard left the latency alone
    uint32_t latency_before = 0;
};

hx_interrupt_guard_t* hx_interrupt_guard_create(const int* signals, uint32_t count, uint32_t latency_ms)
{
    if (count > HX_SIGNAL_SLOTS || (count && !signals)) return nullptr;
    auto g = hx::try_make<hx_interrupt_guard>();
    if (!g) return nullptr;
    hx_resume();
    if (latency_ms) {
        g->latency_before = hx_interrupt_latency_ms();
        g->latency_set = latency_ms;
        hx_set_interrupt_latency_ms(latency_ms);
    }
    for (uint32_t i = 0; i < count; ++i) {
        int sig = signals[i];
        bool had = hx::signal_slot_active(sig);
        if (hx_interrupt_on_signal(sig) != 0) {
            // Undo only what this guard put in; handlers that were already
            // forwarding before it stay as they were.
            for (uint32_t j = g->count; j-- > 0;)
                if (g->newly[j]) hx_restore_signal(g->signals[j]);
            if (g->latency_set) hx_set_interrupt_latency_ms(g->latency_before);
            return nullptr;
        }
        g->signals[g->count] = sig;
        g->newly[g->count] = !had;
        ++g->count;
    }
    return g.release();
}

void hx_interrupt_guard_destroy(hx_interrupt_guard_t* g)
{
    if (!g) return;
    for (uint32_t j = g->count; j-- > 0;) hx_restore_signal(g->signals[j]);
    if (g->latency_set) hx_set_interrupt_latency_ms(g->latency_before);
    delete g;
}

void hx_interrupt_guard_interrupt(void) { hx_interrupt(); }
int hx_interrupt_guard_interrupted(void) { return hx_interrupted(); }
void hx_interrupt_guard_resume(void) { hx_resume(); }
uint32_t hx_interrupt_guard_latency_ms(void) { return hx_interrupt_latency_ms(); }
