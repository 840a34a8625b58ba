#!/usr/bin/env python3
"""Many gets at once: runs orvex-bench-batch under orvex-testhost's nginx
(HTTP/2 over TLS, a 1 KiB body), once on 2 CPUs (taskset, nginx included) and
once unpinned, writes every measurement as JSON and prints the table.

  bench/batch.py BUILD-DIR [--rounds N] [--json FILE]

BUILD-DIR is the bench preset's tree (build/bench); Go's client is built into
it from bench/go/h2get.go when `go` is installed, and left out otherwise."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(build, rounds, pin):
    testhost = os.path.join(build, "testworld", "orvex-testhost")
    bench = os.path.join(build, "bench", "orvex-bench-batch")
    fetch = os.path.join(build, "app", "orvex-fetch")
    go = os.path.join(build, "go", "h2get")
    if shutil.which("go") and not os.path.exists(go):
        env = dict(os.environ, GO111MODULE="off", GOCACHE=os.path.join(build, "go", "cache"))
        subprocess.run(["go", "build", "-o", go, "h2get.go"], cwd=os.path.join(HERE, "go"), check=True, env=env)
    with tempfile.NamedTemporaryFile("wb", suffix=".body") as body:
        body.write(bytes((i * 131 + 7) % 94 + 33 for i in range(1024)))
        body.flush()
        argv = [testhost, "nginx", "--body-file", body.name, "--", bench, "run", str(rounds),
                os.path.abspath(go) if os.path.exists(go) else "", os.path.abspath(fetch)]
        if pin:
            argv = ["taskset", "-c", pin] + argv
        out = subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    for r in rows:
        r["cpus"] = "2 (taskset " + pin + ")" if pin else "unpinned"
    return rows


def med(rows, workload, client, key):
    xs = [r[key] for r in rows if r.get("workload") == workload and r.get("client") == client]
    return statistics.median(xs) if xs else None


def paired(rows, workload, a, b, key):
    """The median over rounds of a's figure over b's in the same round."""
    ratios = []
    for rnd in sorted({r["round"] for r in rows if "round" in r}):
        x = [r[key] for r in rows if r.get("round") == rnd and r["workload"] == workload and r["client"] == a]
        y = [r[key] for r in rows if r.get("round") == rnd and r["workload"] == workload and r["client"] == b]
        if x and y and y[0] > 0:
            ratios.append(x[0] / y[0])
    return statistics.median(ratios) if ratios else None


def table(rows):
    print("| CPUs | workload | client | connections | wall ms | CPU ms | peak RSS MiB |")
    print("|---|---|---|---|---|---|---|")
    for cpus in sorted({r["cpus"] for r in rows}):
        part = [r for r in rows if r["cpus"] == cpus]
        seen = []
        for r in part:
            key = (r.get("workload"), r.get("client"))
            if "client" not in r or key in seen:
                continue
            seen.append(key)
            mine = [x for x in part if (x.get("workload"), x.get("client")) == key]
            print("| %s | %s | %s | %s | %.1f | %.1f | %.1f |" % (
                cpus, key[0], key[1], "/".join(sorted({str(x["connections"]) for x in mine})) if key[0] != "h1" else "-",
                med(part, *key, "wall_ms"), med(part, *key, "cpu_ms"),
                max(x["rss_kib"] for x in mine) / 1024))
            if any(x["status"] != 0 for x in mine):
                print("|  | (failed runs: %d) |||||" % sum(x["status"] != 0 for x in mine))
        print()
        for what, a, b, w in [("batch / raw multi, HTTP/2", "batch", "raw-multi", "h2"),
                              ("batch / raw multi in rounds, HTTP/2", "batch", "raw-rounds", "h2"),
                              ("batch / 16 threads, HTTP/2", "batch", "threads", "h2"),
                              ("batch / curl --parallel", "batch", "curl-parallel", "h2"),
                              ("batch / Go", "batch", "go", "h2"),
                              ("batch / raw multi, HTTP/1.1 maxconnections(16)", "batch", "raw-multi", "h1"),
                              ("four fetches: batch / orvex-fetch", "batch", "orvex-fetch", "fetch")]:
            wall = paired(part, w, a, b, "wall_ms")
            cpu = paired(part, w, a, b, "cpu_ms")
            if wall is not None:
                print("%s, %s: wall %.3f, CPU %.3f (paired medians)" % (cpus, what, wall, cpu))
        for r in part:
            if r.get("workload") == "cancel":
                print("%s, cancel latency (16 stalled gets, 30 times): median %.2f ms, worst %.2f ms" % (
                    cpus, r["median_ms"], r["worst_ms"]))
            if r.get("workload") == "sink":
                print("%s, 1 GiB endless body through a sink, no cap: peak RSS %.1f MiB before the get, "
                      "%.1f MiB after (%.1f s, result %d)" % (
                          cpus, r["peak_before_kib"] / 1024, r["peak_after_kib"] / 1024, r["seconds"], r["result"]))
        print()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--json")
    p.add_argument("--pin", default="0,1", help="the 2 CPUs for the pinned run")
    a = p.parse_args()
    rows = run(a.build, a.rounds, a.pin) + run(a.build, a.rounds, None)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(rows, f, indent=1)
    table(rows)


if __name__ == "__main__":
    sys.exit(main())
