// SoapySDR receive stream with loss accounting (see sdr_source.h).
//
// The driver's C++ interface throws; nothing thrown leaves this unit.
#include "sdr_source.h"

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "hx_interrupt.h"

namespace hx::sdr {

const char* gap_kind_name(GapKind k)
{
    switch (k) {
    case GapKind::kOverflow: return "overflow";
    case GapKind::kTime: return "time";
    case GapKind::kCorruption: return "corruption";
    case GapKind::kClock: return "clock";
    }
    return "unknown";
}

namespace {

// Locale-independent shortest text of a double.
std::string num(double v)
{
    char b[64];
    auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

std::string ranges_text(const SoapySDR::RangeList& rl, const char* unit)
{
    if (rl.empty()) return "nothing";
    std::string s;
    for (size_t i = 0; i < rl.size() && i < 8; ++i) {
        if (i) s += ", ";
        if (rl[i].minimum() == rl[i].maximum()) s += num(rl[i].minimum());
        else s += num(rl[i].minimum()) + ".." + num(rl[i].maximum());
        s += unit;
    }
    if (rl.size() > 8) s += ", ...";
    return s;
}

bool in_ranges(const SoapySDR::RangeList& rl, double v)
{
    for (const auto& r : rl) {
        const double tol = 1e-9 * std::max(1.0, std::fabs(v));
        if (v >= r.minimum() - tol && v <= r.maximum() + tol) {
            if (r.step() <= 0) return true;
            const double k = (v - r.minimum()) / r.step();
            if (std::fabs(k - std::round(k)) < 1e-6) return true;
        }
    }
    return false;
}

bool close_to(double got, double want) { return std::fabs(got - want) <= 1e-6 * std::max(1.0, std::fabs(want)); }

struct Fail {
    Error e;
    std::string msg;
};

}  // namespace

struct Source::Impl {
    SoapySDR::Device* dev = nullptr;
    SoapySDR::Stream* stream = nullptr;
    bool active = false;
    size_t channel = 0;
    std::vector<std::complex<float>> carry;  // samples read past a gap, for the next read
    size_t carry_at = 0;
    std::vector<Gap> pending;  // gaps before the carried samples

    ~Impl()
    {
        try {
            if (dev && stream) {
                if (active) dev->deactivateStream(stream);
                dev->closeStream(stream);
            }
        } catch (...) {
        }
        try {
            if (dev) SoapySDR::Device::unmake(dev);
        } catch (...) {
        }
    }
};

Source::Source(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Source::~Source() = default;

std::unique_ptr<Source> Source::open(const Settings& s, Status& st)
{
    st = Status{};
    try {
        auto impl = std::make_unique<Impl>();
        impl->channel = s.channel;
        try {
            impl->dev = SoapySDR::Device::make(s.args);
        } catch (const std::exception& e) {
            std::string m = e.what();
            if (m.find("no match") != std::string::npos)
                throw Fail{Error::kNoDevice, "no SoapySDR device matches '" + s.args +
                                                 "' (SoapySDRUtil --find lists the devices; is its module "
                                                 "installed and the device plugged in?)"};
            throw Fail{Error::kNoDevice, "cannot open the SoapySDR device '" + s.args + "': " + m};
        }
        if (!impl->dev) throw Fail{Error::kNoDevice, "cannot open the SoapySDR device '" + s.args + "'"};
        SoapySDR::Device& d = *impl->dev;
        const int rx = SOAPY_SDR_RX;
        const size_t ch = s.channel;
        const size_t nch = d.getNumChannels(rx);
        if (ch >= nch)
            throw Fail{Error::kUnsupported, "channel " + std::to_string(ch) + " does not exist (the device has " +
                                                std::to_string(nch) + " receive channel(s))"};
        if (!s.antenna.empty()) {
            auto ants = d.listAntennas(rx, ch);
            if (std::find(ants.begin(), ants.end(), s.antenna) == ants.end()) {
                std::string l;
                for (auto& a : ants) l += (l.empty() ? "" : ", ") + a;
                throw Fail{Error::kUnsupported, "antenna '" + s.antenna + "' is not offered (the device has " +
                                                    (l.empty() ? std::string("none") : l) + ")"};
            }
            d.setAntenna(rx, ch, s.antenna);
        }
        if (!std::isnan(s.rate)) {
            auto rl = d.getSampleRateRange(rx, ch);
            if (!std::isfinite(s.rate) || s.rate <= 0 || (!rl.empty() && !in_ranges(rl, s.rate)))
                throw Fail{Error::kUnsupported, "sample rate " + num(s.rate) +
                                                    " Hz is not supported (the device offers " +
                                                    ranges_text(rl, " Hz") + ")"};
            d.setSampleRate(rx, ch, s.rate);
            double got = d.getSampleRate(rx, ch);
            if (!close_to(got, s.rate))
                throw Fail{Error::kUnsupported, "sample rate " + num(s.rate) + " Hz is not supported (the device set " +
                                                    num(got) + " Hz)"};
        }
        if (!std::isnan(s.bandwidth)) {
            auto rl = d.getBandwidthRange(rx, ch);
            if (rl.empty())
                throw Fail{Error::kUnsupported, "the device does not set an analogue bandwidth (leave --bandwidth out)"};
            if (!std::isfinite(s.bandwidth) || !in_ranges(rl, s.bandwidth))
                throw Fail{Error::kUnsupported, "bandwidth " + num(s.bandwidth) +
                                                    " Hz is not supported (the device offers " +
                                                    ranges_text(rl, " Hz") + ")"};
            d.setBandwidth(rx, ch, s.bandwidth);
        }
        if (!std::isnan(s.freq)) {
            auto rl = d.getFrequencyRange(rx, ch);
            if (!std::isfinite(s.freq) || (!rl.empty() && !in_ranges(rl, s.freq)))
                throw Fail{Error::kUnsupported, "frequency " + num(s.freq) + " Hz is out of range (the device tunes " +
                                                    ranges_text(rl, " Hz") + ")"};
            d.setFrequency(rx, ch, s.freq);
        }
        if (s.agc >= 0) {
            if (!d.hasGainMode(rx, ch)) {
                if (s.agc == 1)
                    throw Fail{Error::kUnsupported, "the device has no automatic gain control (give a gain instead)"};
            } else {
                d.setGainMode(rx, ch, s.agc == 1);
            }
        }
        if (!std::isnan(s.gain)) {
            auto r = d.getGainRange(rx, ch);
            const double tol = 1e-9;
            if (!std::isfinite(s.gain) || s.gain < r.minimum() - tol || s.gain > r.maximum() + tol)
                throw Fail{Error::kUnsupported, "gain " + num(s.gain) + " dB is out of range (the device offers " +
                                                    num(r.minimum()) + ".." + num(r.maximum()) + " dB)"};
            if (s.agc < 0 && d.hasGainMode(rx, ch)) d.setGainMode(rx, ch, false);  // a set gain means no AGC
            d.setGain(rx, ch, s.gain);
        }
        auto formats = d.getStreamFormats(rx, ch);
        if (std::find(formats.begin(), formats.end(), SOAPY_SDR_CF32) == formats.end())
            throw Fail{Error::kUnsupported, "the device's driver does not deliver CF32 samples"};
        impl->stream = d.setupStream(rx, SOAPY_SDR_CF32, std::vector<size_t>{ch});
        if (!impl->stream) throw Fail{Error::kNoDevice, "the device refused to set up a receive stream"};
        int rc = d.activateStream(impl->stream);
        if (rc != 0)
            throw Fail{Error::kNoDevice, std::string("the device refused to start streaming: ") +
                                             SoapySDR::errToStr(rc)};
        impl->active = true;

        std::unique_ptr<Source> src(new Source(std::move(impl)));
        Applied& a = src->applied_;
        SoapySDR::Device& dv = *src->impl_->dev;
        a.driver = dv.getDriverKey();
        a.hardware = dv.getHardwareKey();
        a.rate = dv.getSampleRate(rx, ch);
        a.freq = dv.getFrequency(rx, ch);
        try {
            a.bandwidth = dv.getBandwidth(rx, ch);
        } catch (...) {
            a.bandwidth = 0;
        }
        a.gain = dv.getGain(rx, ch);
        a.agc = dv.hasGainMode(rx, ch) && dv.getGainMode(rx, ch);
        a.antenna = dv.getAntenna(rx, ch);
        a.has_time = dv.hasHardwareTime();
        for (auto& kv : dv.getHardwareInfo()) a.info.emplace_back(kv.first, kv.second);
        src->mtu_ = dv.getStreamMTU(src->impl_->stream);
        if (!(a.rate > 0) || !std::isfinite(a.rate))
            throw Fail{Error::kUnsupported, "the device reports no usable sample rate (give --rate)"};
        return src;
    } catch (const Fail& f) {
        st.error = f.e;
        st.message = f.msg;
    } catch (const std::bad_alloc&) {
        st.error = Error::kMemory;
        st.message = "out of memory";
    } catch (const std::exception& e) {
        st.error = Error::kUnsupported;
        st.message = std::string("the device refused a setting: ") + e.what();
    } catch (...) {
        st.error = Error::kUnsupported;
        st.message = "the device refused a setting";
    }
    return nullptr;
}

bool Source::write_setting(const std::string& key, const std::string& value, Status& st)
{
    st = Status{};
    try {
        impl_->dev->writeSetting(key, value);
        return true;
    } catch (const std::exception& e) {
        st.error = Error::kUnsupported;
        st.message = "setting '" + key + "' refused: " + e.what();
    } catch (...) {
        st.error = Error::kUnsupported;
        st.message = "setting '" + key + "' refused";
    }
    return false;
}

void Source::note_gap(GapKind k, int64_t lost, std::vector<Gap>& gaps)
{
    gaps.push_back(Gap{position_, lost, k});
    ++gap_count_;
    if (lost > 0) {
        lost_ += uint64_t(lost);
        position_ += lost;
    } else if (lost < 0 && k != GapKind::kClock) {
        ++unknown_;
    }
}

size_t Source::read(std::complex<float>* out, size_t n, int timeout_ms, int64_t* start, std::vector<Gap>& gaps,
                    Status& st)
{
    st = Status{};
    *start = position_;
    if (n == 0) return 0;
    Impl& im = *impl_;
    size_t got = 0;
    // What a previous read found past its end: the gaps, then the samples after them.
    if (!im.pending.empty() || im.carry_at < im.carry.size()) {
        for (const Gap& g : im.pending) {
            gaps.push_back(g);
            if (g.lost > 0) position_ += g.lost;
        }
        im.pending.clear();
        *start = position_;
        size_t k = std::min(n, im.carry.size() - im.carry_at);
        std::memcpy(static_cast<void*>(out), im.carry.data() + im.carry_at, k * sizeof(*out));
        im.carry_at += k;
        if (im.carry_at == im.carry.size()) {
            im.carry.clear();
            im.carry_at = 0;
        }
        got = k;
        position_ += int64_t(k);
        delivered_ += k;
        if (got == n || im.carry_at) return got;
    }
    if (dead_) {
        if (got) return got;
        st.error = Error::kLost;
        st.message = dead_msg_;
        return 0;
    }
    if (ended_) return got;

    using clock = std::chrono::steady_clock;
    const auto t_end = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    const double rate = applied_.rate;
    SoapySDR::Device& d = *im.dev;
    while (got < n) {
        if (hx_interrupted()) {
            if (got) return got;
            st.error = Error::kInterrupted;
            st.message = "interrupted";
            return 0;
        }
        long slice_us = long(hx_interrupt_latency_ms()) * 1000;
        if (slice_us <= 0) slice_us = 100000;
        if (timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(t_end - clock::now()).count();
            slice_us = std::max<long>(0, std::min<long>(slice_us, long(left)));
        }
        void* buffs[1] = {out + got};
        int flags = 0;
        long long t_ns = 0;
        int ret;
        try {
            ret = d.readStream(im.stream, buffs, n - got, flags, t_ns, slice_us);
        } catch (const std::exception& e) {
            dead_ = true;
            dead_msg_ = std::string("the device stopped streaming: ") + e.what();
            ret = 0;
        } catch (...) {
            dead_ = true;
            dead_msg_ = "the device stopped streaming";
            ret = 0;
        }
        if (!dead_ && ret > 0) {
            const size_t k = std::min(size_t(ret), n - got);
            std::vector<Gap> found;
            const int64_t before = position_;
            if (flags & SOAPY_SDR_HAS_TIME) {
                if (anchored_) {
                    const double span = double(t_ns - anchor_ns_) * rate * 1e-9;
                    const int64_t diff = int64_t(std::llround(span)) - since_anchor_;
                    if (overflow_pending_) note_gap(pending_kind_, std::max<int64_t>(diff, 0), found);
                    else if (diff > 0) note_gap(GapKind::kTime, diff, found);
                    else if (diff < 0) note_gap(GapKind::kClock, diff, found);
                } else if (overflow_pending_) {
                    note_gap(pending_kind_, -1, found);
                }
                anchored_ = true;
                anchor_ns_ = t_ns;
                since_anchor_ = 0;
            } else if (overflow_pending_) {
                note_gap(pending_kind_, -1, found);
                anchored_ = false;  // the loss is not measured: time stamps after it cannot be compared
            }
            overflow_pending_ = false;
            since_anchor_ += int64_t(k);
            if (!found.empty() && got) {
                // The samples just read lie beyond the gap: they start the next read.
                position_ = before;
                try {
                    im.carry.assign(out + got, out + got + k);
                } catch (...) {
                    st.error = Error::kMemory;
                    st.message = "out of memory";
                    return 0;
                }
                im.carry_at = 0;
                im.pending = std::move(found);
                if (flags & SOAPY_SDR_END_BURST) ended_ = true;  // after the carried samples
                return got;
            }
            for (const Gap& g : found) gaps.push_back(g);
            if (!got) *start = position_;
            got += k;
            position_ += int64_t(k);
            delivered_ += k;
            if (flags & SOAPY_SDR_END_BURST) {
                ended_ = true;
                return got;
            }
            continue;
        }
        if (!dead_) {
            if (ret == 0 || ret == SOAPY_SDR_TIMEOUT) {
                if (got) return got;
                if (timeout_ms >= 0 && clock::now() >= t_end) {
                    st.error = Error::kTimeout;
                    st.message = "no samples from the device within " + std::to_string(timeout_ms) + " ms";
                    return 0;
                }
                continue;
            }
            if (ret == SOAPY_SDR_OVERFLOW || ret == SOAPY_SDR_CORRUPTION) {
                if (ret == SOAPY_SDR_OVERFLOW) ++overflows_;
                // Its length is known once the next time stamp comes (a second
                // report before then is the same hole).
                if (!overflow_pending_) pending_kind_ = ret == SOAPY_SDR_OVERFLOW ? GapKind::kOverflow : GapKind::kCorruption;
                overflow_pending_ = true;
                continue;
            }
            if (ret == SOAPY_SDR_UNDERFLOW || ret == SOAPY_SDR_TIME_ERROR) continue;
            dead_ = true;
            dead_msg_ = std::string("the device stopped streaming: ") + SoapySDR::errToStr(ret) + " (rc=" +
                        std::to_string(ret) + ")";
        }
        if (got) return got;
        st.error = Error::kLost;
        st.message = dead_msg_;
        return 0;
    }
    return got;
}

}  // namespace hx::sdr
