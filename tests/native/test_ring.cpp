#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <numeric>
#include <vector>

#include "hx_ring.h"

using hx::MirrorRing;

TEST(MirrorRing, CapacityIsPowerOfTwoGrownToWholePages)
{
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    auto r = MirrorRing::create(8, 100);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->capacity() * 8 % page, 0u);
    EXPECT_EQ(r->capacity(), std::max<uint64_t>(128, page / 8));
    auto s = MirrorRing::create(8, 600);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->capacity(), std::max<uint64_t>(1024, page / 8));
    auto t = MirrorRing::create(16, 16);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->capacity(), page / 16);
    EXPECT_FALSE(MirrorRing::create(8, uint64_t(1) << 62));
    EXPECT_FALSE(MirrorRing::create(0, 16));
}

TEST(MirrorRing, BlockAcrossTheWrapReadsBackContiguously)
{
    auto r = MirrorRing::create(8, 512);
    ASSERT_TRUE(r);
    const uint64_t cap = r->capacity();
    std::vector<uint64_t> v(2 * cap);
    std::iota(v.begin(), v.end(), 1000);
    uint64_t first = cap - cap / 32;  // written, then mostly consumed
    ASSERT_TRUE(r->write(v.data(), first));
    r->consume(first - 10);
    uint64_t more = cap - 10;  // fills the ring exactly, across the wrap
    ASSERT_TRUE(r->write(v.data() + first, more));
    EXPECT_EQ(r->fill(), cap);
    EXPECT_EQ(r->space(), 0u);
    const uint64_t* w = r->at<uint64_t>(r->read_index());
    for (uint64_t i = 0; i < cap; ++i) ASSERT_EQ(w[i], v[first - 10 + i]) << i;
}

TEST(MirrorRing, FullRingRefusesWholeBlocksAndCountsThem)
{
    auto r = MirrorRing::create(8, 512);
    ASSERT_TRUE(r);
    const uint64_t cap = r->capacity();
    std::vector<uint64_t> v(cap + 1, 7);
    EXPECT_FALSE(r->write(v.data(), cap + 1));
    EXPECT_EQ(r->refused(), cap + 1);
    EXPECT_EQ(r->write_index(), 0u);
    ASSERT_TRUE(r->write(v.data(), cap - 3));
    EXPECT_FALSE(r->write(v.data(), 4));
    EXPECT_EQ(r->refused(), cap + 5);
    EXPECT_EQ(r->fill(), cap - 3);
    r->rewind();
    EXPECT_EQ(r->fill(), 0u);
    EXPECT_EQ(r->refused(), cap + 5);  // never cleared
    EXPECT_FALSE(r->set_positions(10, 5));
    EXPECT_FALSE(r->set_positions(0, cap + 1));
    EXPECT_TRUE(r->set_positions(100, 100 + cap));
    EXPECT_EQ(r->fill(), cap);
}

TEST(MirrorRing, SecondMappingMirrorsTheFirst)
{
    auto r = MirrorRing::create(8, 512);
    ASSERT_TRUE(r);
    const uint64_t cap = r->capacity();
    *r->at<uint64_t>(5) = 0x1234;
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(r->control().base + (cap + 5) * 8), 0x1234u);
    *reinterpret_cast<uint64_t*>(r->control().base + (cap + 9) * 8) = 99;
    EXPECT_EQ(*r->at<uint64_t>(9), 99u);
}

TEST(MirrorRing, ForkedChildGetsItsOwnCopy)
{
    auto r = MirrorRing::create(8, 512);
    ASSERT_TRUE(r);
    *r->at<uint64_t>(3) = 41;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // child: sees the parent's data, writes privately, mirror still works
        uint64_t* p = r->at<uint64_t>(3);
        int ok = *p == 41;
        *p = 42;
        ok &= *reinterpret_cast<uint64_t*>(r->control().base + (r->capacity() + 3) * 8) == 42;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(*r->at<uint64_t>(3), 41u);
}
