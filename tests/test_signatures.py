"""Every class and method of the extension modules shows its real parameters
to help() and inspect.signature, and a constructor's signature is the one the
class accepts: built from its defaults (and a valid value for each required
parameter) it constructs."""
import inspect
import warnings

import numpy as np
import pytest

from halvex import capfile, detection, iqcast, kelvo

CODE = np.array([0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0], np.uint8)
REQUIRED = {"code": CODE, "acq_code": CODE, "data_code": CODE, "sync": CODE[:5], "marker": CODE[:7]}
# classes built elsewhere (a file or a NATS server) are only inspected
BUILDS = [kelvo.Despreader, kelvo.BurstDespreader, kelvo.Acquisition, kelvo.BurstAcquisition,
          kelvo.PolynomialPhaseEstimator, kelvo.BurstDemod, kelvo.KelvoReceiver, kelvo.AsyncKelvoReceiver,
          kelvo.KelvoBurstReceiver, detection.LockDet, detection.SyncFinder]


def classes():
    for mod in (kelvo, detection, capfile, iqcast):
        for name in dir(mod):
            obj = getattr(mod, name)
            if isinstance(obj, type) and not name.startswith("_"):
                yield obj


@pytest.mark.parametrize("cls", list(classes()), ids=lambda c: c.__name__)
def test_class_and_methods_have_signatures(cls):
    if issubclass(cls, BaseException):
        return  # exception types take the message of BaseException
    if cls is not iqcast.StreamBlock:  # made by StreamSource.recv, not by the caller
        inspect.signature(cls)
    for name, member in vars(cls).items():
        if (cls.__name__, name) in (("StreamSource", "recv"), ("SoapySource", "read")):
            continue  # their default (the source's timeout) has no Python spelling
        if callable(member) and (not name.startswith("_") or name in ("__enter__", "__exit__")):
            sig = inspect.signature(member)
            assert "self" in sig.parameters, name


@pytest.mark.parametrize("cls", BUILDS, ids=lambda c: c.__name__)
def test_constructor_signature_is_what_the_class_accepts(cls):
    kw = {}
    for p in inspect.signature(cls).parameters.values():
        kw[p.name] = REQUIRED[p.name] if p.default is inspect.Parameter.empty else p.default
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # an under-powered search warns; not the point here
        obj = cls(**kw)
    obj.destroy()
