/*
 * Builds the double mapping behind the ring and handles fork(). create() picks a capacity whose
 * byte size is a whole number of pages, map_mirror() reserves twice that many bytes and lays one
 * memfd over both halves, and the finished ring joins a process-wide list. Fork handlers walk that
 * list in the child to put new memory under the same addresses. write() is the producer's path and
 * relies on the mirror to copy across the wrap point with one memcpy.
 */
#include "hx_ring.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace hx {

namespace {

size_t page_size()
{
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? size_t(p) : 4096;
}

int make_memfd(size_t bytes)
{
    // By system-call number; close-on-exec so a spawned program never inherits it.
    int fd = int(syscall(SYS_memfd_create, "hx_shm", 1u /* MFD_CLOEXEC */));
    if (fd < 0) return -1;
    if (ftruncate(fd, off_t(bytes)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Maps `fd` twice over the reservation at `base`.
bool map_twice(int fd, uint8_t* base, size_t bytes)
{
    // MAP_FIXED replaces whatever is mapped at these addresses, so the caller must own all 2 *
    // bytes from base.
    void* a = mmap(base, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (a != base) return false;
    void* b = mmap(base + bytes, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    return b == base + bytes;
}

}  // namespace

// Live rings, so that a child process made by fork() gets private copies
// instead of sharing the parent's memory through the shared mappings.
struct RingRegistry {
    std::mutex mu;
    MirrorRing* head = nullptr;

    static RingRegistry& get()
    {
        static RingRegistry* r = [] {
            auto* reg = new RingRegistry;  // lives for the whole process
            // Holding the lock across fork() keeps the list whole while the process is copied;
            // parent and child each unlock their own copy, the child only after remapping.
            pthread_atfork([] { get().mu.lock(); }, [] { get().mu.unlock(); }, [] {
                get().remap_all();
                get().mu.unlock();
            });
            return reg;
        }();
        return *r;
    }
    void add(MirrorRing* r)
    {
        std::lock_guard<std::mutex> lk(mu);
        r->next_ = head;
        if (head) head->prev_ = r;
        head = r;
    }
    void remove(MirrorRing* r)
    {
        std::lock_guard<std::mutex> lk(mu);
        if (r->prev_) r->prev_->next_ = r->next_;
        else head = r->next_;
        if (r->next_) r->next_->prev_ = r->prev_;
    }
    // In the child after fork: give every ring its own memory with the same contents.
    void remap_all()
    {
        for (MirrorRing* r = head; r; r = r->next_) {
            uint8_t* base = r->ctl_.base;
            size_t bytes = r->bytes_;
            int fd = make_memfd(bytes);
            if (fd < 0) continue;
            bool ok = true;
            // The old shared mapping is still in place, so the contents are read through it;
            // pwrite may store fewer bytes than asked, hence the loop.
            for (size_t done = 0; done < bytes && ok;) {
                ssize_t w = pwrite(fd, base + done, bytes - done, off_t(done));
                ok = w > 0;
                if (ok) done += size_t(w);
            }
            if (ok) map_twice(fd, base, bytes);
            close(fd);
        }
    }
};

uint8_t* MirrorRing::map_mirror(size_t bytes)
{
    size_t twice;
    if (!mul_ok<size_t>(bytes, 2, &twice)) return nullptr;
    int fd = make_memfd(bytes);
    if (fd < 0) return nullptr;
    // Reserving both halves as one inaccessible mapping first secures adjacent addresses for
    // map_twice() to fill.
    void* res = mmap(nullptr, twice, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (res == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    uint8_t* base = static_cast<uint8_t*>(res);
    bool ok = map_twice(fd, base, bytes);
    close(fd);  // the mappings keep the memory alive
    if (!ok) {
        munmap(base, twice);
        return nullptr;
    }
    return base;
}

void MirrorRing::unmap_mirror(uint8_t* base, size_t bytes)
{
    if (base) munmap(base, 2 * bytes);
}

std::unique_ptr<MirrorRing> MirrorRing::create(size_t elem, uint64_t min_capacity, Retry retry)
{
    if (elem == 0) return nullptr;
    uint64_t start = next_pow2(min_capacity ? min_capacity : 1);
    constexpr uint64_t kMaxRetry = uint64_t(1) << 28;
    RingRegistry& reg = RingRegistry::get();
    for (; start != 0; start *= 2) {
        uint64_t n = start;
        size_t bytes = 0;
        bool fits = true;
        const size_t page = page_size();
        for (;;) {
            if (!mul_ok<size_t>(n, elem, &bytes) || bytes > (size_t(1) << 46)) {
                fits = false;
                break;
            }
            if (bytes >= page && bytes % page == 0) break;
            // Doubling keeps n a power of two, which the index mask needs. With 8-byte elements,
            // 4096-byte pages and min_capacity 100, n goes 128, 256, 512 and stops at 4096 bytes.
            n *= 2;
        }
        if (!fits) return nullptr;
        if (uint8_t* base = map_mirror(bytes)) {
            std::unique_ptr<MirrorRing> r(new (std::nothrow) MirrorRing);
            if (!r) {
                unmap_mirror(base, bytes);
                return nullptr;
            }
            r->ctl_.base = base;
            r->ctl_.capacity = n;
            r->ctl_.mask = n - 1;
            r->elem_ = elem;
            r->bytes_ = bytes;
            reg.add(r.get());
            return r;
        }
        if (retry != Retry::Double || start >= kMaxRetry) return nullptr;
    }
    return nullptr;
}

MirrorRing::~MirrorRing()
{
    // Leave the list before unmapping, or a fork in between would make the child read unmapped
    // memory.
    RingRegistry::get().remove(this);
    unmap_mirror(ctl_.base, bytes_);
}

bool MirrorRing::write(const void* src, uint64_t n)
{
    uint64_t w = ctl_.write.load(std::memory_order_relaxed);
    uint64_t r = ctl_.read.load(std::memory_order_acquire);
    // With capacity 1024, r = 600 and w = 1500 the free space is 124, so a block of 125 is refused
    // whole. The acquire load of r pairs with consume(), so slots are reused only after the
    // consumer released them.
    if (n > r + ctl_.capacity - w) {
        ctl_.refused.fetch_add(n, std::memory_order_relaxed);
        return false;
    }
    if (n) std::memcpy(at(w), src, size_t(n) * elem_);
    ctl_.write.store(w + n, std::memory_order_release);
    return true;
}

bool MirrorRing::set_positions(uint64_t read, uint64_t write)
{
    // The order test comes first because write - read would wrap for write < read.
    if (write < read || write - read > ctl_.capacity) return false;
    ctl_.read.store(read, std::memory_order_release);
    ctl_.write.store(write, std::memory_order_release);
    return true;
}

}  // namespace hx
