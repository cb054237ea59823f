"""The shared helpers of tests/conftest.py, loaded from its path: the module name
`conftest` belongs to whichever conftest.py pytest imported last."""
import importlib.util
import pathlib

_spec = importlib.util.spec_from_file_location(
    "halvex_tests_conftest", pathlib.Path(__file__).resolve().parents[1] / "conftest.py"
)
_shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_shared)

native = _shared.native
proto = _shared.proto
