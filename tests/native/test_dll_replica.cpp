// The code loop's integer replica path against its double-precision one: on
// the phase word's grid both must give the same single-precision value, bit
// for bit, at every kind of position (chip edges, half-chip edges, the wrap
// at the code's end, random fractions) and for codes from one chip up to the
// longest the integer path takes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "dll_core.h"

namespace {

void expect_same(const std::vector<uint8_t>& code, uint64_t q)
{
    const uint64_t L = code.size();
    const float a = dll_replica(code.data(), L, double(q) * 0x1p-32);
    const float b = dll_replica_fixed(code.data(), L, q);
    uint32_t ua, ub;
    std::memcpy(&ua, &a, 4);
    std::memcpy(&ub, &b, 4);
    ASSERT_EQ(ua, ub) << "L " << L << " q " << q;
}

TEST(DllReplica, IntegerPathMatchesDouble)
{
    std::mt19937_64 rng(7);
    for (uint64_t L : {1ull, 2ull, 3ull, 31ull, 1023ull, 4095ull, (1ull << 21) - 1}) {
        std::vector<uint8_t> code(L);
        for (auto& c : code) c = uint8_t(rng() & 0xFF);  // only the low bit counts
        const uint64_t span = L << 32;
        // every half-chip edge of the first chips and the last, and a step either side
        for (uint64_t h = 0; h < 2 * L; h = h < 8 ? h + 1 : (h < 2 * L - 8 ? 2 * L - 8 : h + 1)) {
            const uint64_t q = h << 31;
            for (uint64_t d : {0ull, 1ull, 3ull, (1ull << 30)})
                for (uint64_t v : {q + d, q - d})
                    if (v < span) expect_same(code, v);
        }
        for (int i = 0; i < 200000; ++i) expect_same(code, rng() % span);
    }
}

}  // namespace
