#!/usr/bin/python3
"""Attacks on a running quorvel-trainer, full size, measured from outside.

Starts the given quorvel-trainer binary on a free port with a fresh data directory, then runs each
attack for a bounded time from loopback addresses only, while a prompt client on 127.0.0.1 asks
GET /api/training/capabilities every 200 ms (3 s allowed per answer). For each attack it prints the
prompt requests answered in time, the trainer's peak resident memory during the attack, and its
threads and descriptors a few seconds after the attackers have gone.

  /usr/bin/python3 bench/trainer_attacks.py build/dev/studio/quorvel-trainer [seconds] [attack name prefix]

Not part of the test suite: every attack takes its full time.
"""
import asyncio
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

TRAINER = sys.argv[1] if len(sys.argv) > 1 else "build/dev/studio/quorvel-trainer"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 15.0
ONLY = sys.argv[3] if len(sys.argv) > 3 else ""
MAX_CONNECTS = 200000  # per attack, whatever the time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status_of(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def rss_mb(pid):
    return int(status_of(pid)["VmRSS"].split()[0]) / 1024


def threads(pid):
    return int(status_of(pid)["Threads"])


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Target:
    def __init__(self, port):
        self.port = port
        self.host = f"127.0.0.1:{port}"

    def request(self, method, path, body=None, extra=""):
        head = f"{method} {path} HTTP/1.1\r\nHost: {self.host}\r\n{extra}"
        if body is None:
            return (head + "Connection: close\r\n\r\n").encode()
        return (head + f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                "Connection: close\r\n\r\n").encode() + body

    def sql(self, sql, db="attack.quorv"):
        return self.request("POST", "/api/quorvel/query", json.dumps({"db": db, "sql": sql}).encode())


async def connect(port, source):
    return await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))


async def exchange(port, data, source="127.0.0.1", timeout=30.0):
    reader, writer = await asyncio.wait_for(connect(port, source), timeout)
    try:
        writer.write(data)
        await writer.drain()
        return await asyncio.wait_for(reader.read(), timeout)
    finally:
        writer.close()


async def prober(target, stop, tally):
    ask = target.request("GET", "/api/training/capabilities")
    while not stop.is_set():
        tally["asked"] += 1
        start = time.monotonic()
        try:
            reply = await exchange(target.port, ask, timeout=3.0)
            if reply.startswith(b"HTTP/1.1 200") and time.monotonic() - start < 3.0:
                tally["answered"] += 1
        except (asyncio.TimeoutError, OSError):
            pass
        await asyncio.sleep(0.2)


async def keep_connected(port, source, stop, budget, first, then=None, pace=None):
    """One attacker: connects, sends `first`, then `then` every `pace` seconds (or nothing), and
    connects again whenever it is cut."""
    while not stop.is_set() and budget["left"] > 0:
        budget["left"] -= 1
        try:
            reader, writer = await connect(port, source)
        except OSError:
            await asyncio.sleep(0.05)
            continue
        try:
            writer.write(first)
            await writer.drain()
            while not stop.is_set():
                if then is not None:
                    writer.write(then)
                    await asyncio.wait_for(writer.drain(), 1.0)
                    await asyncio.sleep(pace)
                else:
                    # Wait for the cut, never reading what comes.
                    if await _cut(reader, stop):
                        break
        except (OSError, asyncio.TimeoutError):
            pass
        finally:
            writer.close()


async def _cut(reader, stop):
    try:
        data = await asyncio.wait_for(reader.read(1), 0.5)
        return data == b""
    except asyncio.TimeoutError:
        return stop.is_set()


async def never_read(port, source, stop, budget, ask):
    """Asks for an answer and never reads it; asks again on a new connection once cut."""
    while not stop.is_set() and budget["left"] > 0:
        budget["left"] -= 1
        try:
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.bind((source, 0))
            sock.setblocking(False)
            await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
            await asyncio.get_running_loop().sock_sendall(sock, ask)
        except OSError:
            sock.close()
            await asyncio.sleep(0.05)
            continue
        # Peek at nothing: learn only whether the server has cut us (an error), without reading.
        while not stop.is_set():
            err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                break
            await asyncio.sleep(0.5)
        sock.close()


async def paused_heads(port, source, stop, budget, target, tally, pause):
    first = f"GET /api/training/capabilities HTTP/1.1\r\nHost: {target.host}\r\n".encode()
    rest = b"Connection: close\r\n\r\n"
    while not stop.is_set() and budget["left"] > 0:
        budget["left"] -= 1
        try:
            reader, writer = await connect(port, source)
            writer.write(first)
            await writer.drain()
            await asyncio.sleep(pause)
            writer.write(rest)
            await writer.drain()
            reply = await asyncio.wait_for(reader.read(), 10.0)
            tally["paused_answered" if reply.startswith(b"HTTP/1.1 200") else "paused_lost"] += 1
            writer.close()
        except (OSError, asyncio.TimeoutError):
            tally["paused_lost"] += 1


async def run_attack(name, target, pid, make_attackers):
    if not name.startswith(ONLY):
        return
    stop = asyncio.Event()
    tally = {"asked": 0, "answered": 0, "paused_answered": 0, "paused_lost": 0}
    budget = {"left": MAX_CONNECTS}
    cpu_before = sum(int(x) for x in open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[11:13])
    tasks = [asyncio.create_task(t) for t in make_attackers(stop, budget, tally)]
    await asyncio.sleep(1.0)  # let the attack take hold before probing
    probe = asyncio.create_task(prober(target, stop, tally))
    peak = 0.0
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        peak = max(peak, rss_mb(pid))
        await asyncio.sleep(0.1)
    stop.set()
    await asyncio.wait(tasks + [probe], timeout=15)
    for t in tasks:
        t.cancel()
    cpu_after = sum(int(x) for x in open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[11:13])
    await asyncio.sleep(5.0)
    after = await exchange(target.port, target.request("GET", "/api/training/capabilities"), timeout=3.0)
    extra = ""
    if tally["paused_answered"] or tally["paused_lost"]:
        extra = f", paused heads answered {tally['paused_answered']}/{tally['paused_answered'] + tally['paused_lost']}"
    print(f"{name}: 127.0.0.1 answered {tally['answered']}/{tally['asked']} within 3 s; peak RSS {peak:.0f} MB; "
          f"after: {threads(pid)} threads, {descriptors(pid)} fds, served={after.startswith(b'HTTP/1.1 200')}; "
          f"CPU {(cpu_after - cpu_before) / os.sysconf('SC_CLK_TCK'):.1f} s, attacker connects "
          f"{MAX_CONNECTS - budget['left']}{extra}", flush=True)


async def main():
    port = free_port()
    data = tempfile.mkdtemp(prefix="trainer-attack-")
    proc = subprocess.Popen([TRAINER, "--port", str(port), "--data-dir", data], stderr=subprocess.DEVNULL)
    try:
        target = Target(port)
        for _ in range(100):
            try:
                if (await exchange(port, target.request("GET", "/api/training/capabilities"), timeout=1)).startswith(b"HTTP/1.1 200"):
                    break
            except OSError:
                await asyncio.sleep(0.1)
        # A table whose whole reading is a 10 MB answer.
        row = "x" * (64 * 1024)
        await exchange(port, target.sql("CREATE TABLE big (v TEXT)"))
        await exchange(port, target.sql("INSERT INTO big (v) VALUES " + ", ".join(f"('{row}')" for _ in range(160))))
        print(f"at rest: {threads(proc.pid)} threads, {descriptors(proc.pid)} fds, RSS {rss_mb(proc.pid):.0f} MB "
              f"({os.cpu_count()} cores, {SECONDS:.0f} s per attack)", flush=True)

        post = lambda length: target.request("POST", "/api/quorvel/query", b"").replace(
            b"Content-Length: 0", f"Content-Length: {length}".encode())
        await run_attack("wedge: 512 bodiless POST heads from 127.0.0.2-33", target, proc.pid,
                         lambda stop, budget, tally: [keep_connected(port, f"127.0.0.{2 + i % 32}", stop, budget, post(1000))
                                                      for i in range(512)])
        await run_attack("slow body: 16 bodiless POST heads from 127.0.0.1", target, proc.pid,
                         lambda stop, budget, tally: [keep_connected(port, "127.0.0.1", stop, budget, post(26000000))
                                                      for _ in range(16)])
        await run_attack("paced body: 16 bodies at 20 KiB/s from 127.0.0.1", target, proc.pid,
                         lambda stop, budget, tally: [keep_connected(port, "127.0.0.1", stop, budget, post(26000000),
                                                                     b" " * 2048, 0.1) for _ in range(16)])
        ask = target.sql("SELECT v FROM big")
        await run_attack("unread answers: 48 clients of a 10 MB answer on 127.0.0.2-4", target, proc.pid,
                         lambda stop, budget, tally: [never_read(port, f"127.0.0.{2 + i % 3}", stop, budget, ask)
                                                      for i in range(48)])
        await run_attack("paused heads: 64 heads paused 2 s on 127.0.0.2-5", target, proc.pid,
                         lambda stop, budget, tally: [paused_heads(port, f"127.0.0.{2 + i % 4}", stop, budget, target,
                                                                   tally, 2.0) for i in range(64)])
    finally:
        proc.terminate()
        proc.wait(timeout=10)


asyncio.run(main())
