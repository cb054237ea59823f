// GNU Radio 3.10 peers timed on their own work: each function runs one
// block's (or kernel's) processing on n samples `reps` times and returns the
// best time per input sample in nanoseconds. Built as a shared object by
// bench/peers.py against the system's gnuradio-dev. Kernels are called
// directly; blocks whose work needs the scheduler run in a flowgraph whose
// source-to-sink cost is subtracted.
#include <gnuradio/blocks/null_sink.h>
#include <gnuradio/blocks/rotator.h>
#include <gnuradio/blocks/vector_source.h>
#include <gnuradio/top_block.h>
#include <gnuradio/digital/costas_loop_cc.h>
#include <gnuradio/filter/fir_filter.h>
#include <gnuradio/filter/firdes.h>
#include <gnuradio/filter/rational_resampler.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace {

template <class F>
double best_ns(F&& run, long n, int reps)
{
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        run();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    return best / double(n);
}

std::vector<gr_complex> noise(long n)
{
    std::mt19937 g(1);
    std::normal_distribution<float> d(0.0f, 0.5f);
    std::vector<gr_complex> x(static_cast<size_t>(n));
    for (auto& v : x) v = gr_complex(d(g), d(g));
    return x;
}

}  // namespace

extern "C" {

// fir_filter_ccf with `ntaps` real taps decimating by `decim` (the kernel of
// fir_filter_ccf(decim, taps)).
double gr_fir_decim(const float* taps_in, int ntaps, int decim, long n, int reps)
{
    std::vector<float> taps(taps_in, taps_in + ntaps);
    gr::filter::kernel::fir_filter_ccf f(taps);
    auto x = noise(n + ntaps);
    long nout = n / decim;
    std::vector<gr_complex> y(static_cast<size_t>(nout));
    return best_ns([&] { f.filterNdec(y.data(), x.data(), nout, unsigned(decim)); }, n, reps);
}

// rotator_cc's kernel: x * exp(j phase), the phase advancing 0.01 rad a sample.
double gr_rotator(double rad, long n, int reps)
{
    gr::blocks::rotator r;
    r.set_phase_incr(std::exp(gr_complex(0.0f, float(rad))));
    auto x = noise(n);
    std::vector<gr_complex> y(static_cast<size_t>(n));
    return best_ns([&] { r.rotateN(y.data(), x.data(), int(n)); }, n, reps);
}

// A block on n samples in a flowgraph (vector source, block, null sink) less
// the same flowgraph without the block: for blocks whose work needs the
// scheduler (stream tags, consume).
double flow_ns(gr::basic_block_sptr blk, size_t out_size, long n, int reps)
{
    auto x = noise(n);
    auto run = [&](bool with) {
        auto tb = gr::make_top_block("peer");
        auto src = gr::blocks::vector_source_c::make(x, false);
        auto sink = gr::blocks::null_sink::make(with ? out_size : sizeof(gr_complex));
        if (with) {
            tb->connect(src, 0, blk, 0);
            tb->connect(blk, 0, sink, 0);
        } else {
            tb->connect(src, 0, sink, 0);
        }
        return best_ns([&] { tb->run(); src->rewind(); }, n, reps);
    };
    const double base = run(false);
    return run(true) - base;
}

// costas_loop_cc (order 2, loop bandwidth bw).
double gr_costas(double bw, long n, int reps)
{
    return flow_ns(gr::digital::costas_loop_cc::make(float(bw), 2, false), sizeof(gr_complex), n, reps);
}

// rational_resampler_ccf(1, decim) with the taps GNU Radio designs for it
// (fractional bandwidth 0.4, Kaiser beta 7).
double gr_rational(int decim, long n, int reps)
{
    return flow_ns(gr::filter::rational_resampler_ccf::make(1, unsigned(decim)), sizeof(gr_complex), n, reps);
}

int gr_rational_taps(int decim)
{
    return int(gr::filter::rational_resampler_ccf::make(1, unsigned(decim))->taps().size());
}
}
