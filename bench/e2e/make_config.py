#!/usr/bin/env python3
"""Writes a large service configuration in the backup document's shape.

The defaults are the size the end-to-end benchmarks use: 10,000 tenants with
messaging and contact settings, 2,000 destinations of the four kinds, 200
storages of the four providers and a default commander. The content is
deterministic so that every run measures the same bytes; the document is
written as it is made (bench/scale asks for up to a million tenants).
"""
import argparse
import json
import random
import uuid


def ident(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def credentials(project, rng):
    key = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") for _ in range(64))
    return {
        "type": "service_account",
        "project_id": project,
        "client_id": str(rng.randrange(10**20, 10**21)),
        "client_email": f"dialogflow@{project}.iam.gserviceaccount.com",
        "private_key_id": f"{rng.getrandbits(160):040x}",
        "private_key": f"-----BEGIN PRIVATE KEY-----\n{key}\n-----END PRIVATE KEY-----\n",
        "client_x509_cert_url": f"https://www.googleapis.com/robot/v1/metadata/x509/dialogflow%40{project}.iam.gserviceaccount.com",
        "auth_uri": "https://accounts.google.com/o/oauth2/auth",
        "auth_provider_x509_cert_url": "https://www.googleapis.com/oauth2/v1/certs",
        "token_uri": "https://oauth2.googleapis.com/token",
    }


def commander(project, rng, location="us", language="en-US"):
    return {
        "type": "commander",
        "id": ident(rng),
        "credentials": credentials(project, rng),
        "dialogflow": {"location": location, "language": language, "environmentId": "production"},
    }


def destination(i, rng):
    kind = ("slack", "discord", "pagerduty", "skyloom")[i % 4]
    topic = ("default", "billing", "critical", "status", "storage")[i % 5]
    d = {"type": kind, "id": ident(rng) if i % 3 else f"{kind}-{i}", "topic": topic}
    if kind == "slack":
        d["URL"] = f"https://hooks.slack.example/services/T{i:06d}/B{i:06d}/x{rng.getrandbits(64):016x}"
        d["channel"] = f"#alerts-{i}"
    elif kind == "discord":
        d["URL"] = f"https://discord.example/api/webhooks/{1000 + i}/t{rng.getrandbits(64):016x}?wait=true&thread_id={i}"
    elif kind == "pagerduty":
        d["routingKey"] = f"R{rng.getrandbits(128):032X}"
    else:
        d["URL"] = f"https://skyloom.example/hooks/{i}"
    return d


def storage(i, rng):
    provider = ("aws", "azure", "google", "local")[i % 4]
    configs = {
        "aws": {"accessKeyId": f"AKIA{i:016d}", "bucket": f"recordings-{i}", "region": "eu-west-1",
                "secretAccessKey": f"sandbox/{rng.getrandbits(96):024x}"},
        "azure": {"account": f"account{i}", "account_key": f"{rng.getrandbits(192):048x}", "container": f"c{i}"},
        "google": {"bucket_name": f"bucket-{i}", "client_email": "", "client_id": "", "private_key": "",
                   "private_key_id": "", "project_id": f"project-{i}", "region": "europe-west1",
                   "storage_class": "regional"},
        "local": {"local_path": f"/var/lib/quillon/cache/{i}", "url": f"https://files.example/cache/{i}"},
    }
    return {"name": f"Storage {i} ({provider})", "default": i == 0, "provider": provider,
            "config": configs[provider], "type": "storage", "id": ident(rng), "purgeDelay": 60000 * (1 + i % 1440)}


def tenant(i, rng):
    messaging = [
        {"provider": "sip", "host": f"sip{i}.example", "port": 5060 + i % 10, "transport": "tls",
         "codecs": ["opus", "g722"], "ratio": 1.5},
        {"provider": "webchat", "widget": f"https://chat{i}.example/widget.js", "greeting": "Hello! How can we help?"},
        {"provider": "sms", "number": f"+1-555-{i:06d}", "maxSegments": 3},
    ][i % 3]
    t = {
        "id": ident(rng),
        "name": f"Tenant {i:05d}",
        "messaging": messaging,
        "contact": {"email": f"support@tenant{i}.example", "phone": f"+1-555-{i:06d}",
                    "hours": "Mon-Fri 08:00-18:00", "escalation": [f"lead@tenant{i}.example"]},
        "auth": {"type": "basic", "username": f"tenant{i}", "password": f"secret-{rng.getrandbits(64):016x}"}
        if i % 2 else {"type": "token"},
    }
    if i % 10 == 0:
        t["commander"] = commander(f"tenant-{i}-bot", rng, "eu", "en-GB")
    return t


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--tenants", type=int, default=10000)
    p.add_argument("--destinations", type=int, default=2000)
    p.add_argument("--storages", type=int, default=200)
    p.add_argument("--seed", type=int, default=9)
    p.add_argument("output")
    a = p.parse_args()
    rng = random.Random(a.seed)

    def dump(value):
        return json.dumps(value, separators=(",", ":"))

    # Written as it is made, a part at a time, so that a million tenants
    # (about 460 MB) never sit in memory at once; the bytes are those of
    # json.dump of the whole document.
    with open(a.output, "w") as f:
        f.write('{"backupDate":"2026-01-01T00:00:00Z","overwrite":false,'
                '"proxy":"http://proxy.corp.example:3128","storages":')
        f.write(dump([storage(i, rng) for i in range(a.storages)]))
        f.write(',"tenants":[')
        for i in range(a.tenants):
            if i:
                f.write(",")
            f.write(dump(tenant(i, rng)))
        f.write('],"defaultCommander":')
        f.write(dump(commander("quillon-main-agent", rng)))
        f.write(',"destinations":')
        f.write(dump([destination(i, rng) for i in range(a.destinations)]))
        f.write("}")


if __name__ == "__main__":
    main()
