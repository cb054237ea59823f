// Instruction-set level of the hand-dispatched kernels, chosen once per
// process: the best the processor has, lowered (never raised) by the
// environment variable HALVEX_ISA ("baseline" or "avx2"), so every path can be
// run and compared on one machine. Every path of a kernel gives the same bits.
#pragma once

namespace hx {

enum class Isa : int { baseline = 0, avx2 = 1 };

Isa isa() noexcept;

}  // namespace hx
