#!/usr/bin/env python3
"""End-to-end figures of tarn-cli beside the shell tools doing the same work.

Starts two sandboxes on loopback (one holding a large generated
configuration, one empty), then measures, in alternating rounds so that
both sides of a ratio see the same machine load:

- `backup` of the large configuration vs curl + jq composing the document
  (wall time; peak RSS in separate runs);
- `restore` of that document into the empty sandbox vs one curl with a
  `--next` per request (wall time per pushed entry; the sandbox is emptied
  before every run);
- `--version` and `--help` vs `curl --version` (wall time and peak RSS).

Wall times come from hyperfine (one invocation per round, the order of the
commands swapped every round); the figure is the median over the rounds.
Writes e2e.json (rows for the summary table) into the output folder.
"""
import argparse
import json
import os
import secrets
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def programs(build, area):
    """The paths of tarn-cli and the sandbox in `build`; ends the run when
    one is missing."""
    tarn = os.path.join(build, "src/cmd/tarn-cli")
    sandbox = os.path.join(build, "tools/quillon-sandbox/quillon-sandbox")
    for b in (tarn, sandbox):
        if not os.access(b, os.X_OK):
            sys.exit(f"{area}: {b} is missing; build with -DTARN_BENCH=ON first")
    return tarn, sandbox


def start_sandbox(binary, log, *args):
    """A sandbox on a free loopback port (HTTP or HTTPS), and its URL."""
    p = subprocess.Popen([binary, "--host", "127.0.0.1", "--port", "0", *args],
                         stdout=subprocess.PIPE, stderr=log, text=True)
    line = p.stdout.readline().strip()
    if not line.startswith(("http://", "https://")):
        p.kill()
        sys.exit(f"bench: the sandbox did not start ({line!r})")
    return p, line


def hyperfine_round(commands, runs, prepare=None, workdir="."):
    """One hyperfine invocation over all commands; gives name -> median s."""
    out = os.path.join(workdir, "hyperfine.json")
    cmd = ["hyperfine", "-N", "--runs", str(runs), "--style", "none", "--output", "null",
           "--export-json", out]
    if prepare:
        cmd += ["--prepare", prepare]
    for name, line in commands:
        cmd += ["--command-name", name]
    cmd += [line for _, line in commands]
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit(f"e2e: hyperfine failed: {r.stderr.strip()}")
    results = json.load(open(out))["results"]
    return {res["command"]: statistics.median(res["times"]) for res in results}


def alternate(commands, rounds, runs=1, prepare=None, workdir="."):
    """Rounds of hyperfine with the command order reversed every other round."""
    times = {n: [] for n, _ in commands}
    for i in range(rounds):
        order = commands if i % 2 == 0 else list(reversed(commands))
        for name, t in hyperfine_round(order, runs, prepare, workdir).items():
            times[name].append(t)
    return {n: statistics.median(v) for n, v in times.items()}, times


def peak(argv, env=None, runs=3):
    """Median peak RSS (bytes) of the largest process of the tree, from GNU
    time, with the wall time of the last run, its exit code and its error
    text. Measuring from this process would count the interpreter's own
    pages, which a forked child keeps until it executes the program."""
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


def peak_rss(argv, runs=3, env=None):
    """Median peak RSS (bytes) of a run that must succeed."""
    rss, _, code, _ = peak(argv, env, runs)
    if code != 0:
        sys.exit(f"e2e: {' '.join(argv)} failed with {code}")
    return rss


def curl_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def restore_batch(doc, base, user, password, token, path):
    """A curl config with the requests `restore` makes, in its order."""
    api = base + "/api/v1/"
    entries = []
    entries.append(("auth/login", json.dumps({"user": user, "password": password}, separators=(",", ":")), False))
    if doc.get("proxy"):
        entries.append(("proxy", json.dumps({"proxy": doc["proxy"]}, separators=(",", ":")), True))
    for d in doc.get("destinations") or []:
        entries.append(("notifier/emitters", json.dumps(d, separators=(",", ":")), True))
    for s in doc.get("storages") or []:
        entries.append(("storages", json.dumps(s, separators=(",", ":")), True))
    if doc.get("defaultCommander"):
        entries.append(("commander", json.dumps(doc["defaultCommander"], separators=(",", ":")), True))
    for t in doc.get("tenants") or []:
        entries.append(("tenants", json.dumps(t, separators=(",", ":")), True))
    with open(path, "w") as f:
        for i, (ref, body, authorized) in enumerate(entries):
            if i:
                f.write("next\n")
            f.write(f"url = {curl_quote(api + ref)}\n")
            f.write("silent\noutput = \"/dev/null\"\n")
            f.write('header = "Content-Type: application/json"\n')
            f.write('header = "Accept: application/json"\n')
            # Both sides keep their connection for the whole run.
            if authorized:
                f.write(f"header = {curl_quote('Authorization: Bearer ' + token)}\n")
            f.write(f"data-binary = {curl_quote(body)}\n")
    return len(entries) - 1


def row(area, figure, value, unit, alternative=None, alt_value=None, target=None, met=None, note=""):
    r = {"area": area, "figure": figure, "value": value, "unit": unit, "note": note}
    if alternative is not None:
        r.update(alternative=alternative, alt_value=alt_value, ratio=value / alt_value if alt_value else None)
    if target is not None:
        r.update(target=target, met=met)
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("TARN_BENCH_ROUNDS", "5")))
    ap.add_argument("--tenants", type=int, default=int(os.environ.get("TARN_BENCH_TENANTS", "10000")))
    a = ap.parse_args()
    tarn, sandbox = programs(a.build, "e2e")
    os.makedirs(a.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tarn-e2e-")
    os.chmod(work, 0o700)

    user = "bench"
    password = secrets.token_hex(12)
    token = secrets.token_hex(16)
    env = dict(os.environ, RIMU_PASSWORD=password)
    os.environ["RIMU_PASSWORD"] = password

    config = os.path.join(work, "config.json")
    subprocess.run([sys.executable, os.path.join(HERE, "make_config.py"), "--tenants", str(a.tenants), config],
                   check=True)
    log = open(os.path.join(work, "sandbox.log"), "w")
    source, source_url = start_sandbox(sandbox, log, "--user", user, "--password", password, "--config", config)
    target, target_url = start_sandbox(sandbox, log, "--user", user, "--password", password, "--token", token)
    rows = []
    try:
        def tarn_args(url, *cmd):
            port = url.rsplit(":", 1)[1]
            return [tarn, *cmd, "--host", "127.0.0.1", "--port", port, "--user", user]

        # The document the tool writes, also the input of the restore runs.
        document = os.path.join(work, "backup.json")
        with open(document, "wb") as f:
            subprocess.run(tarn_args(source_url, "backup"), stdout=f, env=env, check=True)
        doc_size = os.path.getsize(document)
        doc = json.load(open(document))
        counts = {k: len(doc.get(k) or []) for k in ("tenants", "destinations", "storages")}
        print(f"document: {doc_size / 2**20:.2f} MiB, {counts['tenants']} tenants, "
              f"{counts['destinations']} destinations, {counts['storages']} storages, "
              f"commander {'yes' if doc.get('defaultCommander') else 'no'}")

        # backup
        tool = shlex.join(tarn_args(source_url, "backup"))
        shell = shlex.join([os.path.join(HERE, "curl_backup.sh"), source_url, user, work])
        med, _ = alternate([("tarn-cli backup", tool), ("curl + jq", shell)], a.rounds, workdir=work)
        rss_tool = peak_rss(tarn_args(source_url, "backup"), env=env)
        rss_shell = peak_rss([os.path.join(HERE, "curl_backup.sh"), source_url, user, work], env=env)
        limit = 3 * doc_size + 16 * 2**20
        print(f"backup: tarn-cli {med['tarn-cli backup']*1e3:.0f} ms, curl + jq {med['curl + jq']*1e3:.0f} ms; "
              f"peak RSS {rss_tool/2**20:.1f} MiB (limit {limit/2**20:.1f}), curl + jq {rss_shell/2**20:.1f} MiB")
        rows.append(row("e2e", "backup wall time", med["tarn-cli backup"] * 1e3, "ms", "curl + jq",
                        med["curl + jq"] * 1e3, "faster", med["tarn-cli backup"] < med["curl + jq"]))
        rows.append(row("e2e", "backup peak RSS", rss_tool / 2**20, "MiB", "curl + jq (largest process)",
                        rss_shell / 2**20, f"< 3x document + 16 MiB = {limit/2**20:.1f} MiB", rss_tool < limit,
                        note=f"document {doc_size/2**20:.2f} MiB"))

        # restore
        batch = os.path.join(work, "restore.curl")
        pushed = restore_batch(doc, target_url, user, password, token, batch)
        reset = shlex.join([os.path.join(HERE, "reset_sandbox.sh"), target_url])
        # One job: the same requests as curl --next, one after another, in order.
        tool = shlex.join(tarn_args(target_url, "restore", "--jobs", "1", "-i", document))
        shell = shlex.join(["curl", "-K", batch])
        med, _ = alternate([("tarn-cli restore", tool), ("curl --next", shell)], a.rounds, prepare=reset,
                           workdir=work)
        per_tool = med["tarn-cli restore"] / pushed * 1e6
        per_shell = med["curl --next"] / pushed * 1e6
        print(f"restore: {pushed} entries; tarn-cli {per_tool:.0f} us/entry, curl --next {per_shell:.0f} us/entry, "
              f"ratio {per_tool/per_shell:.2f}")
        rows.append(row("e2e", f"restore wall time per pushed entry ({pushed} entries)", per_tool, "us",
                        "curl --next", per_shell, "<= 1.2x", per_tool <= 1.2 * per_shell))
        subprocess.run(reset, shell=True, check=True)

        # start-up
        med, _ = alternate([("tarn-cli --version", shlex.join([tarn, "--version"])),
                            ("tarn-cli --help", shlex.join([tarn, "--help"])),
                            ("curl --version", "curl --version")], a.rounds, runs=10, workdir=work)
        rss = {n: peak_rss(argv, runs=5) for n, argv in (("tarn-cli --version", [tarn, "--version"]),
                                                       ("tarn-cli --help", [tarn, "--help"]),
                                                       ("curl --version", ["curl", "--version"]))}
        base_t, base_m = med["curl --version"], rss["curl --version"]
        for n in ("tarn-cli --version", "tarn-cli --help"):
            print(f"{n}: {med[n]*1e3:.1f} ms, {rss[n]/2**20:.1f} MiB; curl --version {base_t*1e3:.1f} ms, "
                  f"{base_m/2**20:.1f} MiB")
            rows.append(row("e2e", f"{n} wall time", med[n] * 1e3, "ms", "curl --version", base_t * 1e3, "< 2x",
                            med[n] < 2 * base_t))
            rows.append(row("e2e", f"{n} peak RSS", rss[n] / 2**20, "MiB", "curl --version", base_m / 2**20,
                            "< 2x", rss[n] < 2 * base_m))
    finally:
        for p in (source, target):
            p.terminate()
            p.wait()
        subprocess.run(["rm", "-rf", work])
    json.dump(rows, open(os.path.join(a.out, "e2e.json"), "w"), indent=1)


if __name__ == "__main__":
    main()
