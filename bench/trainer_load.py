#!/usr/bin/python3
"""Plain use of quorvel-trainer, side by side with earlier builds of it.

Each binary is started on a free port of 127.0.0.1 with a fresh data directory. Then, for each
workload and each number of clients, the clients send one request per connection (as the page
does: every answer closes its connection) as fast as they are answered, for a fixed time:
  get     GET /api/training/capabilities                              (a small answer from memory)
  select  POST /api/quorvel/query {"db":"load.quorv","sql":"SELECT 1"} (a statement on a file database)
  named   the same statement naming its client in the body ("client":"load"), as the page sends it
Clients are threads spread over a few client processes, so that the client side is not what
limits the rate. Each side is measured the same way, in turns (binary A, binary B, ..., again), and
every figure is the median of the runs: requests per second, median and 99th-percentile latency,
and requests that were refused, reset or not answered 200. The last column compares the first
binary with the fastest of the others for that cell (rate: higher is better; p50: lower is better).

  /usr/bin/python3 bench/trainer_load.py NEW_BINARY OLD_BINARY [OLD_BINARY...] [--seconds S] [--runs N]

Loopback only; about runs x binaries x 9 x (S + 1) seconds in all.
"""
import json
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from trainer_attacks import free_port

WORKLOADS = ("get", "select", "named")
CLIENTS = (1, 8, 64)
MAX_PROCESSES = 4


def request_bytes(workload, port):
    host = f"127.0.0.1:{port}"
    if workload == "get":
        return f"GET /api/training/capabilities HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
    statement = {"db": "load.quorv", "sql": "SELECT 1"}
    if workload == "named":
        statement["client"] = "load"
    body = json.dumps(statement).encode()
    return (f"POST /api/quorvel/query HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def one_request(port, data):
    """Latency in seconds, or None when the request failed."""
    start = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(data)
            reply = bytearray()
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
    except OSError:
        return None
    if not reply.startswith(b"HTTP/1.1 200"):
        return None
    return time.perf_counter() - start


def client_process(port, data, threads, start_at, stop_at, out):
    latencies, failures = [], [0]
    lock = threading.Lock()

    def loop():
        mine, failed = [], 0
        while time.monotonic() < start_at:
            time.sleep(0.001)
        while time.monotonic() < stop_at:
            took = one_request(port, data)
            if took is None:
                failed += 1
            else:
                mine.append(took)
        with lock:
            latencies.extend(mine)
            failures[0] += failed

    ts = [threading.Thread(target=loop) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    out.put((latencies, failures[0]))


def measure(port, workload, clients, seconds):
    data = request_bytes(workload, port)
    processes = min(clients, MAX_PROCESSES)
    per = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    out = multiprocessing.Queue()
    start_at = time.monotonic() + 0.5
    stop_at = start_at + seconds
    procs = [multiprocessing.Process(target=client_process, args=(port, data, n, start_at, stop_at, out)) for n in per]
    for p in procs:
        p.start()
    latencies, failures = [], 0
    for _ in procs:
        lat, failed = out.get(timeout=seconds + 60)
        latencies += lat
        failures += failed
    for p in procs:
        p.join(timeout=30)
    latencies.sort()
    if not latencies:
        return {"rate": 0.0, "p50": float("inf"), "p99": float("inf"), "failed": failures}
    return {"rate": len(latencies) / seconds, "p50": latencies[len(latencies) // 2] * 1000,
            "p99": latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] * 1000, "failed": failures}


def start_trainer(binary):
    port = free_port()
    data = tempfile.mkdtemp(prefix="trainer-load-")
    proc = subprocess.Popen([binary, "--port", str(port), "--data-dir", data], stderr=subprocess.DEVNULL)
    for _ in range(200):
        if one_request(port, request_bytes("get", port)) is not None:
            break
        time.sleep(0.05)
    # The database file is made and opened before anything is timed.
    one_request(port, request_bytes("select", port))
    return proc, port


def main():
    args = sys.argv[1:]
    seconds, runs = 3.0, 3
    if "--seconds" in args:
        i = args.index("--seconds")
        seconds = float(args[i + 1])
        del args[i:i + 2]
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    binaries = args
    if len(binaries) < 2:
        sys.exit(__doc__)
    results = {}  # (binary, workload, clients) -> [figures of each run]
    for run in range(runs):
        for binary in binaries:
            proc, port = start_trainer(binary)
            try:
                for workload in WORKLOADS:
                    for clients in CLIENTS:
                        results.setdefault((binary, workload, clients), []).append(
                            measure(port, workload, clients, seconds))
            finally:
                proc.terminate()
                proc.wait(timeout=10)
        print(f"run {run + 1}/{runs} done", file=sys.stderr, flush=True)

    def median(binary, workload, clients, key):
        return statistics.median(r[key] for r in results[(binary, workload, clients)])

    print(f"{os.cpu_count()} cores, {seconds:.0f} s per cell, median of {runs} runs; "
          f"first binary against the fastest other")
    names = [f"[{i}] {b}" for i, b in enumerate(binaries)]
    print("\n".join(names))
    print(f"{'workload':8} {'clients':>7}  " + "  ".join(f"[{i}] req/s   p50 ms   p99 ms fail" for i in range(len(binaries)))
          + "   rate ratio  p50 ratio")
    for workload in WORKLOADS:
        for clients in CLIENTS:
            cells = []
            for b in binaries:
                cells.append((median(b, workload, clients, "rate"), median(b, workload, clients, "p50"),
                              median(b, workload, clients, "p99"),
                              sum(r["failed"] for r in results[(b, workload, clients)])))
            best = max(range(1, len(binaries)), key=lambda i: cells[i][0])
            line = f"{workload:8} {clients:7}  " + "  ".join(
                f"   {c[0]:8.0f} {c[1]:8.2f} {c[2]:8.2f} {c[3]:4d}" for c in cells)
            line += f"   {cells[0][0] / cells[best][0]:9.2f}x  {cells[0][1] / cells[best][1]:8.2f}x  (vs [{best}])"
            print(line, flush=True)


if __name__ == "__main__":
    main()
