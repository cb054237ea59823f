// A receive stream from an SDR through SoapySDR: one device, one channel,
// complex float32 samples, with every loss the driver lets us see accounted
// for at its place in the stream.
//
// Positions count samples on the device's own time line: the samples handed
// out plus the samples known to be lost before them. A gap record says where
// the time line has a hole (`position`) and how long it is (`lost`, -1 when
// the driver reported a loss without saying how much).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace hx::sdr {

enum class GapKind {
    kOverflow,    // the driver said its buffers overflowed
    kTime,        // hardware time stamps jumped ahead with no overflow said
    kCorruption,  // the driver said a packet was corrupt or lost
    kClock,       // hardware time went backwards (lost < 0: the overlap)
};
const char* gap_kind_name(GapKind k);

struct Gap {
    int64_t position = 0;  // time-line position of the first missing sample
    int64_t lost = 0;      // samples missing, -1 when unknown
    GapKind kind = GapKind::kOverflow;
};

// What open() sets; NaN (or a negative agc, an empty antenna) leaves the
// device's own setting.
struct Settings {
    std::string args;  // SoapySDR argument string ("driver=rtlsdr,serial=...")
    size_t channel = 0;
    double freq = std::numeric_limits<double>::quiet_NaN();
    double rate = std::numeric_limits<double>::quiet_NaN();
    double bandwidth = std::numeric_limits<double>::quiet_NaN();
    double gain = std::numeric_limits<double>::quiet_NaN();
    int agc = -1;  // 0 off, 1 on, -1 untouched
    std::string antenna;
};

// Failure classes, mapped to Python exceptions by the binding.
enum class Error {
    kNone,
    kNoDevice,     // nothing matches the arguments, or the driver refused to open it
    kUnsupported,  // a setting the device cannot take (rate, gain, antenna, ...)
    kLost,         // the device stopped streaming (unplugged, driver error)
    kTimeout,      // nothing arrived within the wait
    kInterrupted,  // the process-wide interrupt flag was raised
    kMemory,
};

struct Status {
    Error error = Error::kNone;
    std::string message;
};

// What the device runs with once open, read back from the driver.
struct Applied {
    std::string driver, hardware, antenna;
    double freq = 0, rate = 0, bandwidth = 0, gain = 0;
    bool agc = false;
    bool has_time = false;  // the driver can tell hardware time
    std::vector<std::pair<std::string, std::string>> info;  // hardware info
};

class Source {
public:
    // Opens the device, applies the settings (each checked against what the
    // device offers) and starts the stream. Null with `st` filled on failure.
    static std::unique_ptr<Source> open(const Settings& s, Status& st);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Fills out[0..n) with the next contiguous samples. Returns the count
    // (0 with `st` set on failure, or 0 at the end of a finite stream); a
    // read ends early at a gap, so one result is always contiguous on the
    // time line, starting at `*start`. Gaps found before the samples are
    // appended to `gaps`. Waits at most `timeout_ms` (negative: for ever)
    // for the first sample, in slices that look at the interrupt flag.
    size_t read(std::complex<float>* out, size_t n, int timeout_ms, int64_t* start, std::vector<Gap>& gaps,
                Status& st);

    // Writes a driver setting (SoapySDR writeSetting: bias tee, test modes, ...).
    bool write_setting(const std::string& key, const std::string& value, Status& st);

    const Applied& applied() const { return applied_; }
    bool ended() const { return ended_; }
    int64_t position() const { return position_; }  // time-line position of the next sample
    uint64_t delivered() const { return delivered_; }
    uint64_t overflows() const { return overflows_; }
    uint64_t lost() const { return lost_; }           // samples known lost
    uint64_t unknown_losses() const { return unknown_; }  // losses of unknown length
    uint64_t gap_count() const { return gap_count_; }
    size_t mtu() const { return mtu_; }

private:
    struct Impl;
    explicit Source(std::unique_ptr<Impl> impl);
    void note_gap(GapKind k, int64_t lost, std::vector<Gap>& gaps);

    std::unique_ptr<Impl> impl_;
    Applied applied_;
    bool ended_ = false;
    bool dead_ = false;
    std::string dead_msg_;
    int64_t position_ = 0;
    uint64_t delivered_ = 0, overflows_ = 0, lost_ = 0, unknown_ = 0, gap_count_ = 0;
    size_t mtu_ = 0;
    // hardware time bookkeeping
    bool anchored_ = false;
    long long anchor_ns_ = 0;
    int64_t since_anchor_ = 0;
    bool overflow_pending_ = false;  // a loss reported, its length not yet known
    GapKind pending_kind_ = GapKind::kOverflow;
};

}  // namespace hx::sdr
