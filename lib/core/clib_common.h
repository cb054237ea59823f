// Shared infrastructure of the signal-processing library: export macro, the
// signed FFT-bin rule, checked size arithmetic, saturating float-to-integer
// conversion, aligned storage and the state-blob format every processing
// object uses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define HX_EXTERN_C extern "C"
#else
#define HX_EXTERN_C
#endif

// Marks a function of the library's C interface; everything else is hidden.
#define HX_EXPORT HX_EXTERN_C __attribute__((visibility("default")))

// Status codes shared by every object.
enum { HX_OK = 0, HX_EINVAL = -1, HX_EBLOB = -4 };

// Signed index of bin b on an n-point FFT grid (NumPy's fftfreq(n) * n): the
// upper half wraps negative, the Nyquist bin of an even grid maps to -n/2.
static inline int64_t hx_fftfreq_index(uint64_t b, uint64_t n)
{
    uint64_t h = (n - 1u) / 2u;  // n = 0 wraps to a huge h: b is returned as is
    return b > h ? (int64_t)(b - n) : (int64_t)b;
}

HX_EXPORT int32_t bin_to_signed(uint64_t bin, uint64_t n_bins);

#ifdef __cplusplus

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace hx {

using cf32 = std::complex<float>;
using cf64 = std::complex<double>;

// ---- checked size arithmetic --------------------------------------------------

// a * b (and a + b) into *out; false when the exact result does not fit.
template <class T>
inline bool mul_ok(T a, T b, T* out)
{
    static_assert(std::is_integral_v<T>);
    return !__builtin_mul_overflow(a, b, out);
}
template <class T>
inline bool add_ok(T a, T b, T* out)
{
    static_assert(std::is_integral_v<T>);
    return !__builtin_add_overflow(a, b, out);
}

// Product of several sizes; false on overflow.
inline bool mul_all(size_t* out, std::initializer_list<size_t> xs)
{
    size_t acc = 1;
    for (size_t x : xs)
        if (__builtin_mul_overflow(acc, x, &acc)) return false;
    *out = acc;
    return true;
}

// ---- float to integer -----------------------------------------------------------

// Truncating conversion that is defined for every input: NaN gives 0, values
// beyond the target range saturate at its ends.
template <class I>
inline I sat_cast(double v)
{
    static_assert(std::is_integral_v<I>);
    using L = std::numeric_limits<I>;
    if (std::isnan(v)) return 0;
    // (double)L::max() may round up to 2^k; anything at or above it saturates.
    if (v >= static_cast<double>(L::max())) return L::max();
    if (v <= static_cast<double>(L::min())) return L::min();
    return static_cast<I>(v);
}

// True when v is finite and lies in [lo, hi].
inline bool finite_in(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// ---- aligned storage --------------------------------------------------------------

constexpr size_t kAlign = 64;

template <class T>
struct AlignedAllocator {
    using value_type = T;
    AlignedAllocator() noexcept = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U>&) noexcept {}
    T* allocate(size_t n)
    {
        size_t bytes;
        if (!mul_ok(n, sizeof(T), &bytes)) throw std::bad_alloc();
        bytes = (bytes + kAlign - 1) / kAlign * kAlign;
        void* p = std::aligned_alloc(kAlign, bytes ? bytes : kAlign);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    template <class U>
    bool operator==(const AlignedAllocator<U>&) const noexcept { return true; }
};

template <class T>
using avec = std::vector<T, AlignedAllocator<T>>;

// Allocation that reports failure instead of throwing: resizes v to n elements
// (value-initialised) and returns false when memory is short.
template <class V>
inline bool try_resize(V& v, size_t n) noexcept
{
    try {
        v.resize(n);
        return true;
    } catch (...) {
        return false;
    }
}

// Builds a T with new(nothrow)-like semantics: null when construction throws.
template <class T, class... A>
inline std::unique_ptr<T> try_make(A&&... a) noexcept
{
    try {
        return std::make_unique<T>(std::forward<A>(a)...);
    } catch (...) {
        return nullptr;
    }
}

// ---- state blobs ----------------------------------------------------------------------
//
// Layout: tag[4], u16 version, u8 marker (1), u8 reserved, u32 total size,
// u32 reserved, payload. Everything little-endian.

constexpr size_t kBlobHeader = 16;

struct BlobTag {
    char tag[4];
    uint16_t version;
};

// Checks a blob header against the object's tag, version and expected size.
inline bool blob_header_ok(const void* blob, size_t expected, const BlobTag& t)
{
    if (!blob || expected < kBlobHeader || expected > 0xFFFFFFFFu) return false;
    const uint8_t* p = static_cast<const uint8_t*>(blob);
    if (std::memcmp(p, t.tag, 4) != 0) return false;
    uint16_t ver = uint16_t(p[4] | (p[5] << 8));
    if (ver != t.version || p[6] != 1) return false;
    uint32_t size = uint32_t(p[8]) | (uint32_t(p[9]) << 8) | (uint32_t(p[10]) << 16) | (uint32_t(p[11]) << 24);
    return size == uint32_t(expected);
}

// Writes fields in order; a field that would not lie wholly inside the
// destination is skipped, so a destination of `cap` bytes is never overrun.
class BlobWriter {
public:
    BlobWriter(void* dst, size_t cap) : p_(static_cast<uint8_t*>(dst)), cap_(cap) {}

    void header(const BlobTag& t, size_t total)
    {
        uint8_t h[kBlobHeader] = {};
        std::memcpy(h, t.tag, 4);
        h[4] = uint8_t(t.version);
        h[5] = uint8_t(t.version >> 8);
        h[6] = 1;
        uint32_t s = uint32_t(total);
        for (int i = 0; i < 4; ++i) h[8 + i] = uint8_t(s >> (8 * i));
        bytes(h, sizeof h);
    }
    void bytes(const void* src, size_t n)
    {
        if (n <= cap_ && pos_ <= cap_ - n && n) std::memcpy(p_ + pos_, src, n);
        pos_ += n;
    }
    void zeros(size_t n)
    {
        if (n <= cap_ && pos_ <= cap_ - n && n) std::memset(p_ + pos_, 0, n);
        pos_ += n;
    }
    // Scalars are written in the host's (little-endian) order.
    template <class T>
    void put(const T& v)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes(&v, sizeof v);
    }
    template <class T>
    void array(const T* v, size_t n)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes(v, n * sizeof(T));
    }
    template <class T, class A>
    void vec(const std::vector<T, A>& v) { array(v.data(), v.size()); }
    // Embeds a child's complete blob: fn(dst) must write exactly n bytes.
    template <class F>
    void child(size_t n, F&& fn)
    {
        if (n <= cap_ && pos_ <= cap_ - n) fn(p_ + pos_);
        pos_ += n;
    }
    size_t size() const { return pos_; }

private:
    uint8_t* p_;
    size_t cap_;
    size_t pos_ = 0;
};

// Reads fields in order from a blob of known size; any read past the end
// marks the reader failed and yields zeros.
class BlobReader {
public:
    BlobReader(const void* src, size_t size) : p_(static_cast<const uint8_t*>(src)), size_(size) {}

    void skip(size_t n)
    {
        if (n > size_ - pos_) ok_ = false;
        else pos_ += n;
    }
    bool bytes(void* dst, size_t n)
    {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            if (n) std::memset(dst, 0, n);
            return false;
        }
        if (n) std::memcpy(dst, p_ + pos_, n);
        pos_ += n;
        return true;
    }
    template <class T>
    T get()
    {
        static_assert(std::is_trivially_copyable_v<T>);
        T v{};
        bytes(&v, sizeof v);
        return v;
    }
    template <class T>
    bool get(T& v) { return bytes(&v, sizeof v); }
    template <class T>
    bool array(T* v, size_t n)
    {
        size_t b;
        if (!mul_ok(n, sizeof(T), &b)) return ok_ = false;
        return bytes(v, b);
    }
    template <class T, class A>
    bool vec(std::vector<T, A>& v) { return array(v.data(), v.size()); }
    // A child's embedded blob of n bytes: returns its start (null when short).
    const uint8_t* child(size_t n)
    {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* c = p_ + pos_;
        pos_ += n;
        return c;
    }
    // Marks the blob inconsistent (a count that does not fit the configuration).
    bool require(bool cond)
    {
        if (!cond) ok_ = false;
        return ok_;
    }
    bool ok() const { return ok_; }
    // True when every byte was consumed and nothing failed.
    bool done() const { return ok_ && pos_ == size_; }

private:
    const uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// The object contract in C++. A processing object type T provides
//   static constexpr BlobTag kTag;
//   size_t state_bytes() const;
//   void save(BlobWriter&) const;          // payload fields, in order
//   bool load(BlobReader&, State&) const;  // parse + check into a scratch copy
//   State& state();                        // the live mutable state
// and restore() applies a blob only after the whole of it checked out, so a
// rejected blob leaves the object untouched.
template <class T>
inline void save_state(const T& obj, void* dst)
{
    size_t s = obj.state_bytes();
    BlobWriter w(dst, s);
    w.header(T::kTag, s);
    obj.save(w);
}

template <class T>
inline int restore_state(T& obj, const void* blob)
{
    size_t s = obj.state_bytes();
    if (!blob_header_ok(blob, s, T::kTag)) return HX_EBLOB;
    try {
        auto scratch = obj.state();  // copy: the live state stays until all is checked
        BlobReader r(static_cast<const uint8_t*>(blob) + kBlobHeader, s - kBlobHeader);
        if (!obj.load(r, scratch) || !r.done()) return HX_EBLOB;
        obj.state() = std::move(scratch);
        return HX_OK;
    } catch (...) {
        return HX_EBLOB;
    }
}

// Checks a child's embedded blob without applying it (for composites that
// must validate every child before touching any).
template <class T>
inline bool check_state(const T& obj, const void* blob)
{
    size_t s = obj.state_bytes();
    if (!blob_header_ok(blob, s, T::kTag)) return false;
    try {
        auto scratch = obj.state();
        BlobReader r(static_cast<const uint8_t*>(blob) + kBlobHeader, s - kBlobHeader);
        return obj.load(r, scratch) && r.done();
    } catch (...) {
        return false;
    }
}

// Runs a create body, turning any exception into null.
template <class F>
inline auto guarded_create(F&& f) noexcept -> decltype(f())
{
    try {
        return f();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace hx

// Exported life-cycle and state shims of a processing object whose handle type
// `T` is a C++ class following the contract above:
//   HX_OBJECT_SHIMS(fir, fir_t)
// defines fir_destroy, fir_reset, fir_state_bytes, fir_get_state, fir_set_state.
#define HX_OBJECT_SHIMS(prefix, T)                                                          \
    HX_EXPORT void prefix##_destroy(T* o) { delete o; }                                      \
    HX_EXPORT void prefix##_reset(T* o)                                                      \
    {                                                                                        \
        if (o) o->reset();                                                                   \
    }                                                                                        \
    HX_EXPORT size_t prefix##_state_bytes(const T* o) { return o ? o->state_bytes() : 0; }   \
    HX_EXPORT void prefix##_get_state(const T* o, void* dst)                                 \
    {                                                                                        \
        if (o && dst) hx::save_state(*o, dst);                                               \
    }                                                                                        \
    HX_EXPORT int prefix##_set_state(T* o, const void* blob)                                 \
    {                                                                                        \
        return (o && blob) ? hx::restore_state(*o, blob) : HX_EBLOB;                         \
    }

// Exported getter of a processing object: `prefix_get_name(const T* o)`
// returning `expr` (written in terms of `o`), or 0 for a null handle.
#define HX_GETTER(prefix, T, type, name, expr) \
    HX_EXPORT type prefix##_get_##name(const T* o) { return o ? type(expr) : type(0); }

#endif  // __cplusplus
