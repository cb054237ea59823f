// The extended-header keyword record of BLUE files: sizes, encoding,
// decoding and the check of standard keywords.
#include "capfile_core.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Reverses the bytes of each element when swap is set, so a 4-byte element 01 02 03 04 is stored
// as 04 03 02 01. Callers pass their big-endian flag as swap, which fits a little-endian host. The
// two ranges must not overlap.
void reverse_copy(unsigned char* dst, const unsigned char* src, size_t elem, size_t count, bool swap)
{
    if (!swap || elem == 1) {
        std::memcpy(dst, src, elem * count);
        return;
    }
    for (size_t i = 0; i < count; ++i)
        for (size_t b = 0; b < elem; ++b) dst[i * elem + b] = src[i * elem + elem - 1 - b];
}

// Writes through bytes, so p needs no alignment.
template <class T>
void put(unsigned char* p, T v, bool be)
{
    reverse_copy(p, reinterpret_cast<const unsigned char*>(&v), sizeof(T), 1, be);
}

template <class T>
T get(const unsigned char* p, bool be)
{
    T v;
    reverse_copy(reinterpret_cast<unsigned char*>(&v), p, sizeof(T), 1, be);
    return v;
}

bool digit_or_dot(char c) { return (c >= '0' && c <= '9') || c == '.'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A result of 0 marks an unknown code: the encoder refuses it and the decoder reports the entry as
// one to skip.
HX_EXPORT size_t wfm_kw_elem_size(char code)
{
    switch (code) {
    case 'A': case 'B': return 1;
    case 'I': return 2;
    case 'L': case 'T': case 'F': return 4;
    case 'X': case 'D': return 8;
    default: return 0;
    }
}

// An entry is 8 fixed bytes, the values, the tag and padding to a multiple of 8. One 'D' value
// tagged FREQ takes 8 + 8 + 4 = 20, rounded up to 24. The limit is itself a multiple of 8, so
// rounding up cannot push the size past 32 bits.
HX_EXPORT int64_t wfm_kw_entry_size(size_t tag_len, uint64_t value_bytes)
{
    const uint64_t lim = std::numeric_limits<uint32_t>::max() & ~uint64_t(7);
    if (tag_len > lim || value_bytes > lim - 8 - tag_len) return -1;
    return int64_t((8 + value_bytes + tag_len + 7) & ~uint64_t(7));
}

// Returns the bytes written, or 0 with dst untouched when an argument is refused or the entry
// exceeds room.
HX_EXPORT size_t wfm_kw_encode(void* dst, size_t room, const char* tag, char code, const void* values,
                               size_t count, int big_endian)
{
    if (!dst || !tag || !values || count == 0) return 0;
    const size_t elem = wfm_kw_elem_size(code), tag_len = std::strlen(tag);
    // The tag length is stored in one byte, hence the limit of 255.
    if (elem == 0 || tag_len == 0 || tag_len > 255) return 0;
    if (room > 2147483647u) room = 2147483647u;
    size_t value_bytes;
    if (__builtin_mul_overflow(count, elem, &value_bytes)) return 0;
    int64_t size = wfm_kw_entry_size(tag_len, value_bytes);
    if (size < 0 || uint64_t(size) > room) return 0;
    const bool be = big_endian != 0;
    unsigned char* p = static_cast<unsigned char*>(dst);
    // Clears the padding after the tag, which no later step writes.
    std::memset(p, 0, size_t(size));
    put<uint32_t>(p, uint32_t(size), be);
    // The second length covers all but the values: 24 - 8 = 16 in the FREQ case. It is at most 8 +
    // 255 + 7 = 270, so it fits 16 bits.
    put<uint16_t>(p + 4, uint16_t(uint64_t(size) - value_bytes), be);
    p[6] = static_cast<unsigned char>(tag_len);
    p[7] = static_cast<unsigned char>(code);
    reverse_copy(p + 8, static_cast<const unsigned char*>(values), elem, count, be);
    std::memcpy(p + 8 + value_bytes, tag, tag_len);
    return size_t(size);
}

// Returns 0 for a decoded entry, whose malloc'd values then belong to the caller, -1 for a
// malformed one or failed allocation, and 1 for a well-formed entry whose values cannot be
// interpreted. With 1, out is untouched but entry_size is set, so the caller can step over it.
HX_EXPORT int wfm_kw_decode(const void* entry, size_t room, int big_endian, wfm_kw_t* out, size_t* entry_size)
{
    if (!entry || !out || room < 8) return -1;
    const bool be = big_endian != 0;
    const unsigned char* p = static_cast<const unsigned char*>(entry);
    const uint64_t lkey = get<uint32_t>(p, be), lext = get<uint16_t>(p + 4, be);
    if (lkey < 8 || lext < 8 || lkey > room || lext > lkey) return -1;
    const uint64_t value_bytes = lkey - lext, ltag = p[6];
    // The tag and the 8 fixed bytes must fit in what the values leave.
    if (lkey < value_bytes + ltag + 8) return -1;
    if (entry_size) *entry_size = size_t(lkey);
    const char code = char(p[7]);
    const size_t elem = wfm_kw_elem_size(code);
    if (elem == 0 || value_bytes == 0 || value_bytes % elem != 0) return 1;
    auto* values = static_cast<unsigned char*>(std::malloc(size_t(value_bytes)));
    if (!values) return -1;
    reverse_copy(values, p + 8, elem, size_t(value_bytes / elem), be);
    std::memcpy(out->tag, p + 8 + value_bytes, size_t(ltag));
    // ltag comes from one byte, so tag needs room for 255 characters and this zero.
    out->tag[ltag] = '\0';
    out->type = code;
    out->elem_size = elem;
    out->count = size_t(value_bytes / elem);
    out->values = values;
    return 0;
}

// Returns 1 for an accepted value, -1 for a refused one and 0 for a tag that has no rule here.
HX_EXPORT int wfm_kw_check_standard(const char* tag, char code, const char* value, size_t len)
{
    if (!tag) return 0;
    auto is = [&](const char* t) { return std::strcmp(tag, t) == 0; };
    // A null value counts as text only when len is 0, which keeps the indexing below off a null
    // pointer.
    const bool text = code == 'A' && (value || len == 0);
    if (is("ACQDATE")) {
        if (!text) return -1;
        // The length is tested first, so value[2] is read only when six characters exist.
        bool ok = len == 8 || (len == 6 && value[2] == '.');
        for (size_t i = 0; ok && i < len; ++i) ok = digit_or_dot(value[i]);
        return ok ? 1 : -1;
    }
    if (is("ACQTIME")) {
        // Positions 2 and 5 must be colons and the rest digits, as in 12:34:56.
        if (!text || len != 8) return -1;
        for (size_t i = 0; i < 8; ++i)
            if (i == 2 || i == 5 ? value[i] != ':' : !digit(value[i])) return -1;
        return 1;
    }
    if (is("COMMENT") || is("TIMELINE")) return text ? 1 : -1;
    if (is("SUBREC_DEF") || is("SUBREC_DESCRIP") || is("T4INDEX")) return -1;
    return 0;
}
