#!/usr/bin/env python3
"""Measures orvex's benchmarks, writing JSON only: bench/report.py makes the
tables from it and bench/timeline.py the picture.

Usage: bench/measure.py BUILD [--quick] [--only NAME]... [--before BUILD]
       bench/measure.py batch-run ...   (the batch section's runner, under the test host)
       bench/measure.py window-run ...   (the window section's runner, under the test host)

Each section is a function below, registered by name with @section, that
writes RESULTS/NAME/*.json (RESULTS is BUILD/results): hyperfine's
--export-json for whole programs, Google Benchmark's --benchmark_out for
in-process gets, and what the programs record of their own (record.hpp:
peak memory, in-process times) or the tools count (callgrind's
instructions, the test host's timeline). Beside them, run.json says when,
on what and with how many rounds the section ran. A section that runs
replaces its directory; the others' results stay.

To add a section: a function here under @section("NAME") that writes its
JSON with Bench's helpers (hyperfine, google_benchmark, save), a function
in report.py under @report("NAME", title) that reads it back and returns
its lines of docs/benchmarks.md and its README rows, and its bounds, if
any, as rows of bench/targets.md. Sections run, and report, in the order
they are defined.

Everything runs on this machine. HTTPS runs under orvex-testhost, which puts
the programs into fresh namespaces where orvex-fetch's host resolves to
127.0.0.1, a throwaway CA is trusted and a local server answers. The
sections from reuse on trust the test host's CA the Debian way (--trust
debian), since what a fresh handle reads depends on that layout. --before
names a bench build of an earlier tree whose orvex-fetch ca-program and
ca-headroom set against this one's.
"""

import argparse
import contextlib
import json
import os
import resource
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZES = (0, 1 << 10, 1 << 20, 64 << 20)
LARGE = (64 << 20, 256 << 20)
BODY = b'{"data":{"id":2,"name":"bench"}}'  # what the test host serves here
REUSE_GETS, REUSE_BYTES = 100, 1 << 10
CAP = 64 << 20
BATCH_GETS, BATCH_AT_ONCE, BATCH_BYTES, BATCH_PIN = 1000, 16, 1 << 10, "0,1"
# The window section: (gets, in flight) cases, the client's CPUs and nginx's
# when pinned, the HTTP/1.1 port beside the target's.
WINDOW_CASES, WINDOW_PIN, WINDOW_SERVER_PIN, WINDOW_H1_PORT = ((1000, 16), (10000, 100)), "0,1", "2,3", 8443
PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")

SECTIONS = {}


def section(name):
    """Registers a measuring function under `name`, in the order of the report."""
    def register(measure):
        SECTIONS[name] = measure
        return measure
    return register


class Bench:
    """The build under test, where the current section writes, and ways to
    run programs."""

    def __init__(self, build, scratch, quick, before=None):
        self.build, self.scratch, self.quick, self.before = build, scratch, quick, before
        with open(self.exe("bench", "programs.json")) as f:
            self.programs = json.load(f)  # where the build put what is run here
        self.testhost = self.programs["orvex-testhost"]
        # The program's URL and task count, as the test host reads them from app/target.hpp.
        self.target = json.loads(self.run([self.testhost, "--describe"]))
        self.flavours = [f for f in ("gnutls", "openssl") if "orvex-fetch-" + f in self.programs]
        self.dir, self.params = None, {}

    def exe(self, *parts):
        return os.path.join(self.build, *parts)

    def fetch(self, flavour=None):
        return self.programs["orvex-fetch-" + flavour] if flavour else self.programs["orvex-fetch"]

    def rounds(self, quick, full):
        return quick if self.quick else full

    def out(self, name):
        return os.path.join(self.dir, name + ".json")

    def save(self, name, data):
        with open(self.out(name), "w") as f:
            json.dump(data, f, indent=1)

    def run(self, argv, env=None, cwd=None):
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1800, env=env, cwd=cwd)
        if done.returncode != 0:
            sys.exit("failed: %s\n%s" % (shlex.join(argv), done.stderr.decode(errors="replace")))
        return done.stdout

    def host(self, program, behaviour="answer", *options):
        """Runs `program` under the test host; returns its standard output."""
        return self.run([self.testhost, behaviour, "--body", BODY.decode(), *options, "--"] + program)

    def records(self, out):
        """The records a program printed (record.hpp), one JSON object a line."""
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def hyperfine(self, name, commands, runs, wrap=(), warmup=1, record=None):
        """Times the named commands in one hyperfine run inside `wrap`, into
        NAME.json. With `record` (a field of the records), what the programs
        record goes to NAME-records.json, grouped by that field, without the
        warm-up runs' records."""
        argv = ["hyperfine", "-N", "-i", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
                "--export-json", self.out(name)]
        for label, cmd in commands:
            argv += ["-n", label, shlex.join(cmd)]
        env, path = None, os.path.join(self.scratch, name + ".records")
        if record:
            env = dict(os.environ, ORVEX_BENCH_RECORD=path)
            with contextlib.suppress(FileNotFoundError):
                os.remove(path)
        self.run(list(wrap) + argv, env)
        if record:
            grouped = {}
            with open(path) as f:
                for r in self.records(f.read()):
                    grouped.setdefault(r[record], []).append(r)
            self.save(name + "-records", {key: rs[warmup:] for key, rs in grouped.items()})

    def google_benchmark(self, name, argv, reps, behaviour="none", options=()):
        """Runs a Google Benchmark program under the test host, `reps`
        repetitions randomly interleaved, each of them and their aggregates
        into NAME.json."""
        self.host(argv + ["--benchmark_repetitions=%d" % reps, "--benchmark_display_aggregates_only=true",
                          "--benchmark_enable_random_interleaving=true", "--benchmark_out=" + self.out(name),
                          "--benchmark_out_format=json"], behaviour, *options)
        with open(self.out(name)) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("error_occurred"):
                    sys.exit("%s: %s: %s" % (os.path.basename(argv[0]), b["name"], b.get("error_message")))

    @contextlib.contextmanager
    def serving(self, *argv):
        """Runs a loopback server of this build's, a program that prints its URL
        and serves until its standard input closes; gives the URL."""
        with subprocess.Popen(list(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE) as server:
            yield server.stdout.readline().decode().strip()

    def callgrind(self, argv):
        """The instructions `argv` runs, from valgrind's callgrind's own file."""
        out = os.path.join(self.scratch, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(out) as f:
            return next(int(line.split()[1]) for line in f if line.startswith("totals:"))

    def headroom(self, programs, delays, runs, *options):
        """How many of `runs` runs of each named program print every body
        whole at each server delay (rising): the programs still whole take
        turns at each delay, each run in a test host of its own."""
        whole = (BODY + b"\n\n") * self.target["tasks"]
        found = {name: {} for name, _ in programs}
        alive = list(programs)
        for delay in delays:
            for _ in range(runs):
                for name, cmd in alive:
                    complete = self.host(cmd, "answer", "--delay", str(delay), *options) == whole
                    found[name][delay] = found[name].get(delay, 0) + complete
            alive = [(name, cmd) for name, cmd in alive if found[name][delay] == runs]
            if not alive:
                break
        return {"runs": runs, "whole": found}


def have_valgrind():
    return shutil.which("valgrind") is not None


@section("wrapper")
def wrapper(b):
    """orvex and raw gets in pairs, in-process."""
    b.google_benchmark("pairs", [b.exe("bench", "orvex-bench-get"), "--benchmark_filter=^get/paired",
                                 "--benchmark_min_time=0.2"], b.rounds(3, 9))


@section("instructions")
def instructions(b):
    """Instructions per get, from callgrind: N + 1 gets less one."""
    if not have_valgrind():
        return print("valgrind is not installed: instructions left out", file=sys.stderr)
    peak, counts = b.exe("bench", "orvex-bench-peak"), []
    for size in SIZES:
        with b.serving(peak, "serve", str(size)) as url:
            more = 2 if size >= 64 << 20 else 10  # a 64 MiB get is slow under valgrind
            for mode in ("orvex", "raw"):
                for gets in (1, 1 + more):
                    counts.append({"mode": mode, "bytes": size, "gets": gets,
                                   "instructions": b.callgrind([peak, mode, url, str(size), str(gets)])})
    b.save("callgrind", counts)


@section("large")
def large(b):
    """Large bodies, each get in a process of its own (hyperfine, and the
    program's own peak), then in-process and the memcpy ceiling."""
    peak = b.exe("bench", "orvex-bench-peak")
    for size in LARGE:
        with b.serving(peak, "serve", str(size)) as url:
            commands = [(mode, [peak, mode, url, str(size)]) for mode in ("orvex", "raw", "raw_nocopy")]
            commands.append(("curl", ["curl", "-s", "-o", "/dev/null", url]))
            b.hyperfine("process-%d" % size, commands, b.rounds(2, 9), record="mode")
    b.google_benchmark("inprocess", [b.exe("bench", "orvex-bench-get"), "--benchmark_filter=^large/"],
                       b.rounds(2, 9))


@section("fetch")
def fetch(b):
    """The program against the ways it could have been written, and per TLS
    flavour, against a server that answers after 300 ms."""
    curl = ["curl", "--parallel", "--parallel-immediate", "-s", "-m", str(b.target["timeout_ms"] / 1000)]
    variants = [("orvex-fetch", [b.fetch()]), ("raw", [b.exe("bench", "orvex-bench-fetch"), "raw"]),
                ("curl", curl + [b.target["url"]] * b.target["tasks"]),
                ("one", [b.exe("bench", "orvex-bench-fetch"), "one"]),
                ("sequential", [b.exe("bench", "orvex-bench-fetch"), "sequential"])]
    variants += [("orvex-fetch-" + f, [b.fetch(f)]) for f in b.flavours]
    b.hyperfine("programs", variants, b.rounds(3, 15), [b.testhost, "answer", "--delay", "300", "--"])


@section("headroom")
def headroom(b):
    """The largest server delay at which each TLS flavour prints every body."""
    b.save("runs", b.headroom([(f, [b.fetch(f)]) for f in b.flavours], range(300, 650, 50), b.rounds(3, 10)))


@section("phases")
def phases(b):
    """Where one HTTPS get's time goes, per flavour, from libcurl's timers."""
    for flavour in b.flavours:
        program, got = [b.exe("bench", "orvex-bench-phases-" + flavour)], {"one": [], "together": []}
        for _ in range(b.rounds(3, 15)):
            for ca in ([], ["ca-only"]):
                got["one"] += b.records(b.host(program + ["one"] + ca))
                if got["one"][-1]["result"] != 0:
                    sys.exit("phases: transfer failed with %s" % got["one"][-1]["result"])
            got["together"] += b.records(b.host(program + ["together"]))
        b.save(flavour, got)


@section("startup")
def startup(b):
    """The program in an empty network namespace, where every fetch fails at once."""
    empty = ["unshare", "--user", "--map-root-user", "--net"]
    if b.run(empty + [b.fetch()]) != b"\n" * (2 * b.target["tasks"]):
        sys.exit("orvex-fetch in an empty namespace did not print only its line ends")
    b.hyperfine("programs", [("orvex-fetch", [b.fetch()]), ("hello", [b.exe("bench", "orvex-bench-hello")])],
                b.rounds(10, 30), empty)


@section("reuse")
def reuse(b):
    """100 gets through one object, reused and not, orvex and raw, in-process;
    then orvex and raw both reusing, in pairs."""
    b.params.update(gets=REUSE_GETS, bytes=REUSE_BYTES)
    b.google_benchmark("hundred", [b.exe("bench", "orvex-bench-reuse"), "--benchmark_min_time=0.1"],
                       b.rounds(3, 9), options=("--trust", "debian"))


@section("reuse-instructions")
def reuse_instructions(b):
    """Instructions per get over plain HTTP, reused and fresh, from callgrind."""
    if not have_valgrind():
        return print("valgrind is not installed: instructions left out", file=sys.stderr)
    program, more, counts = b.exe("bench", "orvex-bench-reuse"), 10, []
    with b.serving(program, "serve", str(REUSE_BYTES)) as url:
        for client in ("orvex-reuse", "raw-reuse", "orvex-fresh", "raw-fresh"):
            for gets in (1, 1 + more):
                counts.append({"client": client, "gets": gets, "instructions": b.callgrind(
                    [program, "loop", client, url, str(REUSE_BYTES), str(gets)])})
    b.save("callgrind", counts)


@section("reuse-peers")
def reuse_peers(b):
    """The same 100 gets through whole programs that keep the connection, over
    HTTP from a loopback server and over HTTPS from the test host's."""
    b.params.update(gets=REUSE_GETS, bytes=REUSE_BYTES)
    runs, n, size = b.rounds(3, 15), str(REUSE_GETS), str(REUSE_BYTES)
    program, body = b.exe("bench", "orvex-bench-reuse"), os.path.join(b.scratch, "body-1k")
    with open(body, "wb") as f:
        f.write(b"0123456789abcdef" * (REUSE_BYTES // 16))
    # curl writes each transfer's own figures as a JSON line of its own; from
    # runs of their own, as hyperfine keeps no output.
    curl = ["curl", "-f", "-s", "-w", '{"bytes": %{size_download}, "seconds": %{time_total}}\\n']

    def measure(scheme, url, wrap):
        loop = [program, "loop"]
        clients = [("orvex-reuse", loop + ["orvex-reuse", url, size, n]),
                   ("raw-reuse", loop + ["raw-reuse", url, size, n]),
                   ("curl", curl + ["-o", "/dev/null", url] * REUSE_GETS),
                   ("requests", [sys.executable, os.path.join(ROOT, "bench", "requests_loop.py"), url, size, n]),
                   ("orvex-fresh", loop + ["orvex-fresh", url, size, n])]
        b.hyperfine(scheme, clients, runs, wrap, record="client")
        b.save(scheme + "-curl", [b.records(b.run(wrap + clients[2][1])) for _ in range(runs)])

    with b.serving(program, "serve", size) as url:
        measure("http", url, [])
    measure("https", b.target["url"], [b.testhost, "keep-alive", "--trust", "debian", "--body-file", body, "--"])


@section("capped")
def capped(b):
    """Peak memory of one get against an endless body with maxbody(64 MiB),
    each get in a process of its own, taking turns."""
    b.params.update(cap=CAP, floor_cap=REUSE_BYTES)
    peak, got = b.exe("bench", "orvex-bench-peak"), []
    with b.serving(peak, "serve", "endless") as endless, b.serving(peak, "serve", str(CAP)) as whole:
        cases = [("capped", [peak, "capped", endless, str(CAP)]), ("whole", [peak, "orvex", whole, str(CAP)]),
                 ("floor", [peak, "capped", endless, str(REUSE_BYTES)])]
        for _ in range(b.rounds(3, 9)):
            for case, cmd in cases:
                got += [dict(r, case=case) for r in b.records(b.run(cmd))]
    b.save("peaks", got)


@section("ca-floor")
def ca_floor(b):
    """One fresh-handle HTTPS get per TLS flavour: libcurl's CA defaults
    against the bundle file alone, raw and through orvex, in-process; and
    whole one-get processes, orvex's against raw libcurl's, in pairs."""
    for flavour in b.flavours:
        program = b.exe("bench", "orvex-bench-cafloor-" + flavour)
        b.google_benchmark(flavour, [program], b.rounds(3, 9), behaviour="answer", options=("--trust", "debian"))
        # The whole one-get process, its first get's CA work with it, in pairs against raw libcurl's.
        out = b.host([program, "--processes", str(b.rounds(9, 25))], "answer", "--trust", "debian")
        b.save("processes-" + flavour, json.loads(out))


def ca_programs(b, flavours=True):
    """This tree's orvex-fetch, the earlier tree's (--before), and the raw
    loop with libcurl's own CA settings, which is the earlier program's work."""
    programs = [("after", [b.fetch()])]
    if b.before:
        programs.append(("before", [os.path.join(b.before, "app", "orvex-fetch")]))
    programs.append(("raw", [b.exe("bench", "orvex-bench-fetch"), "raw"]))
    if flavours and "openssl" in b.flavours:
        programs.append(("openssl-after", [b.fetch("openssl")]))
        if b.before:
            found = [p for p in (os.path.join(b.before, "tests", "flavours", "orvex-fetch-openssl"),
                                 os.path.join(b.before, "bench", "orvex-fetch-openssl")) if os.path.exists(p)]
            programs += [("openssl-before", found[:1])] if found else []
    b.params["before"] = bool(b.before)
    return programs


@section("ca-program")
def ca_program(b):
    """The program before and after it read the CA bundle, against a server
    that answers after 300 ms, with the CA trusted the Debian way."""
    b.hyperfine("programs", ca_programs(b), b.rounds(3, 15),
                [b.testhost, "answer", "--trust", "debian", "--delay", "300", "--"])


@section("ca-headroom")
def ca_headroom(b):
    """The same programs' headroom, in finer steps."""
    step = b.rounds(50, 10)
    b.params["step"] = step
    b.save("runs", b.headroom(ca_programs(b, flavours=False), range(400, 650, step), b.rounds(3, 10),
                              "--trust", "debian"))


@section("timeline")
def timeline(b):
    """The connections of one orvex-fetch run against the same gets in a
    row, as the server saw them: the test host's timeline of each."""
    runs = {}
    for name, cmd in (("orvex-fetch", [b.fetch()]), ("sequential", [b.exe("bench", "orvex-bench-fetch"),
                                                                     "sequential"])):
        path = os.path.join(b.scratch, "timeline")
        b.host(cmd, "answer", "--timeline", path)
        fields = ("accepted", "secured", "requested", "answering", "ended")
        with open(path) as f:
            runs[name] = [{k: float(r[k]) for k in fields} for r in b.records(f.read())]
    b.save("connections", runs)


def go_client(b):
    """Go's net/http client for the batch and window sections, built into
    BUILD/go from bench/go/h2get.go when that is newer; None when Go is not
    installed."""
    out, source = b.exe("go", "h2get"), os.path.join(ROOT, "bench", "go", "h2get.go")
    if shutil.which("go") and (not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(source)):
        env = dict(os.environ, GO111MODULE="off", GOCACHE=b.exe("go", "cache"), GOPATH=b.exe("go", "path"))
        b.run(["go", "build", "-o", out, "h2get.go"], env=env, cwd=os.path.join(ROOT, "bench", "go"))
    return out if os.path.exists(out) else None


@section("batch")
def batch(b):
    """Many gets at once: a batch against 16 threads, raw multi, curl and Go,
    on 2 CPUs and unpinned, under the test host's nginx (HTTP/2)."""
    go = go_client(b)
    if go is None:
        print("go is not installed: Go's client left out", file=sys.stderr)
    b.params.update(gets=BATCH_GETS, at_once=BATCH_AT_ONCE, bytes=BATCH_BYTES, pin=BATCH_PIN, go=go is not None)
    body = os.path.join(b.scratch, "body-batch")
    with open(body, "wb") as f:
        f.write(bytes((i * 131 + 7) % 94 + 33 for i in range(BATCH_BYTES)))
    program = [b.testhost, "nginx", "--body-file", body, "--", sys.executable, os.path.abspath(__file__), "batch-run",
               b.exe("bench", "orvex-bench-batch"), str(b.rounds(3, 10)), go or "", b.fetch(), b.target["url"]]
    path = os.path.join(b.scratch, "batch.records")
    for name, wrap in (("pinned", ["taskset", "-c", BATCH_PIN]), ("unpinned", [])):
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)
        b.run(wrap + program, env=dict(os.environ, ORVEX_BENCH_RECORD=path))
        with open(path) as f:
            b.save(name, b.records(f.read()))


@section("window")
def window(b):
    """A window of gets kept in flight: a batch whose done adds the next get,
    against raw multi, Go and curl, over HTTP/2 and HTTP/1.1, on 2 CPUs and
    unpinned, under an nginx of the section's own."""
    go = go_client(b)
    if go is None:
        print("go is not installed: Go's client left out", file=sys.stderr)
    rounds, callgrind = b.rounds(2, 8), have_valgrind()
    b.params.update(cases=[list(c) for c in WINDOW_CASES], bytes=BATCH_BYTES, pin=WINDOW_PIN,
                    server_pin=WINDOW_SERVER_PIN, rounds=rounds, go=go is not None, callgrind=callgrind)
    body = os.path.join(b.scratch, "body-window")
    with open(body, "wb") as f:
        f.write(bytes((i * 131 + 7) % 94 + 33 for i in range(BATCH_BYTES)))
    path = os.path.join(b.scratch, "window.records")
    for name in ("pinned", "unpinned"):
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)
        b.run([b.testhost, "none", "--body-file", body, "--", sys.executable, os.path.abspath(__file__),
               "window-run", b.exe("bench", "orvex-bench-window"), go or "", b.target["url"], str(rounds),
               name, "1" if callgrind and name == "unpinned" else "0", path])
        with open(path) as f:
            records = b.records(f.read())
        b.save(name, [r for r in records if "instructions" not in r])
        if name == "unpinned" and callgrind:
            b.save("callgrind", [r for r in records if "instructions" in r])


def measured(argv):
    """Runs `argv` with its standard output into a pipe; its exit status (128 +
    the signal that killed it), wall and CPU ms, peak RSS in KiB (wait4's
    ru_maxrss) and what it printed."""
    reader, writer = os.pipe()
    start = time.monotonic()
    try:
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, writer, 1)])
    finally:
        os.close(writer)
    with os.fdopen(reader, "rb") as out:
        printed = out.read()
    _, status, usage = os.wait4(pid, 0)
    wall = (time.monotonic() - start) * 1000
    code = os.waitstatus_to_exitcode(status)
    return {"status": code if code >= 0 else 128 - code, "wall_ms": wall,
            "cpu_ms": (usage.ru_utime + usage.ru_stime) * 1000, "rss_kib": usage.ru_maxrss, "out": printed}


def batch_run(program, rounds, go, fetch, url):
    """The batch section's runner, run under the test host's nginx: the clients
    take turns round by round, each a process of its own, and each run is
    recorded as a JSON line where $ORVEX_BENCH_RECORD says: {"workload",
    "client", "round", "status", "wall_ms", "cpu_ms", "rss_kib",
    "connections" (from nginx's log, for HTTP/2)}; then the cancel latency and
    the sink's peak, which the program records itself."""
    world = os.environ["ORVEX_TESTHOST_WORLD"]
    log, ca, config = (os.path.join(world, name) for name in ("nginx/access.log", "ca.pem", "curl.config"))

    def log_lines():
        try:
            with open(log, errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    # curl's own parallel transfers of the same URL.
    with open(config, "w") as f:
        f.write('url = "%s"\noutput = "/dev/null"\n' % url * BATCH_GETS)
    gets, at_once = str(BATCH_GETS), str(BATCH_AT_ONCE)
    with subprocess.Popen([program, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE) as servers:
        served = json.loads(servers.stdout.readline())
        worker = [program, "worker"]
        clients = [  # workload, client, argv, whether its connections are counted in nginx's log
            ("h2", "batch", worker + ["batch", url, gets, at_once], True),
            ("h2", "threads", worker + ["threads", url, gets, at_once], True),
            ("h2", "raw-multi", worker + ["raw-multi", url, gets, at_once], True),
            ("h2", "raw-rounds", worker + ["raw-rounds", url, gets, at_once], True),
            ("h2", "curl-parallel", ["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", at_once,
                                     "--cacert", ca, "-K", config], True),
            ("h1", "batch", worker + ["batch-limit", served["kept"], gets, at_once], False),
            ("h1", "raw-multi", worker + ["raw-multi-limit", served["kept"], gets, at_once], False),
            ("h1", "raw-rounds", worker + ["raw-rounds-limit", served["kept"], gets, at_once], False),
            ("fetch", "batch", worker + ["fetch-batch", url, "4", "4"], True),
            ("fetch", "orvex-fetch", [fetch], True)]
        if go:
            clients.append(("h2", "go", [go, url, gets, at_once, ca], True))
        with open(os.environ["ORVEX_BENCH_RECORD"], "a") as records:
            for n in range(rounds):
                for workload, client, argv, h2 in clients:
                    before = len(log_lines())
                    m = measured(argv)
                    connections = len({line.split(" ", 1)[0] for line in log_lines()[before:]}) if h2 else 0
                    records.write(json.dumps({"workload": workload, "client": client, "round": n,
                                              "status": m["status"], "wall_ms": m["wall_ms"], "cpu_ms": m["cpu_ms"],
                                              "rss_kib": m["rss_kib"], "connections": connections}) + "\n")
                    records.flush()
        for argv in ([program, "cancel", served["stalled"]],
                     [program, "sink", served["endless"], str(1 << 30)]):
            m = measured(argv)
            sys.stdout.buffer.write(m["out"])
            if m["status"] != 0:
                sys.exit("%s ended with status %d" % (shlex.join(argv), m["status"]))
        servers.stdin.close()
@contextlib.contextmanager
def window_nginx(world, url, pinned):
    """nginx from bench/window-nginx.conf.in in the test host's world, the
    target's body on its port over HTTP/2 and on WINDOW_H1_PORT over HTTP/1.1
    alone, on WINDOW_SERVER_PIN's CPUs when pinned; gives its directory."""
    home = os.path.join(world, "window-nginx")
    os.makedirs(home)
    parts = urllib.parse.urlsplit(url)
    names = {"{dir}": home, "{cert}": os.path.join(world, "cert.pem"), "{key}": os.path.join(world, "key.pem"),
             "{body}": os.path.join(world, "body"), "{path}": parts.path, "{h2port}": str(parts.port or 443),
             "{h1port}": str(WINDOW_H1_PORT)}
    with open(os.path.join(ROOT, "bench", "window-nginx.conf.in")) as f:
        conf = f.read()
    for name, value in names.items():
        conf = conf.replace(name, value)
    with open(os.path.join(home, "nginx.conf"), "w") as f:
        f.write(conf)
    argv = ["/usr/sbin/nginx", "-p", home, "-c", os.path.join(home, "nginx.conf"), "-e", os.path.join(home, "error.log")]
    with subprocess.Popen((["taskset", "-c", WINDOW_SERVER_PIN] if pinned else []) + argv,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as nginx:
        try:
            for port in (parts.port or 443, WINDOW_H1_PORT):
                for _ in range(500):
                    with socket.socket() as probe:
                        if probe.connect_ex(("127.0.0.1", port)) == 0:
                            break
                    if nginx.poll() is not None:
                        sys.exit("nginx exited at start")
                    time.sleep(0.01)
                else:
                    sys.exit("nginx did not listen on 127.0.0.1:%d within 5 s" % port)
            yield home
        finally:
            nginx.terminate()


def window_run(program, go, url, rounds, cpus, callgrind, out):
    """The window section's runner, under the test host: each client a process
    of its own, the clients taking turns within each round (each round
    starting one further along), each run a JSON line into `out`: {"proto",
    "gets", "window", "client", "round", "status", "wall_ms", "cpu_ms",
    "rss_kib" (wait4's, which Linux starts from the spawning process's RSS:
    "runner_kib", this one's, is its floor), "connections" and "requests"
    (from nginx's log), "protocols" (the log's), "ok", "bytes", "fds" and
    "peak_kib" (where the client prints them)};
    then, with `callgrind`, the instructions of 101 and 201 gets through the
    batch and raw multi over HTTP/2."""
    world = os.environ["ORVEX_TESTHOST_WORLD"]
    ca = os.path.join(world, "ca.pem")
    pinned = cpus == "pinned"
    wrap = ["taskset", "-c", WINDOW_PIN] if pinned else []
    parts = urllib.parse.urlsplit(url)
    urls = {"h2": url, "h1": parts._replace(netloc="%s:%d" % (parts.hostname, WINDOW_H1_PORT)).geturl()}
    clients = []
    for proto, target in urls.items():
        for gets, at_once in WINDOW_CASES:
            # curl's own parallel transfers: the URLs in a config file.
            config = os.path.join(world, "curl-%s-%d.config" % (proto, gets))
            with open(config, "w") as f:
                f.write('url = "%s"\noutput = "/dev/null"\n' % target * gets)
            n, w = str(gets), str(at_once)
            case = [("orvex", [program, "orvex", target, n, w]), ("raw", [program, "raw", target, n, w]),
                    ("curl", ["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", w, "--cacert", ca,
                              "--http2" if proto == "h2" else "--http1.1", "-K", config])]
            if go:
                case.append(("go", [go, target, n, w, ca] + ([] if proto == "h2" else ["http/1.1"])))
            clients += [((proto, gets, at_once, name), wrap + argv) for name, argv in case]

    with window_nginx(world, url, pinned) as home, open(out, "a") as records:
        log = os.path.join(home, "access.log")

        def logged(since):
            """The log's lines from byte `since` on: only these are ever read, since
            wait4's ru_maxrss of a child starts from this process's own RSS."""
            with open(log, "rb") as f:
                f.seek(since)
                return f.read().decode(errors="replace").splitlines()

        for n in range(rounds):
            for (proto, gets, at_once, name), argv in clients[n % len(clients):] + clients[:n % len(clients)]:
                before = os.path.getsize(log)
                m = measured(argv)
                lines = logged(before)
                printed = json.loads(m["out"]) if m["out"].strip() else {}
                records.write(json.dumps(dict(
                    printed, proto=proto, gets=gets, window=at_once, client=name, round=n, status=m["status"],
                    wall_ms=m["wall_ms"], cpu_ms=m["cpu_ms"], rss_kib=m["rss_kib"],
                    runner_kib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                    connections=len({line.split(" ", 1)[0] for line in lines}), requests=len(lines),
                    protocols=sorted({line.rsplit(" ", 1)[-1] for line in lines}))) + "\n")
                records.flush()
        if callgrind:
            trace = os.path.join(world, "callgrind.out")
            for mode in ("orvex", "raw"):
                for gets in (101, 201):
                    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + trace, program, mode,
                                    url, str(gets), "16"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   check=True)
                    with open(trace) as f:
                        total = next(int(line.split()[1]) for line in f if line.startswith("totals:"))
                    records.write(json.dumps({"client": mode, "gets": gets, "window": 16,
                                              "instructions": total}) + "\n")


def machine():
    done = subprocess.run(["sh", "-c", "nproc; uname -r; curl-config --version"], stdout=subprocess.PIPE, text=True)
    return done.stdout.replace("\n", "; ").strip("; ")


def main():
    if sys.argv[1:2] == ["batch-run"]:
        program, rounds, go, fetch, url = sys.argv[2:]
        return batch_run(program, int(rounds), go, fetch, url)
    if sys.argv[1:2] == ["window-run"]:
        program, go, url, rounds, cpus, callgrind, out = sys.argv[2:]
        return window_run(program, go, url, int(rounds), cpus, callgrind == "1", out)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a first look")
    parser.add_argument("--only", action="append", choices=list(SECTIONS), metavar="NAME",
                        help="only this section (again for more): " + ", ".join(SECTIONS))
    parser.add_argument("--before", metavar="BUILD", help="a bench build of an earlier tree, for ca-program")
    args = parser.parse_args()
    # Every request here is to this machine: a proxy named in the environment
    # would take curl, Python and libcurl elsewhere.
    for name in [n for n in os.environ if n.lower() in PROXY_VARS]:
        del os.environ[name]
    results = os.path.join(os.path.abspath(args.build), "results")
    with tempfile.TemporaryDirectory(prefix="orvex-bench-") as scratch:
        b = Bench(os.path.abspath(args.build), scratch, args.quick, args.before and os.path.abspath(args.before))
        for name, measure in SECTIONS.items():
            if args.only and name not in args.only:
                continue
            print("measuring %s: %s" % (name, measure.__doc__.split("\n")[0]), file=sys.stderr, flush=True)
            b.dir, b.params = os.path.join(results, name), {}
            shutil.rmtree(b.dir, ignore_errors=True)
            os.makedirs(b.dir)
            started, load = time.time(), os.getloadavg()[0]
            measure(b)
            b.save("run", {"started": time.strftime("%Y-%m-%d %H:%M", time.localtime(started)),
                           "seconds": round(time.time() - started), "load": [load, os.getloadavg()[0]],
                           "quick": args.quick, "machine": machine(), "target": b.target,
                           "flavours": b.flavours, "params": b.params})
    print("results in %s" % os.path.relpath(results), file=sys.stderr)


if __name__ == "__main__":
    main()
