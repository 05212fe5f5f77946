"""The demo (make demo) shows its call, all ten features of a few series, and the NumPy loop."""

import pathlib
import re
import sys

import numpy as np
from movra_frames import FEATURES

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def test_demo_shows_the_call_the_features_and_the_comparison(python):
    demo = str(EXAMPLES / "demo.py")
    run = python(f"import runpy; runpy.run_path({demo!r}, run_name='__main__')",
                 env={"MOVRA_NUM_THREADS": "3"}, timeout=300)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    assert ">>> features = movra.extract_features(fleet)" in out
    rows = {line.split()[0]: line.split()[1:] for line in out.splitlines()
            if line.split() and line.split()[0] in FEATURES}
    assert list(rows) == list(FEATURES)  # every feature, its whole name, in order

    # The series the table shows, as its two header lines name them, and their lengths as counts.
    machines = re.search(r"^ +(machine \d+ *)+$", out, re.M).group(0).split("machine")[1:]
    sensors = re.search(r"^feature +(.*)$", out, re.M).group(1).split()
    sys.path.insert(0, str(EXAMPLES))
    try:
        from demo import make_fleet
    finally:
        sys.path.remove(str(EXAMPLES))
    fleet = make_fleet(400)
    shown = [fleet[int(m)][s] for m, s in zip(machines, sensors)]
    assert rows["length"] == [str(a.size) for a in shown]
    assert rows["median"] == [f"{np.median(a):.4f}" for a in shown]

    assert re.search(r"movra\.extract_features, 3 worker threads +[\d.]+ ms", out)
    assert re.search(r"a plain NumPy loop .* +[\d.]+ ms", out)
    assert re.search(r"speed-up +[\d.]+ times", out)
