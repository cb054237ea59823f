from hxsdr import hxplay, played  # noqa: F401  (fixtures)
