"""The demo (the README's main job) in each receiver mode, short: it must run to its summary
and report success on a clean synthetic signal."""
import pytest

from halvex import demo


@pytest.mark.parametrize("args, summary", [
    (["--bursts", "12", "--quiet"], "frames"),
    (["--receiver", "continuous", "--seconds", "0.6", "--quiet"], "summary:"),
    (["--receiver", "async", "--seconds", "0.6", "--quiet"], "summary:"),
])
def test_demo_modes_run_clean(capsys, args, summary):
    assert demo.main(args) == 0
    out = capsys.readouterr().out
    assert summary in out and "Traceback" not in out


def test_demo_refuses_bad_duration(capsys):
    assert demo.main(["--receiver", "async", "--seconds", "0"]) == 2
    assert "--seconds must be positive" in capsys.readouterr().err
