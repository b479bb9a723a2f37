#!/usr/bin/env python3
"""How tarn-cli's time and memory grow with the size of the configuration.

At 1,000, 10,000 and 100,000 tenants (and 1,000,000 with
TARN_BENCH_SCALE=full), with destinations and storages in the proportions of
the end-to-end document (one destination per five tenants, one storage per
fifty; bench/e2e/make_config.py), wall time and peak RSS (GNU time: the
largest process of the tree) of:

- `backup` from a sandbox holding the configuration, beside curl + jq
  (bench/e2e/curl_backup.sh);
- `restore` of the document into an empty sandbox with the default --jobs
  and with --jobs 16, beside `curl --parallel --parallel-max N -K` sending
  the same requests over N kept connections;
- `diff` of the document against the sandbox holding it, and
  `restore --sync` of it there (a comparison that finds nothing to send);
- `validate` of the document, beside `jq empty` (reading the JSON only).

Each figure is the median of 3 runs up to 10,000 tenants and of one run
above. Writes scale.json (rows of the summary table), scale.md (the growth
table), scale.tsv and, when gnuplot is installed, scale.png (time and
memory against size, log scales).
"""
import argparse
import json
import os
import secrets
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "e2e")
sys.path.insert(0, E2E)
from measure import programs, restore_batch, row, start_sandbox  # noqa: E402

DEFAULT_JOBS = 8  # tarn-cli restore's default


def timed(argv, env=None, ok=(0,), stdout=subprocess.DEVNULL):
    """(wall s, peak RSS bytes) of one run whose exit code is in `ok`."""
    with tempfile.NamedTemporaryFile("r") as report:
        r = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", report.name, *argv], stdout=stdout,
                           stderr=subprocess.PIPE, text=True, env=env)
        if r.returncode not in ok:
            sys.exit(f"scale: {' '.join(argv)[:300]} failed with {r.returncode}: {r.stderr.strip()[-500:]}")
        wall, rss = report.read().split()[-2:]
    return float(wall), int(rss) * 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("build")
    ap.add_argument("out")
    full = os.environ.get("TARN_BENCH_SCALE", "") == "full"
    sizes = os.environ.get("TARN_BENCH_SCALE_SIZES", "1000 10000 100000" + (" 1000000" if full else ""))
    ap.add_argument("--sizes", default=sizes)
    a = ap.parse_args()
    tarn, sandbox = programs(a.build, "scale")
    os.makedirs(a.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tarn-scale-")
    os.chmod(work, 0o700)
    user, password, token = "bench", secrets.token_hex(12), secrets.token_hex(16)
    env = dict(os.environ, RIMU_PASSWORD=password)
    os.environ["RIMU_PASSWORD"] = password
    log = open(os.path.join(work, "sandbox.log"), "w")
    target, target_url = start_sandbox(sandbox, log, "--user", user, "--password", password, "--token", token)
    reset = [os.path.join(E2E, "reset_sandbox.sh"), target_url]

    def cli(url, *args):
        return [tarn, *args, "--host", "127.0.0.1", "--port", url.rsplit(":", 1)[1], "--user", user, *longer]

    longer = []
    table = []  # (tenants, MiB, command, wall, rss, alternative, alt wall, alt rss)
    rows = []
    try:
        for n in (int(s) for s in sizes.split()):
            runs = 3 if n <= 10000 else 1
            # A list of a million tenants takes longer than the default
            # 10-second time-out of a request to arrive.
            longer = ["--timeout", "10m"] if n >= 1000000 else []
            doc = os.path.join(work, f"config-{n}.json")
            subprocess.run([sys.executable, os.path.join(E2E, "make_config.py"), "--tenants", str(n),
                            "--destinations", str(max(1, n // 5)), "--storages", str(max(1, n // 50)), doc],
                           check=True)
            mib = os.path.getsize(doc) / 2**20
            source, source_url = start_sandbox(sandbox, log, "--user", user, "--password", password, "--config",
                                               doc)
            try:
                parsed = json.load(open(doc))
                batch = os.path.join(work, "restore.curl")
                pushed = restore_batch(parsed, target_url, user, password, token, batch)
                del parsed

                def median(argv, ok=(0,), prepare=None, out=None):
                    walls, rsss = [], []
                    for _ in range(runs):
                        if prepare:
                            subprocess.run(prepare, check=True)
                        if out:
                            with open(out, "wb") as f:
                                w, m = timed(argv, env, ok, stdout=f)
                        else:
                            w, m = timed(argv, env, ok)
                        walls.append(w)
                        rsss.append(m)
                    return statistics.median(walls), statistics.median(rsss)

                def add(command, mine, alternative=None, theirs=None):
                    table.append((n, mib, command, *mine, alternative, *(theirs or (None, None))))
                    label = f"{command}, {n:,} tenants ({mib:.1f} MiB)"
                    if alternative:
                        rows.append(row("scale", label + ", wall", mine[0], "s", alternative, theirs[0],
                                        note=f"peak RSS {mine[1] / 2**20:.0f} MiB vs {theirs[1] / 2**20:.0f} MiB"))
                    else:
                        rows.append(row("scale", label + ", wall", mine[0], "s",
                                        note=f"peak RSS {mine[1] / 2**20:.0f} MiB"))
                    alt = f"; {alternative} {theirs[0]:.2f} s, {theirs[1] / 2**20:.0f} MiB" if alternative else ""
                    print(f"{n} tenants: {command} {mine[0]:.2f} s, {mine[1] / 2**20:.0f} MiB{alt}", flush=True)

                backup_out = os.path.join(work, "backup.json")
                add("backup", median(cli(source_url, "backup"), out=backup_out), "curl + jq",
                    median([os.path.join(E2E, "curl_backup.sh"), source_url, user, work], out=backup_out))
                for jobs in (DEFAULT_JOBS, 16):
                    mine = median(cli(target_url, "restore", "--quiet", "-i", doc) +
                                  ([] if jobs == DEFAULT_JOBS else ["--jobs", str(jobs)]), prepare=reset)
                    theirs = median(["curl", "--parallel", "--parallel-max", str(jobs), "-K", batch], prepare=reset)
                    name = f"restore (default --jobs {jobs})" if jobs == DEFAULT_JOBS else f"restore --jobs {jobs}"
                    add(name, mine, f"curl --parallel-max {jobs}", theirs)
                add("diff", median(cli(source_url, "diff", "-i", doc), ok=(0, 2)))
                # The service already holds the document: the comparison
                # is the whole run.
                add("restore --sync", median(cli(source_url, "restore", "--sync", "--quiet", "-i", doc)))
                add("validate", median([tarn, "validate", "-i", doc]), "jq empty", median(["jq", "empty", doc]))
                print(f"{n} tenants: {pushed} entries pushed per restore", flush=True)
            finally:
                source.terminate()
                source.wait()
                os.remove(doc)
    finally:
        target.terminate()
        target.wait()
        subprocess.run(["rm", "-rf", work])

    json.dump(rows, open(os.path.join(a.out, "scale.json"), "w"), indent=1)
    lines = ["| Tenants | Document | Command | Wall | Peak RSS | Alternative | Its wall | Its peak RSS | Wall ratio |",
             "|---:|---:|---|---:|---:|---|---:|---:|---:|"]
    for n, mib, cmd, w, m, alt, aw, am in table:
        other = (f"{alt} | {aw:.2f} s | {am / 2**20:,.0f} MiB | {w / aw:.2f}x" if alt else " | | | ")
        lines.append(f"| {n:,} | {mib:,.1f} MiB | {cmd} | {w:.2f} s | {m / 2**20:,.0f} MiB | {other} |")
    open(os.path.join(a.out, "scale.md"), "w").write("\n".join(lines) + "\n")
    print("\n".join(lines))

    # One line per size, one column pair (time, memory) per command.
    names = []
    for _, _, cmd, _, _, alt, _, _ in table:
        for x in (cmd, alt):
            if x and x not in names:
                names.append(x)
    data = os.path.join(a.out, "scale.tsv")
    with open(data, "w") as f:
        f.write("tenants\t" + "\t".join(f'"{x} (s)"\t"{x} (MiB)"' for x in names) + "\n")
        for n in sorted({t[0] for t in table}):
            cells = {}
            for tn, _, cmd, w, m, alt, aw, am in table:
                if tn != n:
                    continue
                cells[cmd] = (w, m / 2**20)
                if alt:
                    cells[alt] = (aw, am / 2**20)
            f.write(f"{n}\t" + "\t".join("%.3f\t%.1f" % cells[x] if x in cells else "NaN\tNaN" for x in names) +
                    "\n")
    if shutil.which("gnuplot"):
        png = os.path.join(a.out, "scale.png")
        cols = len(names)
        script = f"""
set terminal pngcairo size 1400,600 font ',10' noenhanced
set output {json.dumps(png)}
set datafile separator tab
set key autotitle columnhead
set logscale xy
set grid
set key left top font ',8'
set multiplot layout 1,2
set title 'Wall time against size'
set xlabel 'tenants'
set ylabel 'seconds'
plot for [i=0:{cols - 1}] {json.dumps(data)} using 1:(column(2+2*i)) with linespoints title columnhead(2+2*i)
set title 'Peak RSS against size'
set ylabel 'MiB'
plot for [i=0:{cols - 1}] {json.dumps(data)} using 1:(column(3+2*i)) with linespoints title columnhead(3+2*i)
unset multiplot
"""
        r = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        if r.returncode != 0:
            print(f"scale: gnuplot failed: {r.stderr.strip()}", file=sys.stderr)
        else:
            print(f"plot: {png}")
    else:
        print("scale: gnuplot is missing (scripts/setup.sh bench installs it); no plot", file=sys.stderr)


if __name__ == "__main__":
    main()
