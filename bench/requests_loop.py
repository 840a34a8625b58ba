"""Python requests with one Session: N gets of URL, each SIZE bytes, timed
inside the interpreter; records the ms as bench/record.hpp does.

Usage: python3 bench/requests_loop.py URL SIZE N"""

import contextlib
import json
import os
import sys
import time

import requests

url, size, gets = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
start = time.perf_counter()
with requests.Session() as session:
    for _ in range(gets):
        answer = session.get(url, timeout=60)
        if answer.status_code != 200 or len(answer.content) != size:
            sys.exit("short body")
record = json.dumps({"client": "requests", "ms": (time.perf_counter() - start) * 1000})
path = os.environ.get("ORVEX_BENCH_RECORD")
with open(path, "a") if path else contextlib.nullcontext(sys.stdout) as out:
    print(record, file=out)
