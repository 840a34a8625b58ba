#!/usr/bin/env python3
"""Runs orvex's benchmarks and prints their tables in Markdown.

Usage: bench/run.py BUILD_DIR [--quick] [--svg FILE]

Everything runs on this machine: HTTPS inside fresh user, network and mount
namespaces (orvex-testhost), where orvex-fetch's host resolves to 127.0.0.1
and a throwaway CA is trusted. Every comparison is measured in the same run,
interleaved, against the same local server; figures are medians with their
spread (min to max) over the rounds.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fetch_url():
    with open(os.path.join(ROOT, "app", "fetch.hpp")) as f:
        return re.search(r'kUrl = "([^"]+)"', f.read()).group(1)


URL = fetch_url()
HOST = URL.split("/")[2]


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def spread(xs, fmt="{:.3g}"):
    return (fmt + "–" + fmt).format(min(xs), max(xs)) if xs else "–"


class World:
    """Certificates, a hosts file and a body for orvex-fetch's host."""

    def __init__(self, build):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="orvex-bench-")
        self.testhost = os.path.join(build, "tests", "orvex-testhost")
        subprocess.run([self.testhost, "certs", self.dir, HOST], check=True)
        self.ca = os.path.join(self.dir, "ca.pem")
        self.cert = os.path.join(self.dir, "cert.pem")
        self.key = os.path.join(self.dir, "key.pem")
        self.hosts = os.path.join(self.dir, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 %s\n" % HOST)
        self.body = os.path.join(self.dir, "body")
        self.body_bytes = b'{"data":{"id":2,"name":"bench"}}'
        with open(self.body, "wb") as f:
            f.write(self.body_bytes)

    def exe(self, *parts):
        return os.path.join(self.build, *parts)

    def run(self, program, reply=None, serve=True, env=None, timeline=None):
        """Runs `program` in the namespaces; returns (stdout, program wall ms)."""
        wall = os.path.join(self.dir, "wall")
        args = ["unshare", "--user", "--map-root-user", "--net", "--mount", self.testhost,
                "--hosts", self.hosts, "--ca", self.ca, "--wall", wall]
        if serve:
            args += ["--tls", self.cert, self.key, "--body", self.body]
        if reply:
            args += ["--reply", reply]
        if timeline:
            args += ["--timeline", timeline]
        done = subprocess.run(args + ["--"] + program, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env, timeout=600)
        if done.returncode != 0:
            sys.exit("failed: %s\n%s" % (" ".join(program), done.stderr.decode(errors="replace")))
        with open(wall) as f:
            return done.stdout, float(f.read())


def whole_bodies(out, body):
    return out.count(body + b"\n\n")


# 1 and 2: Google Benchmark, in-process, over HTTP and HTTPS.
def get_benchmarks(world, reps):
    env = dict(os.environ, ORVEX_BENCH_CERT=world.cert, ORVEX_BENCH_KEY=world.key, ORVEX_BENCH_HOST=HOST)
    out, _ = world.run([world.exe("bench", "orvex-bench-get"), "--benchmark_repetitions=%d" % reps,
                        "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.2",
                        "--benchmark_filter=^(get/paired|large/(orvex|raw))",
                        "--benchmark_format=json"], serve=False, env=env)
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name, _, args = b["run_name"].partition("/https:")
        found = re.match(r"(\d)/bytes:(\d+)", args)
        if found:
            runs.setdefault((name, int(found.group(1)), int(found.group(2))), []).append(b)
    return runs


def table_wrapper(runs):
    lines = ["| scheme | body | orvex median µs | raw median µs | orvex / raw, median (spread) | target |",
             "|---|---|---|---|---|---|"]
    for https in (0, 1):
        for size in (0, 1 << 10, 1 << 20, 64 << 20):
            reps = runs.get(("get/paired", https, size), [])
            if not reps:
                continue
            ratios = [b["ratio"] for b in reps]
            lines.append("| %s | %s | %.0f | %.0f | %.3f (%s) | ≤ 1.02: %s |" % (
                "https" if https else "http", human(size), median([b["orvex_us"] for b in reps]),
                median([b["raw_us"] for b in reps]), median(ratios), spread(ratios, "{:.3f}"),
                "met" if median(ratios) <= 1.02 else "MISSED"))
    return lines


def callgrind_wrapper(world):
    """Instructions per get, orvex against raw, from callgrind (no drift with load)."""
    if subprocess.run(["sh", "-c", "command -v valgrind"], stdout=subprocess.DEVNULL).returncode != 0:
        return ["(valgrind is not installed: instruction counts left out)"]
    peak = world.exe("bench", "orvex-bench-peak")
    lines = ["| body (http) | orvex instructions per get | raw instructions per get | orvex / raw |",
             "|---|---|---|---|"]
    for size in (0, 1 << 10, 1 << 20, 64 << 20):
        server = subprocess.Popen([peak, "serve", str(size)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        url = server.stdout.readline().decode().strip()
        per_get = {}
        more = 2 if size >= 64 << 20 else 10  # a 64 MiB get is slow under valgrind
        for mode in ("orvex", "raw"):
            counts = []
            for gets in (1, 1 + more):
                out = os.path.join(world.dir, "callgrind.out")
                done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, peak, mode,
                                       url, str(size), str(gets)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, text=True, check=True)
                counts.append(int(re.search(r"Collected : (\d+)", done.stderr).group(1)))
            per_get[mode] = (counts[1] - counts[0]) / more
        server.stdin.close()
        server.wait()
        lines.append("| %s | %.0f | %.0f | %.4f |" % (human(size), per_get["orvex"], per_get["raw"],
                                                     per_get["orvex"] / per_get["raw"]))
    return lines


def human(size):
    for unit, n in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= n:
            return "%d %s" % (size // n, unit)
    return "%d B" % size


def peak_runs(world, reps):
    """Peak RSS and throughput of one large get, each in its own process."""
    results = {}
    for size in (64 << 20, 256 << 20):
        server = subprocess.Popen([world.exe("bench", "orvex-bench-peak"), "serve", str(size)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        url = server.stdout.readline().decode().strip()
        for _ in range(reps):
            for mode in ("orvex", "raw", "raw_nocopy", "curl"):
                if mode == "curl":
                    cmd = ["curl", "-s", "-o", "/dev/null", url]
                else:
                    cmd = [world.exe("bench", "orvex-bench-peak"), mode, url, str(size)]
                start = time.monotonic()
                p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
                _, status, usage = os.wait4(p.pid, 0)
                took = time.monotonic() - start
                if status != 0:
                    sys.exit("failed: " + " ".join(cmd))
                results.setdefault((size, mode), []).append((usage.ru_maxrss, size / took / 1e6))
        server.stdin.close()
        server.wait()
    return results


def table_large(runs, peaks):
    lines = ["| body | what | throughput MB/s median (spread) | peak RSS MiB median | vs raw with copy | target |",
             "|---|---|---|---|---|---|"]
    for size in (64 << 20, 256 << 20):
        raw = peaks[(size, "raw")]
        raw_tp = median([t for _, t in raw])
        raw_rss = median([m for m, _ in raw])
        for mode, label in (("orvex", "orvex::Curl::get"), ("raw", "raw loop, returns a copy"),
                            ("raw_nocopy", "raw loop, moves the body out"), ("curl", "curl -o /dev/null")):
            got = peaks[(size, mode)]
            tp = [t for _, t in got]
            rss = median([m for m, _ in got])
            target = ""
            if mode == "orvex":
                ok = median(tp) >= 0.95 * raw_tp and rss <= 1.05 * raw_rss
                target = "throughput ≥ 0.95×, RSS ≤ 1.05×: %s" % ("met" if ok else "MISSED")
            lines.append("| %s | %s | %.0f (%s) | %.1f | %.3f× throughput, %.3f× RSS | %s |" % (
                human(size), label, median(tp), spread(tp, "{:.0f}"), rss / 1024, median(tp) / raw_tp,
                rss / raw_rss, target))
        # The same in-process, from Google Benchmark (no process start-up).
        for name in ("large/orvex", "large/raw", "large/raw_nocopy"):
            bench = runs.get((name, 0, size), [])
            if bench:
                tp = [b["bytes_per_second"] / 1e6 for b in bench]
                lines.append("| %s | %s, in-process | %.0f (%s) | | | |" % (human(size), name, median(tp),
                                                                         spread(tp, "{:.0f}")))
    return lines


def memcpy_line(world):
    out = subprocess.run([world.exe("bench", "orvex-bench-get"), "--benchmark_filter=large/memcpy",
                          "--benchmark_repetitions=5", "--benchmark_format=json"],
                         stdout=subprocess.PIPE, check=True).stdout
    rows = []
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            rows.append("%s: %.0f MB/s" % (b["run_name"], b["bytes_per_second"] / 1e6))
    return "memcpy into fresh memory (the ceiling), median of 5: " + "; ".join(rows)


# 3 and 5: the four-way fetch against a server that answers after 300 ms.
def fetch_variants(world, rounds, flavours):
    curl_cli = ["curl", "--parallel", "--parallel-immediate", "-s", "-m", "0.6"] + [URL] * 4
    variants = [("orvex-fetch", [world.exe("app", "orvex-fetch")]),
                ("raw libcurl, four threads", [world.exe("bench", "orvex-bench-fetch"), "raw"]),
                ("curl --parallel --parallel-immediate", curl_cli),
                ("one orvex get alone", [world.exe("bench", "orvex-bench-fetch"), "one"]),
                ("four orvex gets in a row", [world.exe("bench", "orvex-bench-fetch"), "sequential"])]
    for flavour in flavours:
        variants.append(("orvex-fetch, %s flavour" % flavour, [world.exe("bench", "orvex-fetch-" + flavour)]))
    walls = {name: [] for name, _ in variants}
    for _ in range(rounds):
        for name, cmd in variants:
            _, wall = world.run(cmd, reply="delay=300")
            walls[name].append(wall)
    return walls


def table_fetch(walls):
    base = median(walls["orvex-fetch"])
    lines = ["| program (server answers after 300 ms) | wall ms median (spread) | orvex-fetch / this | target |",
             "|---|---|---|---|"]
    targets = {"raw libcurl, four threads": (1.03, "≤ 1.03"), "curl --parallel --parallel-immediate": (0.9, "≤ 0.9")}
    for name, ws in walls.items():
        ratio = base / median(ws)
        target = ""
        if name in targets:
            limit, text = targets[name]
            target = "%s: %s" % (text, "met" if ratio <= limit else "MISSED")
        lines.append("| %s | %.0f (%s) | %.3f | %s |" % (name, median(ws), spread(ws, "{:.0f}"), ratio, target))
    return lines


def headroom(world, program, runs=10):
    best = None
    for delay in range(300, 650, 50):
        complete = 0
        for _ in range(runs):
            out, _ = world.run(program, reply="delay=%d" % delay)
            complete += whole_bodies(out, world.body_bytes) == 4
        if complete < runs:
            return best, delay, complete
        best = delay
    return best, None, runs


# 4: where one HTTPS get's time goes, per flavour.
def phases(world, flavour, rounds):
    exe = world.exe("bench", "orvex-bench-phases-" + flavour)
    rows = {"system": [], "ca-only": []}
    fours = []
    for _ in range(rounds):
        for bundle in ("system", "ca-only"):
            cmd = [exe, "one", URL] + ([world.ca] if bundle == "ca-only" else [])
            out, _ = world.run(cmd)
            code, *times = out.split()
            if code != b"0":
                sys.exit("phases: transfer failed with %s" % code.decode())
            rows[bundle].append([int(t) / 1000 for t in times])
        out, _ = world.run([exe, "four", URL])
        fours.append([float(x) for x in out.split()])
    return rows, fours


def table_phases(results):
    lines = ["| flavour | CA bundle | resolve ms | TCP connect ms | TLS set-up ms | first byte ms | total ms |",
             "|---|---|---|---|---|---|---|"]
    notes = []
    for flavour, (rows, fours) in results.items():
        med = {}
        for bundle, runs in rows.items():
            cols = list(zip(*runs))
            resolved, connected, secured, first, total = (median(c) for c in cols)
            med[bundle] = secured - connected
            lines.append("| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f |" % (
                flavour, bundle, resolved, connected - resolved, secured - connected, first, total))
        share = (med["system"] - med["ca-only"]) / med["system"] if med["system"] > 0 else float("nan")
        walls, cpus, oks = zip(*fours)
        notes.append("%s: loading the system CA bundle is %.0f%% of TLS set-up (%.1f of %.1f ms); four fresh "
                     "handles at once: %.0f ms wall, %.0f ms CPU (medians; %d of %d bodies)" % (
                         flavour, 100 * share, med["system"] - med["ca-only"], med["system"], median(walls),
                         median(cpus), sum(oks), 4 * len(oks)))
    return lines, notes


# 6: the start-up floor in an empty network namespace.
def startup(world, rounds):
    progs = {"orvex-fetch": [world.exe("app", "orvex-fetch")], "hello, linked with libcurl":
             [world.exe("bench", "orvex-bench-hello")]}
    walls = {k: [] for k in progs}
    for _ in range(rounds):
        for name, cmd in progs.items():
            start = time.monotonic()
            done = subprocess.run(["unshare", "--user", "--map-root-user", "--net"] + cmd, stdout=subprocess.PIPE)
            walls[name].append((time.monotonic() - start) * 1000)
            if name == "orvex-fetch" and done.stdout != b"\n" * 8:
                sys.exit("orvex-fetch in an empty namespace did not print exactly eight LF")
    return walls


# The timeline picture: the four connections of one orvex-fetch run against
# four gets in a row, as the server saw them.
def timeline(world, svg_path):
    runs = []
    for label, cmd in (("orvex-fetch", [world.exe("app", "orvex-fetch")]),
                       ("four gets in a row", [world.exe("bench", "orvex-bench-fetch"), "sequential"])):
        path = os.path.join(world.dir, "timeline")
        world.run(cmd, timeline=path)
        with open(path) as f:
            rows = [[float(x) for x in line.split()[1:]] for line in f if line.strip()]
        runs.append((label, rows))
    colours = [("start-up or the get before, resolve, TCP connect", "#9aa5b1"), ("TLS set-up", "#e07a5f"),
               ("request", "#f2cc8f"), ("server's answer, body, close", "#3d85c6")]
    span = max(r[4] for _, rows in runs for r in rows if r[4] >= 0) * 1.05
    width, left, bar, gap = 860, 170, 16, 6
    scale = (width - left - 20) / span
    height = 60 + sum(len(rows) * (bar + gap) + 30 for _, rows in runs) + 40
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (width, height), '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="20" font-size="14">Four HTTPS gets at once (orvex-fetch) and four in a row, as the '
           'loopback server saw them</text>']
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
                if a < 0 or b < 0:
                    continue
                out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"/>' % (
                    left + a * scale, y, max(b - a, 0.5) * scale, bar, colour))
            out.append('<text x="%.1f" y="%d" font-size="10">%.0f ms</text>' % (left + r[4] * scale + 4, y + 12, r[4]))
            y += bar + gap
        y += 12
    step = next(t for t in (1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 5000) if span / t <= 10)
    for k in range(0, int(span) + 1, step):
        out.append('<line x1="%.1f" y1="40" x2="%.1f" y2="%d" stroke="#ddd"/>' % (left + k * scale, left + k * scale, y))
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
    return runs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a first look")
    parser.add_argument("--svg", default=os.path.join(ROOT, "docs", "timeline.svg"))
    args = parser.parse_args()
    world = World(os.path.abspath(args.build))
    rounds = 3 if args.quick else 15
    flavours = [f for f in ("gnutls", "openssl") if os.path.exists(world.exe("bench", "orvex-fetch-" + f))]

    print("# orvex benchmarks\n")
    print(subprocess.run(["sh", "-c", "nproc; uname -r; curl-config --version"], stdout=subprocess.PIPE,
                         text=True).stdout.replace("\n", "; ").strip("; ") + "\n")

    print("## 1. The wrapper's own cost: get against the raw libcurl loop\n")
    print("Each repetition times orvex and raw gets in pairs, taking turns at going first; the ratio is of "
          "their medians, over %d repetitions.\n" % (3 if args.quick else 9))
    runs = get_benchmarks(world, 3 if args.quick else 9)
    print("\n".join(table_wrapper(runs)) + "\n")
    print("The same in instructions, which do not drift with load (valgrind's callgrind: N + 1 gets in one "
          "process less one get, over N; N = 10, or 2 for 64 MiB):\n")
    print("\n".join(callgrind_wrapper(world)) + "\n")

    print("## 2. Large bodies\n")
    peaks = peak_runs(world, 2 if args.quick else 9)
    print("\n".join(table_large(runs, peaks)) + "\n")
    print(memcpy_line(world) + "\n")

    print("## 3 and 5. The four-way fetch, and the TLS flavours\n")
    walls = fetch_variants(world, rounds, flavours)
    print("\n".join(table_fetch(walls)) + "\n")
    for flavour in flavours:
        best, failed_at, complete = headroom(world, [world.exe("bench", "orvex-fetch-" + flavour)],
                                             3 if args.quick else 10)
        print("Headroom, %s flavour: all four bodies in every run up to a %s ms delay%s.\n" % (
            flavour, best, "" if failed_at is None else
            " (at %d ms: %d of the runs complete)" % (failed_at, complete)))

    print("## 4 and 5. Where one HTTPS get's time goes (libcurl's timers, no server delay)\n")
    results = {f: phases(world, f, rounds) for f in flavours}
    lines, notes = table_phases(results)
    print("\n".join(lines) + "\n")
    for note in notes:
        print("- " + note)
    print()

    print("## 6. Start-up floor, empty network namespace\n")
    walls = startup(world, 10 if args.quick else 30)
    for name, ws in walls.items():
        print("- %s: %.1f ms median (%s)" % (name, median(ws), spread(ws, "{:.1f}")))
    print()

    timeline(world, args.svg)
    print("Timeline written to %s\n" % os.path.relpath(args.svg, ROOT))


if __name__ == "__main__":
    main()
