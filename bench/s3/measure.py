#!/usr/bin/env python3
"""Upload of a 45 MB document to moto_server, tarn-cli's S3 client beside curl.

run.sh starts moto_server on loopback with three unsigned calls allowed;
this script makes the access key with them (CreateUser, CreateAccessKey,
PutUserPolicy, as tests/support/s3_server.cpp does), creates a bucket,
writes a deterministic JSON document of TARN_BENCH_S3_MB MB (default 45)
and then alternates rounds (TARN_BENCH_ROUNDS, default 5; the order is
reversed every other round) of:

- bench/s3/s3_upload FILE BUCKET KEY: tarn::s3::Client::Put, 64 KiB pieces
  into 8 MiB multipart parts, each part's SHA-256 computed for its
  signature, settings from the AWS_* variables;
- curl --aws-sigv4 "aws:amz:us-east-1:s3" -T FILE: the same object in one
  PUT, its payload hash given as x-amz-content-sha256 (computed once here,
  before the rounds and outside the timing); the key pair is read from a
  private curl config file, so it is not on the command line;
- s3_upload again with a part size above the document's, so that the client
  too sends one PUT: it separates the cost of the multipart upload from the
  client's own.

Each upload runs under GNU time (peak RSS, user + system CPU) and is timed
from here; the object is deleted before and its size checked with boto3
head_object after every upload. Also printed: moto_server's CPU time per
upload, read from /proc. Writes s3.json (medians of wall time and peak RSS,
the ratios to curl) and s3_rounds.json (every round).
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from measure import row  # noqa: E402

import boto3  # noqa: E402
from botocore.config import Config  # noqa: E402

REGION = "us-east-1"
BUCKET = "tarn-bench"
PART = 8 << 20
# moto routes a call to IAM by the credential scope of its Authorization
# header, which it does not check while unsigned calls are allowed.
BOOTSTRAP_AUTHORIZATION = ("AWS4-HMAC-SHA256 Credential=bootstrap/20240101/us-east-1/iam/aws4_request, "
                           "SignedHeaders=host, Signature=0000")
POLICY = json.dumps({"Version": "2012-10-17",
                     "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]})


def iam(endpoint, **form):
    body = urllib.parse.urlencode(dict(form, Version="2010-05-08")).encode()
    req = urllib.request.Request(endpoint + "/", data=body, method="POST", headers={
        "Authorization": BOOTSTRAP_AUTHORIZATION, "Content-Type": "application/x-www-form-urlencoded"})
    # No proxy: everything stays on loopback.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=30) as answer:
            return answer.read()
    except OSError as e:
        sys.exit(f"s3: IAM {form['Action']} failed on moto_server: {e}")


def make_key(endpoint):
    """The access key (id, secret) that every later request is signed with."""
    iam(endpoint, Action="CreateUser", UserName="bench")
    answer = ET.fromstring(iam(endpoint, Action="CreateAccessKey", UserName="bench"))
    found = {el.tag.rsplit("}", 1)[-1]: el.text for el in answer.iter()}
    key, secret = found.get("AccessKeyId"), found.get("SecretAccessKey")
    if not key or not secret:
        sys.exit("s3: moto_server answered CreateAccessKey without a key")
    iam(endpoint, Action="PutUserPolicy", UserName="bench", PolicyName="all", PolicyDocument=POLICY)
    return key, secret


def make_document(path, size):
    """A JSON document of about `size` bytes: tenants with nested members,
    the same bytes on every run."""
    written = 0
    with open(path, "w") as f:
        f.write('{"tenants":[')
        i = 0
        while written < size:
            t = {"id": f"00000000-0000-4000-8000-{i:012d}", "name": f"tenant {i}",
                 "messaging": {"provider": "sip", "host": f"sip{i % 97}.example.test", "port": 5060 + i % 100,
                               "codecs": ["opus", "g722", "pcmu"][: 1 + i % 3]},
                 "contact": {"email": f"ops{i}@example.test", "phone": f"+1555{i % 10000000:07d}"},
                 "tags": [f"region-{i % 7}", f"tier-{i % 3}"], "active": i % 5 != 0}
            text = ("," if i else "") + json.dumps(t, separators=(",", ":"))
            f.write(text)
            written += len(text)
            i += 1
        f.write("]}\n")
    return os.path.getsize(path)


def cpu_seconds(pid):
    """User + system CPU of a process so far (0 when it cannot be read)."""
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("endpoint")
    ap.add_argument("work")
    ap.add_argument("--moto-pid", type=int, default=0)
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("TARN_BENCH_ROUNDS", "5")))
    ap.add_argument("--mb", type=int, default=int(os.environ.get("TARN_BENCH_S3_MB", "45")))
    a = ap.parse_args()
    uploader = os.path.join(a.build, "bench/s3/s3_upload")
    os.makedirs(a.out, exist_ok=True)
    load_before = os.getloadavg()

    key, secret = make_key(a.endpoint)
    s3 = boto3.client("s3", endpoint_url=a.endpoint, aws_access_key_id=key, aws_secret_access_key=secret,
                      region_name=REGION, config=Config(proxies={}, retries={"max_attempts": 1}))
    s3.create_bucket(Bucket=BUCKET)

    document = os.path.join(a.work, "document.json")
    size = make_document(document, a.mb * 1000 * 1000)
    parts = -(-size // PART)
    start = time.monotonic()
    digest = hashlib.sha256()
    with open(document, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    payload_hash = digest.hexdigest()
    hashing = time.monotonic() - start
    print(f"document: {size:,} bytes ({size / 2**20:.1f} MiB), {parts} parts of 8 MiB for tarn-cli; "
          f"its SHA-256 for curl computed once, before the rounds and outside the timing ({hashing:.2f} s)")

    # The children see the server and the key, and no proxy setting.
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and not k.startswith("AWS_")}
    env.update(AWS_ACCESS_KEY_ID=key, AWS_SECRET_ACCESS_KEY=secret, AWS_REGION=REGION, AWS_ENDPOINT_URL=a.endpoint)
    curl_config = os.path.join(a.work, "curl.conf")
    with open(os.open(curl_config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(f'user = "{key}:{secret}"\n')

    one_part = str(size // 2**20 + 1)
    names = ["tarn-cli", "curl", "tarn-cli, one PUT"]

    def command(name):
        object_key = f"bench/{names.index(name)}.json"
        if name == "tarn-cli":
            return object_key, [uploader, document, BUCKET, object_key]
        if name == "tarn-cli, one PUT":
            return object_key, [uploader, document, BUCKET, object_key, one_part]
        return object_key, ["curl", "-sS", "--fail", "-K", curl_config, "--aws-sigv4", f"aws:amz:{REGION}:s3",
                            "-H", f"x-amz-content-sha256: {payload_hash}", "-T", document, "-o", "/dev/null",
                            f"{a.endpoint}/{BUCKET}/{object_key}"]

    walls, rss, client_cpu, server_cpu = ({n: [] for n in names} for _ in range(4))
    with tempfile.NamedTemporaryFile("r", dir=a.work) as report:
        for i in range(a.rounds):
            order = names if i % 2 == 0 else list(reversed(names))
            for name in order:
                object_key, argv = command(name)
                s3.delete_object(Bucket=BUCKET, Key=object_key)
                cpu = cpu_seconds(a.moto_pid)
                start = time.monotonic()
                r = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", report.name, *argv], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                wall = time.monotonic() - start
                if r.returncode != 0:
                    lines = [l for l in r.stderr.splitlines() if l.strip() and not l.startswith("Command exited")]
                    sys.exit(f"s3: the {name} upload failed (exit {r.returncode}): "
                             f"{lines[-1] if lines else 'no message'}")
                server_cpu[name].append(cpu_seconds(a.moto_pid) - cpu)
                report.seek(0)
                kib, user, system = report.read().split()[-3:]
                rss[name].append(int(kib) / 1024)
                client_cpu[name].append(float(user) + float(system))
                got = s3.head_object(Bucket=BUCKET, Key=object_key)["ContentLength"]
                if got != size:
                    sys.exit(f"s3: after the {name} upload the object holds {got} bytes, not {size}")
                walls[name].append(wall)
                print(f"round {i + 1} {name}: {wall:.2f} s, peak RSS {rss[name][-1]:.1f} MiB, "
                      f"CPU {client_cpu[name][-1]:.2f} s, moto_server CPU {server_cpu[name][-1]:.2f} s")
    load_after = os.getloadavg()

    med = {n: statistics.median(v) for n, v in walls.items()}
    peak = {n: statistics.median(v) for n, v in rss.items()}
    cpu = {n: statistics.median(v) for n, v in server_cpu.items()}
    own = {n: statistics.median(v) for n, v in client_cpu.items()}
    t, c, t1 = med["tarn-cli"], med["curl"], med["tarn-cli, one PUT"]
    print(f"upload of {size / 1e6:.0f} MB, median of {a.rounds} rounds: tarn-cli {t:.2f} s "
          f"({size / 2**20 / t:.1f} MiB/s, {parts} parts), curl one PUT {c:.2f} s ({size / 2**20 / c:.1f} MiB/s), "
          f"ratio {t / c:.2f}; tarn-cli as one PUT {t1:.2f} s, ratio {t1 / c:.2f}")
    for label, values in (("peak RSS", {n: f"{v:.1f} MiB" for n, v in peak.items()}),
                          ("CPU (user + system)", {n: f"{v:.2f} s" for n, v in own.items()}),
                          ("moto_server CPU per upload", {n: f"{v:.2f} s" for n, v in cpu.items()})):
        if label.startswith("moto") and not a.moto_pid:
            continue
        print(f"{label}: " + ", ".join(f"{n} {v}" for n, v in values.items()))
    print(f"load average: {load_before[0]:.2f} before, {load_after[0]:.2f} after")

    mb = f"{size / 1e6:.0f} MB"
    note = (f"moto_server on loopback, signatures checked; tarn-cli: multipart, {parts} parts of 8 MiB, "
            f"SHA-256 of each part; curl: a single PUT, payload hash precomputed")
    rows = [
        row("s3", f"upload of a {mb} document, wall time", t * 1000, "ms",
            "curl --aws-sigv4 -T (single PUT)", c * 1000, note=note),
        row("s3", f"upload of a {mb} document, peak RSS", peak["tarn-cli"], "MiB",
            "curl --aws-sigv4 -T (single PUT)", peak["curl"], note="GNU time %M, median of the rounds"),
        row("s3", f"upload of a {mb} document as one PUT (part size above its size), wall time", t1 * 1000, "ms",
            "curl --aws-sigv4 -T (single PUT)", c * 1000,
            note=f"peak RSS {peak['tarn-cli, one PUT']:.1f} MiB; separates the multipart cost from the client's"),
    ]
    json.dump(rows, open(os.path.join(a.out, "s3.json"), "w"), indent=1)
    json.dump({"bytes": size, "parts": parts, "wall_s": walls, "peak_rss_mib": rss, "cpu_s": client_cpu,
               "moto_cpu_s": server_cpu, "sha256_s": hashing,
               "load": [load_before[0], load_after[0]]}, open(os.path.join(a.out, "s3_rounds.json"), "w"),
              indent=1)


if __name__ == "__main__":
    main()
