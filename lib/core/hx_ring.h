// Mirrored ring: the ring's memory is mapped twice, back to back, so any run
// of up to `capacity` consecutive elements starting anywhere in the ring is
// contiguous in memory. Writers copy a block in one piece; readers hand a
// window straight to an FFT with no split at the wrap point.
//
// Single producer, single consumer: the producer alone writes data and the
// write index (published with release order after the copy), the consumer
// alone the read index. Indices count elements since creation (or the last
// rewind) and never wrap.
#pragma once

#include "clib_common.h"

#include <atomic>

namespace hx {

// Control block: four cache lines so producer and consumer fields never share one.
struct RingControl {
    // line 0: fixed after creation
    uint8_t* base = nullptr;
    uint64_t mask = 0;
    uint64_t capacity = 0;  // elements, a power of two
    uint64_t reserved = 0;
    // line 1: producer
    alignas(64) std::atomic<uint64_t> write{0};
    // line 2: consumer
    alignas(64) std::atomic<uint64_t> read{0};
    // line 3: producer, updated atomically, readable from any thread
    alignas(64) std::atomic<uint64_t> refused{0};
    char pad_[56];
};
static_assert(sizeof(RingControl) == 256, "ring control block is four cache lines");

class MirrorRing {
public:
    enum class Retry { None, Double };  // on a failed mapping: fail, or double up to 2^28 elements

    // A ring of `elem`-byte elements holding at least `min_capacity` of them:
    // the capacity is the smallest power of two >= min_capacity, grown to a
    // whole number of pages. Null when the system refuses the memory.
    static std::unique_ptr<MirrorRing> create(size_t elem, uint64_t min_capacity, Retry retry = Retry::None);
    ~MirrorRing();
    MirrorRing(const MirrorRing&) = delete;
    MirrorRing& operator=(const MirrorRing&) = delete;

    uint64_t capacity() const { return ctl_.capacity; }
    size_t elem() const { return elem_; }
    uint64_t write_index() const { return ctl_.write.load(std::memory_order_acquire); }
    uint64_t read_index() const { return ctl_.read.load(std::memory_order_acquire); }
    uint64_t fill() const { return write_index() - read_index(); }
    uint64_t space() const { return read_index() + ctl_.capacity - write_index(); }
    uint64_t refused() const { return ctl_.refused.load(std::memory_order_relaxed); }

    // Address of element `index`; up to `capacity` elements from there are contiguous.
    uint8_t* at(uint64_t index) const { return ctl_.base + (index & ctl_.mask) * elem_; }
    template <class T>
    T* at(uint64_t index) const { return reinterpret_cast<T*>(at(index)); }

    // Appends n elements in one copy, or refuses the whole block (counted)
    // when it does not fit the free space. Returns whether it was written.
    bool write(const void* src, uint64_t n);
    // Producer side in two steps: reserve room (at(write_index())), then publish.
    void commit(uint64_t n) { ctl_.write.fetch_add(n, std::memory_order_release); }
    // Consumer: the oldest `n` elements are done with.
    void consume(uint64_t n) { ctl_.read.fetch_add(n, std::memory_order_release); }

    // Owner-controlled positions (restore, rewind, drain). Requires
    // write - read <= capacity.
    bool set_positions(uint64_t read, uint64_t write);
    void rewind() { set_positions(0, 0); }
    void drain() { ctl_.read.store(write_index(), std::memory_order_release); }

    const RingControl& control() const { return ctl_; }
    RingControl& control() { return ctl_; }

    // Maps `bytes` (a whole number of pages) twice, back to back; null on failure.
    static uint8_t* map_mirror(size_t bytes);
    static void unmap_mirror(uint8_t* base, size_t bytes);

private:
    MirrorRing() = default;
    RingControl ctl_;
    size_t elem_ = 0;
    size_t bytes_ = 0;  // one mapping
    MirrorRing* prev_ = nullptr;  // live-ring registry (fork handling)
    MirrorRing* next_ = nullptr;
    friend struct RingRegistry;
};

// Smallest power of two >= n (n >= 1); 0 when it does not fit 64 bits.
inline uint64_t next_pow2(uint64_t n)
{
    if (n <= 1) return 1;
    if (n > (uint64_t(1) << 63)) return 0;
    return uint64_t(1) << (64 - __builtin_clzll(n - 1));
}

}  // namespace hx
