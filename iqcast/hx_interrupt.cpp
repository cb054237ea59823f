// Interrupt flag, latency and signal forwarding.
#include "hx_interrupt.h"

#include <cstring>

namespace {

constexpr uint32_t kDefaultLatency = HX_INTERRUPT_DEFAULT_LATENCY_MS;
hx_interrupt_state_t own_state = {0, kDefaultLatency};
hx_interrupt_state_t* state_in_use = &own_state;  // accessed atomically only

hx_interrupt_state_t* state() { return __atomic_load_n(&state_in_use, __ATOMIC_ACQUIRE); }

uint32_t load(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
void store(uint32_t* w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_SEQ_CST); }

// One forwarding slot. `active` is read by the handler, so it is written
// atomically and only after (or before, when freeing) the other fields.
struct Slot {
    int sig;
    struct sigaction prev;
    int active;
};
Slot slots[HX_SIGNAL_SLOTS];

int slot_of(int sig)
{
    for (int i = 0; i < HX_SIGNAL_SLOTS; ++i)
        if (__atomic_load_n(&slots[i].active, __ATOMIC_ACQUIRE) && slots[i].sig == sig) return i;
    return -1;
}

}  // namespace

void hx_interrupt(void) { store(&state()->interrupted, 1); }
void hx_resume(void) { store(&state()->interrupted, 0); }
int hx_interrupted(void) { return load(&state()->interrupted) != 0 ? 1 : 0; }

void hx_set_interrupt_latency_ms(uint32_t ms)
{
    store(&state()->latency_ms, ms ? ms : kDefaultLatency);
}

uint32_t hx_interrupt_latency_ms(void)
{
    // A record written by someone else may hold 0: that means the default,
    // never a wait of no length.
    uint32_t ms = load(&state()->latency_ms);
    return ms ? ms : kDefaultLatency;
}

hx_interrupt_state_t* hx_interrupt_guard_state_ptr(void) { return state(); }

void hx_interrupt_guard_state_adopt(hx_interrupt_state_t* ptr)
{
    if (ptr) __atomic_store_n(&state_in_use, ptr, __ATOMIC_RELEASE);
}

bool hx::signal_slot_active(int sig) { return slot_of(sig) >= 0; }

int hx_interrupt_on_signal(int sig)
{
    if (slot_of(sig) >= 0) return 0;
    int free_slot = -1;
    for (int i = 0; i < HX_SIGNAL_SLOTS && free_slot < 0; ++i)
        if (!__atomic_load_n(&slots[i].active, __ATOMIC_ACQUIRE)) free_slot = i;
    if (free_slot < 0) return -4;
    Slot& s = slots[free_slot];
    // The slot is filled from the current disposition and made active before
    // our handler goes in, so a signal arriving in between still finds it.
    struct sigaction cur;
    if (sigaction(sig, nullptr, &cur) != 0) return -4;
    s.sig = sig;
    s.prev = cur;
    __atomic_store_n(&s.active, 1, __ATOMIC_RELEASE);

    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_sigaction = hx_sig_forward;
    act.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&act.sa_mask);
    if (sigaction(sig, &act, nullptr) != 0) {
        __atomic_store_n(&s.active, 0, __ATOMIC_RELEASE);
        return -4;
    }
    return 0;
}

int hx_restore_signal(int sig)
{
    int i = slot_of(sig);
    if (i < 0) return -4;
    int rc = sigaction(sig, &slots[i].prev, nullptr) == 0 ? 0 : -4;
    __atomic_store_n(&slots[i].active, 0, __ATOMIC_RELEASE);
    return rc;
}

void hx_sig_forward(int sig, siginfo_t* info, void* context)
{
    hx_interrupt();
    int i = slot_of(sig);
    if (i < 0) return;
    const struct sigaction& p = slots[i].prev;
    if (p.sa_flags & SA_SIGINFO) {
        if (p.sa_sigaction) p.sa_sigaction(sig, info, context);
    } else if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN) {
        p.sa_handler(sig);
    }
}
