#!/usr/bin/env python3
"""Writes the benchmarks' report from their JSON alone: the README's
Performance rows (between its bench:begin and bench:end markers, and a
section's own table between bench:NAME:begin and bench:NAME:end) and
docs/benchmarks.md.

Usage: bench/report.py [RESULTS]   (default: build/bench/results)

Each section of bench/measure.py has a function here under the same name,
registered with @report, that reads the section's JSON and returns its part
of docs/benchmarks.md and its README rows. Whether a figure meets its
target is judged in one place, verdict(), from bench/targets.md alone.
"""

import fnmatch
import json
import math
import operator
import os
import re
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPORTS, FIGURES, RUNS = {}, {}, {}
# A median that misses its bound is a miss only when its runs show it: when
# more of them miss than chance would make likely, at this level (a
# one-sided sign test), else it reads "within the noise".
NOISE = 0.05
COMPARISONS = {"≤": operator.le, "≥": operator.ge, "<": operator.lt, ">": operator.gt}
BEGIN, END = "<!-- bench:begin -->", "<!-- bench:end -->"


def report(name, title, block=False):
    """Registers the report of measure.py's section `name`, in the report's
    order. With `block`, its README rows are a table of their own, header
    included, written between the README's bench:NAME markers."""
    def register(write):
        REPORTS[name] = (title, write, block)
        return write
    return register


def read_targets(path):
    """The rows of the targets table: figure, comparison, bound, floor, reads."""
    targets = []
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not line.startswith("|") or cells[0] == "figure" or set(cells[0]) <= {"-"}:
                continue
            name, comparison, bound, floor, reads = cells
            number = re.match(r"[0-9.]+", bound).group()
            targets.append({"figure": name, "compare": COMPARISONS[comparison], "bound": float(number),
                            "unit": bound[len(number):], "floor": floor, "reads": reads or comparison + " " + bound,
                            "used": False})
    return targets


TARGETS = read_targets(os.path.join(ROOT, "bench", "targets.md"))


def figure(name, value, runs=()):
    """Keeps a figure for verdict() under its name (None: its runs failed),
    with the same figure of each run, when it is a median of runs; gives it
    back."""
    FIGURES[name], RUNS[name] = value, list(runs)
    return value


def chance(missed, runs):
    """How likely `missed` or more of `runs` runs miss a bound that the figure
    meets as often as it misses (a one-sided sign test)."""
    return sum(math.comb(runs, k) for k in range(missed, runs + 1)) / 2 ** runs


def floor_of(target, name):
    """The name of the target's floor for the figure `name`: each `*` of the
    floor stands for what the figure's `*` matched, in turn."""
    floor = target["floor"]
    if "*" not in floor:
        return floor
    parts = re.fullmatch("(.*)".join(map(re.escape, target["figure"].split("*"))), name)
    for part in parts.groups() if parts else ():
        floor = floor.replace("*", part, 1)
    return floor


def verdict(*names):
    """The target cell of the named figures: how each target they fall under
    reads, then met, MISSED, or "missed (raw libcurl: …)" when the target's
    floor misses the bound too; empty when no target names them."""
    judged = {}
    for name in names:
        for t in (t for t in TARGETS if fnmatch.fnmatchcase(name, t["figure"])):
            t["used"] = True
            value, floor = FIGURES[name], FIGURES.get(floor_of(t, name))
            missed = sum(not t["compare"](r, t["bound"]) for r in RUNS[name])
            if value is not None and t["compare"](value, t["bound"]):
                state = "met"
            elif value is not None and RUNS[name] and chance(len(RUNS[name]), len(RUNS[name])) >= NOISE:
                state = "too few runs to tell (%d of %d miss)" % (missed, len(RUNS[name]))
            elif value is not None and RUNS[name] and chance(missed, len(RUNS[name])) >= NOISE:
                state = "within the noise (%d of %d runs miss)" % (missed, len(RUNS[name]))
            elif value is not None and floor is not None and not t["compare"](floor, t["bound"]):
                state = "missed (raw libcurl: %.1f%s)" % (floor, t["unit"])
            else:
                state = "MISSED"
            judged.setdefault(t["reads"], []).append(state)
    # The worst of each target's: MISSED, then missed, within the noise, too few runs, met.
    order = ("MISSED", "missed", "within", "too few", "met")
    states = {reads: min(ss, key=lambda x: next(i for i, o in enumerate(order) if x.startswith(o)))
              for reads, ss in judged.items()}
    if len(set(states.values())) == 1:
        return "%s: %s" % (", ".join(states), next(iter(states.values())))
    return "; ".join("%s: %s" % rs for rs in states.items())


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def spread(middle, low, high, fmt="{:.1f}", unit=""):
    """A median and its spread, as the tables show them: "5 (4–7)", "5 ms (4–7)"."""
    return (fmt + unit + " (" + fmt + "–" + fmt + ")").format(middle, low, high)


def summary(xs, fmt="{:.1f}"):
    return spread(median(xs), min(xs), max(xs), fmt) if xs else "no run"


def spelled(n):
    return ("one", "two", "three", "four", "five", "six", "seven", "eight")[n - 1] if 1 <= n <= 8 else str(n)


def human(size):
    for unit, n in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= n:
            return "%d %s" % (size // n, unit)
    return "%d B" % size


def short_us(us):
    """A duration as the README shows it: µs below a millisecond, else about three figures of ms."""
    return "%.0f µs" % us if us < 1000 else "%.*f ms" % (2 if us < 1e4 else 1 if us < 1e5 else 0, us / 1000)


def row(*cells):
    return "| " + " | ".join(str(c) for c in cells) + " |"


def table(header, rows):
    return [row(*header), "|" + "---|" * len(header)] + rows


class Section:
    """One section's results: its JSON files and what run.json says of its run."""

    def __init__(self, results, name):
        self.name, self.dir = name, os.path.join(results, name)
        self.run = self.json("run")
        self.params, self.flavours, self.tasks = self.run["params"], self.run["flavours"], self.run["target"]["tasks"]

    def json(self, name):
        with open(os.path.join(self.dir, name + ".json")) as f:
            return json.load(f)

    def hyperfine(self, name):
        """hyperfine's results by command name, in ms, with the failed runs counted."""
        return {r["command"]: {"median": r["median"] * 1000, "min": r["min"] * 1000, "max": r["max"] * 1000,
                               "runs": len(r["times"]), "failed": sum(c != 0 for c in r["exit_codes"])}
                for r in self.json(name)["results"]}

    def aggregates(self, name):
        """Google Benchmark's median, min and max by run name, and the repetitions."""
        found, benchmarks = {}, self.json(name)["benchmarks"]
        for b in benchmarks:
            if b.get("aggregate_name") in ("median", "min", "max"):
                found.setdefault(b["run_name"], {})[b["aggregate_name"]] = b
        return found, benchmarks[0]["repetitions"]

    def repetitions(self, name, run_name, field):
        """A Google Benchmark field of each repetition of `run_name` (none
        where only the aggregates were kept)."""
        return [b[field] for b in self.json(name)["benchmarks"]
                if b["run_name"] == run_name and b.get("run_type") == "iteration"]


def wall(r, fmt="{:.0f}", unit=""):
    """A hyperfine result's median ms and spread, and its failed runs."""
    failed = ", %d of %d runs failed" % (r["failed"], r["runs"]) if r["failed"] else ""
    return spread(r["median"], r["min"], r["max"], fmt, unit) + failed


def gb(agg, field, scale=1.0):
    """A Google Benchmark field's median, min and max."""
    return [agg[k][field] * scale for k in ("median", "min", "max")]


def per_get(counts, key):
    """Instructions per get from callgrind's counts: N + 1 gets less one, over N."""
    found = {}
    for c in counts:
        found.setdefault(key(c), {})[c["gets"]] = c["instructions"]
    return {k: (g[max(g)] - g[1]) / (max(g) - 1) for k, g in found.items()}


@report("wrapper", "The wrapper's own cost: get against the raw libcurl loop")
def wrapper(s):
    runs, reps = s.aggregates("pairs")
    rows, readme = [], []
    for https, scheme in ((0, "http"), (1, "https")):
        mine = sorted((int(re.search(r"bytes:(\d+)", n).group(1)), agg) for n, agg in runs.items()
                      if "https:%d/" % https in n)
        names = ["wrapper/%s/%s" % (scheme, human(size)) for size, _ in mine]
        for name, (size, agg) in zip(names, mine):
            figure(name, agg["median"]["ratio"], s.repetitions("pairs", agg["median"]["run_name"], "ratio"))
            rows.append(row(scheme, human(size), "%.0f" % agg["median"]["orvex_us"], "%.0f" % agg["median"]["raw_us"],
                            spread(*gb(agg, "ratio"), "{:.3f}"), verdict(name)))
        readme.append((
            "one get, %s, %s" % (scheme.upper(), " / ".join(human(size) for size, _ in mine)),
            " / ".join(short_us(agg["median"]["orvex_us"]) for _, agg in mine), "raw libcurl loop, same work",
            " / ".join("%.3f" % FIGURES[n] for n in names), verdict(*names)))
    return [f"Each repetition times orvex and raw gets in pairs, taking turns at going first; the ratio is of "
            f"their medians, over {reps} repetitions.\n"] + table(
        ("scheme", "body", "orvex median µs", "raw median µs", "orvex / raw, median (spread)", "target"), rows), readme


@report("instructions", "The same in instructions, which do not drift with load")
def instructions(s):
    got = per_get(s.json("callgrind"), lambda c: (c["mode"], c["bytes"]))
    sizes = sorted({size for _, size in got})
    names = ["instructions/" + human(size) for size in sizes]
    rows = [row(human(size), "%.0f" % got["orvex", size], "%.0f" % got["raw", size],
                "%.4f" % figure(name, got["orvex", size] / got["raw", size]), verdict(name))
            for name, size in zip(names, sizes)]
    readme = [("instructions per get, HTTP (callgrind)", "{:,.0f} ({}) … {:.1f} M ({})".format(
        got["orvex", sizes[0]], human(sizes[0]), got["orvex", sizes[-1]] / 1e6, human(sizes[-1])),
        "raw libcurl loop", " / ".join("%.4f" % FIGURES[n] for n in names), verdict(*names))]
    return ["valgrind's callgrind: N + 1 gets in one process less one get, over N; N = 10, or 2 for 64 MiB.\n"] + \
        table(("body (http)", "orvex instructions per get", "raw instructions per get", "orvex / raw", "target"),
              rows), readme


@report("large", "Large bodies")
def large(s):
    labels = (("orvex", "orvex::Curl::get"), ("raw", "raw loop, returns a copy"),
              ("raw_nocopy", "raw loop, moves the body out"), ("curl", "curl -o /dev/null"))
    inproc, reps = s.aggregates("inprocess")
    rows, readme, ceiling = [], [], []
    for size in sorted(int(n) for n in re.findall(r"process-(\d+)\.json", " ".join(os.listdir(s.dir)))):
        walls, peaks = s.hyperfine("process-%d" % size), s.json("process-%d-records" % size)
        mbs = {m: size / r["median"] / 1e3 for m, r in walls.items()}  # bytes per ms, as MB/s
        rss = {m: median([p["peak_kib"] for p in ps]) / 1024 for m, ps in peaks.items()}
        names = ["large/%s/throughput" % human(size), "large/%s/rss" % human(size)]
        figure(names[0], mbs["orvex"] / mbs["raw"])
        figure(names[1], rss["orvex"] / rss["raw"])
        for mode, label in labels:
            r = walls[mode]
            against = "%.3f× throughput" % (mbs[mode] / mbs["raw"]) + (
                ", %.3f× RSS" % (rss[mode] / rss["raw"]) if mode in rss else "")
            rows.append(row(human(size), label, spread(mbs[mode], size / r["max"] / 1e3, size / r["min"] / 1e3,
                                                       "{:.0f}"), "%.1f" % rss[mode] if mode in rss else "—",
                            against, verdict(*names) if mode == "orvex" else ""))
        for mode in ("orvex", "raw", "raw_nocopy"):
            agg = inproc["large/%s/https:0/bytes:%d/real_time" % (mode, size)]
            rows.append(row(human(size), "large/%s, in-process" % mode,
                            spread(*gb(agg, "bytes_per_second", 1e-6), "{:.0f}"), "", "", ""))
        ceiling.append("%s: %.0f MB/s" % (human(size), inproc["large/memcpy/bytes:%d/real_time" % size]["median"][
            "bytes_per_second"] / 1e6))
        readme.append(("%s body, own process: throughput, peak RSS" % human(size),
                       "%.0f MB/s, %.0f MiB" % (mbs["orvex"], rss["orvex"]),
                       "raw loop with its copy: %.0f MB/s, %.0f MiB" % (mbs["raw"], rss["raw"]),
                       "%.2f×, %.2f×" % (FIGURES[names[0]], FIGURES[names[1]]), verdict(*names)))
    return [f"Each get in a process of its own, {walls['orvex']['runs']} runs of each after a warm-up (hyperfine, "
            f"one program's runs after the other's); throughput is the body over the process's wall time, peak RSS "
            f"the program's own high-water mark (VmHWM), which curl does not report. Then the same gets in-process "
            f"(Google Benchmark, {reps} repetitions).\n"] + table(
        ("body", "what", "throughput MB/s median (spread)", "peak RSS MiB median", "vs raw with copy", "target"),
        rows) + ["", "memcpy into fresh memory (the ceiling), median: " + "; ".join(ceiling)], readme


@report("fetch", "The program, the ways it could have been written, and the TLS flavours")
def fetch(s):
    walls = s.hyperfine("programs")
    labels = {"orvex-fetch": "orvex-fetch", "raw": "raw libcurl, %s threads" % spelled(s.tasks),
              "curl": "curl --parallel --parallel-immediate", "one": "one orvex get alone",
              "sequential": "%s orvex gets in a row" % spelled(s.tasks),
              "orvex-fetch-gnutls": "orvex-fetch, GnuTLS flavour", "orvex-fetch-openssl": "orvex-fetch, OpenSSL flavour"}
    base = walls["orvex-fetch"]
    rows = [row(labels[name], wall(r), "%.3f" % figure("fetch/" + name, base["median"] / r["median"]),
                verdict("fetch/" + name)) for name, r in walls.items()]
    ms = {name: "%.0f ms" % r["median"] for name, r in walls.items()}
    readme = [("`orvex-fetch`, server answers after 300 ms", wall(base, unit=" ms"), "%s: %s" % (labels["raw"], ms["raw"]),
               "%.3f" % FIGURES["fetch/raw"], verdict("fetch/raw")),
              ("the same", ms["orvex-fetch"], "`curl --parallel --parallel-immediate`, URL ×%d: %s" % (
                  s.tasks, ms["curl"]), "%.3f" % FIGURES["fetch/curl"], verdict("fetch/curl")),
              ("the same", ms["orvex-fetch"], "one get alone: %s; %s in a row: %s" % (
                  ms["one"], spelled(s.tasks), ms["sequential"]),
               "%.2f; %.2f" % (FIGURES["fetch/one"], FIGURES["fetch/sequential"]), "")]
    if {"orvex-fetch-gnutls", "orvex-fetch-openssl"} <= set(walls):
        ratio = figure("fetch/gnutls-openssl", walls["orvex-fetch-gnutls"]["median"] /
                       walls["orvex-fetch-openssl"]["median"])
        rows.append(row("GnuTLS flavour against OpenSSL", "", "%.3f" % ratio, verdict("fetch/gnutls-openssl")))
        readme.append(("TLS flavour: `orvex-fetch` at a 300 ms delay", "GnuTLS " + ms["orvex-fetch-gnutls"],
                       "OpenSSL " + ms["orvex-fetch-openssl"], "%.2f" % ratio, verdict("fetch/gnutls-openssl")))
    return [f"hyperfine, {base['runs']} runs of each after a warm-up, one program's runs after the other's, each "
            f"under the test host with a server that answers after 300 ms.\n"] + \
        table(("program", "wall ms median (spread)", "orvex-fetch / this", "target"), rows), readme


def headroom_of(runs):
    """From the headroom counts: each program's largest delay with every run
    whole, and how it reads with the first delay where it fell short."""
    found = {}
    for name, counts in runs["whole"].items():
        whole = [int(d) for d, n in counts.items() if n == runs["runs"]]
        short = sorted((int(d), n) for d, n in counts.items() if n < runs["runs"])
        best = max(whole) if whole else None
        found[name] = (best, "%s ms%s" % (best, " (at %d ms: %d of %d runs whole)" % (*short[0], runs["runs"])
                                          if short else ""))
    return found


@report("headroom", "Headroom of each TLS flavour")
def headroom(s):
    runs = s.json("runs")
    found = headroom_of(runs)
    readme = [("headroom: largest delay at which all %d runs print all %s bodies" % (runs["runs"], spelled(s.tasks)),
               "%s ms (GnuTLS)" % found["gnutls"][0], "OpenSSL flavour: %s ms" % found["openssl"][0], "", "")] \
        if {"gnutls", "openssl"} <= set(found) else []
    return [f"The largest server delay, from 300 ms in steps of 50, at which all {runs['runs']} runs print all "
            f"{spelled(s.tasks)} bodies whole:\n"] + ["- %s flavour: %s" % (n, f[1]) for n, f in found.items()], readme


@report("phases", "Where one HTTPS get's time goes (libcurl's timers, no server delay)")
def phases(s):
    rows, notes = [], []
    for flavour in s.flavours:
        got, tls = s.json(flavour), {}
        for bundle in ("system", "ca-only"):
            ms = {k: median([r[k + "_us"] / 1000 for r in got["one"] if r["bundle"] == bundle])
                  for k in ("resolved", "connected", "secured", "first_byte", "total")}
            tls[bundle] = ms["secured"] - ms["connected"]
            rows.append(row(flavour, bundle, *("%.2f" % x for x in (
                ms["resolved"], ms["connected"] - ms["resolved"], tls[bundle], ms["first_byte"], ms["total"]))))
        at_once, saved = got["together"], tls["system"] - tls["ca-only"]
        notes.append(f"- {flavour}: loading the system CA bundle is {100 * saved / tls['system']:.0f}% of TLS set-up "
                     f"({saved:.1f} of {tls['system']:.1f} ms); {spelled(s.tasks)} fresh handles at once: "
                     f"{median([t['wall_ms'] for t in at_once]):.0f} ms wall, "
                     f"{median([t['cpu_ms'] for t in at_once]):.0f} ms CPU (medians; "
                     f"{sum(t['bodies'] for t in at_once)} of {s.tasks * len(at_once)} bodies)")
    return [f"Medians over {len(at_once)} runs of each, in ms; *ca-only* gives the handle a bundle of the test "
            f"host's CA alone.\n"] + table(("flavour", "CA bundle", "resolve ms", "TCP connect ms", "TLS set-up ms",
                                            "first byte ms", "total ms"), rows) + [""] + notes, []


@report("startup", "Start-up floor, empty network namespace")
def startup(s):
    walls = s.hyperfine("programs")
    own, hello = walls["orvex-fetch"], walls["hello"]
    readme = [("start-up, empty network namespace (%s LF)" % spelled(2 * s.tasks), "%.1f ms" % own["median"],
               "hello world linked with libcurl: %.1f ms" % hello["median"], "%.2f" % (own["median"] / hello["median"]),
               "")]
    return [f"hyperfine, {own['runs']} runs of each after a warm-up; in an empty network namespace every fetch "
            f"fails at once, and `orvex-fetch` prints only its line ends.\n",
            "- orvex-fetch: " + wall(own, "{:.1f}", " ms median"),
            "- hello, linked with libcurl: " + wall(hello, "{:.1f}", " ms median")], readme


@report("reuse", "Connection reuse: {gets} sequential gets of 1 KiB through one object")
def reuse(s):
    (runs, reps), gets = s.aggregates("hundred"), s.params["gets"]
    rows, pairs, readme = [], [], {}
    for https, scheme in ((0, "http"), (1, "https")):
        ms = {(impl, reused): gb(runs["hundred/%s/https:%d/reuse:%d/real_time" % (impl, https, reused)], "real_time")
              for impl in ("orvex", "raw") for reused in (1, 0)}
        figure("reuse/%s/raw-speedup" % scheme, ms["raw", 0][0] / ms["raw", 1][0])
        figure("reuse/%s/speedup" % scheme, ms["orvex", 0][0] / ms["orvex", 1][0])
        for impl, reused in ms:
            rows.append(row(scheme, "%s, %s" % (impl, "reuse" if reused else "fresh handle per get"),
                            spread(*ms[impl, reused]), "%.3f" % (ms[impl, reused][0] / gets),
                            "%.1f×" % (ms[impl, 0][0] / ms[impl, 1][0]) if reused else "",
                            verdict("reuse/%s/speedup" % scheme) if impl == "orvex" and reused else ""))
        agg = runs["hundred/paired/https:%d/min_time:1.000/real_time" % https]
        figure("reuse/%s/pairs" % scheme, agg["median"]["ratio"],
               s.repetitions("hundred", agg["median"]["run_name"], "ratio"))
        pairs.append(row(scheme, "%.2f" % agg["median"]["orvex_ms"], "%.2f" % agg["median"]["raw_ms"],
                         spread(*gb(agg, "ratio"), "{:.3f}"), verdict("reuse/%s/pairs" % scheme)))
        fresh = ms["orvex", 0][0]
        readme[scheme] = (spread(*ms["orvex", 1], unit=" ms"), "without reuse: %.*f ms" % (fresh < 100, fresh),
                          "%.1f× faster" % FIGURES["reuse/%s/speedup" % scheme], verdict("reuse/%s/speedup" % scheme))
    readme = [("%d HTTPS gets of 1 KiB through one object, `reuse(true)`" % gets,) + readme["https"],
              ("the same over HTTP",) + readme["http"],
              ("the same %d, in pairs, HTTP / HTTPS" % gets, "orvex with reuse", "raw libcurl reusing one handle",
               " / ".join(p.split(" | ")[3] for p in pairs), verdict("reuse/http/pairs", "reuse/https/pairs"))]
    return [f"Google Benchmark in one process, {reps} repetitions, randomly interleaved; each iteration makes the "
            f"client, makes its {gets} gets and ends it, so the first connection's set-up counts. The raw loops read "
            f"the CA file {s.json('hundred')['context'].get('ca_file')}, the one orvex's own choice opens here (the "
            f"benchmark checks it). From here on the sections trust the test host's CA the Debian way "
            f"(`orvex-testhost --trust debian`: the system's store with every CA's file, its hash link and the "
            f"bundle, and the test CA added by update-ca-certificates), because a fresh handle's cost depends on "
            f"that layout; the sections before use the default `--trust bundle`, whose directory holds the bundle "
            f"alone and hides most of the CA floor.\n"] + table(
        ("scheme", "client", "%d gets ms, median (spread)" % gets, "per get ms", "without reuse / with", "target"),
        rows) + ["", f"orvex against the raw loop, both reusing one handle: each repetition times {gets}-get runs in "
                     f"pairs, taking turns at going first. The ms are each side's median over the repetitions, the "
                     f"ratio the median of the per-repetition ratios, which is what is judged: with the load moving "
                     f"between repetitions the two can differ.\n"] + table(
        ("scheme", "orvex ms", "raw ms", "orvex / raw, median (spread)", "target"), pairs), readme


@report("reuse-instructions", "Connection reuse in instructions")
def reuse_instructions(s):
    got = per_get(s.json("callgrind"), lambda c: c["client"])
    rows = [row(label, "%.0f" % got["orvex-" + way], "%.0f" % got["raw-" + way],
                "%.4f" % (got["orvex-" + way] / got["raw-" + way]))
            for way, label in (("reuse", "reuse"), ("fresh", "fresh handle per get"))]
    return ["Over plain HTTP, valgrind's callgrind: 10 + 1 gets through one client less one get, over 10; the "
            "kernel's share of a new connection is not counted.\n"] + table(
        ("client", "orvex instructions per get", "raw instructions per get", "orvex / raw"), rows) + [
        "", "A fresh handle per get runs %.1f× the instructions of a reused one (orvex), %.1f× (raw)." % (
            got["orvex-fresh"] / got["orvex-reuse"], got["raw-fresh"] / got["raw-reuse"])], []


@report("reuse-peers", "The same {gets} gets against other clients that keep the connection")
def reuse_peers(s):
    gets = s.params["gets"]
    labels = (("orvex-reuse", "orvex, reuse"), ("raw-reuse", "raw libcurl, one handle reused"),
              ("curl", "curl, the URL ×%d in one invocation" % gets), ("requests", "Python requests, one Session"),
              ("orvex-fresh", "orvex, fresh handle per get"))
    rows, readme = [], []
    for scheme in ("http", "https"):
        walls = s.hyperfine(scheme)
        inside = {client: [r["ms"] for r in rs] for client, rs in s.json(scheme + "-records").items()}
        # A curl run counts only when every transfer brought the whole body.
        inside["curl"] = [sum(t["seconds"] for t in run) * 1000 for run in s.json(scheme + "-curl")
                          if len(run) == gets and all(t["bytes"] == s.params["bytes"] for t in run)]
        base_gets, base_wall = median(inside["orvex-reuse"]), walls["orvex-reuse"]["median"]
        for client, label in labels:
            r, mine, names = walls[client], inside[client], []
            if client in ("curl", "requests"):
                whole = not r["failed"] and len(mine) == r["runs"]
                names = ["reuse-peers/%s/%s/%s" % (scheme, client, what) for what in ("process", "gets")]
                figure(names[0], base_wall / r["median"] if whole else None)
                figure(names[1], base_gets / median(mine) if whole else None)
            rows.append(row(scheme, label, summary(mine), wall(r, "{:.1f}"), "%.3f" % (base_gets / median(mine)),
                            "%.3f" % (base_wall / r["median"]), verdict(*names) if names else ""))
        if scheme == "https":
            readme.append((
                "the same %d HTTPS with reuse, whole process" % gets, "%.1f ms" % base_wall,
                "`curl`, URL ×%d in one invocation: %.1f ms; Python requests, one `Session`: %.0f ms" % (
                    gets, walls["curl"]["median"], walls["requests"]["median"]),
                "%.2f; %.2f" % (base_wall / walls["curl"]["median"], base_wall / walls["requests"]["median"]),
                verdict("reuse-peers/https/curl/process", "reuse-peers/https/requests/process")))
    return [f"Each client is a process of its own, {walls['orvex-reuse']['runs']} runs after a warm-up (hyperfine, "
            f"one client's runs after the other's, so rows differ also by the drift between blocks), against a "
            f"server that keeps the connection open: for HTTP one on loopback, for HTTPS the test host's "
            f"(`keep-alive --trust debian`); 1 KiB bodies. *Gets* is the time the gets took inside the process, "
            f"as the client records it (for curl, its transfers' own times summed, from runs of their own); "
            f"*process* is the whole process's wall time, start-up included (for Python, the interpreter and "
            f"`import requests`). orvex against the raw loop is judged in-process, in the reuse section's pairs.\n"] + \
        table(("scheme", "client", "gets ms, median (spread)", "process ms, median (spread)", "orvex / this, gets",
               "orvex / this, process", "target"), rows), readme


@report("capped", "A body cap against an endless body")
def capped(s):
    cap = s.params["cap"] >> 20
    peaks = {}
    for r in s.json("peaks"):
        peaks.setdefault(r["case"], []).append(r)
    rss = {case: [r["peak_kib"] / 1024 for r in rs] for case, rs in peaks.items()}
    floor = median(rss["floor"])
    over = {case: (median(rss[case]) - floor) / cap for case in rss}
    figure("capped/over", over["capped"])
    labels = (("capped", "orvex, maxbody(%d MiB), endless body" % cap), ("whole", "orvex, no cap, a %d MiB body" % cap),
              ("floor", "orvex, maxbody(%s), endless body: the process's own floor" % human(s.params["floor_cap"])))
    rows = [row(label, summary(rss[case]), "%.2f" % over[case], summary([r["seconds"] * 1000 for r in peaks[case]]),
                verdict("capped/over") if case == "capped" else "") for case, label in labels]
    readme = [("one get of an endless body with `maxbody(%d MiB)`, own process" % cap,
               "peak %.1f MiB: %.2f× the cap above the process's %.1f MiB" % (median(rss["capped"]), over["capped"],
                                                                             floor),
               "no cap, a %d MiB body: %.1f MiB" % (cap, median(rss["whole"])),
               "%.2f" % (median(rss["capped"]) / median(rss["whole"])), verdict("capped/over"))]
    return [f"Each get in a process of its own, {len(rss['floor'])} rounds taking turns; the peak is the process's "
            f"own high-water mark (VmHWM), the time the program's own. A capped get must end with "
            f"CURLE_FILESIZE_EXCEEDED holding exactly the cap's bytes.\n"] + table(
        ("get", "peak RSS MiB, median (spread)", "above the floor, × the cap", "ms, median (spread)", "target"),
        rows), readme


@report("ca-floor", "The CA set-up floor of a fresh handle, and the CA check, CA added the Debian way")
def ca_floor(s):
    labels = (("raw-default", "raw libcurl, its default CA settings"),
              ("raw-bundle", "raw libcurl, CAINFO the bundle, CAPATH unset"), ("orvex", "orvex::Curl::get"))
    rows, readme = [], []
    for flavour in s.flavours:
        runs, reps = s.aggregates(flavour)
        ms = {mode: gb(runs["cafloor/%s/min_time:0.500/real_time" % mode], "real_time")
              for mode in [m for m, _ in labels] + ["check"]}
        against = figure("ca-floor/%s/orvex-bundle" % flavour, ms["orvex"][0] / ms["raw-bundle"][0])
        rows += [row(flavour, label, spread(*ms[mode]), "%.2f×" % (ms[mode][0] / ms["raw-default"][0]),
                     "%.2f×" % (ms[mode][0] / ms["raw-bundle"][0]),
                     verdict("ca-floor/%s/orvex-bundle" % flavour) if mode == "orvex" else "")
                 for mode, label in labels]
        if flavour != "gnutls":
            continue  # the check is GnuTLS's: the OpenSSL flavour names no directory for GnuTLS to read
        chosen = runs["cafloor/check/min_time:0.500/real_time"]["median"].get("bundle", 0)
        figure("ca-floor/%s/check" % flavour, ms["check"][0])
        rows.append(row(flavour, "the CA check, on the first get and after the store changes (%s)"
                        % ("chose the bundle" if chosen else "kept libcurl's defaults"),
                        spread(*ms["check"], "{:.2f}"), "", "", verdict("ca-floor/%s/check" % flavour)))
        look = gb(runs["cafloor/look/min_time:0.200/real_time"], "real_time")
        rows.append(row(flavour, "what each later get pays for the verdict (a look at the store at most every 10 ms), "
                        "µs", spread(*look, "{:.2f}"), "", "",
                        ""))
        whole = s.json("processes-" + flavour)
        figure("ca-floor/%s/process" % flavour, whole["ratio"])
        rows.append(row(flavour, "a whole one-get process, orvex against raw libcurl reading the bundle, "
                        "median of %d pairs (ratio's spread)" % whole["pairs"],
                        "%.1f against %.1f" % (whole["orvex_ms"], whole["raw_bundle_ms"]), "",
                        spread(whole["ratio"], whole["ratio_min"], whole["ratio_max"], "{:.3f}"),
                        verdict("ca-floor/%s/process" % flavour)))
        if flavour == "gnutls":
            readme.append(("one fresh-handle HTTPS get, GnuTLS, CA added the Debian way",
                           "%.1f ms (reads the bundle)" % ms["orvex"][0],
                           "libcurl's defaults (the whole directory): %.1f ms; raw libcurl reading the bundle: "
                           "%.1f ms" % (ms["raw-default"][0], ms["raw-bundle"][0]),
                           "%.2f; %.2f" % (ms["orvex"][0] / ms["raw-default"][0], against),
                           verdict("ca-floor/gnutls/orvex-bundle")))
            readme.append(("the CA check, on the first get and after the store changes, GnuTLS, ~290 entries",
                           "%.2f ms" % ms["check"][0], "each later get: %.2f µs" % look[0], "",
                           verdict("ca-floor/gnutls/check")))
            readme.append(("a one-get process, GnuTLS, CA added the Debian way, median of %d pairs" % whole["pairs"],
                           "%.1f ms" % whole["orvex_ms"], "raw libcurl reading the bundle: %.1f ms"
                           % whole["raw_bundle_ms"], "%.3f" % whole["ratio"], verdict("ca-floor/gnutls/process")))
    return [f"One HTTPS get of orvex-fetch's URL on a fresh handle per iteration, no server delay, the test host's "
            f"`answer --trust debian`: Google Benchmark, {reps} repetitions of at least 0.5 s each, randomly "
            f"interleaved; libcurl's process-wide start-up before any timing. The check is orvex's choice of CA "
            f"settings, made on its first get and again where the store changed: the CA directory read and judged. "
            f"The whole process: `--processes`, one get per process, orvex's and raw libcurl's in turns.\n"] + table(
        ("flavour", "get", "ms, median (spread)", "against the defaults", "against the bundle", "target"),
        rows), readme


CA_LABELS = {"after": "orvex-fetch, after", "before": "orvex-fetch, before",
             "raw": "raw libcurl, {tasks} threads, libcurl's CA settings",
             "openssl-after": "orvex-fetch, OpenSSL flavour, after",
             "openssl-before": "orvex-fetch, OpenSSL flavour, before"}


def earlier(found):
    """The earlier program's figure, or without --before the raw loop that does its work."""
    if "before" in found:
        return "before reading the bundle", found["before"]
    return "raw libcurl with its own CA settings (the earlier program's work)", found["raw"]


@report("ca-program", "The program before and after reading the CA bundle, CA added the Debian way")
def ca_program(s):
    walls = s.hyperfine("programs")
    base = walls["after"]
    rows = [row(CA_LABELS[name].format(tasks=spelled(s.tasks)), wall(r), "%.3f" % (base["median"] / r["median"]))
            for name, r in walls.items()]
    label, other = earlier(walls)
    readme = [("`orvex-fetch` at a 300 ms delay, CA added the Debian way", wall(base, unit=" ms"),
               "%s: %s" % (label, wall(other, unit=" ms")), "%.2f" % (base["median"] / other["median"]),
               "")]
    return [("" if s.params["before"] else "Measured without `--before`: the raw loop with libcurl's own CA "
             "settings, which does the earlier program's work, stands for it. ") +
            '"Before" is `orvex-fetch` built from the tree before the client read the bundle (840a4d5):\n',
            "    git archive 840a4d5 | tar -x -C BEFORE",
            "    (cd BEFORE && cmake --preset bench && cmake --build --preset bench --target orvex-fetch "
            "orvex-fetch-openssl)",
            "    scripts/bench --only ca-program --only ca-headroom --before BEFORE/build/bench\n",
            f"hyperfine, {base['runs']} runs of each after a warm-up, server answers after 300 ms.\n"] + table(
        ("program", "wall ms, median (spread)", "orvex-fetch, after / this"), rows), readme


@report("ca-headroom", "Headroom before and after reading the CA bundle")
def ca_headroom(s):
    runs = s.json("runs")
    found = headroom_of(runs)
    label, other = earlier(found)
    readme = [("headroom, CA added the Debian way, %d runs per %d ms step" % (runs["runs"], s.params["step"]),
               "%s ms" % found["after"][0], "%s: %s ms" % (label, other[0]), "", "")]
    return [f"The largest server delay, from 400 ms in steps of {s.params['step']}, at which all {runs['runs']} runs "
            f"print every body whole:\n"] + [
        "- %s: %s" % (CA_LABELS[n].format(tasks=spelled(s.tasks)), f[1]) for n, f in found.items()], readme


@report("timeline", "The timeline")
def timeline(s):
    return ["`bench/timeline.py` draws it from this section's JSON: the connections of one orvex-fetch run against "
            "the same gets in a row, as the server saw them.\n", "![timeline](timeline.svg)"], []


BATCH_CPUS = (("pinned", "2 CPUs (taskset)"), ("unpinned", "unpinned"))
# What the batch section compares: a figure's name, the workload, the
# client over the other (per round), and how the tables say it.
BATCH_PAIRS = (
    ("threads", "h2", "batch", "threads", "batch / 16 threads of `reuse(true)` (16 connections)"),
    ("raw-multi", "h2", "batch", "raw-multi", "batch / raw multi (`CURLPIPE_MULTIPLEX`, 16 kept in flight)"),
    ("rounds", "h2", "raw-rounds", "raw-multi", "raw multi in 16-get rounds / raw multi: the batch's shape"),
    ("batch-rounds", "h2", "batch", "raw-rounds", "batch / raw multi in 16-get rounds"),
    ("curl", "h2", "batch", "curl-parallel", "batch / `curl --parallel --parallel-max 16`"),
    ("go", "h2", "batch", "go", "batch / Go net/http, goroutines"),
    ("h1", "h1", "batch", "raw-multi", "HTTP/1.1, `maxconnections(16)`: batch / raw multi"),
    ("h1-rounds", "h1", "raw-rounds", "raw-multi", "HTTP/1.1, 16 connections: raw multi in rounds / raw multi"),
    ("fetch", "fetch", "batch", "orvex-fetch", "the four fetches, one batch (1 connection) / `orvex-fetch` (4)"))
BATCH_LABELS = {("h2", "batch"): "orvex::Batch", ("h2", "threads"): "16 threads, each its own `reuse(true)` client",
                ("h2", "raw-multi"): "raw libcurl multi, `CURLPIPE_MULTIPLEX`, 16 kept in flight",
                ("h2", "raw-rounds"): "raw libcurl multi in 16-get rounds",
                ("h2", "curl-parallel"): "`curl --parallel --parallel-max 16`", ("h2", "go"): "Go net/http, goroutines",
                ("h1", "batch"): "orvex::Batch, `maxconnections(16)`",
                ("h1", "raw-multi"): "raw libcurl multi, 16 connections at most, 16 kept in flight",
                ("h1", "raw-rounds"): "raw libcurl multi in 16-get rounds, 16 connections at most",
                ("fetch", "batch"): "the program's four fetches through one batch",
                ("fetch", "orvex-fetch"): "`orvex-fetch` (four threads)"}


def batch_runs(records, workload, client):
    return [r for r in records if r.get("workload") == workload and r.get("client") == client]


def batch_ratios(records, workload, a, b, key):
    """a's figure over b's, round by round."""
    mine = {r["round"]: r[key] for r in batch_runs(records, workload, a) if r["status"] == 0}
    other = {r["round"]: r[key] for r in batch_runs(records, workload, b) if r["status"] == 0}
    return [mine[n] / other[n] for n in sorted(mine) if n in other and other[n] > 0]


@report("batch", "Many gets at once: a batch against threads, raw multi, curl and Go", block=True)
def batch(s):
    runs = {cpus: s.json(cpus) for cpus, _ in BATCH_CPUS}
    rounds = max(r["round"] for r in runs["unpinned"] if "round" in r) + 1
    lines = [f"`orvex-bench-batch`'s clients, curl and Go under the test host's nginx (HTTPS, HTTP/2; HTTP/1.1 from "
             f"a loopback server of the bench's own), {s.params['gets']} gets of {human(s.params['bytes'])}, "
             f"{s.params['at_once']} at a time, each client a process of its own, timed by `bench/measure.py` "
             f"(wall; CPU and peak RSS from wait4); "
             f"{rounds} rounds, the clients taking turns within each; once on 2 CPUs (`taskset -c "
             f"{s.params['pin']}`, nginx and the loopback server included) and once unpinned. Figures are medians "
             f"(spread min–max); ratios are the median of the per-round ratios. The batch runs 16-get performs one "
             f"after another, each waiting for its slowest get; raw multi keeps 16 in flight throughout, and raw "
             f"multi in rounds has the batch's shape."
             + ("" if s.params["go"] else " Go was not installed: its client is left out.") + "\n"]
    rss, spreads = {}, {}
    for cpus, label in BATCH_CPUS:
        rs, rows = runs[cpus], []
        for key, name in BATCH_LABELS.items():
            mine = batch_runs(rs, *key)
            if not mine:
                continue
            ok = [r for r in mine if r["status"] == 0]
            failed = len(mine) - len(ok)
            rows.append(row(key[0], name, "/".join(sorted({"%d" % r["connections"] for r in ok})) if key[0] != "h1"
                            else "—", summary([r["wall_ms"] for r in ok]), summary([r["cpu_ms"] for r in ok]),
                            "%.1f" % (max(r["rss_kib"] for r in mine) / 1024),
                            "%d of %d" % (failed, len(mine)) if failed else ""))
        batches = [r for r in batch_runs(rs, "h2", "batch") if r["status"] == 0]
        rss[cpus] = figure("batch/%s/rss" % cpus, max(r["rss_kib"] for r in batches) / 1024 if batches else None)
        lines += ["", "### " + label, ""] + table(
            ("workload", "client", "connections", "wall ms, median (spread)", "CPU ms, median (spread)",
             "peak RSS MiB, largest", "failed runs"), rows)
        for name, workload, a, b, _ in BATCH_PAIRS:
            for key in ("wall", "cpu"):
                ratios = batch_ratios(rs, workload, a, b, key + "_ms")
                figure("batch/%s/%s/%s" % (cpus, name, key), median(ratios) if ratios else None, ratios)
                spreads[cpus, name, key] = (min(ratios), max(ratios)) if ratios else None

    def ratio(cpus, name, key):
        value = FIGURES["batch/%s/%s/%s" % (cpus, name, key)]
        return "—" if value is None else "%.2f" % value

    def extra(cpus, workload):
        return next((r for r in runs[cpus] if r.get("workload") == workload), None)

    pairs = [row(what, *[spread(FIGURES["batch/%s/%s/%s" % (cpus, name, key)], *spreads[cpus, name, key], "{:.3f}")
                         if FIGURES["batch/%s/%s/%s" % (cpus, name, key)] is not None else "—"
                         for cpus, _ in BATCH_CPUS for key in ("wall", "cpu")],
                 verdict(*["batch/%s/%s/%s" % (cpus, name, key) for cpus, _ in BATCH_CPUS
                           for key in ("wall", "cpu")]))
             for name, _, _, _, what in BATCH_PAIRS]
    lines += ["", "### Ratios", ""] + table(
        ("comparison", "2 CPUs: wall", "2 CPUs: CPU", "unpinned: wall", "unpinned: CPU", "target"), pairs)
    for cpus, label in BATCH_CPUS:
        c, k = extra(cpus, "cancel"), extra(cpus, "sink")
        lines += ["", "%s: cancel latency, from `cancel()` to the return of a perform of 16 stalled gets, 30 times: "
                      "median %.2f ms, worst %.2f ms; a 1 GiB endless body through a sink, no cap: peak RSS %.1f MiB "
                      "before the get, %.1f MiB after (%.1f s)." % (
                          label, c["median_ms"], c["worst_ms"], k["peak_before_kib"] / 1024,
                          k["peak_after_kib"] / 1024, k["seconds"])]

    def both(name, keys=("wall", "cpu")):
        return [" / ".join(ratio(cpus, name, key) for key in keys) for cpus, _ in BATCH_CPUS]

    def judged(name, keys=("wall", "cpu"), cpus=("pinned", "unpinned")):
        return verdict(*["batch/%s/%s/%s" % (c, name, key) for c in cpus for key in keys])

    def own(cpus):
        rs = [r for r in batch_runs(runs[cpus], "h2", "batch") if r["status"] == 0]
        return "%.1f ms / %.1f ms / %.1f MiB" % (median([r["wall_ms"] for r in rs]), median([r["cpu_ms"] for r in rs]),
                                                 rss[cpus])

    cancel = [extra(cpus, "cancel") for cpus, _ in BATCH_CPUS]
    sink = extra("pinned", "sink")
    figure("batch/sink/over", (sink["peak_after_kib"] - sink["peak_before_kib"]) / 1024)
    readme = table(("what", "2 CPUs (taskset)", "unpinned", "target"), [
        row("batch: wall / CPU / peak RSS (largest)", own("pinned"), own("unpinned"),
            verdict("batch/pinned/rss", "batch/unpinned/rss")),
        row("batch / 16 threads of `reuse(true)` (16 connections), CPU", *both("threads", ("cpu",)),
            judged("threads", ("cpu",))),
        row("batch / 16 threads, wall", *both("threads", ("wall",)), judged("threads", ("wall",), ("pinned",))),
        row("batch / raw multi (`CURLPIPE_MULTIPLEX`, 16 kept in flight), wall / CPU", *both("raw-multi"),
            judged("raw-multi")),
        row("raw multi in 16-get rounds (the batch's shape) / raw multi, wall / CPU", *both("rounds"), ""),
        row("batch / raw multi in 16-get rounds, wall / CPU", *both("batch-rounds"), ""),
        row("batch / `curl --parallel --parallel-max 16`, wall / CPU", *both("curl"), judged("curl")),
        row("batch / Go net/http, wall / CPU", *both("go"), judged("go") if s.params["go"] else "Go not installed"),
        row("HTTP/1.1, `maxconnections(16)`: batch / raw multi, wall / CPU", *both("h1"), judged("h1")),
        row("HTTP/1.1: raw multi in rounds / raw multi, wall / CPU", *both("h1-rounds"), ""),
        row("the four fetches, one batch (1 connection) / `orvex-fetch` (4), wall / CPU", *both("fetch"), ""),
        row("cancel latency, 16 stalled gets, 30 times: median / worst",
            *["%.2f ms / %.2f ms" % (c["median_ms"], c["worst_ms"]) for c in cancel], ""),
        row("1 GiB endless body through a sink, no cap: peak RSS before / after",
            "%.1f / %.1f MiB" % (sink["peak_before_kib"] / 1024, sink["peak_after_kib"] / 1024), "",
            verdict("batch/sink/over"))])
    return lines, readme


WINDOW_CPUS = BATCH_CPUS
WINDOW_CLIENTS = (("orvex", "orvex::Batch, `done` adds the next get"),
                  ("raw", "raw multi: a fresh easy handle as each ends, PIPEWAIT"),
                  ("go", "Go net/http, goroutines sharing one client"),
                  ("curl", "`curl --parallel --parallel-max W`, URLs in a config file"))
WINDOW_PROTOS = (("h2", "HTTP/2"), ("h1", "HTTP/1.1"))


def window_whole(r):
    """Whether a run ended well: status 0, and every body whole where the client counts bytes."""
    return r["status"] == 0 and r["requests"] == r["gets"] and ("bytes" not in r or r["bytes"] == r["ok"] * r["size"])


@report("window", "A window of gets kept in flight: a batch against raw multi, Go and curl", block=True)
def window(s):
    p = s.params
    runs = {cpus: [dict(r, size=p["bytes"]) for r in s.json(cpus)] for cpus, _ in WINDOW_CPUS}
    cases = [(proto, gets, at_once) for proto, _ in WINDOW_PROTOS for gets, at_once in p["cases"]]

    def of(cpus, case, client):
        return {r["round"]: r for r in runs[cpus] if (r["proto"], r["gets"], r["window"]) == case
                and r["client"] == client and window_whole(r)}

    def per_round(cpus, case, a, b, key, how):
        mine, other = of(cpus, case, a), of(cpus, case, b)
        return [how(mine[n][key], other[n][key]) for n in sorted(mine) if n in other]

    def name(cpus, case, what):
        return "window/%s/%s/%dx%d/%s" % (cpus, case[0], case[1], case[2], what)

    # Each figure: the median of its per-round values, the rounds kept for the sign test.
    for cpus, _ in WINDOW_CPUS:
        for case in cases:
            for what, a, b, key, how in (
                    ("raw/wall", "orvex", "raw", "wall_ms", operator.truediv),
                    ("raw/cpu", "orvex", "raw", "cpu_ms", operator.truediv),
                    ("rss", "orvex", "raw", "peak_kib", lambda x, y: (x - y) / 1024),
                    ("fds", "orvex", "raw", "fds", operator.sub),
                    ("go/wall", "orvex", "go", "wall_ms", operator.truediv),
                    ("curl/wall", "orvex", "curl", "wall_ms", operator.truediv)):
                values = per_round(cpus, case, a, b, key, how)
                figure(name(cpus, case, what), median(values) if values else None, values)

    def shown(cpus, case, what, fmt="%.2f"):
        value = FIGURES[name(cpus, case, what)]
        return "—" if value is None else fmt % value

    def label(case):
        return "%s gets, %d in flight, %s" % ("{:,}".format(case[1]), case[2], dict(WINDOW_PROTOS)[case[0]])

    floor = max(r["runner_kib"] for rs in runs.values() for r in rs) / 1024
    lines = [f"`orvex-bench-window` (orvex and raw multi), Go's net/http (`bench/go/h2get.go`) and curl, each a "
             f"process of its own, timed by `bench/measure.py` (wall; CPU and peak RSS from wait4), under the test "
             f"host's names and CA with an nginx of the section's own (`bench/window-nginx.conf.in`: one worker, "
             f"HTTPS, HTTP/2 on the target's port and HTTP/1.1 alone on another, connections kept until the client "
             f"ends them). Every client keeps W gets of {human(p['bytes'])} in flight until N have been sent: the "
             f"batch through W clients whose `done` adds that client's next get, raw multi adding a fresh easy "
             f"handle as each ends (PIPEWAIT, one multi), Go W goroutines sharing one client (idle connections per "
             f"host: W), curl `--parallel --parallel-max W` with `--http2` or `--http1.1`. {p['rounds']} rounds, the "
             f"clients taking turns within each, each round starting one further along; once with the clients on 2 "
             f"CPUs (`taskset -c {p['pin']}`) and nginx on two others ({p['server_pin']}), once all unpinned. "
             f"Connections are those nginx's log shows for the run; descriptors are those the program holds after "
             f"its last get ended, its batch or multi still alive (orvex and raw only). Peak RSS from wait4 starts "
             f"from the RSS of the process that spawned the client (Linux keeps the high-water mark across exec): "
             f"the runner's, {floor:.1f} MiB, is the floor of that column; orvex and raw print their own high-water "
             f"mark (VmHWM) too, which the target judges. Figures are medians (spread min–max); ratios and "
             f"differences are medians of the per-round ones."
             + ("" if p["go"] else " Go was not installed: its client is left out.") + "\n"]
    for cpus, title in WINDOW_CPUS:
        rows = []
        for case in cases:
            for client, what in WINDOW_CLIENTS:
                mine = [r for r in runs[cpus] if (r["proto"], r["gets"], r["window"]) == case and r["client"] == client]
                if not mine:
                    continue
                ok = [r for r in mine if window_whole(r)]
                failed = len(mine) - len(ok)
                rows.append(row(label(case), what, "/".join(sorted({"%d" % r["connections"] for r in ok}, key=int)),
                                summary([r["wall_ms"] for r in ok]), summary([r["cpu_ms"] for r in ok]),
                                "%.1f" % (median([r["rss_kib"] for r in ok]) / 1024) if ok else "—",
                                "%.1f" % (median([r["peak_kib"] for r in ok]) / 1024) if ok and "peak_kib" in ok[0]
                                else "—",
                                "/".join(sorted({"%d" % r["fds"] for r in ok if "fds" in r}, key=int)) or "—",
                                "%d of %d" % (failed, len(mine)) if failed else ""))
        lines += ["", "### " + title, ""] + table(
            ("case", "client", "connections", "wall ms, median (spread)", "CPU ms, median (spread)",
             "peak RSS MiB (wait4), median", "own peak RSS MiB (VmHWM), median", "descriptors at the end",
             "failed runs"), rows)
    ratios = []
    for case in cases:
        for what, label_of, fmt in (("raw/wall", "batch / raw multi, wall", "%.3f"),
                                    ("raw/cpu", "batch / raw multi, CPU", "%.3f"),
                                    ("rss", "own peak RSS, batch − raw multi, MiB", "%+.1f"),
                                    ("fds", "descriptors at the end, batch − raw multi", "%+.0f"),
                                    ("go/wall", "batch / Go, wall", "%.3f"), ("curl/wall", "batch / curl, wall", "%.3f")):
            cells = []
            for cpus, _ in WINDOW_CPUS:
                n = name(cpus, case, what)
                cells.append("—" if FIGURES[n] is None else (fmt + " (" + fmt + " to " + fmt + ")") % (
                    FIGURES[n], min(RUNS[n]), max(RUNS[n])))
            ratios.append(row(label(case), label_of, *cells, verdict(*[name(c, case, what) for c, _ in WINDOW_CPUS])))
    lines += ["", "### Against raw multi, Go and curl", ""] + table(
        ("case", "comparison", "2 CPUs: median (spread)", "unpinned: median (spread)", "target"), ratios)
    readme_rows = []
    for case in cases:
        def own(cpus):
            rs = list(of(cpus, case, "orvex").values())
            if not rs:
                return "no run"
            return "%.0f / %.0f ms, %.0f MiB, %s conn." % (
                median([r["wall_ms"] for r in rs]), median([r["cpu_ms"] for r in rs]),
                median([r["peak_kib"] for r in rs]) / 1024,
                "/".join(sorted({"%d" % r["connections"] for r in rs}, key=int)))

        bounded = ("raw/wall", "raw/cpu") + (("rss", "fds") if case[1] == 10000 else ())
        readme_rows += [
            row(label(case), "batch: wall / CPU, own peak RSS, connections", own("pinned"), own("unpinned"), ""),
            row("", "batch / raw multi, wall / CPU; RSS − raw's; descriptors − raw's",
                *["%s / %s; %s MiB; %s" % (shown(c, case, "raw/wall"), shown(c, case, "raw/cpu"),
                                           shown(c, case, "rss", "%+.1f"), shown(c, case, "fds", "%+.0f"))
                  for c, _ in WINDOW_CPUS],
                verdict(*[name(c, case, what) for c, _ in WINDOW_CPUS for what in bounded])),
            row("", "batch / Go, wall; batch / curl, wall",
                *["%s; %s" % (shown(c, case, "go/wall"), shown(c, case, "curl/wall")) for c, _ in WINDOW_CPUS], "")]
    if p["callgrind"]:
        counts = {}
        for c in s.json("callgrind"):
            counts.setdefault(c["client"], {})[c["gets"]] = c["instructions"]
        # The more gets less the fewer, over the difference: set-up and the first connection cancel out.
        got = {k: (g[max(g)] - g[min(g)]) / (max(g) - min(g)) for k, g in counts.items()}
        figure("window/instructions", got["orvex"] / got["raw"])
        lines += ["", "valgrind's callgrind, HTTP/2, 16 in flight: 201 gets less 101, over 100: %s instructions per "
                      "get through the batch, %s through raw multi (%.2f×)." % (
                          "{:,.0f}".format(got["orvex"]), "{:,.0f}".format(got["raw"]), FIGURES["window/instructions"])]
        readme_rows.append(row("HTTP/2, 16 in flight", "instructions per get (callgrind), batch / raw multi: "
                               "{:,.0f} / {:,.0f} ({:.2f}×)".format(got["orvex"], got["raw"],
                                                                   FIGURES["window/instructions"]), "", "", ""))
    readme = table(("case", "what", "2 CPUs (taskset)", "unpinned", "target"), readme_rows)
    return lines, readme


def between(text, begin, end, lines):
    """`text` with what lies between the markers `begin` and `end` replaced by `lines`."""
    start, stop = text.index(begin) + len(begin), text.index(end)
    return text[:start] + "\n" + "\n".join(lines) + "\n" + text[stop:]


def main():
    results = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench", "results"))
    docs, readme, blocks, machines, missing = [], [], {}, [], []
    for name, (title, write, block) in REPORTS.items():
        if not os.path.exists(os.path.join(results, name, "run.json")):
            missing.append(name)
            docs += ["## " + title.replace("{gets} ", ""), "", "Not measured: `scripts/bench --only %s`." % name, ""]
            continue
        s = Section(results, name)
        machines += [s.run["machine"]] if s.run["machine"] not in machines else []
        lines, rows = write(s)
        r = s.run
        docs += ["## " + title.format(**s.params), "", "_`%s`: measured %s in %d s, load average %.1f → %.1f%s._\n" % (
            name, r["started"], r["seconds"], *r["load"], ", quick rounds" if r["quick"] else "")] + lines + [""]
        if block:
            blocks[name] = rows
        else:
            readme += [row(*cells) for cells in rows]
    head = ["# orvex benchmarks", "",
            "Written by `bench/report.py` from the JSON `bench/measure.py` wrote (`scripts/bench` runs both); "
            "targets from `bench/targets.md`. Each section says when it ran and the load average at its start and "
            "end: the machine is shared, and times move with its load.", "",
            "Machine (CPUs; kernel; libcurl): " + " / ".join(machines), ""]
    with open(os.path.join(ROOT, "docs", "benchmarks.md"), "w") as f:
        f.write("\n".join(head + docs).rstrip("\n") + "\n")
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    text = between(text, BEGIN, END, table(("what", "orvex", "against", "ratio", "target"), readme))
    for name, lines in blocks.items():
        text = between(text, BEGIN.replace("begin", name + ":begin"), END.replace("end", name + ":end"), lines)
    with open(os.path.join(ROOT, "README.md"), "w") as f:
        f.write(text)
    if missing:
        print("report: not measured, left out: " + ", ".join(missing), file=sys.stderr)
    for t in TARGETS if not missing else []:
        if not t["used"]:
            print("report: target %s judges no figure" % t["figure"], file=sys.stderr)


if __name__ == "__main__":
    main()
