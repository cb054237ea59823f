// Streaming CCSDS TM frame encoder object.
#include "ccsds_tm_rx.h"

#include <vector>

struct ccsds_tm_tx_s {
    static constexpr hx::BlobTag kTag{{'T', 'M', 'T', 'X'}, 1};
    ccsds_tm_frame_cfg_t cfg{};
    uint64_t D = 0, CB = 0;
    bool fecf = false;
    std::vector<uint8_t> frame;
    uint32_t conv_state = 0;

    size_t state_bytes() const { return hx::kBlobHeader + 4; }
    void save(hx::BlobWriter& w) const { w.put(conv_state); }
    bool load(hx::BlobReader& r, uint32_t& s) const
    {
        r.get(s);
        return r.require(s < 64);
    }
    uint32_t& state() { return conv_state; }
    void reset() { conv_state = 0; }
};

HX_EXPORT ccsds_tm_tx_t* ccsds_tm_tx_create(const ccsds_tm_frame_cfg_t* cfg, uint64_t frame_bytes, uint32_t fecf)
{
    if (!cfg || (fecf && frame_bytes < 3)) return nullptr;
    const uint64_t cb = ccsds_tm_frame_layout(cfg, frame_bytes, nullptr);
    if (!cb) return nullptr;
    return hx::guarded_create([&]() -> ccsds_tm_tx_t* {
        auto t = hx::try_make<ccsds_tm_tx_t>();
        if (!t) return nullptr;
        t->cfg = *cfg;
        t->D = frame_bytes;
        t->CB = cb;
        t->fecf = fecf != 0;
        t->frame.assign(frame_bytes, 0);
        return t.release();
    });
}

HX_OBJECT_SHIMS(ccsds_tm_tx, ccsds_tm_tx_t)

HX_EXPORT size_t ccsds_tm_tx_encode_max_out(const ccsds_tm_tx_t* t, size_t frames)
{
    size_t n;
    return t && hx::mul_ok(frames, size_t(t->CB), &n) ? n : SIZE_MAX;
}

HX_EXPORT size_t ccsds_tm_tx_encode(ccsds_tm_tx_t* t, const uint8_t* data, size_t frames, uint8_t* out, size_t cap)
{
    if (!t || !frames || !data || !out || cap < ccsds_tm_tx_encode_max_out(t, frames)) return 0;
    size_t w = 0;
    for (size_t f = 0; f < frames; ++f) {
        const uint8_t* src = data + f * t->D;
        if (t->fecf) {
            std::memcpy(t->frame.data(), src, t->D);
            const uint16_t c = ccsds_tm_fecf(src, t->D - 2);
            t->frame[t->D - 2] = uint8_t(c >> 8);
            t->frame[t->D - 1] = uint8_t(c);
            src = t->frame.data();
        }
        w += ccsds_tm_frame_encode(&t->cfg, t->cfg.conv ? &t->conv_state : nullptr, src, t->D, out + w, cap - w);
    }
    return w;
}

HX_GETTER(ccsds_tm_tx, ccsds_tm_tx_t, uint64_t, frame_bytes, o->D)
HX_GETTER(ccsds_tm_tx, ccsds_tm_tx_t, uint64_t, frame_symbols, o->CB)
