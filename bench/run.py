#!/usr/bin/env python3
"""Runs orvex's benchmarks and prints their tables in Markdown.

Usage: bench/run.py BUILD_DIR [--quick] [--only N]... [--before BUILD] [--svg FILE]

Everything runs on this machine. HTTPS runs under orvex-testhost, which puts
the programs into fresh namespaces where orvex-fetch's host resolves to
127.0.0.1, a throwaway CA is trusted and a local server answers. Whole
programs are timed by hyperfine, in-process gets by Google Benchmark's
repetitions; figures are medians with their spread (min to max). Each table
is one function below: it measures, then formats.

Sections 7 to 11 (connection reuse, the body cap, the CA set-up floor of a
fresh handle) trust the test host's CA the Debian way (--trust debian), since
what a fresh handle reads depends on that layout. --before names a bench
build of an earlier tree whose orvex-fetch section 11 sets against this one's.
"""

import argparse
import contextlib
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZES = (0, 1 << 10, 1 << 20, 64 << 20)
LARGE = (64 << 20, 256 << 20)
BODY = b'{"data":{"id":2,"name":"bench"}}'  # what the test host serves here
REUSE_GETS, REUSE_BYTES = 100, 1 << 10
CAP = 64 << 20
PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def spread(middle, low, high, fmt):
    """A median and its spread, as the tables show them: "5 (4–7)"."""
    return (fmt + " (" + fmt + "–" + fmt + ")").format(middle, low, high)


def summary(xs, fmt):
    return spread(median(xs), min(xs), max(xs), fmt) if xs else "no run"


def spelled(n):
    return ("one", "two", "three", "four", "five", "six", "seven", "eight")[n - 1] if 1 <= n <= 8 else str(n)


def human(size):
    for unit, n in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= n:
            return "%d %s" % (size // n, unit)
    return "%d B" % size


class Bench:
    """The build under test, a scratch directory, and ways to run programs."""

    def __init__(self, build, scratch, quick, before=None):
        self.build, self.scratch, self.quick, self.before = build, scratch, quick, before
        self.testhost = self.exe("tests", "support", "orvex-testhost")
        # The program's URL and task count, as the test host reads them from app/fetch.hpp.
        self.target = json.loads(self.run([self.testhost, "--describe"]))
        self.flavours = [f for f in ("gnutls", "openssl") if os.path.exists(self.fetch(f))]

    def exe(self, *parts):
        return os.path.join(self.build, *parts)

    def fetch(self, flavour=None):
        return self.exe("tests", "flavours", "orvex-fetch-" + flavour) if flavour else self.exe("app", "orvex-fetch")

    def rounds(self, quick, full):
        return quick if self.quick else full

    def run(self, argv):
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1800)
        if done.returncode != 0:
            sys.exit("failed: %s\n%s" % (shlex.join(argv), done.stderr.decode(errors="replace")))
        return done.stdout

    def host(self, program, behaviour="answer", *options):
        """Runs `program` under the test host; returns its standard output."""
        return self.run([self.testhost, behaviour, "--body", BODY.decode(), *options, "--"] + program)

    def hyperfine(self, commands, runs, wrap, show_output=False):
        """Wall ms of each named command, from one hyperfine run inside `wrap`,
        and how many of its runs failed (a timed-out curl, say); with
        `show_output`, also what the commands printed, warm-up runs included."""
        path = os.path.join(self.scratch, "hyperfine.json")
        argv = ["hyperfine", "-N", "-i", "--style", "none", "--warmup", "1", "--runs", str(runs),
                "--export-json", path] + (["--output", "inherit"] if show_output else [])
        for name, cmd in commands:
            argv += ["-n", name, shlex.join(cmd)]
        out = self.run(wrap + argv)
        with open(path) as f:
            results = {r["command"]: ([t * 1000 for t in r["times"]], sum(c != 0 for c in r["exit_codes"]))
                       for r in json.load(f)["results"]}
        return (results, out.decode(errors="replace")) if show_output else results

    def aggregates(self, program, reps, *flags, behaviour="none", options=()):
        """Google Benchmark's median, min and max over `reps` repetitions of
        `program` under the test host, by run name, and the run's context."""
        out = self.host([program, "--benchmark_repetitions=%d" % reps, "--benchmark_report_aggregates_only=true",
                         "--benchmark_enable_random_interleaving=true", "--benchmark_format=json", *flags],
                        behaviour, *options)
        report = json.loads(out)
        found = {}
        for b in report["benchmarks"]:
            if b.get("error_occurred"):
                sys.exit("%s: %s: %s" % (os.path.basename(program), b["name"], b.get("error_message")))
            if b.get("run_type") == "aggregate" and b["aggregate_name"] in ("median", "min", "max"):
                found.setdefault(b["run_name"], {})[b["aggregate_name"]] = b
        return found, report["context"]

    def google_benchmark(self, filter, reps, *more):
        """orvex-bench-get's aggregates (above), by (name, https, bytes)."""
        runs, _ = self.aggregates(self.exe("bench", "orvex-bench-get"), reps, "--benchmark_filter=" + filter, *more)
        found = {}
        for run_name, agg in runs.items():
            parts = run_name.split("/")
            args = dict(p.split(":", 1) for p in parts[2:] if ":" in p)
            found[("/".join(parts[:2]), int(args.get("https", 0)), int(args["bytes"]))] = agg
        return found

    @contextlib.contextmanager
    def serving(self, *argv):
        """Runs a loopback server of this build's, a program that prints its URL
        and serves until its standard input closes; gives the URL."""
        with subprocess.Popen(list(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE) as server:
            yield server.stdout.readline().decode().strip()

    def callgrind(self, argv):
        """The instructions `argv` runs, counted by valgrind's callgrind."""
        out = os.path.join(self.scratch, "callgrind.out")
        done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + argv,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
        return int(done.stderr.split("Collected : ")[1].split()[0])


# 1. The wrapper's own cost: orvex and raw gets in pairs, in-process.
def table_wrapper(bench):
    reps = bench.rounds(3, 9)
    runs = bench.google_benchmark("^get/paired", reps, "--benchmark_min_time=0.2")
    lines = ["Each repetition times orvex and raw gets in pairs, taking turns at going first; the ratio is of "
             "their medians, over %d repetitions.\n" % reps,
             "| scheme | body | orvex median µs | raw median µs | orvex / raw, median (spread) | target |",
             "|---|---|---|---|---|---|"]
    for https in (0, 1):
        for size in SIZES:
            agg = runs.get(("get/paired", https, size))
            if not agg:
                continue
            ratio = agg["median"]["ratio"]
            lines.append("| %s | %s | %.0f | %.0f | %s | ≤ 1.02: %s |" % (
                "https" if https else "http", human(size), agg["median"]["orvex_us"], agg["median"]["raw_us"],
                spread(ratio, agg["min"]["ratio"], agg["max"]["ratio"], "{:.3f}"),
                "met" if ratio <= 1.02 else "MISSED"))
    return lines


# 1, again: instructions per get, from callgrind (no drift with load).
def table_instructions(bench):
    if subprocess.run(["sh", "-c", "command -v valgrind"], stdout=subprocess.DEVNULL).returncode != 0:
        return ["(valgrind is not installed: instruction counts left out)"]
    peak = bench.exe("bench", "orvex-bench-peak")
    lines = ["The same in instructions, which do not drift with load (valgrind's callgrind: N + 1 gets in one "
             "process less one get, over N; N = 10, or 2 for 64 MiB):\n",
             "| body (http) | orvex instructions per get | raw instructions per get | orvex / raw |",
             "|---|---|---|---|"]
    for size in SIZES:
        with bench.serving(peak, "serve", str(size)) as url:
            more = 2 if size >= 64 << 20 else 10  # a 64 MiB get is slow under valgrind
            per_get = {}
            for mode in ("orvex", "raw"):
                counts = [bench.callgrind([peak, mode, url, str(size), str(gets)]) for gets in (1, 1 + more)]
                per_get[mode] = (counts[1] - counts[0]) / more
        lines.append("| %s | %.0f | %.0f | %.4f |" % (human(size), per_get["orvex"], per_get["raw"],
                                                     per_get["orvex"] / per_get["raw"]))
    return lines


# 2. Large bodies: peak memory and throughput, each get in a process of its
# own, then the same in-process and the memcpy ceiling.
def table_large(bench):
    peak = bench.exe("bench", "orvex-bench-peak")
    modes = (("orvex", "orvex::Curl::get"), ("raw", "raw loop, returns a copy"),
             ("raw_nocopy", "raw loop, moves the body out"), ("curl", "curl -o /dev/null"))
    inproc = bench.google_benchmark("^large/", bench.rounds(2, 9))
    lines = ["| body | what | throughput MB/s median (spread) | peak RSS MiB median | vs raw with copy | target |",
             "|---|---|---|---|---|---|"]
    for size in LARGE:
        got = {mode: [] for mode, _ in modes}
        with bench.serving(peak, "serve", str(size)) as url:
            for _ in range(bench.rounds(2, 9)):
                for mode, _ in modes:
                    cmd = ["curl", "-s", "-o", "/dev/null", url] if mode == "curl" else [peak, mode, url, str(size)]
                    start = time.monotonic()
                    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
                    _, status, usage = os.wait4(p.pid, 0)
                    if status != 0:
                        sys.exit("failed: " + shlex.join(cmd))
                    got[mode].append((usage.ru_maxrss, size / (time.monotonic() - start) / 1e6))
        raw_tp = median([t for _, t in got["raw"]])
        raw_rss = median([m for m, _ in got["raw"]])
        for mode, label in modes:
            tp = [t for _, t in got[mode]]
            rss = median([m for m, _ in got[mode]])
            target = ""
            if mode == "orvex":
                ok = median(tp) >= 0.95 * raw_tp and rss <= 1.05 * raw_rss
                target = "throughput ≥ 0.95×, RSS ≤ 1.05×: %s" % ("met" if ok else "MISSED")
            lines.append("| %s | %s | %s | %.1f | %.3f× throughput, %.3f× RSS | %s |" % (
                human(size), label, summary(tp, "{:.0f}"), rss / 1024, median(tp) / raw_tp, rss / raw_rss, target))
        for name in ("large/orvex", "large/raw", "large/raw_nocopy"):
            agg = inproc.get((name, 0, size))
            if agg:
                mbs = [agg[k]["bytes_per_second"] / 1e6 for k in ("median", "min", "max")]
                lines.append("| %s | %s, in-process | %s | | | |" % (human(size), name, spread(*mbs, "{:.0f}")))
    ceiling = ["%s: %.0f MB/s" % (human(size), inproc[("large/memcpy", 0, size)]["median"]["bytes_per_second"] / 1e6)
               for size in LARGE if ("large/memcpy", 0, size) in inproc]
    lines.append("\nmemcpy into fresh memory (the ceiling), median: " + "; ".join(ceiling))
    return lines


# 3 and 5. The program against the ways it could have been written, and per
# TLS flavour, against a server that answers after 300 ms.
def table_fetch(bench):
    tasks, url = bench.target["tasks"], bench.target["url"]
    curl = ["curl", "--parallel", "--parallel-immediate", "-s", "-m", str(bench.target["timeout_ms"] / 1000)]
    variants = [("orvex-fetch", [bench.fetch()]),
                ("raw libcurl, %s threads" % spelled(tasks), [bench.exe("bench", "orvex-bench-fetch"), "raw"]),
                ("curl --parallel --parallel-immediate", curl + [url] * tasks),
                ("one orvex get alone", [bench.exe("bench", "orvex-bench-fetch"), "one"]),
                ("%s orvex gets in a row" % spelled(tasks), [bench.exe("bench", "orvex-bench-fetch"), "sequential"])]
    variants += [("orvex-fetch, %s flavour" % f, [bench.fetch(f)]) for f in bench.flavours]
    walls = bench.hyperfine(variants, bench.rounds(3, 15),
                            [bench.testhost, "answer", "--delay", "300", "--"])
    base = median(walls["orvex-fetch"][0])
    targets = {variants[1][0]: 1.03, variants[2][0]: 0.9}
    lines = ["| program (server answers after 300 ms) | wall ms median (spread) | orvex-fetch / this | target |",
             "|---|---|---|---|"]
    for name, (ws, failed) in walls.items():
        ratio = base / median(ws)
        target = ""
        if name in targets:
            target = "≤ %g: %s" % (targets[name], "met" if ratio <= targets[name] else "MISSED")
        lines.append("| %s | %s%s | %.3f | %s |" % (
            name, summary(ws, "{:.0f}"), ", %d of %d runs failed" % (failed, len(ws)) if failed else "", ratio,
            target))
    return lines


# The largest server delay at which every run of a program prints every body
# whole: for each named program, the best of `delays` (rising) and where it
# first fell short, (delay, whole runs) or None. The programs still in take
# turns at each delay, each run in a test host of its own.
def headroom(bench, programs, delays, runs, *options):
    whole = (BODY + b"\n\n") * bench.target["tasks"]
    found = {name: (None, None) for name, _ in programs}
    alive = list(programs)
    for delay in delays:
        complete = {name: 0 for name, _ in alive}
        for _ in range(runs):
            for name, cmd in alive:
                complete[name] += bench.host(cmd, "answer", "--delay", str(delay), *options) == whole
        for name, count in complete.items():
            found[name] = (delay, None) if count == runs else (found[name][0], (delay, count))
        alive = [(name, cmd) for name, cmd in alive if complete[name] == runs]
        if not alive:
            break
    return found


# 3 and 5, again: the headroom of each TLS flavour.
def lines_headroom(bench):
    found = headroom(bench, [(f, [bench.fetch(f)]) for f in bench.flavours], range(300, 650, 50),
                     bench.rounds(3, 10))
    lines = []
    for flavour, (best, short) in found.items():
        lines.append("Headroom, %s flavour: all bodies in every run up to a %s ms delay%s." % (
            flavour, best, " (at %d ms: %d of the runs complete)" % short if short else ""))
    return "\n\n".join(lines).splitlines()


# 4 and 5. Where one HTTPS get's time goes, per flavour, from libcurl's timers.
def table_phases(bench):
    tasks = bench.target["tasks"]
    lines = ["| flavour | CA bundle | resolve ms | TCP connect ms | TLS set-up ms | first byte ms | total ms |",
             "|---|---|---|---|---|---|---|"]
    notes = []
    for flavour in bench.flavours:
        phases = [bench.exe("bench", "orvex-bench-phases-" + flavour)]
        rows = {"system": [], "ca-only": []}
        together = []
        for _ in range(bench.rounds(3, 15)):
            for bundle in rows:
                code, *times = bench.host(phases + ["one"] + (["ca-only"] if bundle == "ca-only" else [])).split()
                if code != b"0":
                    sys.exit("phases: transfer failed with %s" % code.decode())
                rows[bundle].append([int(t) / 1000 for t in times])
            together.append([float(x) for x in bench.host(phases + ["together"]).split()])
        tls = {}
        for bundle, runs in rows.items():
            resolved, connected, secured, first, total = (median(c) for c in zip(*runs))
            tls[bundle] = secured - connected
            lines.append("| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f |" % (
                flavour, bundle, resolved, connected - resolved, secured - connected, first, total))
        walls, cpus, oks = zip(*together)
        notes.append("- %s: loading the system CA bundle is %.0f%% of TLS set-up (%.1f of %.1f ms); %s fresh "
                     "handles at once: %.0f ms wall, %.0f ms CPU (medians; %d of %d bodies)" % (
                         flavour, 100 * (tls["system"] - tls["ca-only"]) / tls["system"],
                         tls["system"] - tls["ca-only"], tls["system"], spelled(tasks), median(walls), median(cpus),
                         sum(oks), tasks * len(oks)))
    return lines + [""] + notes


# 6. The start-up floor: the program in an empty network namespace, where
# every fetch fails at once.
def lines_startup(bench):
    empty = ["unshare", "--user", "--map-root-user", "--net"]
    if bench.run(empty + [bench.fetch()]) != b"\n" * (2 * bench.target["tasks"]):
        sys.exit("orvex-fetch in an empty namespace did not print only its line ends")
    walls = bench.hyperfine([("orvex-fetch", [bench.fetch()]),
                             ("hello, linked with libcurl", [bench.exe("bench", "orvex-bench-hello")])],
                            bench.rounds(10, 30), empty)
    return ["- %s: %.1f ms median (%.1f–%.1f)" % (name, median(ws), min(ws), max(ws))
            for name, (ws, _) in walls.items()]


# 7. Connection reuse: 100 gets through one object, with reuse and without,
# orvex and raw, in-process; then orvex and raw both reusing, in pairs.
def table_reuse(bench):
    reps = bench.rounds(3, 9)
    runs, context = bench.aggregates(bench.exe("bench", "orvex-bench-reuse"), reps, "--benchmark_min_time=0.1",
                                     options=("--trust", "debian"))
    lines = ["Google Benchmark in one process, %d repetitions, randomly interleaved; each iteration makes the "
             "client, makes its %d gets and ends it, so the first connection's set-up counts. The raw loops "
             "read the CA file %s, the one orvex's own choice opens here (the benchmark checks it).\n" % (
                 reps, REUSE_GETS, context.get("ca_file")),
             "| scheme | client | %d gets ms, median (spread) | per get ms | without reuse / with | target |"
             % REUSE_GETS,
             "|---|---|---|---|---|---|"]
    name = "hundred/%s/https:%d/reuse:%d/real_time"
    for https, target in ((0, 3), (1, 20)):
        speedup = {impl: runs[name % (impl, https, 0)]["median"]["real_time"] /
                   runs[name % (impl, https, 1)]["median"]["real_time"] for impl in ("orvex", "raw")}
        for impl in ("orvex", "raw"):
            for reuse in (1, 0):
                agg = runs[name % (impl, https, reuse)]
                ms = [agg[k]["real_time"] for k in ("median", "min", "max")]
                verdict = ""
                if impl == "orvex" and reuse:
                    # Missed with raw libcurl missing too: the cost lies outside the wrapper.
                    if speedup["orvex"] >= target:
                        verdict = "met"
                    elif speedup["raw"] < target:
                        verdict = "missed (raw libcurl: %.1f×)" % speedup["raw"]
                    else:
                        verdict = "MISSED"
                    verdict = "≥ %d×: %s" % (target, verdict)
                lines.append("| %s | %s, %s | %s | %.3f | %s | %s |" % (
                    "https" if https else "http", impl, "reuse" if reuse else "fresh handle per get",
                    spread(*ms, "{:.1f}"), ms[0] / REUSE_GETS, "%.1f×" % speedup[impl] if reuse else "", verdict))
    lines += ["", "orvex against the raw loop, both reusing one handle: each repetition times %d-get runs in "
              "pairs, taking turns at going first; the ratio is of their medians, over %d repetitions.\n" % (
                  REUSE_GETS, reps),
              "| scheme | orvex ms | raw ms | orvex / raw, median (spread) | target |",
              "|---|---|---|---|---|"]
    for https in (0, 1):
        agg = runs["hundred/paired/https:%d/min_time:1.000/real_time" % https]
        ratio = agg["median"]["ratio"]
        lines.append("| %s | %.2f | %.2f | %s | ≤ 1.03: %s |" % (
            "https" if https else "http", agg["median"]["orvex_ms"], agg["median"]["raw_ms"],
            spread(ratio, agg["min"]["ratio"], agg["max"]["ratio"], "{:.3f}"), "met" if ratio <= 1.03 else "MISSED"))
    return lines


# 7, again: instructions per get over plain HTTP, reused and fresh, orvex
# and raw, from callgrind (no drift with load; the kernel's share of a new
# connection is not counted).
def table_reuse_instructions(bench):
    if subprocess.run(["sh", "-c", "command -v valgrind"], stdout=subprocess.DEVNULL).returncode != 0:
        return ["(valgrind is not installed: instruction counts left out)"]
    reuse, more = bench.exe("bench", "orvex-bench-reuse"), 10
    per_get = {}
    with bench.serving(reuse, "serve", str(REUSE_BYTES)) as url:
        for client in ("orvex-reuse", "raw-reuse", "orvex-fresh", "raw-fresh"):
            counts = [bench.callgrind([reuse, "loop", client, url, str(REUSE_BYTES), str(gets)])
                      for gets in (1, 1 + more)]
            per_get[client] = (counts[1] - counts[0]) / more
    lines = ["The same over plain HTTP in instructions (valgrind's callgrind: %d + 1 gets through one client less "
             "one get, over %d):\n" % (more, more),
             "| client | orvex instructions per get | raw instructions per get | orvex / raw |",
             "|---|---|---|---|"]
    for way in ("reuse", "fresh"):
        o, r = per_get["orvex-" + way], per_get["raw-" + way]
        lines.append("| %s | %.0f | %.0f | %.4f |" % (
            "reuse" if way == "reuse" else "fresh handle per get", o, r, o / r))
    lines.append("\nA fresh handle per get runs %.1f× the instructions of a reused one (orvex), %.1f× (raw)." % (
        per_get["orvex-fresh"] / per_get["orvex-reuse"], per_get["raw-fresh"] / per_get["raw-reuse"]))
    return lines


# Python requests with one Session: the gets, timed inside the interpreter.
REQUESTS_LOOP = r"""
import sys, time
import requests
url, size, gets = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
start = time.perf_counter()
with requests.Session() as session:
    for _ in range(gets):
        answer = session.get(url, timeout=60)
        if answer.status_code != 200 or len(answer.content) != size:
            sys.exit("short body")
print("requests", (time.perf_counter() - start) * 1000)
"""


# 8. The same 100 gets through whole programs that keep the connection:
# orvex, raw libcurl, the curl tool and Python requests, over plain HTTP
# from a loopback server, and over HTTPS from the test host's keep-alive
# server.
def table_reuse_peers(bench):
    runs, n, size = bench.rounds(3, 15), str(REUSE_GETS), str(REUSE_BYTES)
    reuse = bench.exe("bench", "orvex-bench-reuse")
    script, body = os.path.join(bench.scratch, "requests_loop.py"), os.path.join(bench.scratch, "body-1k")
    with open(script, "w") as f:
        f.write(REQUESTS_LOOP)
    with open(body, "wb") as f:
        f.write(b"0123456789abcdef" * (REUSE_BYTES // 16))

    # Each prints its gets' own time, tagged: "TAG MS" (curl: "curl BYTES S"
    # per transfer, %{time_total}).
    def clients(url):
        curl = ["curl", "-f", "-s", "-w", "curl %{size_download} %{time_total}\\n"]
        return [("orvex, reuse", "orvex-reuse", [reuse, "loop", "orvex-reuse", url, size, n]),
                ("raw libcurl, one handle reused", "raw-reuse", [reuse, "loop", "raw-reuse", url, size, n]),
                ("curl, the URL ×%d in one invocation" % REUSE_GETS, "curl",
                 curl + ["-o", "/dev/null", url] * REUSE_GETS),
                ("Python requests, one Session", "requests", ["python3", script, url, size, n]),
                ("orvex, fresh handle per get", "orvex-fresh", [reuse, "loop", "orvex-fresh", url, size, n])]

    def timed(url, wrap):
        variants = clients(url)
        walls, out = bench.hyperfine([(name, cmd) for name, _, cmd in variants], runs, wrap, show_output=True)
        printed = {}
        for tag, *values in (line.split() for line in out.splitlines() if line.strip()):
            printed.setdefault(tag, []).append(values)
        rows = []
        for name, tag, _ in variants:
            mine = printed.get(tag, [])
            if tag == "curl":
                # A run is its transfers' times summed, whole only if every body was.
                chunks = [mine[i:i + REUSE_GETS] for i in range(0, len(mine), REUSE_GETS)]
                gets = [sum(float(t) for _, t in c) * 1000 for c in chunks
                        if len(c) == REUSE_GETS and all(int(b) == REUSE_BYTES for b, _ in c)]
            else:
                gets = [float(v[0]) for v in mine]
            rows.append((name, gets[1:], *walls[name]))  # the first printed is the warm-up run's
        return rows

    with bench.serving(reuse, "serve", size) as url:
        http = timed(url, [])
    https = timed(bench.target["url"], [bench.testhost, "keep-alive", "--trust", "debian", "--body-file", body, "--"])
    lines = ["Each client is a process of its own, %d runs after a warm-up (hyperfine), against a server that keeps "
             "the connection open: for HTTP one on loopback, for HTTPS the test host's (`keep-alive --trust "
             "debian`); 1 KiB bodies. *Gets* is the time the gets took inside the process (for curl, its transfers' "
             "own times summed); *process* is the whole process's wall time, start-up included (for Python, the "
             "interpreter and `import requests`). orvex against the raw loop is judged in-process, in section 7's "
             "pairs.\n" % runs,
             "| scheme | client | gets ms, median (spread) | process ms, median (spread) | orvex / this, gets | "
             "orvex / this, process | target |",
             "|---|---|---|---|---|---|---|"]
    for scheme, rows in (("http", http), ("https", https)):
        _, base_gets, base_walls, _ = rows[0]
        for name, gets, walls, failed in rows:
            target = ""
            ahead_walls = median(base_walls) < median(walls) and not failed
            if name.startswith("curl"):
                target = "orvex ahead (process): %s" % ("met" if ahead_walls else "MISSED")
            elif name.startswith("Python"):
                ahead = ahead_walls and median(base_gets) < median(gets)
                target = "orvex ahead (gets and process): %s" % ("met" if ahead else "MISSED")
            lines.append("| %s | %s | %s | %s%s | %.3f | %.3f | %s |" % (
                scheme, name, summary(gets, "{:.1f}"), summary(walls, "{:.1f}"),
                ", %d of %d runs failed" % (failed, len(walls)) if failed else "",
                median(base_gets) / median(gets), median(base_walls) / median(walls), target))
    return lines


# 9. Peak memory of one get against an endless body with maxbody(64 MiB),
# each get in a process of its own, taking turns.
def table_capped(bench):
    reps, peak = bench.rounds(3, 9), bench.exe("bench", "orvex-bench-peak")
    with bench.serving(peak, "serve", "endless") as endless, bench.serving(peak, "serve", str(CAP)) as whole:
        cases = [("orvex, maxbody(64 MiB), endless body", [peak, "capped", endless, str(CAP)]),
                 ("orvex, no cap, a 64 MiB body", [peak, "orvex", whole, str(CAP)]),
                 ("orvex, maxbody(1 KiB), endless body: the process's own floor",
                  [peak, "capped", endless, str(REUSE_BYTES)])]
        got = {name: [] for name, _ in cases}
        for _ in range(reps):
            for name, cmd in cases:
                kib, seconds = bench.run(cmd).split()
                got[name].append((int(kib) / 1024, float(seconds) * 1000))
    floor = median([m for m, _ in got[cases[2][0]]])
    lines = ["Each get in a process of its own, %d rounds taking turns; the peak is the process's own high-water "
             "mark (VmHWM). A capped get must end with CURLE_FILESIZE_EXCEEDED holding exactly the cap's bytes.\n"
             % reps,
             "| get | peak RSS MiB, median (spread) | above the floor, × the cap | ms, median (spread) | target |",
             "|---|---|---|---|---|"]
    for name, _ in cases:
        rss, ms = [m for m, _ in got[name]], [t for _, t in got[name]]
        over = (median(rss) - floor) / (CAP >> 20)
        target = ""
        if name == cases[0][0]:
            target = "about 2× the cap (≤ 2.05×): %s" % ("met" if over <= 2.05 else "MISSED")
        lines.append("| %s | %s | %.2f | %s | %s |" % (name, summary(rss, "{:.1f}"), over, summary(ms, "{:.1f}"),
                                                       target))
    return lines


# 10. One fresh-handle HTTPS get per TLS flavour: libcurl's CA defaults
# against the bundle file alone, raw and through orvex, in-process; and the
# CA check orvex makes once per process.
def table_ca_floor(bench):
    reps = bench.rounds(3, 9)
    modes = (("raw-default", "raw libcurl, its default CA settings"),
             ("raw-bundle", "raw libcurl, CAINFO the bundle, CAPATH unset"),
             ("orvex", "orvex::Curl::get"))
    lines = ["One HTTPS get of orvex-fetch's URL on a fresh handle per iteration, no server delay, the test host's "
             "`answer --trust debian`: Google Benchmark, %d repetitions of at least 0.5 s each, randomly "
             "interleaved; libcurl's process-wide start-up before any timing. The check is orvex's choice of CA "
             "settings, made once per process on its first get: the CA directory read and judged.\n" % reps,
             "| flavour | get | ms, median (spread) | against the defaults | against the bundle | target |",
             "|---|---|---|---|---|---|"]
    for flavour in bench.flavours:
        runs, _ = bench.aggregates(bench.exe("bench", "orvex-bench-cafloor-" + flavour), reps, behaviour="answer",
                                   options=("--trust", "debian"))
        ms = {mode: [runs["cafloor/%s/min_time:0.500/real_time" % mode][k]["real_time"]
                     for k in ("median", "min", "max")] for mode in [m for m, _ in modes] + ["check"]}
        for mode, label in modes:
            ratio = ms[mode][0] / ms["raw-bundle"][0]
            target = ""
            if mode == "orvex" and flavour == "gnutls":
                target = "≤ 1.15 against the bundle: %s" % ("met" if ratio <= 1.15 else "MISSED")
            lines.append("| %s | %s | %s | %.2f× | %.2f× | %s |" % (flavour, label, spread(*ms[mode], "{:.1f}"),
                                                                   ms[mode][0] / ms["raw-default"][0], ratio,
                                                                   target))
        chosen = runs["cafloor/check/min_time:0.500/real_time"]["median"].get("bundle", 0)
        target = "< 5 ms: %s" % ("met" if ms["check"][0] < 5 else "MISSED") if flavour == "gnutls" else ""
        lines.append("| %s | the CA check, once per process (%s) | %s | | | %s |"
                     % (flavour, "chose the bundle" if chosen else "kept libcurl's defaults",
                        spread(*ms["check"], "{:.2f}"), target))
    return lines


# The programs that section 11 sets side by side: this tree's orvex-fetch,
# the earlier tree's (--before), and the raw four-thread loop with libcurl's
# own CA settings, which is the earlier program's work.
def ca_programs(bench, flavours=True):
    before = bench.before
    programs = [("orvex-fetch, after", [bench.fetch()])]
    if before:
        programs.append(("orvex-fetch, before", [os.path.join(before, "app", "orvex-fetch")]))
    programs.append(("raw libcurl, %s threads, libcurl's CA settings" % spelled(bench.target["tasks"]),
                     [bench.exe("bench", "orvex-bench-fetch"), "raw"]))
    if flavours and "openssl" in bench.flavours:
        programs.append(("orvex-fetch, OpenSSL flavour, after", [bench.fetch("openssl")]))
        if before:
            found = [p for p in (os.path.join(before, "tests", "flavours", "orvex-fetch-openssl"),
                                 os.path.join(before, "bench", "orvex-fetch-openssl")) if os.path.exists(p)]
            programs += [("orvex-fetch, OpenSSL flavour, before", found[:1])] if found else []
    return programs


# 11. The program before and after it read the CA bundle, against a server
# that answers after 300 ms, with the CA trusted the Debian way.
def table_ca_program(bench):
    programs = ca_programs(bench)
    walls = bench.hyperfine(programs, bench.rounds(3, 15),
                            [bench.testhost, "answer", "--trust", "debian", "--delay", "300", "--"])
    base = median(walls[programs[0][0]][0])
    lines = ["" if bench.before else "(Give --before a bench build of an earlier tree to add its orvex-fetch.)\n",
             "| program (server answers after 300 ms) | wall ms, median (spread) | orvex-fetch, after / this |",
             "|---|---|---|"]
    for name, (ws, failed) in walls.items():
        lines.append("| %s | %s%s | %.3f |" % (name, summary(ws, "{:.0f}"),
                                               ", %d of %d runs failed" % (failed, len(ws)) if failed else "",
                                               base / median(ws)))
    return [line for line in lines if line]


# 11, again: their headroom, in finer steps.
def lines_ca_headroom(bench):
    runs, step = bench.rounds(3, 10), bench.rounds(50, 10)
    found = headroom(bench, ca_programs(bench, flavours=False), range(400, 650, step), runs, "--trust", "debian")
    lines = ["Headroom: the largest server delay, from 400 ms in steps of %d, at which all %d runs print every body "
             "whole:\n" % (step, runs)]
    for name, (best, short) in found.items():
        lines.append("- %s: %s ms%s" % (name, best,
                                        " (at %d ms: %d of %d runs whole)" % (*short, runs) if short else ""))
    return lines


# The timeline picture: the connections of one orvex-fetch run against the
# same gets in a row, as the server saw them.
def timeline_svg(bench, svg_path):
    runs = []
    for label, cmd in (("orvex-fetch", [bench.fetch()]),
                       ("%s gets in a row" % spelled(bench.target["tasks"]), [bench.exe("bench", "orvex-bench-fetch"),
                                                                             "sequential"])):
        path = os.path.join(bench.scratch, "timeline")
        bench.host(cmd, "answer", "--timeline", path)
        with open(path) as f:
            runs.append((label, [[float(x) for x in line.split()[1:]] for line in f if line.strip()]))
    colours = [("start-up or the get before, resolve, TCP connect", "#9aa5b1"), ("TLS set-up", "#e07a5f"),
               ("request", "#f2cc8f"), ("server's answer, body, close", "#3d85c6")]
    span = max(r[4] for _, rows in runs for r in rows if r[4] >= 0) * 1.05
    width, left, bar, gap = 860, 170, 16, 6
    scale = (width - left - 20) / span
    height = 60 + sum(len(rows) * (bar + gap) + 30 for _, rows in runs) + 40
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (width, height), '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="20" font-size="14">%s HTTPS gets at once (orvex-fetch) and %s in a row, as the '
           'loopback server saw them</text>' % (spelled(bench.target["tasks"]).capitalize(),
                                                 spelled(bench.target["tasks"]))]
    y = 45
    for label, rows in runs:
        out.append('<text x="10" y="%d" font-weight="bold">%s</text>' % (y + 10, label))
        y += 18
        for i, r in enumerate(rows):
            out.append('<text x="20" y="%d">connection %d</text>' % (y + 12, i + 1))
            # A get can start only when the program is up, and in a row only
            # once the get before it has ended.
            before = [p[4] for p in rows[:i] if 0 <= p[4] <= r[0]]
            points = [max(before, default=0.0)] + [r[0], r[1], r[2], r[4]]
            for k, (_, colour) in enumerate(colours):
                a, b = points[k], points[k + 1]
                if a >= 0 and b >= 0:
                    out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"/>' % (
                        left + a * scale, y, max(b - a, 0.5) * scale, bar, colour))
            out.append('<text x="%.1f" y="%d" font-size="10">%.0f ms</text>' % (
                left + r[4] * scale + 4, y + 12, r[4]))
            y += bar + gap
        y += 12
    step = next(t for t in (1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 5000) if span / t <= 10)
    for k in range(0, int(span) + 1, step):
        out.append('<line x1="%.1f" y1="40" x2="%.1f" y2="%d" stroke="#ddd"/>' % (
            left + k * scale, left + k * scale, y))
        out.append('<text x="%.1f" y="%d" font-size="10">%d ms</text>' % (left + k * scale - 10, y + 12, k))
    y += 26
    x = 10
    for name, colour in colours:
        out.append('<rect x="%d" y="%d" width="12" height="12" fill="%s"/><text x="%d" y="%d">%s</text>' % (
            x, y, colour, x + 16, y + 10, name))
        x += 24 + 7 * len(name)
    out.append("</svg>")
    with open(svg_path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a first look")
    parser.add_argument("--only", type=int, action="append", metavar="N",
                        help="only section N (again for more); the timeline is left as it is")
    parser.add_argument("--before", metavar="BUILD", help="a bench build of an earlier tree, for section 11")
    parser.add_argument("--svg", default=os.path.join(ROOT, "docs", "timeline.svg"))
    args = parser.parse_args()
    # Every request here is to this machine: a proxy named in the environment
    # would take curl, Python and libcurl elsewhere.
    for name in [n for n in os.environ if n.lower() in PROXY_VARS]:
        del os.environ[name]
    with tempfile.TemporaryDirectory(prefix="orvex-bench-") as scratch:
        bench = Bench(os.path.abspath(args.build), scratch, args.quick,
                      args.before and os.path.abspath(args.before))
        print("# orvex benchmarks\n")
        print(subprocess.run(["sh", "-c", "nproc; uname -r; curl-config --version"], stdout=subprocess.PIPE,
                             text=True).stdout.replace("\n", "; ").strip("; ") + "\n")
        sections = [("## 1. The wrapper's own cost: get against the raw libcurl loop", table_wrapper),
                    (None, table_instructions),
                    ("## 2. Large bodies", table_large),
                    ("## 3 and 5. The %s-way fetch, and the TLS flavours" % spelled(bench.target["tasks"]),
                     table_fetch),
                    (None, lines_headroom),
                    ("## 4 and 5. Where one HTTPS get's time goes (libcurl's timers, no server delay)", table_phases),
                    ("## 6. Start-up floor, empty network namespace", lines_startup),
                    ("## 7. Connection reuse: %d sequential gets of 1 KiB through one object" % REUSE_GETS,
                     table_reuse),
                    (None, table_reuse_instructions),
                    ("## 8. The same %d gets against other clients that keep the connection" % REUSE_GETS,
                     table_reuse_peers),
                    ("## 9. A body cap against an endless body", table_capped),
                    ("## 10. The CA set-up floor of a fresh handle, CA added the Debian way", table_ca_floor),
                    ("## 11. The program before and after reading the CA bundle, CA added the Debian way",
                     table_ca_program),
                    (None, lines_ca_headroom)]
        numbers = []
        for title, table in sections:
            if title:
                numbers = [int(n) for n in title.split(".")[0].split() if n.isdigit()]
            if args.only and not set(numbers) & set(args.only):
                continue
            if title:
                print(title + "\n")
            print("\n".join(table(bench)) + "\n", flush=True)
        if not args.only:
            timeline_svg(bench, args.svg)
            print("Timeline written to %s\n" % os.path.relpath(args.svg, ROOT))


if __name__ == "__main__":
    main()
