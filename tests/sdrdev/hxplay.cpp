// hxplay: a SoapySDR device for the tests that plays a capture file.
//
// Loaded through SOAPY_SDR_PLUGIN_PATH. It plays the raw cf32 samples of
// `file` at the sample rate it is set to (in real time, or as fast as it is
// read with pace=0), stamps every packet with hardware time (sample index /
// rate, unless time=0) and ends the stream with END_BURST at the end of the
// file. On command it misbehaves the way real hardware does:
//
//   overflows=P:L/P:L...  at file sample P, drop L samples and report an overflow
//   gaps=P:L/...          at file sample P, drop L samples silently (time jumps)
//   clock=P:L/...         at file sample P, hardware time steps back by L samples
//   vanish=P              at file sample P the device is gone:
//   vanish_mode=error|throw|stall   readStream fails, throws, or never returns samples
//   mark=PATH             a stalled device creates PATH once it stalls (tests wait for it)
//   writeSetting("overflow", "L"), ("gap", "L"), ("vanish", "error"|"throw"|"stall")
//                         the same at the next packet
//
// Other arguments: rate (initial rate, default 1e6), mtu (samples per packet,
// default 8192), agc=0 (no gain mode), offset (bytes to skip at the start).
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Registry.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace {

using clock_type = std::chrono::steady_clock;

enum class Kind { kOverflow, kGap, kVanish, kClock };

struct Event {
    Kind kind;
    int64_t len;
};

std::string arg(const SoapySDR::Kwargs& a, const char* k, const char* dflt = "")
{
    auto it = a.find(k);
    return it == a.end() ? std::string(dflt) : it->second;
}

void parse_events(const std::string& text, Kind kind, std::multimap<int64_t, Event>& out)
{
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('/', i);
        if (j == std::string::npos) j = text.size();
        std::string item = text.substr(i, j - i);
        size_t c = item.find(':');
        if (c == std::string::npos) throw std::runtime_error("hxplay: events are P:L, not '" + item + "'");
        out.emplace(std::stoll(item.substr(0, c)), Event{kind, std::stoll(item.substr(c + 1))});
        i = j + 1;
    }
}

class Player : public SoapySDR::Device {
public:
    explicit Player(const SoapySDR::Kwargs& a)
    {
        path_ = arg(a, "file");
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("hxplay: cannot open " + path_);
        struct stat st {};
        ::fstat(fd_, &st);
        offset_ = std::stoll(arg(a, "offset", "0"));
        n_ = (int64_t(st.st_size) - offset_) / 8;
        rate_ = std::stod(arg(a, "rate", "1e6"));
        pace_ = arg(a, "pace", "1") != "0";
        time_ = arg(a, "time", "1") != "0";
        mtu_ = size_t(std::stoul(arg(a, "mtu", "8192")));
        has_agc_ = arg(a, "agc", "1") != "0";
        parse_events(arg(a, "overflows"), Kind::kOverflow, events_);
        parse_events(arg(a, "gaps"), Kind::kGap, events_);
        parse_events(arg(a, "clock"), Kind::kClock, events_);
        std::string v = arg(a, "vanish");
        if (!v.empty()) events_.emplace(std::stoll(v), Event{Kind::kVanish, 0});
        vanish_mode_ = arg(a, "vanish_mode", "error");
        mark_ = arg(a, "mark");
    }
    ~Player() override { ::close(fd_); }

    std::string getDriverKey() const override { return "hxplay"; }
    std::string getHardwareKey() const override { return "hxplay-file"; }
    SoapySDR::Kwargs getHardwareInfo() const override { return {{"file", path_}}; }
    size_t getNumChannels(const int dir) const override { return dir == SOAPY_SDR_RX ? 1 : 0; }

    std::vector<std::string> getStreamFormats(const int, const size_t) const override { return {SOAPY_SDR_CF32}; }
    std::string getNativeStreamFormat(const int, const size_t, double& full) const override
    {
        full = 1.0;
        return SOAPY_SDR_CF32;
    }
    SoapySDR::Stream* setupStream(const int dir, const std::string& format, const std::vector<size_t>& ch,
                                  const SoapySDR::Kwargs&) override
    {
        if (dir != SOAPY_SDR_RX || format != SOAPY_SDR_CF32 || ch.size() > 1 || (ch.size() == 1 && ch[0] != 0))
            throw std::runtime_error("hxplay: one CF32 receive channel only");
        return reinterpret_cast<SoapySDR::Stream*>(this);
    }
    void closeStream(SoapySDR::Stream*) override {}
    size_t getStreamMTU(SoapySDR::Stream*) const override { return mtu_; }
    int activateStream(SoapySDR::Stream*, const int, const long long, const size_t) override
    {
        t0_ = clock_type::now();
        pos0_ = pos_;
        return 0;
    }
    int deactivateStream(SoapySDR::Stream*, const int, const long long) override { return 0; }

    int readStream(SoapySDR::Stream*, void* const* buffs, const size_t numElems, int& flags, long long& timeNs,
                   const long timeoutUs) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        flags = 0;
        if (vanished_) return gone(timeoutUs);
        if (pos_ >= n_) {
            sleep_us(std::min<long>(timeoutUs, 1000));
            return SOAPY_SDR_TIMEOUT;
        }
        // injected misbehaviour due at this position
        if (cmd_overflow_ > 0) {
            pos_ += std::exchange(cmd_overflow_, 0);
            return SOAPY_SDR_OVERFLOW;
        }
        if (cmd_gap_ > 0) pos_ += std::exchange(cmd_gap_, 0);
        if (!cmd_vanish_.empty()) {
            vanish_mode_ = std::exchange(cmd_vanish_, std::string());
            vanished_ = true;
            return gone(timeoutUs);
        }
        while (!events_.empty() && events_.begin()->first <= pos_) {
            Event e = events_.begin()->second;
            events_.erase(events_.begin());
            if (e.kind == Kind::kVanish) {
                vanished_ = true;
                return gone(timeoutUs);
            }
            if (e.kind == Kind::kClock) {
                time_back_ += e.len;
                continue;
            }
            pos_ += e.len;
            if (e.kind == Kind::kOverflow) return SOAPY_SDR_OVERFLOW;
        }
        if (pos_ >= n_) {  // the file ended inside the dropped samples
            sleep_us(std::min<long>(timeoutUs, 1000));
            return SOAPY_SDR_TIMEOUT;
        }
        int64_t k = std::min<int64_t>(int64_t(std::min(numElems, mtu_)), n_ - pos_);
        if (!events_.empty()) k = std::min<int64_t>(k, events_.begin()->first - pos_);
        if (pace_) {
            auto ready = t0_ + std::chrono::duration_cast<clock_type::duration>(
                                   std::chrono::duration<double>(double(pos_ + k - pos0_) / rate_));
            auto now = clock_type::now();
            if (ready > now) {
                auto wait = std::chrono::duration_cast<std::chrono::microseconds>(ready - now).count();
                if (wait > timeoutUs) {
                    sleep_us(timeoutUs);
                    return SOAPY_SDR_TIMEOUT;
                }
                sleep_us(long(wait));
            }
        }
        ssize_t want = ssize_t(k * 8), got = ::pread(fd_, buffs[0], size_t(want), off_t(offset_ + pos_ * 8));
        if (got != want) throw std::runtime_error("hxplay: read error");
        if (time_) {
            flags |= SOAPY_SDR_HAS_TIME;
            timeNs = std::llround(double(pos_ - time_back_) * 1e9 / rate_);
        }
        pos_ += k;
        if (pos_ >= n_) flags |= SOAPY_SDR_END_BURST;
        return int(k);
    }

    // rate, frequency, gain, bandwidth, antenna
    void setSampleRate(const int, const size_t, const double rate) override
    {
        if (!(rate >= 1e3 && rate <= 1e8)) throw std::runtime_error("hxplay: rate out of range");
        std::lock_guard<std::mutex> lock(mu_);
        rate_ = rate;
        t0_ = clock_type::now();
        pos0_ = pos_;
    }
    double getSampleRate(const int, const size_t) const override { return rate_; }
    SoapySDR::RangeList getSampleRateRange(const int, const size_t) const override
    {
        return {SoapySDR::Range(1e3, 1e8)};
    }
    std::vector<double> listSampleRates(const int, const size_t) const override { return {1e6, 2e6, 10e6, 20e6}; }
    void setFrequency(const int, const size_t, const double f, const SoapySDR::Kwargs&) override { freq_ = f; }
    double getFrequency(const int, const size_t) const override { return freq_; }
    SoapySDR::RangeList getFrequencyRange(const int, const size_t) const override
    {
        return {SoapySDR::Range(1e6, 6e9)};
    }
    bool hasGainMode(const int, const size_t) const override { return has_agc_; }
    void setGainMode(const int, const size_t, const bool on) override { agc_ = on; }
    bool getGainMode(const int, const size_t) const override { return agc_; }
    void setGain(const int, const size_t, const double g) override { gain_ = g; }
    double getGain(const int, const size_t) const override { return gain_; }
    SoapySDR::Range getGainRange(const int, const size_t) const override { return SoapySDR::Range(0, 40); }
    void setBandwidth(const int, const size_t, const double bw) override { bw_ = bw; }
    double getBandwidth(const int, const size_t) const override { return bw_; }
    SoapySDR::RangeList getBandwidthRange(const int, const size_t) const override
    {
        return {SoapySDR::Range(1e5, 1e8)};
    }
    std::vector<std::string> listAntennas(const int, const size_t) const override { return {"RX", "CAL"}; }
    void setAntenna(const int, const size_t, const std::string& a) override { antenna_ = a; }
    std::string getAntenna(const int, const size_t) const override { return antenna_; }
    bool hasHardwareTime(const std::string&) const override { return time_; }

    // injection on command
    SoapySDR::ArgInfoList getSettingInfo() const override
    {
        SoapySDR::ArgInfoList l(3);
        l[0].key = "overflow";
        l[0].description = "drop this many samples at the next packet and report an overflow";
        l[1].key = "gap";
        l[1].description = "drop this many samples at the next packet silently";
        l[2].key = "vanish";
        l[2].description = "the device is gone: error, throw or stall";
        return l;
    }
    void writeSetting(const std::string& key, const std::string& value) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (key == "overflow") cmd_overflow_ = std::stoll(value);
        else if (key == "gap") cmd_gap_ = std::stoll(value);
        else if (key == "vanish") cmd_vanish_ = value.empty() ? "error" : value;
        else throw std::runtime_error("hxplay: no setting " + key);
    }
    std::string readSetting(const std::string& key) const override
    {
        if (key == "position") return std::to_string(pos_);
        return "";
    }

private:
    static void sleep_us(long us)
    {
        if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    int gone(long timeoutUs)
    {
        if (vanish_mode_ == "throw") throw std::runtime_error("hxplay: the device was unplugged");
        if (vanish_mode_ == "stall") {
            if (!mark_.empty()) {
                int fd = ::open(mark_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd >= 0) ::close(fd);
                mark_.clear();
            }
            sleep_us(timeoutUs);
            return SOAPY_SDR_TIMEOUT;
        }
        return SOAPY_SDR_STREAM_ERROR;
    }

    std::string path_;
    int fd_ = -1;
    int64_t offset_ = 0, n_ = 0, pos_ = 0, pos0_ = 0, time_back_ = 0;
    double rate_ = 1e6, freq_ = 1e9, gain_ = 0, bw_ = 1e6;
    bool pace_ = true, time_ = true, has_agc_ = true, agc_ = false;
    size_t mtu_ = 8192;
    std::string antenna_ = "RX";
    std::multimap<int64_t, Event> events_;
    std::string vanish_mode_, mark_;
    bool vanished_ = false;
    int64_t cmd_overflow_ = 0, cmd_gap_ = 0;
    std::string cmd_vanish_;
    clock_type::time_point t0_ = clock_type::now();
    mutable std::mutex mu_;
};

SoapySDR::KwargsList find_player(const SoapySDR::Kwargs& args)
{
    auto it = args.find("file");
    if (it == args.end() || ::access(it->second.c_str(), R_OK) != 0) return {};
    SoapySDR::Kwargs r = args;
    r["driver"] = "hxplay";
    r["label"] = "hxplay " + it->second;
    return {r};
}

SoapySDR::Device* make_player(const SoapySDR::Kwargs& args) { return new Player(args); }

SoapySDR::Registry register_player("hxplay", &find_player, &make_player, SOAPY_SDR_ABI_VERSION);

}  // namespace
