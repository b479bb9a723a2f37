#!/usr/bin/env python3
"""Peak memory of tarn-cli against a gzip bomb.

A sandbox on loopback answers the login with a gzip stream of about 3 MB
that inflates to 3 GiB of spaces (the "gzipBomb" fault rule). tarn-cli
backup must end with a clear error and a non-zero exit; its peak RSS (GNU
time, largest process) is measured with --max-answer-size 64MiB (target:
under 200 MiB) and with the default cap of 1 GiB (target: bounded by the
cap, under 1 GiB + 64 MiB). The time-out is raised to 10 minutes so that
the inflation, which counts against it, ends at the cap.
Each figure is the median of three runs. Writes memory.json.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from measure import row, start_sandbox  # noqa: E402

BOMB = 3 << 30


def peak(argv, env, runs=3):
    """Median peak RSS (bytes), the wall time of the last run and its
    exit code and error text."""
    values = []
    with tempfile.NamedTemporaryFile("r") as report:
        for _ in range(runs):
            start = time.monotonic()
            r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *argv], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, env=env)
            wall = time.monotonic() - start
            report.seek(0)
            values.append(int(report.read().split()[-1]) * 1024)
    return statistics.median(values), wall, r.returncode, r.stderr.strip()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("build")
    ap.add_argument("out")
    a = ap.parse_args()
    tarn = os.path.join(a.build, "src/cmd/tarn-cli")
    sandbox = os.path.join(a.build, "tools/quillon-sandbox/quillon-sandbox")
    for b in (tarn, sandbox):
        if not os.access(b, os.X_OK):
            sys.exit(f"memory: {b} is missing; build with -DTARN_BENCH=ON first")
    os.makedirs(a.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tarn-memory-")
    faults = os.path.join(work, "faults.json")
    json.dump({"rules": [{"path": "/api/v1/auth/login", "gzipBomb": BOMB}]}, open(faults, "w"))
    log = open(os.path.join(work, "sandbox.log"), "w")
    proc, url = start_sandbox(sandbox, log, "--faults", faults)
    try:
        port = url.rsplit(":", 1)[1].split("/")[0]
        env = dict(os.environ, HOME=work, RIMU_PASSWORD="admin")
        base = [tarn, "backup", "--host", "127.0.0.1", "--port", port, "--user", "admin", "--timeout", "10m"]
        rows = []
        for label, extra, limit, target in (
                ("--max-answer-size 64MiB", ["--max-answer-size", "64MiB"], 200 << 20, "< 200 MiB"),
                ("default cap (1 GiB)", [], (1 << 30) + (64 << 20), "< cap + 64 MiB")):
            rss, wall, code, err = peak(base + extra, env)
            print(f"{label}: peak RSS {rss / 2**20:.1f} MiB, {wall:.1f} s, exit {code}: {err}")
            if code == 0 or "beyond the limit" not in err:
                sys.exit(f"memory: the bomb did not end with the size error ({code}: {err})")
            rows.append(row("memory", f"gzip bomb (3 GiB), {label}: peak RSS", rss / 2**20, "MiB", target=target,
                            met=rss < limit, note=f"exit {code}, {wall:.1f} s"))
        json.dump(rows, open(os.path.join(a.out, "memory.json"), "w"), indent=1)
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
