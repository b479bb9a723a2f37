#!/usr/bin/env python3
"""Fault soak of tarn-cli against the quillon-sandbox.

Each round is drawn from one seed: a service configuration and a backup
document, one command (backup, restore in one of its modes, or diff), fault
rules of the sandbox, restarts of the service and signals to the tool at
chosen moments. The round runs the release programs for real over loopback,
then checks what the tool left behind against what it reported. The first
failed check prints the seed, the plan and the outputs, and ends the soak
with code 1; `--replay SEED` runs that one round again.

Only the Python standard library is used. See docs/soak.md.
"""

import argparse
import gzip
import http.client
import json
import os
import random
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import uuid

PARTS = ["proxy", "destinations", "storages", "commander", "tenants"]
LISTS = ["destinations", "storages", "tenants"]
API = "/api/v1/"
USER = "soak-admin"
PASSWORD = "soak-password"
# A run longer than this is a hang of the tool, whatever its faults.
WATCHDOG_S = 60
SIGNALS = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP}

# Exit codes the README documents, per command (the exit code table), and
# those of a run ended by a signal (128 + the signal).
DOCUMENTED = {"backup": {0, 1, 2, 3}, "restore": {0, 1}, "diff": {0, 1, 2}}
BY_SIGNAL = {"backup": {"SIGHUP", "SIGINT", "SIGTERM"}, "restore": {"SIGINT", "SIGTERM"}, "diff": set()}

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer")

# Faults of tarn-cli this soak has found and that are reported, not yet
# fixed. A round that shows one passes with a note (the summary counts
# them); --strict makes it fail instead. Remove an entry once it is fixed.
KNOWN = {}


class SoakError(Exception):
    """The soak itself could not go on (a program missing, a port taken)."""


# ----------------------------------------------------------------------------
# Configurations


def rng_uuid(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def word(rng, n=6):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(n))


def token(rng, n=16):
    return "".join(rng.choice("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(n))


def make_destination(rng):
    kind = rng.choice(["slack", "discord", "pagerduty", "skyloom"])
    ident = rng_uuid(rng) if rng.random() < 0.6 else "%s-%s" % (kind, word(rng))
    topic = rng.choice(["default", "billing", "critical", word(rng)])
    if kind == "slack":
        url = "https://hooks.slack.example/services/T0%s/B0%s/%s" % (token(rng, 6), token(rng, 6), token(rng))
        return {"type": "slack", "URL": url, "id": ident, "topic": topic, "channel": "#" + word(rng)}
    if kind == "discord":
        url = "https://discord.example/api/webhooks/%d/%s" % (rng.randrange(10**6), token(rng))
        return {"type": "discord", "URL": url, "id": ident, "topic": topic}
    if kind == "pagerduty":
        return {"type": "pagerduty", "id": ident, "topic": topic, "routingKey": "R0" + token(rng, 30)}
    return {"type": "skyloom", "id": ident, "topic": topic, "URL": "https://skyloom.example/hooks/" + word(rng)}


def make_storage(rng):
    provider = rng.choice(["aws", "azure", "google", "local"])
    configs = {
        "aws": {"accessKeyId": "AKIA" + token(rng), "bucket": word(rng),
                "region": rng.choice(["eu-west-1", "us-east-2"]), "secretAccessKey": "soak/" + token(rng, 24)},
        "azure": {"account": word(rng), "account_key": token(rng, 32), "container": word(rng)},
        "google": {"bucket_name": word(rng), "project_id": word(rng), "region": "europe-west1",
                   "storage_class": "regional", "client_email": "", "client_id": "", "private_key": "",
                   "private_key_id": ""},
        "local": {"local_path": "/var/lib/quillon/" + word(rng), "url": "https://files.example/" + word(rng)},
    }
    return {"name": "%s %s" % (word(rng).capitalize(), provider), "default": False, "provider": provider,
            "config": configs[provider], "type": "storage", "id": rng_uuid(rng),
            "purgeDelay": rng.choice([300000, 86400000, 604800000])}


def make_commander(rng):
    project = word(rng, 8)
    return {"type": "commander", "id": rng_uuid(rng),
            "credentials": {"type": "service_account", "project_id": project, "client_id": str(rng.randrange(10**20)),
                            "client_email": "bot@%s.iam.example" % project, "private_key_id": token(rng, 40).lower(),
                            "private_key": "-----BEGIN PRIVATE KEY-----\nU09BSy1PTkxZ%s\n-----END PRIVATE KEY-----\n"
                                           % token(rng, 12),
                            "token_uri": "https://oauth2.example/token"},
            "dialogflow": {"location": rng.choice(["eu", "us"]), "language": rng.choice(["en-GB", "en-US", "fr-FR"]),
                           "environmentId": rng.choice(["draft", "production"])}}


def make_tenant(rng):
    messaging = rng.choice([
        {"provider": "sip", "host": "sip.%s.example" % word(rng), "port": 5060, "transport": "tls",
         "codecs": ["opus", "g722"], "ratio": 1.5},
        {"provider": "webchat", "widget": "https://chat.%s.example/widget.js" % word(rng),
         "greeting": "Hello " + word(rng)},
        {"provider": "sms", "number": "+1-555-%04d" % rng.randrange(10000), "maxSegments": rng.randrange(1, 5)},
    ])
    contact = rng.choice([None, {"email": "%s@%s.example" % (word(rng), word(rng))},
                          {"email": "ops@%s.example" % word(rng), "escalation": ["a@x.example", "b@x.example"]}])
    tenant = {"id": rng_uuid(rng), "name": "%s %s" % (word(rng).capitalize(), word(rng).capitalize()),
              "messaging": messaging, "contact": contact,
              "auth": rng.choice([{"type": "token"},
                                  {"type": "basic", "username": word(rng), "password": "soak-" + token(rng, 10)}])}
    if rng.random() < 0.2:
        tenant["commander"] = make_commander(rng)
    return tenant


def mutate(rng, part, entry):
    """A changed copy of an entry, with the same identifier."""
    e = json.loads(json.dumps(entry))
    if part == "destinations":
        e["topic"] = "changed-" + word(rng, 4)
    elif part == "storages":
        e["name"] = e["name"] + " (changed)"
        e["purgeDelay"] = e["purgeDelay"] + 1000
    else:
        e["name"] = e["name"] + " II"
    return e


MAKERS = {"destinations": make_destination, "storages": make_storage, "tenants": make_tenant}


def make_configs(rng, command, mode):
    """The service's configuration and the document, overlapping by
    identifier: entries equal on both sides, changed, only in the document,
    only on the service."""
    service, document = {}, {}
    disjoint = command == "restore" and mode == "add" and rng.random() < 0.7
    for part in LISTS:
        size = rng.choice([0, 1, 2, 3, 5, 8]) if part != "tenants" else rng.choice([0, 2, 5, 12, 40])
        entries = [MAKERS[part](rng) for _ in range(size)]
        srv, doc = [], []
        for e in entries:
            r = rng.random()
            if disjoint:
                (doc if r < 0.6 else srv).append(e)
            elif r < 0.35:
                srv.append(e)
                doc.append(e)
            elif r < 0.55:
                srv.append(e)
                doc.append(mutate(rng, part, e))
            elif r < 0.8:
                doc.append(e)
            else:
                srv.append(e)
        rng.shuffle(srv)
        service[part] = srv
        document[part] = doc
    # At most one default storage on each side.
    for side in (service, document):
        if side["storages"] and rng.random() < 0.7:
            side["storages"][0] = dict(side["storages"][0], default=True)
    service["proxy"] = "http://proxy.%s.example:3128" % word(rng)
    document["proxy"] = service["proxy"] if rng.random() < 0.5 else "http://proxy.%s.example:8080" % word(rng)
    service["defaultCommander"] = make_commander(rng)
    document["defaultCommander"] = service["defaultCommander"] if rng.random() < 0.5 else make_commander(rng)
    held = list(PARTS)
    if rng.random() < 0.12:
        left_out = rng.choice(LISTS)
        held.remove(left_out)
        del document[left_out]
    document["parts"] = held
    document["backupDate"] = "2026-01-%02dT10:00:00Z" % rng.randrange(1, 29)
    return service, document


# ----------------------------------------------------------------------------
# Plans

GET_PATHS = ["proxy", "notifier/emitters", "storages", "tenants", "commander"]
POST_PATHS = ["auth/login", "proxy", "notifier/emitters", "storages", "tenants", "commander"]
DELETE_PATHS = ["notifier/emitters/*", "storages/*", "tenants/*"]


def ms(text):
    if text.endswith("ms"):
        return int(text[:-2])
    return int(float(text[:-1]) * 1000)


def make_rule(rng, timeout_ms, writes):
    """One fault rule of the sandbox's vocabulary."""
    kinds = ["delay", "hang", "drop", "reset", "slow", "retry-after", "5xx", "nonJSON", "truncateGzip", "gzip", "pad",
             "redirectLoop"]
    if writes:
        kinds += ["store-late", "store-drop", "store-reset", "store-hang"] * 2
    kind = rng.choice(kinds)
    rule = {}
    if kind.startswith("store"):
        method = rng.choice(["POST", "DELETE"])
    else:
        methods = ["GET", "POST", "POST", "DELETE", "DELETE", ""] if writes else ["GET", "GET", "GET", "POST", ""]
        method = rng.choice(methods)
    if method == "GET":
        path = API + rng.choice(GET_PATHS)
    elif method == "POST":
        path = API + rng.choice(POST_PATHS)
    elif method == "DELETE":
        path = API + rng.choice(DELETE_PATHS)
    else:
        path = API + "*"
    if method:
        rule["method"] = method
    rule["path"] = path
    late = rng.randrange(timeout_ms + 50, 2 * timeout_ms + 100)
    if kind == "delay":
        # A request that the tool gave up on must not take effect later on
        # (a late DELETE would undo what the tool did since): a delay longer
        # than the time-out is only put before reads and additions, which
        # the identifiers keep from taking effect twice.
        if method in ("DELETE", ""):
            rule["delayMs"] = rng.randrange(10, max(11, timeout_ms // 2))
        else:
            rule["delayMs"] = rng.choice([rng.randrange(10, timeout_ms), late])
    elif kind == "hang":
        rule["hang"] = True
    elif kind == "drop":
        rule["drop"] = True
    elif kind == "reset":
        rule["reset"] = True
        rule["resetAfterBytes"] = rng.choice([-1, 0, 1, 10])
    elif kind == "slow":
        rule["chunkDelayMs"] = rng.randrange(1, 30)
        rule["chunkBytes"] = rng.choice([1, 16, 64, 512])
    elif kind == "retry-after":
        rule["status"] = rng.choice([429, 503])
        if rng.random() < 0.8:
            rule["headers"] = {"Retry-After": str(rng.choice([0, 0, 1, 2]))}
    elif kind == "5xx":
        rule["status"] = rng.choice([500, 502, 504])
    elif kind == "nonJSON":
        rule["nonJSON"] = True
        # A 200 whose write was not carried out would be a service that lies:
        # on a write, the answer is garbled after the write took effect.
        if method != "GET":
            rule["store"] = True
    elif kind == "truncateGzip":
        rule["truncateGzip"] = True
    elif kind == "gzip":
        rule["gzip"] = True
    elif kind == "pad":
        rule["padBytes"] = rng.choice([100, 10000, 1000000])
    elif kind == "redirectLoop":
        rule["redirectLoop"] = True
    else:
        rule["store"] = True
        if kind == "store-late":
            rule["delayMs"] = late
        elif kind == "store-drop":
            rule["drop"] = True
        elif kind == "store-reset":
            rule["reset"] = True
        else:
            rule["hang"] = True
    rule["times"] = rng.choice([1, 1, 1, 2, 3, 5, 0])
    # A delay within the time-out on every request costs no retry budget:
    # kept short, so that a round with 40 tenants stays a few seconds.
    if rule["times"] == 0 and 0 < rule.get("delayMs", 0) < timeout_ms:
        rule["delayMs"] = min(rule["delayMs"], 100)
    return kind, rule


def make_trigger(rng):
    """When an event happens: some time after the tool started, or once the
    service has seen so many API requests (restarts included)."""
    if rng.random() < 0.5:
        low, high = rng.choice([(0, 60), (60, 400), (400, 2000)])
        return {"afterMs": rng.randrange(low, high)}
    return {"requests": rng.randrange(1, 16)}


def make_plan(seed):
    rng = random.Random(seed)
    command = rng.choice(["backup", "backup", "restore", "restore", "restore", "restore", "diff"])
    mode = None
    if command == "restore":
        mode = rng.choice(["add", "overwrite", "sync", "sync-prune"])
    service, document = make_configs(rng, command, mode)
    plan = {"seed": seed, "command": command}
    if mode:
        plan["mode"] = mode
        # The document may ask for an overwrite itself: without the option
        # the document decides, --overwrite=false keeps the restore additive.
        if mode in ("add", "overwrite") and rng.random() < 0.3:
            document["overwrite"] = True
        if mode == "overwrite":
            plan["flagOverwrite"] = rng.choice(["", "true"])
        elif mode == "add" and (document.get("overwrite") or rng.random() < 0.1):
            plan["flagOverwrite"] = rng.choice(["false", None])
    timeout = rng.choice(["250ms", "400ms", "600ms", "1s"])
    plan["timeout"] = timeout
    plan["retryBudget"] = rng.choice(["500ms", "1s", "2s", "3s"])
    plan["jobs"] = rng.choice([1, 2, 4, 8])
    plan["latencyMs"] = rng.choice([0, 0, 0, 5, 20, 60])
    plan["gzipEverything"] = rng.random() < 0.1
    writes = command == "restore"
    faults = {"rules": []}
    kinds = []
    nrules = rng.choice([0, 0, 1, 1, 1, 2, 2, 3])
    for _ in range(nrules):
        kind, rule = make_rule(rng, ms(timeout), writes)
        kinds.append(kind)
        faults["rules"].append(rule)
    if writes and rng.random() < 0.08:
        faults["closeAfterPosts"] = rng.randrange(1, 6)
        kinds.append("closeAfterPosts")
    if writes and rng.random() < 0.08:
        names = [e.get("name") or e["id"] for part in LISTS for e in document.get(part, [])]
        if names:
            faults["refuseNames"] = [rng.choice(names)]
            kinds.append("refuseNames")
    if rng.random() < 0.05:
        faults["delayMs"] = rng.randrange(5, 60)
        kinds.append("delayAll")
    plan["faultKinds"] = kinds
    plan["faults"] = faults
    plan["restarts"] = []
    if rng.random() < 0.3:
        for _ in range(rng.choice([1, 1, 2])):
            plan["restarts"].append({"at": make_trigger(rng), "downMs": rng.choice([0, 100, 400, 1200]),
                                     "newToken": rng.random() < 0.15})
    plan["signals"] = []
    if rng.random() < 0.35:
        names = ["SIGINT", "SIGTERM"] + (["SIGHUP"] if command == "backup" else [])
        first = {"at": make_trigger(rng), "signal": rng.choice(names)}
        plan["signals"].append(first)
        if rng.random() < 0.2:
            plan["signals"].append({"afterSignalMs": rng.randrange(0, 400), "signal": rng.choice(names)})
    if command == "backup":
        out = rng.choice(["file", "file", "file", "gzip", "encrypted", "stdout"])
        plan["output"] = out
        plan["previous"] = out != "stdout" and rng.random() < 0.6
        plan["allowPartial"] = rng.random() < 0.3
    if command == "diff":
        plan["format"] = rng.choice(["text", "json"])
    if command == "restore":
        plan["followUp"] = rng.choice(["none", "finish", "finish", "undo"])
    plan["service"] = service
    plan["document"] = document
    plan["token"] = token(rng, 24)
    # The last moments of a backup: the signal as soon as the output file
    # has been put in place, before the process ends.
    if command == "backup" and plan["output"] != "stdout" and plan["signals"] and rng.random() < 0.3:
        plan["signals"][0]["at"] = {"outputWritten": True}
    return plan


def plan_summary(plan):
    words = [plan["command"]]
    if plan.get("mode"):
        words.append(plan["mode"])
    words.append("jobs=%d timeout=%s budget=%s" % (plan["jobs"], plan["timeout"], plan["retryBudget"]))
    if plan["faultKinds"]:
        words.append("faults=" + ",".join(plan["faultKinds"]))
    if plan["restarts"]:
        words.append("restarts=%d" % len(plan["restarts"]))
    if plan["signals"]:
        words.append("signals=" + ",".join(s["signal"] for s in plan["signals"]))
    return " ".join(words)


# ----------------------------------------------------------------------------
# The service


class Sandbox:
    def __init__(self, program, folder, plan, env):
        self.program = program
        self.folder = folder
        self.plan = plan
        self.env = env
        self.port = 0
        self.proc = None
        self.token = plan["token"]
        self.state_file = os.path.join(folder, "state.json")
        self.faults_file = None
        self.log = open(os.path.join(folder, "sandbox.log"), "ab")
        self.requests_before = 0
        self.problems = []

    def start(self, faults=True):
        args = [self.program, "--host", "127.0.0.1", "--port", str(self.port), "--user", USER, "--password", PASSWORD,
                "--token", self.token, "--config", self.state_file, "--state-file", self.state_file]
        if self.plan["latencyMs"]:
            args += ["--latency", "%dms" % self.plan["latencyMs"]]
        if self.plan["gzipEverything"]:
            args.append("--gzip")
        if faults and self.faults_file:
            args += ["--faults", self.faults_file]
        deadline = time.monotonic() + 5
        while True:
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
                                    env=self.env)
            line = proc.stdout.readline().decode().strip()
            if line.startswith("http://127.0.0.1:"):
                break
            proc.wait()
            # The same port again after a restart: it may take a moment to
            # be free.
            if self.port == 0 or time.monotonic() > deadline:
                raise SoakError("the sandbox did not start (%s); see %s" % (" ".join(args), self.log.name))
            time.sleep(0.05)
        self.proc = proc
        self.port = int(line.rsplit(":", 1)[1])

    def running(self):
        return self.proc is not None

    def stop(self, limit=10.0):
        """Stops the service with SIGTERM, as an operator would; it must end
        promptly whatever its connections do, with status 0."""
        if self.proc is None:
            return
        try:
            self.requests_before += self.stats().get("requests", 0)
        except Exception:  # noqa: BLE001 (a service overwhelmed by hangs)
            pass
        began = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=limit)
            took = time.monotonic() - began
            if rc != 0:
                self.problems.append("the sandbox ended with status %d on SIGTERM" % rc)
            elif took > 5:
                self.problems.append("the sandbox took %.1f s to end on SIGTERM" % took)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self.problems.append("the sandbox was still running %.0f s after SIGTERM" % limit)
        self.proc.stdout.close()
        self.proc = None

    def call(self, method, path, body=None, timeout=5.0):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Connection": "close"}
            if body is not None:
                headers["Content-Type"] = "application/json"
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            body = r.read()
            if r.getheader("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
            return r.status, body
        finally:
            c.close()

    def stats(self, timeout=5.0):
        status, body = self.call("GET", "/_sandbox/stats", timeout=timeout)
        return json.loads(body) if status == 200 else {}

    def state(self):
        status, body = self.call("GET", "/_sandbox/state")
        if status != 200:
            raise SoakError("cannot read the sandbox's state (%d)" % status)
        return json.loads(body)

    def set_faults(self, faults):
        self.faults_file = os.path.join(self.folder, "faults.json")
        with open(self.faults_file, "w") as f:
            json.dump(faults, f)
        status, _ = self.call("POST", "/_sandbox/faults", json.dumps(faults))
        if status != 204:
            raise SoakError("the sandbox refused the fault rules (%d)" % status)

    def close(self):
        self.stop()
        self.log.close()


# ----------------------------------------------------------------------------
# Running the tool


class Run:
    def __init__(self, label, args):
        self.label = label
        self.args = args
        self.rc = None
        self.out = ""
        self.err = ""
        self.seconds = 0.0
        self.hung = False
        self.signals = []  # (name, seconds after start)


class Round:
    def __init__(self, ctx, plan):
        self.ctx = ctx
        self.plan = plan
        self.seed = plan["seed"]
        self.dir = tempfile.mkdtemp(prefix="round-%d-" % self.seed, dir=ctx.workdir)
        os.chmod(self.dir, 0o700)
        for sub in ("home", "state", "config", "out"):
            os.mkdir(os.path.join(self.dir, sub), 0o700)
        self.runs = []
        self.problems = []
        self.known = []
        self.events = []  # what happened, for the report
        self.box = None
        self.output = None  # a backup's output file
        self.output_before = None

    # -- helpers

    def env(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(self.dir, "home"),
               "XDG_STATE_HOME": os.path.join(self.dir, "state"), "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
               "RIMU_PASSWORD": PASSWORD, "LANG": "C.UTF-8"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return env

    def common(self, timeout=None, budget=None, jobs=None):
        p = self.plan
        return ["--host", "127.0.0.1", "--port", str(self.box.port), "--user", USER,
                "--timeout", timeout or p["timeout"], "--retry-budget", budget or p["retryBudget"],
                "--jobs", str(jobs or p["jobs"])]

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write_json(self, name, value):
        with open(self.path(name), "w") as f:
            json.dump(value, f, indent=1)
        return self.path(name)

    def tool(self, label, args, events=False):
        """Runs tarn-cli to its end; with `events`, fires the plan's restarts
        and signals while it runs."""
        run = Run(label, args)
        out_path = self.path("%s.%d.out" % (label, len(self.runs)))
        err_path = self.path("%s.%d.err" % (label, len(self.runs)))
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            began = time.monotonic()
            proc = subprocess.Popen([self.ctx.tarn] + args, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                    env=self.env(), cwd=self.dir)
            pending = self.pending_events() if events else []
            down_until = None
            while proc.poll() is None:
                now = time.monotonic() - began
                if now > WATCHDOG_S:
                    proc.kill()
                    proc.wait()
                    run.hung = True
                    break
                if down_until is not None and time.monotonic() >= down_until:
                    self.box.start()
                    self.events.append("%.3fs: service started again on port %d" % (now, self.box.port))
                    down_until = None
                for ev in list(pending):
                    if not self.due(ev, now, run):
                        continue
                    pending.remove(ev)
                    if ev["kind"] == "signal":
                        if proc.poll() is None:
                            proc.send_signal(SIGNALS[ev["signal"]])
                            run.signals.append((ev["signal"], now))
                            self.events.append("%.3fs: %s sent to tarn-cli" % (now, ev["signal"]))
                    elif ev["kind"] == "restart" and down_until is None and self.box.running():
                        if ev["newToken"]:
                            self.box.token = "new-" + self.box.token
                        self.box.stop()
                        after = " (new token after)" if ev["newToken"] else ""
                        self.events.append("%.3fs: service stopped%s" % (time.monotonic() - began, after))
                        down_until = time.monotonic() + ev["downMs"] / 1000
                # A file put in place is looked for closely: the process may
                # end within a millisecond of it.
                watching = any("outputWritten" in ev.get("at", {}) for ev in pending)
                time.sleep(0.0002 if watching else 0.01)
            run.seconds = time.monotonic() - began
            run.rc = proc.returncode
            if down_until is not None:
                self.box.start()
                self.events.append("service started again on port %d after the run" % self.box.port)
        with open(out_path, "rb") as f:
            run.out = f.read().decode(errors="replace")
        with open(err_path, "rb") as f:
            run.err = f.read().decode(errors="replace")
        run.out_path = out_path
        self.runs.append(run)
        for mark in SANITIZER_MARKS:
            if mark in run.err:
                self.problems.append("%s: sanitizer report (%s)" % (label, mark))
        self.check_text(run)
        return run

    def check_text(self, run):
        """Messages are text: a NUL or bytes that are not UTF-8 on standard
        error tell of memory that was not a message any more."""
        with open(run.out_path.replace(".out", ".err"), "rb") as f:
            raw = f.read()
        try:
            raw.decode()
            text = b"\0" not in raw
        except UnicodeDecodeError:
            text = False
        if text:
            return
        self.problems.append("%s: standard error holds bytes that are not text: %r" % (run.label, raw[-300:]))

    def pending_events(self):
        events = []
        for r in self.plan["restarts"]:
            events.append(dict(r, kind="restart"))
        for i, s in enumerate(self.plan["signals"]):
            events.append(dict(s, kind="signal", index=i))
        return events

    def due(self, ev, now, run):
        if "afterSignalMs" in ev:
            if not run.signals:
                return False
            return now >= run.signals[0][1] + ev["afterSignalMs"] / 1000
        at = ev["at"]
        if "afterMs" in at:
            return now * 1000 >= at["afterMs"]
        if "outputWritten" in at:
            return self.output_identity() != self.output_before
        if not self.box.running():
            return False
        try:
            seen = self.box.requests_before + self.box.stats(timeout=0.5).get("requests", 0)
        except Exception:  # noqa: BLE001 (busy or stopping: not yet)
            return False
        return seen >= at["requests"]

    def check_diff_clean(self, document_path, label, extra=()):
        """The fault-free diff of a document against the service, as JSON."""
        run = self.tool(label, ["diff", "-i", document_path, "--output-format", "json"] + list(extra) +
                        self.common("5s", "10s", 4) + self.key_args(document_path))
        if run.rc not in (0, 2):
            self.problems.append("%s: the checking diff failed with code %s" % (label, run.rc))
            return None
        try:
            return json.loads(run.out)
        except ValueError:
            self.problems.append("%s: the checking diff printed no JSON" % label)
            return None

    def output_identity(self):
        """What tells the backup's output file was replaced or made."""
        try:
            st = os.stat(self.output)
            return (st.st_ino, st.st_mtime_ns, st.st_size)
        except (OSError, TypeError):
            return None

    def key_args(self, path):
        return ["--key-file", self.ctx.key_file] if path.endswith(".enc") else []

    # -- the round

    def run(self):
        plan = self.plan
        self.write_json("state.json", plan["service"])
        self.box = Sandbox(self.ctx.sandbox, self.dir, plan, self.env())
        try:
            self.box.start()
            cmd = plan["command"]
            if cmd == "backup":
                self.round_backup()
            elif cmd == "restore":
                self.round_restore()
            else:
                self.round_diff()
        finally:
            self.box.close()
            self.problems.extend(self.box.problems)
            self.check_log(self.box.log.name)

    def check_log(self, path):
        try:
            with open(path, errors="replace") as f:
                text = f.read()
        except OSError:
            return
        for mark in SANITIZER_MARKS:
            if mark in text:
                self.problems.append("sandbox: sanitizer report (%s)" % mark)

    def main_run(self, args):
        self.box.set_faults(self.plan["faults"])
        run = self.tool(self.plan["command"], args, events=True)
        # A fresh service without faults for the checks: what the run left is
        # in the state file; hung handlers and late answers end with it.
        self.box.stop()
        self.box.faults_file = None
        self.box.start(faults=False)
        self.check_exit(run)
        return run

    def check_exit(self, run):
        cmd = self.plan["command"]
        sent = {name for name, _ in run.signals}
        if run.hung:
            self.problems.append("tarn-cli %s still ran after %d s and was killed" % (cmd, WATCHDOG_S))
            return
        if run.rc < 0:
            name = signal.Signals(-run.rc).name
            if name not in sent:
                self.problems.append("tarn-cli %s was ended by %s, which the soak did not send (a crash)" % (cmd, name))
            return
        if run.rc >= 128:
            name = signal.Signals(run.rc - 128).name if run.rc - 128 in {s.value for s in signal.Signals} else "?"
            if name not in sent:
                self.problems.append("tarn-cli %s exited with %d (128+%s) but was sent %s" %
                                     (cmd, run.rc, name, ", ".join(sorted(sent)) or "no signal"))
            elif name not in BY_SIGNAL[cmd]:
                self.problems.append("tarn-cli %s exited with %d after %s: the README documents no such code for %s" %
                                     (cmd, run.rc, name, cmd))
            return
        if run.rc not in DOCUMENTED[cmd]:
            self.problems.append("tarn-cli %s exited with %d, which the README does not document for %s" %
                                 (cmd, run.rc, cmd))

    def known_fault(self, name):
        if self.ctx.strict:
            self.problems.append("known tarn-cli fault: " + KNOWN[name])
        else:
            self.known.append(name)

    # -- backup

    def round_backup(self):
        plan = self.plan
        out_dir = self.path("out")
        names = {"file": "backup.json", "gzip": "backup.json.gz", "encrypted": "backup.enc", "stdout": None}
        name = names[plan["output"]]
        target = os.path.join(out_dir, name) if name else None
        previous = None
        if plan["previous"]:
            previous = ("previous backup of round %d\n" % self.seed).encode() + json.dumps(plan["document"]).encode()
            with open(target, "wb") as f:
                f.write(previous)
            os.chmod(target, 0o640)
        self.output = target
        self.output_before = self.output_identity()
        args = ["backup"] + self.common()
        if target:
            args += ["-o", target]
        if plan["output"] == "encrypted":
            args += ["--encrypt", "--key-file", self.ctx.key_file]
        if plan["allowPartial"]:
            args.append("--allow-partial")
        run = self.main_run(args)

        written = run.out_path if target is None else target
        if target:
            left = sorted(os.listdir(out_dir))
            if left not in ([], [name]):
                self.problems.append("the output folder holds %s after the backup (a temporary file left behind)" %
                                     left)
        interrupted = run.rc < 0 or run.rc >= 128 or run.hung
        if target and (interrupted or run.rc not in (0, 3)):
            what = "a failed or interrupted backup (code %s)" % run.rc
            # A signal that came once the new file was in place says so; the
            # file is then the complete new backup.
            if run.rc >= 128 and " was written in full" in run.err:
                if not self.complete_backup(target):
                    self.problems.append("the backup said its file was written in full, but it is not a complete "
                                         "backup")
                return
            self.expect_previous(target, previous, what)
            return
        if run.rc == 3 and target and previous is not None and not plan["allowPartial"]:
            self.expect_previous(target, previous, "a partial backup without --allow-partial")
            return
        if run.rc not in (0, 3):
            return
        if target and previous is None:
            mode = stat.S_IMODE(os.stat(target).st_mode)
            if mode != 0o600:
                self.problems.append("the new backup file has mode %o, not 600" % mode)
        elif target:
            mode = stat.S_IMODE(os.stat(target).st_mode)
            if mode != 0o640:
                self.problems.append("the replaced backup file has mode %o, not the previous file's 640" % mode)
        held = self.parts_of(written, run)
        if held is None:
            return
        if run.rc == 0 and sorted(held) != sorted(PARTS):
            self.problems.append("a complete backup (code 0) holds only the parts %s" % held)
        if run.rc == 3 and sorted(held) == sorted(PARTS):
            self.problems.append("a partial backup (code 3) says it holds every part")
        if not held:
            self.problems.append("the backup (code %d) holds no part" % run.rc)
            return
        diff = self.check_diff_clean(written, "check-diff", ["--parts", ",".join(held)])
        if diff is not None and diff.get("different"):
            self.problems.append("the backup written (code %d) differs from the service: %s" %
                                 (run.rc, json.dumps(diff["summary"])))

    def expect_previous(self, target, previous, what, check=True):
        """Whether the output file is as it was before the run: the previous
        file byte for byte, or none. With `check`, a difference is a problem."""
        problem = None
        if previous is None:
            if os.path.exists(target):
                problem = "%s left a new file %s" % (what, target)
        else:
            try:
                with open(target, "rb") as f:
                    now = f.read()
                if now != previous:
                    problem = "%s changed the previous file (%d bytes, was %d)" % (what, len(now), len(previous))
            except OSError:
                problem = "%s removed the previous file" % what
        if problem and check:
            self.problems.append(problem)
        return problem is None

    def complete_backup(self, target):
        """Whether the file is a whole backup of the service as it is (of the
        parts it holds: nothing to add or change, whatever only the service
        has)."""
        run = self.tool("check-validate", ["validate", "-i", target] + self.key_args(target))
        if run.rc != 0:
            return False
        diff = self.check_diff_clean(target, "check-diff")
        return diff is not None and diff["summary"]["add"] == 0 and diff["summary"]["change"] == 0

    def parts_of(self, path, backup):
        """The parts a backup holds: those its "parts" member names, which
        must be every part but those the run reported it could not read."""
        run = self.tool("check-validate", ["validate", "-i", path] + self.key_args(path))
        if run.rc != 0:
            self.problems.append("the backup written does not validate (code %s)" % run.rc)
            return None
        missing = set()
        for line in backup.err.splitlines():
            if line.startswith("Partial backup: could not read the "):
                named = line[len("Partial backup: could not read the "):].split(";")[0]
                missing = {p for p in PARTS if p in named}
        reported = [p for p in PARTS if p not in missing]
        if path.endswith(".enc"):
            return reported  # sealed: only tarn-cli reads it (validate did)
        try:
            if path.endswith(".gz"):
                with gzip.open(path) as f:
                    doc = json.load(f)
            else:
                with open(path) as f:
                    doc = json.load(f)
        except (OSError, ValueError) as e:
            self.problems.append("the backup written cannot be read as JSON: %s" % e)
            return None
        held = doc.get("parts", [])
        if sorted(held) != sorted(reported):
            self.problems.append("the backup holds the parts %s, but the run reported %s missing" %
                                 (held, sorted(missing)))
        return held

    # -- restore

    def round_restore(self):
        plan = self.plan
        doc_path = self.write_json("document.json", plan["document"])
        effective = plan["mode"]
        if plan["mode"] == "add" and plan["document"].get("overwrite") and plan.get("flagOverwrite") != "false":
            effective = "overwrite"  # the document decides
        s0 = self.box.state()
        pre = self.check_diff_clean(doc_path, "pre-diff")
        if pre is None:
            return
        args = ["restore", "-i", doc_path] + self.common()
        if plan["mode"] == "overwrite":
            flag = plan.get("flagOverwrite", "")
            args.append("--overwrite" if flag == "" else "--overwrite=" + flag)
        elif plan["mode"] == "add" and plan.get("flagOverwrite") == "false":
            args.append("--overwrite=false")
        elif plan["mode"] == "sync":
            args.append("--sync")
        elif plan["mode"] == "sync-prune":
            args += ["--sync", "--prune"]
        self.events.append("restore as %s (the document's overwrite: %s)" %
                           (effective, plan["document"].get("overwrite", False)))
        run = self.main_run(args)
        s1 = self.box.state()
        post = self.check_diff_clean(doc_path, "post-diff")
        if post is None:
            return
        self.check_restore_state(effective, s0, s1, pre, post, run.rc == 0)
        if run.rc != 0 and not self.problems:
            self.follow_up(run, s0)

    def check_restore_state(self, effective, s0, s1, pre, post, success):
        held = self.plan["document"]["parts"]
        doc = self.plan["document"]
        for part in LISTS:
            before = {e["id"]: json.dumps(e, sort_keys=True) for e in s0.get(part, [])}
            after = {e["id"]: json.dumps(e, sort_keys=True) for e in s1.get(part, [])}
            if part not in held:
                if before != after:
                    self.problems.append("%s: a part the document does not hold was changed" % part)
                continue
            documented = {e["id"] for e in doc.get(part, [])}
            phantom = set(after) - set(before) - documented
            if phantom:
                self.problems.append("%s: entries neither on the service before nor in the document: %s" %
                                     (part, sorted(phantom)))
            changed = {e["id"] for e in pre["parts"][part]["change"]}
            only = {e["id"] for e in pre["parts"][part]["onlyOnService"]}
            equal = (set(before) & documented) - changed
            if effective == "add":
                keep = set(before)
            elif effective == "sync":
                keep = only | equal
            elif effective == "sync-prune":
                keep = equal
            else:
                keep = set()
            for ident in sorted(keep):
                if ident not in after:
                    why = " (held by the document, equal)" if ident in equal else ""
                    self.problems.append("%s: %s deleted %s, which it must leave alone%s" %
                                         (part, effective, ident, why))
                elif after[ident] != before[ident]:
                    self.problems.append("%s: %s changed %s, which it must leave alone" % (part, effective, ident))
            # Whatever the run wrote is the document's entry.
            differs = {e["id"] for e in post["parts"][part]["change"]}
            for ident in sorted(after):
                if (ident not in before or after[ident] != before[ident]) and ident in differs:
                    self.problems.append("%s: %s was written with a content that is not the document's" % (part, ident))
            if success:
                p = post["parts"][part]
                if p["add"] or p["change"]:
                    self.problems.append("%s: a successful %s left %d missing and %d different" %
                                         (part, effective, len(p["add"]), len(p["change"])))
                if effective in ("overwrite", "sync-prune") and p["onlyOnService"]:
                    self.problems.append("%s: a successful %s left %d entries only on the service" %
                                         (part, effective, len(p["onlyOnService"])))
        for part in ("proxy", "commander"):
            p = post["parts"][part]
            if success and (p["add"] or p["change"]):
                self.problems.append("%s: a successful %s left it different from the document" % (part, effective))

    def follow_up(self, run, s0):
        """After a failed or interrupted restore, the way out it printed:
        finishing (a sync of the same document) or undoing (the snapshot
        restored with --overwrite), run without faults, must succeed."""
        choice = self.plan["followUp"]
        lines = {"finish": "To finish the restore: ", "undo": "To undo it:"}
        if choice == "none":
            return
        found = [l for l in run.err.splitlines() if l.startswith(lines[choice])]
        if not found:
            return
        words = shlex.split(found[-1].split(":", 1)[1])
        if not words or words[0] != "tarn-cli":
            self.problems.append("the %s line does not name a tarn-cli command: %s" % (choice, found[-1]))
            return
        words = words[1:] + ["--timeout", "5s", "--retry-budget", "10s"]
        fixed = self.tool(choice, words)
        if fixed.rc != 0:
            self.problems.append("the printed %s command failed without faults (code %s)" % (choice, fixed.rc))
            return
        if choice == "finish":
            post = self.check_diff_clean(self.path("document.json"), "finish-diff")
            if post is None:
                return
            prune = "--prune" in words
            for part in self.plan["document"]["parts"]:
                p = post["parts"][part]
                if p["add"] or p["change"] or (prune and part in LISTS and p["onlyOnService"]):
                    self.problems.append("%s: after the printed finish command the service still differs: %s" %
                                         (part, json.dumps(p)))
        else:
            before = dict(s0, parts=PARTS)
            path = self.write_json("before.json", before)
            post = self.check_diff_clean(path, "undo-diff")
            if post is not None and post.get("different"):
                self.problems.append("after the printed undo command the service differs from before the run: %s" %
                                     json.dumps(post["summary"]))

    # -- diff

    def round_diff(self):
        plan = self.plan
        doc_path = self.write_json("document.json", plan["document"])
        base = ["diff", "-i", doc_path] + (["--output-format", "json"] if plan["format"] == "json" else [])
        run = self.main_run(base + self.common())
        if run.rc not in (0, 2):
            return
        # What a diff reports under faults is what it reports without them:
        # a lost or broken answer must fail the run, not change the result.
        clean = self.tool("check-diff", base + self.common("5s", "10s", 4))
        if (clean.rc, clean.out) != (run.rc, run.out):
            self.problems.append("diff under faults said (code %d):\n%s\nwithout faults (code %s):\n%s" %
                                 (run.rc, run.out, clean.rc, clean.out))

    # -- the report

    def report(self, out):
        p = dict(self.plan)
        service, document = p.pop("service"), p.pop("document")
        out.write("\n=== round with seed %d FAILED\n" % self.seed)
        for problem in self.problems:
            out.write("  - %s\n" % problem)
        out.write("plan: %s\n" % json.dumps(p, indent=1))
        out.write("service before (%s): %s\n" % (", ".join("%d %s" % (len(service[k]), k) for k in LISTS),
                                                  self.path("state.json")))
        out.write("document: %s\n" % (", ".join("%d %s" % (len(document.get(k, [])), k) for k in LISTS)))
        out.write("events:\n")
        for e in self.events:
            out.write("  %s\n" % e)
        for run in self.runs:
            out.write("--- %s: tarn-cli %s\n    exit %s in %.2f s%s\n" %
                      (run.label, " ".join(shlex.quote(a) for a in run.args), run.rc, run.seconds,
                       "; signals " + ", ".join("%s at %.3fs" % s for s in run.signals) if run.signals else ""))
            for name, text in (("stdout", run.out), ("stderr", run.err)):
                if text.strip():
                    shown = text if len(text) < 4000 else text[:2000] + "\n[...]\n" + text[-2000:]
                    out.write("    %s:\n%s\n" % (name, "\n".join("      " + l for l in shown.rstrip().splitlines())))
        out.write("files of the round: %s\n" % self.dir)
        out.write("replay: make soak SOAK_REPLAY=%d   (or %s --replay %d)\n" % (self.seed, sys.argv[0], self.seed))


# ----------------------------------------------------------------------------


class Context:
    pass


def main():
    ap = argparse.ArgumentParser(description="Fault soak of tarn-cli against the quillon-sandbox (see docs/soak.md).")
    ap.add_argument("--build", default=os.environ.get("SOAK_BUILD", "build/release"),
                    help="build folder holding src/cmd/tarn-cli and tools/quillon-sandbox (default build/release)")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("SOAK_ROUNDS") or 0),
                    help="at most this many rounds (SOAK_ROUNDS; 0: no bound)")
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS") or 0),
                    help="start no round after this many seconds (SOAK_SECONDS; 0: no bound)")
    ap.add_argument("--seed", type=int, default=int(os.environ["SOAK_SEED"]) if os.environ.get("SOAK_SEED") else None,
                    help="seed of the first round (SOAK_SEED; default: random); round i has seed SEED+i")
    ap.add_argument("--replay", type=int,
                    default=int(os.environ["SOAK_REPLAY"]) if os.environ.get("SOAK_REPLAY") else None,
                    help="run only the round with this seed (SOAK_REPLAY)")
    ap.add_argument("--keep-going", action="store_true", help="go on after a failed round; exit 1 at the end")
    ap.add_argument("--keep", action="store_true", help="keep the files of every round, not only of failed ones")
    ap.add_argument("--strict", action="store_true", help="fail on the known tarn-cli faults too (see KNOWN)")
    ap.add_argument("--show-plan", action="store_true", help="print each round's plan as JSON")
    a = ap.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = a.build if os.path.isabs(a.build) else os.path.join(root, a.build)
    ctx = Context()
    ctx.tarn = os.path.join(build, "src/cmd/tarn-cli")
    ctx.sandbox = os.path.join(build, "tools/quillon-sandbox/quillon-sandbox")
    ctx.strict = a.strict
    for program in (ctx.tarn, ctx.sandbox):
        if not os.access(program, os.X_OK):
            sys.exit("soak: %s is missing; run 'make build' (or 'make soak') first" % program)
    if a.rounds == 0 and a.seconds == 0 and a.replay is None:
        a.rounds = 100
    ctx.workdir = tempfile.mkdtemp(prefix="tarn-soak-")
    ctx.key_file = os.path.join(ctx.workdir, "backup.key")
    with open(ctx.key_file, "w") as f:
        f.write(os.urandom(32).hex() + "\n")
    os.chmod(ctx.key_file, 0o600)

    stopping = []

    def on_signal(signum, _frame):
        stopping.append(signum)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    if a.replay is not None:
        seeds = iter([a.replay])
        print("soak: replaying the round with seed %d" % a.replay)
    else:
        first = a.seed if a.seed is not None else int.from_bytes(os.urandom(4), "big") % 1000000000
        seeds = (first + i for i in range(10**9))
        bounds = []
        if a.rounds:
            bounds.append("%d rounds" % a.rounds)
        if a.seconds:
            bounds.append("%g s" % a.seconds)
        print("soak: first seed %d, at most %s; tarn-cli and quillon-sandbox of %s" %
              (first, " or ".join(bounds), build))
    sys.stdout.flush()

    began = time.monotonic()
    passed = failed = 0
    durations = []
    known = {}
    tally = {}  # command -> exit code -> rounds
    for seed in seeds:
        if stopping:
            print("soak: stopped by a signal")
            break
        if a.replay is None:
            if a.rounds and passed + failed >= a.rounds:
                break
            if a.seconds and time.monotonic() - began >= a.seconds:
                break
        plan = make_plan(seed)
        rnd = Round(ctx, plan)
        t0 = time.monotonic()
        try:
            rnd.run()
        except SoakError as e:
            rnd.problems.append("the soak could not run the round: %s" % e)
        took = time.monotonic() - t0
        durations.append(took)
        main = next((r for r in rnd.runs if r.label == plan["command"]), None)
        outcome = "exit %s" % (main.rc if main else "-")
        if main and main.signals:
            outcome += " after " + ",".join(s for s, _ in main.signals)
        for k in rnd.known:
            known.setdefault(k, []).append(seed)
        if main:
            key = plan["command"] + (" " + plan["mode"] if plan.get("mode") else "")
            code = str(main.rc) if main.rc >= 0 else signal.Signals(-main.rc).name
            tally.setdefault(key, {}).setdefault(code, 0)
            tally[key][code] += 1
        for r in rnd.runs:
            if r.label in ("finish", "undo"):
                tally.setdefault("then " + r.label, {}).setdefault(str(r.rc), 0)
                tally["then " + r.label][str(r.rc)] += 1
        note = " (known fault: %s)" % ", ".join(rnd.known) if rnd.known else ""
        status = "FAILED" if rnd.problems else "ok"
        print("seed %d: %-60s %-22s %5.2fs %s%s" % (seed, plan_summary(plan), outcome, took, status, note))
        if a.show_plan:
            print(json.dumps(plan, indent=1))
        sys.stdout.flush()
        if rnd.problems:
            failed += 1
            rnd.report(sys.stdout)
            sys.stdout.flush()
            if not a.keep_going:
                break
        else:
            passed += 1
            if not a.keep:
                shutil.rmtree(rnd.dir, ignore_errors=True)

    total = time.monotonic() - began
    if durations:
        ds = sorted(durations)
        print("soak: %d rounds in %.0f s; round time median %.2f s, 90th percentile %.2f s, longest %.2f s" %
              (len(ds), total, ds[len(ds) // 2], ds[min(len(ds) - 1, int(len(ds) * 0.9))], ds[-1]))
    if tally:
        print("soak: exit codes: " + "; ".join("%s %s" % (k, " ".join("%s:%d" % (c, n) for c, n in sorted(v.items())))
                                             for k, v in sorted(tally.items())))
    for k, seeds_seen in sorted(known.items()):
        shown = " ".join(map(str, seeds_seen[:10])) + (" ..." if len(seeds_seen) > 10 else "")
        print("soak: known tarn-cli fault seen in %d rounds (seeds %s): %s" % (len(seeds_seen), shown, KNOWN[k]))
    if failed == 0 and not a.keep:
        shutil.rmtree(ctx.workdir, ignore_errors=True)
    else:
        print("soak: files kept in %s" % ctx.workdir)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or (stopping and a.replay is None and passed == 0) else 0


if __name__ == "__main__":
    sys.exit(main())
