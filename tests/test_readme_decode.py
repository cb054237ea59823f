"""The README's "Decode a capture" examples, run as written (the waveform
file from its TOML block): every command must succeed."""
import os
import re
import shlex
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(__file__), "..", "README.md")


def section():
    text = open(README, encoding="utf-8").read()
    a = text.index("## Decode a capture")
    b = text.index("\n## ", a + 1)
    return text[a:b]


def test_decode_a_capture_examples_run(tmp_path):
    pytest.importorskip("matplotlib")  # the examples draw plots
    s = section()
    sh = re.findall(r"```sh\n(.*?)```", s, re.S)
    toml = re.findall(r"```toml\n(.*?)```", s, re.S)
    assert sh and toml
    (tmp_path / "link.toml").write_text(toml[0])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    ran = 0
    for block in sh:
        for line in block.splitlines():
            cmd = shlex.split(line, comments=True)
            if not cmd:
                continue
            assert cmd[0] == "halvex", line
            r = subprocess.run([sys.executable, "-m", "halvex", *cmd[1:]], cwd=tmp_path, env=env,
                               capture_output=True, text=True, timeout=600)
            assert r.returncode == 0, (line, r.stderr)
            ran += 1
    assert ran >= 8
    assert (tmp_path / "c.decoded.sigmf-meta").exists() and (tmp_path / "leo-plots" / "tracking.png").exists()
    assert "3 of 32" not in open(tmp_path / "gps.jsonl").read()  # a jsonl of records, not the table
