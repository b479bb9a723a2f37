#!/usr/bin/env python3
"""Joins the rows each bench/*/run.sh wrote (<area>.json in the results
folder) into one Markdown table, followed by the growth table of bench/scale
(scale.md, with its plot scale.png), printed and written to latest.md."""
import datetime
import json
import os
import platform
import subprocess
import sys


def fmt(v):
    if v is None:
        return ""
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def machine():
    cpu = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = ""
    try:
        kb = int(next(l for l in open("/proc/meminfo") if l.startswith("MemTotal")).split()[1])
        mem = f", {kb / 2**20:.0f} GiB RAM"
    except (OSError, StopIteration):
        pass
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    return (f"{os.cpu_count()} cores ({cpu}){mem}, {platform.system()} {platform.release()}, "
            f"commit {commit or 'unknown'}, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC")


def main():
    results = sys.argv[1]
    rows = []
    for area in ("micro", "db", "storage", "s3", "e2e", "transport", "clientcpu", "memory", "scale"):
        path = os.path.join(results, f"{area}.json")
        if os.path.exists(path):
            rows += json.load(open(path))
    lines = [f"# tarn-cli benchmark figures", "", f"Machine: {machine()}", "",
             "| Area | Figure | tarn-cli | Alternative | Ratio | Target | Met |",
             "|---|---|---:|---|---:|---|---|"]
    for r in rows:
        value = f"{fmt(r['value'])} {r['unit']}"
        alt = f"{r['alternative']}: {fmt(r['alt_value'])} {r['unit']}" if r.get("alternative") else ""
        ratio = ""
        if r.get("ratio") is not None:
            ratio = f"{r['ratio']:.2f}x" + (" (higher is better)" if r.get("higher_is_better") else "")
        met = "" if "met" not in r else ("yes" if r["met"] else "**no**")
        figure = r["figure"] + (f" ({r['note']})" if r.get("note") else "")
        cells = [r["area"], figure, value, alt, ratio, r.get("target", ""), met]
        lines.append("| " + " | ".join(str(c).replace("|", "\\|") for c in cells) + " |")
    # The growth table of bench/scale, whole, with its plot.
    growth = os.path.join(results, "scale.md")
    if os.path.exists(growth):
        lines += ["", "## Growth with the size of the configuration", "", open(growth).read().rstrip()]
        if os.path.exists(os.path.join(results, "scale.png")):
            lines += ["", "![time and memory against size](scale.png)"]
    text = "\n".join(lines) + "\n"
    open(os.path.join(results, "latest.md"), "w").write(text)
    print(text)


if __name__ == "__main__":
    main()
