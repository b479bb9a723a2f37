#!/usr/bin/env python3
"""Peak memory of tarn-cli against a gzip bomb.

A sandbox on loopback answers the login with a gzip stream of about 3 MB
that inflates to 3 GiB of spaces (the "gzipBomb" fault rule). tarn-cli
backup must end with a clear error and a non-zero exit; its peak RSS (GNU
time, largest process) is measured with --max-answer-size 64MiB (target:
under 200 MiB) and with the default cap of 1 GiB (target: bounded by the
cap, under 1 GiB + 64 MiB). The time-out is raised to 10 minutes so that
the inflation, which counts against it, ends at the cap.
Then a 1 MB gzip document holding 1000 MiB of white space before a valid
document is read by `validate` (target: under 1 GiB + 64 MiB, about the
text's own size). Each figure is the median of three runs. Writes
memory.json.
"""
import argparse
import gzip
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from measure import peak, programs, row, start_sandbox  # noqa: E402

BOMB = 3 << 30


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("build")
    ap.add_argument("out")
    a = ap.parse_args()
    tarn, sandbox = programs(a.build, "memory")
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
        # A 1 MB gzip file that holds 1000 MiB of white space before a valid
        # document: read within the default cap, in about the room of the
        # text itself (the validator keeps no copy of the white space).
        spaces = os.path.join(work, "spaces.json.gz")
        with gzip.open(spaces, "wb", compresslevel=9) as f:
            block = b" " * (1 << 20)
            for _ in range(1000):
                f.write(block)
            f.write(b'{"proxy": "http://proxy.example:3128"}')
        rss, wall, code, err = peak([tarn, "validate", "-i", spaces], env)
        print(f"white space (1000 MiB in a 1 MB gzip): peak RSS {rss / 2**20:.1f} MiB, {wall:.1f} s, exit {code}")
        if code != 0:
            sys.exit(f"memory: the white-space document was not read ({code}: {err})")
        rows.append(row("memory", "1000 MiB of white space in a 1 MB gzip, validate: peak RSS", rss / 2**20, "MiB",
                        target="< cap + 64 MiB", met=rss < (1 << 30) + (64 << 20), note=f"{wall:.1f} s"))
        json.dump(rows, open(os.path.join(a.out, "memory.json"), "w"), indent=1)
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
