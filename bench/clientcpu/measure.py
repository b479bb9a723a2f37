#!/usr/bin/env python3
"""Client CPU of a restore, per pushed entry, and the effect of --jobs.

- CPU (user + system, GNU time) of `tarn-cli restore` with its default
  --jobs, per pushed entry, beside bare_restore (libcurl multi, the same
  POST bodies over as many kept connections, nothing else) in alternating
  rounds; the sandbox is emptied before every run. The sandbox's own CPU per
  entry is reported beside it.
- wall time and client CPU of the same restore with --jobs 1, 2, 4, 8 and
  16, on loopback and against a sandbox answering after 5 ms.

Writes clientcpu.json. TARN_BENCH_CPU_TENANTS sets the tenants of the
loopback runs (default 10,000), TARN_BENCH_CPU_SLOW_TENANTS those of the
5 ms runs (default 2,000: --jobs 1 takes 5 ms per tenant).
"""
import argparse
import json
import os
import secrets
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from measure import programs, row, start_sandbox  # noqa: E402

JOBS = (1, 2, 4, 8, 16)
DEFAULT_JOBS = 8  # tarn-cli restore's default


def sandbox_cpu(pid):
    """User + system seconds the sandbox process has used so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(argv, env=None):
    """(user + system s, wall s, peak RSS bytes) of one run that must succeed."""
    with tempfile.NamedTemporaryFile("r") as report:
        r = subprocess.run(["/usr/bin/time", "-f", "%U %S %e %M", "-o", report.name, *argv],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
        if r.returncode != 0:
            sys.exit(f"clientcpu: {' '.join(argv)} failed with {r.returncode}: {r.stderr.strip()[-500:]}")
        u, s, e, m = report.read().split()[-4:]
    return float(u) + float(s), float(e), int(m) * 1024


def reset(url):
    subprocess.run(["curl", "-sf", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{}",
                    f"{url}/_sandbox/state", "-o", "/dev/null"], check=True)
    subprocess.run(["curl", "-sf", "-X", "DELETE", f"{url}/_sandbox/requests", "-o", "/dev/null"], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("TARN_BENCH_ROUNDS", "5")))
    ap.add_argument("--tenants", type=int, default=int(os.environ.get("TARN_BENCH_CPU_TENANTS", "10000")))
    ap.add_argument("--slow-tenants", type=int, default=int(os.environ.get("TARN_BENCH_CPU_SLOW_TENANTS", "2000")))
    a = ap.parse_args()
    tarn, sandbox = programs(a.build, "clientcpu")
    bare = os.path.join(a.build, "bench/clientcpu/bare_restore")
    if not os.access(bare, os.X_OK):
        sys.exit(f"clientcpu: {bare} is missing; build with -DTARN_BENCH=ON first")
    os.makedirs(a.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tarn-clientcpu-")
    os.chmod(work, 0o700)
    user, password, token = "bench", secrets.token_hex(12), secrets.token_hex(16)
    env = dict(os.environ, RIMU_PASSWORD=password)

    def documents(n, name):
        """A document of n tenants (make_config.py's) and its bodies, one a line."""
        full = os.path.join(work, name + ".full.json")
        subprocess.run([sys.executable, os.path.join(HERE, "..", "e2e", "make_config.py"), "--tenants", str(n),
                        "--destinations", "0", "--storages", "0", full], check=True)
        tenants = json.load(open(full))["tenants"]
        os.remove(full)
        doc, lines = os.path.join(work, name + ".json"), os.path.join(work, name + ".bodies")
        json.dump({"tenants": tenants}, open(doc, "w"), separators=(",", ":"))
        with open(lines, "w") as f:
            for t in tenants:
                f.write(json.dumps(t, separators=(",", ":")) + "\n")
        return doc, lines, len(tenants)

    log = open(os.path.join(work, "sandbox.log"), "w")
    common = ["--user", user, "--password", password, "--token", token]
    fast, fast_url = start_sandbox(sandbox, log, *common)
    slow, slow_url = start_sandbox(sandbox, log, *common, "--latency", "5ms")
    rows = []
    try:
        def restore(url, doc, jobs=None):
            port = url.rsplit(":", 1)[1]
            argv = [tarn, "restore", "--quiet", "--host", "127.0.0.1", "--port", port, "--user", user, "-i", doc]
            return argv + (["--jobs", str(jobs)] if jobs else [])

        def run(url, pid, argv, n):
            """Client CPU per entry (us), wall (s), sandbox CPU per entry (us)."""
            reset(url)
            before = sandbox_cpu(pid)
            cpu, wall, _ = timed(argv, env)
            return cpu / n * 1e6, wall, (sandbox_cpu(pid) - before) / n * 1e6

        doc, bodies, n = documents(a.tenants, "tenants")
        api = fast_url + "/api/v1/tenants"
        sides = {"tarn-cli": restore(fast_url, doc), "bare": [bare, api, token, bodies, str(DEFAULT_JOBS)]}
        per = {k: [] for k in sides}
        box = {k: [] for k in sides}
        walls = {k: [] for k in sides}
        for i in range(a.rounds):
            for name in (sides if i % 2 == 0 else reversed(list(sides))):
                cpu, wall, sb = run(fast_url, fast.pid, sides[name], n)
                per[name].append(cpu)
                walls[name].append(wall)
                box[name].append(sb)
        t, b = statistics.median(per["tarn-cli"]), statistics.median(per["bare"])
        tw, bw = statistics.median(walls["tarn-cli"]), statistics.median(walls["bare"])
        print(f"restore of {n} tenants, {DEFAULT_JOBS} connections: client CPU per entry tarn-cli {t:.1f} us, "
              f"bare libcurl multi {b:.1f} us ({t / b:.2f}x); wall {tw:.2f} s vs {bw:.2f} s; sandbox CPU per "
              f"entry {statistics.median(box['tarn-cli']):.1f} us vs {statistics.median(box['bare']):.1f} us")
        rows.append(row("clientcpu", f"restore client CPU per pushed entry, {n} tenants, default --jobs "
                        f"({DEFAULT_JOBS})", t, "us", f"bare libcurl multi, {DEFAULT_JOBS} kept connections", b,
                        "<= 1.3x", t <= 1.3 * b,
                        note=f"wall {tw:.2f} s vs {bw:.2f} s; sandbox CPU per entry "
                             f"{statistics.median(box['tarn-cli']):.0f} us"))

        # --jobs on loopback and at 5 ms: one run per setting and round.
        slow_doc, _, sn = documents(a.slow_tenants, "slow")
        for label, url, pid, d, count in (("loopback", fast_url, fast.pid, doc, n),
                                          ("5 ms", slow_url, slow.pid, slow_doc, sn)):
            rounds = max(1, a.rounds // 2) if label == "5 ms" else a.rounds
            results = {}
            for j in JOBS:
                samples = [run(url, pid, restore(url, d, j), count) for _ in range(rounds)]
                results[j] = (statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples))
            base = results[DEFAULT_JOBS][1]
            for j in JOBS:
                cpu, wall = results[j]
                print(f"restore of {count} tenants, {label}, --jobs {j}: {wall:.2f} s, {count / wall:,.0f} "
                      f"tenants/s, client CPU {cpu:.1f} us per entry")
                rows.append(row("clientcpu", f"restore, {count} tenants, {label}, --jobs {j}", count / wall,
                                "tenants/s", f"--jobs {DEFAULT_JOBS} (default)", count / base,
                                note=f"client CPU {cpu:.0f} us per entry"))
                rows[-1]["higher_is_better"] = True
    finally:
        for p in (fast, slow):
            p.terminate()
            p.wait()
        subprocess.run(["rm", "-rf", work])
    json.dump(rows, open(os.path.join(a.out, "clientcpu.json"), "w"), indent=1)


if __name__ == "__main__":
    main()
