#include "hx_isa.h"

#include <cstdlib>
#include <cstring>

namespace hx {

namespace {

Isa pick() noexcept
{
    __builtin_cpu_init();
    Isa best = __builtin_cpu_supports("avx2") ? Isa::avx2 : Isa::baseline;
    if (const char* v = std::getenv("HALVEX_ISA")) {
        if (std::strcmp(v, "baseline") == 0) return Isa::baseline;
    }
    return best;
}

}  // namespace

Isa isa() noexcept
{
    static const Isa level = pick();
    return level;
}

}  // namespace hx
