#!/usr/bin/env python3
"""Transport figures of tarn-cli restore against a local sandbox.

- restore of N tenants into a sandbox answering after 5 ms (--latency), with
  --jobs 8 and 16, beside `curl --parallel --parallel-max 8` (16) sending
  the same POSTs over kept connections, and beside --jobs 1;
- restore of N tenants over TLS without latency, --jobs 1, with kept
  connections and with a new connection per request
  (TARN_HTTP_FRESH_CONNECTIONS=1, the behaviour before connections were
  kept).

Each figure is the median of alternating hyperfine rounds (the target
sandbox is emptied before every run). Writes transport.json.
"""
import argparse
import json
import os
import secrets
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from measure import alternate, curl_quote, programs, row, start_sandbox  # noqa: E402


def make_pki(work):
    """A private authority and a certificate for 127.0.0.1."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca, key = os.path.join(work, "ca.pem"), os.path.join(work, "ca-key.pem")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
        "/CN=bench authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
        "keyUsage=critical,keyCertSign", "-keyout", key, "-out", ca)
    skey, csr, cert = (os.path.join(work, n) for n in ("server-key.pem", "server.csr", "server.pem"))
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", skey, "-out", csr)
    ext = os.path.join(work, "server.ext")
    open(ext, "w").write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", key, "-CAcreateserial", "-days", "1", "-extfile", ext,
        "-out", cert)
    return ca, cert, skey


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("TARN_BENCH_ROUNDS", "3")))
    ap.add_argument("--tenants", type=int, default=int(os.environ.get("TARN_BENCH_TRANSPORT_TENANTS", "10000")))
    a = ap.parse_args()
    tarn, sandbox = programs(a.build, "transport")
    os.makedirs(a.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tarn-transport-")
    os.chmod(work, 0o700)
    user, password, token = "bench", secrets.token_hex(12), secrets.token_hex(16)
    os.environ["RIMU_PASSWORD"] = password

    tenants = [{"id": f"00000000-0000-4000-8000-{i:012d}", "name": f"tenant {i}",
                "messaging": {"provider": "sip", "port": 5060 + i % 100}} for i in range(a.tenants)]
    document = os.path.join(work, "tenants.json")
    json.dump({"tenants": tenants}, open(document, "w"), separators=(",", ":"))

    log = open(os.path.join(work, "sandbox.log"), "w")
    common = ["--user", user, "--password", password, "--token", token]
    slow, slow_url = start_sandbox(sandbox, log, *common, "--latency", "5ms")
    ca, cert, key = make_pki(work)
    tls, tls_url = start_sandbox(sandbox, log, *common, "--tls-cert", cert, "--tls-key", key)
    rows = []
    try:
        def reset(url):
            extra = f"--cacert {shlex.quote(ca)} " if url.startswith("https") else ""
            return (f"curl -sf {extra}-X POST -H 'Content-Type: application/json' --data-binary '{{}}' "
                    f"{url}/_sandbox/state -o /dev/null")

        def restore(url, jobs, *extra):
            port = url.rsplit(":", 1)[1]
            return shlex.join([tarn, "restore", "--quiet", "--host", "127.0.0.1", "--port", port, "--user", user,
                               "--jobs", str(jobs), "-i", document, *extra])

        # The same POSTs for curl, over kept connections, 8 at a time.
        batch = os.path.join(work, "tenants.curl")
        with open(batch, "w") as f:
            for i, t in enumerate(tenants):
                if i:
                    f.write("next\n")
                f.write(f"url = {curl_quote(slow_url + '/api/v1/tenants')}\n")
                f.write('silent\noutput = "/dev/null"\n')
                f.write('header = "Content-Type: application/json"\n')
                f.write(f"header = {curl_quote('Authorization: Bearer ' + token)}\n")
                f.write(f"data-binary = {curl_quote(json.dumps(t, separators=(',', ':')))}\n")
        curl = shlex.join(["curl", "--parallel", "--parallel-max", "8", "-K", batch])
        curl16 = shlex.join(["curl", "--parallel", "--parallel-max", "16", "-K", batch])

        med, _ = alternate([("tarn-cli --jobs 8", restore(slow_url, 8)), ("curl --parallel 8", curl),
                            ("tarn-cli --jobs 16", restore(slow_url, 16)), ("curl --parallel 16", curl16),
                            ("tarn-cli --jobs 1", restore(slow_url, 1))], a.rounds, prepare=reset(slow_url),
                           workdir=work)
        j8, c8, j1 = med["tarn-cli --jobs 8"], med["curl --parallel 8"], med["tarn-cli --jobs 1"]
        j16, c16 = med["tarn-cli --jobs 16"], med["curl --parallel 16"]
        print(f"restore of {a.tenants} tenants at 5 ms: --jobs 8 {j8:.2f} s, curl --parallel 8 {c8:.2f} s, "
              f"--jobs 16 {j16:.2f} s, curl --parallel 16 {c16:.2f} s, --jobs 1 {j1:.2f} s")
        n = a.tenants
        rows.append(row("transport", f"restore throughput, {n} tenants at 5 ms, --jobs 8", n / j8, "tenants/s",
                        "curl --parallel --parallel-max 8 (keep-alive)", n / c8, ">= 1.0x", n / j8 >= n / c8))
        rows.append(row("transport", f"restore throughput, {n} tenants at 5 ms, --jobs 8", n / j8, "tenants/s",
                        "tarn-cli --jobs 1", n / j1, ">= 6x", j1 / j8 >= 6))
        rows.append(row("transport", f"restore throughput, {n} tenants at 5 ms, --jobs 16", n / j16, "tenants/s",
                        "curl --parallel --parallel-max 16 (keep-alive)", n / c16, ">= 1.0x", j16 <= c16))

        fresh = "TARN_HTTP_FRESH_CONNECTIONS=1 " + restore(tls_url, 1, "--tls", "--ca-cert", ca)
        kept = restore(tls_url, 1, "--tls", "--ca-cert", ca)
        med, _ = alternate([("kept connection", kept), ("new connection per request", f"sh -c {shlex.quote(fresh)}")],
                           a.rounds, prepare=reset(tls_url), workdir=work)
        k, f = med["kept connection"], med["new connection per request"]
        print(f"restore of {n} tenants over TLS, --jobs 1: kept connection {k:.2f} s, new connection per request "
              f"{f:.2f} s, {f / k:.1f}x")
        rows.append(row("transport", f"TLS restore throughput, {n} tenants, --jobs 1, kept connection", n / k,
                        "tenants/s", "a new connection per request (before)", n / f))
    finally:
        for p in (slow, tls):
            p.terminate()
            p.wait()
        subprocess.run(["rm", "-rf", work])
    json.dump(rows, open(os.path.join(a.out, "transport.json"), "w"), indent=1)


if __name__ == "__main__":
    main()
