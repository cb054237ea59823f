/* The bare read loop of the SoapySDR source benchmark: one device opened by
 * its argument string, a CF32 receive stream read in blocks of `block`
 * samples until the driver ends it (END_BURST), nothing else. Prints the
 * samples read, the process CPU seconds and the wall seconds of the loop.
 * Built and run by bench/sdr_source.py. */
#include <SoapySDR/Device.h>
#include <SoapySDR/Formats.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double clk(clockid_t id)
{
    struct timespec t;
    clock_gettime(id, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
    double rate = atof(argv[2]);
    size_t block = (size_t)atol(argv[3]);
    SoapySDRDevice* d = SoapySDRDevice_makeStrArgs(argv[1]);
    if (!d) return 1;
    SoapySDRDevice_setSampleRate(d, SOAPY_SDR_RX, 0, rate);
    size_t ch = 0;
    SoapySDRStream* s = SoapySDRDevice_setupStream(d, SOAPY_SDR_RX, SOAPY_SDR_CF32, &ch, 1, NULL);
    if (!s) return 1;
    float* buf = malloc(block * 8);
    SoapySDRDevice_activateStream(d, s, 0, 0, 0);
    double c0 = clk(CLOCK_PROCESS_CPUTIME_ID), w0 = clk(CLOCK_MONOTONIC);
    unsigned long long total = 0;
    for (;;) {
        void* b[1] = {buf};
        int flags = 0;
        long long t = 0;
        int r = SoapySDRDevice_readStream(d, s, b, block, &flags, &t, 1000000);
        if (r > 0) total += (unsigned long long)r;
        else if (r != SOAPY_SDR_OVERFLOW) break;
        if (flags & SOAPY_SDR_END_BURST) break;
    }
    double c1 = clk(CLOCK_PROCESS_CPUTIME_ID), w1 = clk(CLOCK_MONOTONIC);
    printf("%llu %.9f %.9f\n", total, c1 - c0, w1 - w0);
    SoapySDRDevice_deactivateStream(d, s, 0, 0);
    SoapySDRDevice_closeStream(d, s);
    SoapySDRDevice_unmake(d);
    free(buf);
    return 0;
}
