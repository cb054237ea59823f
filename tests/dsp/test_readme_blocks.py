"""The README's "Building blocks" example runs as written."""
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_building_blocks_example_runs():
    text = README.read_text()
    section = text[text.index("## Building blocks"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    ns = {}
    exec(compile(code, "README.md (Building blocks)", "exec"), ns)
    assert ns["rx"].locked
    assert ns["rc"].stages == ("CIC(16)+FIR", "Resampler(0.768)")
    assert abs(ns["z"].size - 4800) <= 2
