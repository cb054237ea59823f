"""KelvoReceiver.tracked_doppler_hz: the tracked carrier (carrier loop plus
the M-PSK receiver's residual) follows a Doppler ramp, where doppler_hz
stays at the hit's grid value; 0.0 while searching; read the same way as
AsyncKelvoReceiver's."""
import numpy as np

from halvex import kelvo
from halvex import testsignal as ts


def test_tracked_doppler_follows_a_ramp():
    code = ts.gold(10, 3)
    cr, spc, sr, fs = 1.023e6, 2, 1000.0, 2.046e6
    rng = np.random.default_rng(3)
    syms = 1.0 - 2.0 * rng.integers(0, 2, 3000)
    f0, rate = 60.0, -25.0
    rx = kelvo.KelvoReceiver(code, chip_rate=cr, symbol_rate=sr, spc=spc, cn0_dbhz=45.0, doppler_uncertainty=150.0)
    assert rx.tracked_doppler_hz == 0.0
    block = 1 << 15
    errs = []
    for s in range(0, int(2.0 * fs), block):
        x = ts.continuous(code, block, chip_rate=cr, spc=spc, symbol_rate=sr, symbols=syms, doppler_hz=f0,
                          doppler_rate_hz=rate, chip0=500.5, symbol0=0.3, cn0_dbhz=45.0, seed=s, start=s)
        rx.steps(x)
        t = (s + block) / fs
        if t > 0.8:
            assert rx.tracking
            errs.append(rx.tracked_doppler_hz - (f0 + rate * t))
    errs = np.array(errs)
    assert np.sqrt(np.mean(errs ** 2)) < 3.0, errs
    # the hit's value stays on its grid (0 Hz here) while the carrier moved 60 Hz ... 10 Hz
    assert rx.doppler_hz == 0.0 and abs(rx.tracked_doppler_hz - 10.0) < 5.0
