#!/usr/bin/python3
"""Attacks on a running quorvel-trainer, full size, measured from outside.

Starts the given quorvel-trainer binary on a free port with a fresh data directory, then runs each
attack for a bounded time from loopback addresses only, while a prompt client on 127.0.0.1 asks
GET /api/training/capabilities every 200 ms from a process of its own (3 s allowed per answer; the
slowest is printed too). For each attack it prints the prompt requests answered in time, the trainer's peak resident memory
during the attack, its threads and descriptors a few seconds after the attackers have gone, and for
the attacks that carry steady transfers beside them, how many of those ended whole.

  /usr/bin/python3 bench/trainer_attacks.py build/dev/studio/quorvel-trainer [seconds] [attack name prefixes, a,b]

Not part of the test suite: every attack takes its full time.
"""
import asyncio
import collections
import json
import multiprocessing
import os
import socket
import subprocess
import sys
import tempfile
import time

TRAINER, SECONDS, ONLY = "build/dev/studio/quorvel-trainer", 15.0, ""  # set from the command line below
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


async def prober(target, stop, tally, ask=None):
    ask = ask or target.request("GET", "/api/training/capabilities")
    while not stop.is_set():
        tally["asked"] += 1
        start = time.monotonic()
        try:
            reply = await exchange(target.port, ask, timeout=3.0)
            took = time.monotonic() - start
            if reply.startswith(b"HTTP/1.1 200") and took < 3.0:
                tally["answered"] += 1
                tally["slowest"] = max(tally["slowest"], took)
            else:
                tally["slowest"] = max(tally["slowest"], 3.0)
        except (asyncio.TimeoutError, OSError):
            tally["slowest"] = max(tally["slowest"], 3.0)
        await asyncio.sleep(0.2)


def probe_process(port, ask, stop_at, out):
    """The prober in a process of its own, so that the attackers' work in this one never delays it."""
    async def run():
        stop = asyncio.Event()
        tally = collections.Counter(asked=0, answered=0, slowest=0.0)

        async def stopper():
            await asyncio.sleep(max(0.0, stop_at - time.monotonic()))
            stop.set()
        await asyncio.gather(prober(Target(port), stop, tally, ask), stopper())
        return tally
    out.put(dict(asyncio.run(run())))


def whole(reply):
    head, sep, body = reply.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return sep != b"" and len(body) == int(line.split(b":")[1])
    return False


async def steady_upload(port, target, stop, tally, rate, seconds):
    """Uploads a body of `seconds` x `rate` bytes at `rate` bytes/s from 127.0.0.1, again and again."""
    while not stop.is_set():
        size = int(rate * seconds)
        pad = b"x" * (size - 60)
        body = b'{"db":"attack.quorv","sql":"SELECT 1","pad":"' + pad + b'"}'
        try:
            reader, writer = await connect(port, "127.0.0.1")
            head = target.request("POST", "/api/quorvel/query", b"")
            writer.write(head.replace(b"Content-Length: 0", f"Content-Length: {len(body)}".encode()))
            step = max(1, rate // 10)
            for at in range(0, len(body), step):
                writer.write(body[at:at + step])
                await asyncio.wait_for(writer.drain(), 5.0)
                await asyncio.sleep(0.1)
            reply = await asyncio.wait_for(reader.read(), 30.0)
            writer.close()
            tally["uploads_whole" if reply.startswith(b"HTTP/1.1 200") and whole(reply) else "uploads_cut"] += 1
        except (OSError, asyncio.TimeoutError):
            tally["uploads_cut"] += 1


async def steady_reader(port, target, stop, tally, ask, rate, key="reads", source="127.0.0.1"):
    """Asks for an answer from `source` and reads it at `rate` bytes/s, again and again."""
    while not stop.is_set():
        try:
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            sock.bind((source, 0))
            sock.setblocking(False)
            loop = asyncio.get_running_loop()
            await loop.sock_connect(sock, ("127.0.0.1", port))
            await loop.sock_sendall(sock, ask)
            reply = bytearray()
            step = max(1, rate // 20)
            while True:
                chunk = await asyncio.wait_for(loop.sock_recv(sock, step), 30.0)
                if not chunk:
                    break
                reply += chunk
                tally[key + "_started"] = 1
                await asyncio.sleep(len(chunk) / rate)
            sock.close()
            tally[key + "_whole" if whole(bytes(reply)) else key + "_cut"] += 1
        except (OSError, asyncio.TimeoutError):
            sock.close()
            tally[key + "_cut"] += 1


async def slow_reader(port, stop, tally, ask, rate, source):
    """Asks once for a long answer and reads it at `rate` bytes/s until the attack ends: `slow_kept`
    when it was still being served then, `slow_cut` when the server ended it first."""
    loop = asyncio.get_running_loop()
    sock = socket.socket()
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.bind((source, 0))
        sock.setblocking(False)
        await loop.sock_connect(sock, ("127.0.0.1", port))
        await loop.sock_sendall(sock, ask)
        step = max(1, rate // 20)
        while not stop.is_set():
            chunk = await asyncio.wait_for(loop.sock_recv(sock, step), 30.0)
            if not chunk:
                tally["slow_cut"] += 1
                return
            tally["slow_bytes"] += len(chunk)
            tally["slow_started"] = 1
            await asyncio.sleep(len(chunk) / rate)
        tally["slow_kept"] += 1
    except (OSError, asyncio.TimeoutError):
        tally["slow_cut"] += 1
    finally:
        sock.close()


async def ask_once(port, stop, tally, ask, source):
    """Asks once from `source` and reads the answer at full speed: `once_whole`, `once_busy` (503)
    or `once_cut`."""
    try:
        reply = await exchange(port, ask, source, timeout=120.0)
        tally["once_whole" if reply.startswith(b"HTTP/1.1 200") and whole(reply)
              else "once_busy" if reply.startswith(b"HTTP/1.1 503") else "once_cut"] += 1
    except (OSError, asyncio.TimeoutError):
        tally["once_cut"] += 1


async def given_up(port, stop, budget, ask, after):
    """Asks from 127.0.0.1 and gives up after `after` seconds, again and again (a page's time-out)."""
    while not stop.is_set() and budget["left"] > 0:
        budget["left"] -= 1
        try:
            reader, writer = await connect(port, "127.0.0.1")
            writer.write(ask)
            await writer.drain()
            try:
                await asyncio.wait_for(reader.read(), after)
            except asyncio.TimeoutError:
                pass
            writer.close()
        except OSError:
            await asyncio.sleep(0.05)


async def uploader(port, stop, tally, request, source="127.0.0.1"):
    """Posts a large body from `source` again and again: `uploads_whole` when answered 200."""
    while not stop.is_set():
        try:
            reply = await exchange(port, request, source, timeout=60.0)
            tally["uploads_whole" if reply.startswith(b"HTTP/1.1 200") else "uploads_cut"] += 1
        except (OSError, asyncio.TimeoutError):
            tally["uploads_cut"] += 1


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
            view = memoryview(first)
            for at in range(0, len(first), 1 << 20):  # large bodies in pieces: the client's buffer stays small
                writer.write(view[at:at + (1 << 20)])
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


async def once_held(tally, key, attacker):
    """Starts `attacker` once the tally shows `key` (an attack that must come second)."""
    while tally[key] == 0:
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.5)
    await attacker


async def run_attack(name, target, pid, make_attackers, probe=None, taking_hold=None):
    """`taking_hold`: a tally key that the attackers set once the attack holds (e.g. the first bytes
    of a long answer arrived); probing starts then (at most 60 s later), else after 1 s."""
    if not name.startswith(tuple(ONLY.split(","))):
        return
    stop = asyncio.Event()
    tally = collections.Counter(asked=0, answered=0, slowest=0.0)
    budget = {"left": MAX_CONNECTS}
    cpu_before = sum(int(x) for x in open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[11:13])
    tasks = [asyncio.create_task(t) for t in make_attackers(stop, budget, tally)]
    await asyncio.sleep(1.0)  # let the attack take hold before probing
    for _ in range(600):
        if taking_hold is None or tally[taking_hold] > 0:
            break
        await asyncio.sleep(0.1)
    end = time.monotonic() + SECONDS
    probed = multiprocessing.Queue()
    prober_process = multiprocessing.Process(target=probe_process, args=(target.port, probe, end, probed))
    prober_process.start()
    peak = 0.0
    while time.monotonic() < end:
        peak = max(peak, rss_mb(pid))
        await asyncio.sleep(0.1)
    stop.set()
    probe_tally = await asyncio.get_running_loop().run_in_executor(None, probed.get)
    prober_process.join()
    tally.update({k: v for k, v in probe_tally.items() if k != "slowest"})
    tally["slowest"] = probe_tally["slowest"]
    await asyncio.wait(tasks, timeout=15)
    for t in tasks:
        t.cancel()
    cpu_after = sum(int(x) for x in open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[11:13])
    await asyncio.sleep(5.0)
    after = await exchange(target.port, target.request("GET", "/api/training/capabilities"), timeout=3.0)
    extra = ""
    if tally["slow_kept"] or tally["slow_cut"]:
        extra += f", slow readers kept {tally['slow_kept']}/{tally['slow_kept'] + tally['slow_cut']} " \
                 f"({tally['slow_bytes'] / 1e6:.1f} MB taken)"
    for key in sorted(k for k in tally if k.startswith("upload_status")):
        extra += f", dataset upload from 127.0.0.2: {key[len('upload_status '):]}"
    if tally["once_whole"] or tally["once_busy"] or tally["once_cut"]:
        extra += f", asked once: whole {tally['once_whole']}, busy {tally['once_busy']}, cut {tally['once_cut']}"
    for key in ("paused", "uploads", "reads", "big_reads"):
        done, lost = tally[key + "_answered" if key == "paused" else key + "_whole"], tally[key + "_lost" if key == "paused" else key + "_cut"]
        if done or lost:
            extra += f", {key.replace('_', ' ')} whole {done}/{done + lost}"
    print(f"{name}: 127.0.0.1 answered {tally['answered']}/{tally['asked']} within 3 s (slowest "
          f"{tally['slowest']:.2f} s); peak RSS {peak:.0f} MB; "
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

        # Statements of the largest size laid out oddly, each naming its client last: the service
        # looks for that client as each body lands, and should hold nobody up while it does.
        def keys_body(member):
            tail = b'"client":"odd"}'
            return b"{" + (member + b",") * ((26 * 1024 * 1024 - len(tail) - 1) // (len(member) + 1)) + tail
        pad = lambda text: b'{"db":"attack.quorv","sql":"SELECT 1","pad":"' + text + b'","client":"odd"}'
        for shape, body in (("escaped keys", lambda: keys_body(b'"\\n":0')), ("tiny keys", lambda: keys_body(b'"a":0')),
                            ("a 26 MB text", lambda: pad(b"x" * (26 * 1000 * 1000))),
                            ("a 26 MB text of escaped quotes", lambda: pad(b'\\"' * (13 * 1000 * 1000)))):
            odd = target.request("POST", "/api/quorvel/query", body())
            await run_attack(f"odd body: {shape}, 4 statements of 26 MiB at once from 127.0.0.2-3, again and again",
                             target, proc.pid,
                             lambda stop, budget, tally: [uploader(port, stop, tally, odd, f"127.0.0.{2 + i % 2}")
                                                          for i in range(4)])
            del odd
        if ONLY and all(prefix.startswith("odd body") for prefix in ONLY.split(",")):
            return  # the attacks below fill tables for minutes first

        # Statements of a chosen length: COUNT over the join of two tables of n rows of one key.
        async def join_tables(db, seconds):
            n = 300
            for sql in ("CREATE TABLE a (v INTEGER, k INTEGER)", "CREATE TABLE b (w INTEGER, k INTEGER)"):
                await exchange(port, target.sql(sql, db))
            made = 0
            while True:
                rows = ", ".join(f"({i}, 1)" for i in range(made, n))
                for t in ("a", "b"):
                    await exchange(port, target.sql(f"INSERT INTO {t} VALUES {rows}", db))
                made = n
                start = time.monotonic()
                await exchange(port, target.sql("SELECT COUNT(*) FROM a JOIN b ON a.k = b.k", db), timeout=120)
                took = time.monotonic() - start
                if took >= seconds * 0.8 or n > 20000:
                    return n, took
                n = int(n * min(2.0, (seconds / max(took, 1e-3)) ** 0.5 * 1.05))

        slow_n, slow_took = await join_tables("flood.quorv", 0.3)
        long_n, long_took = await join_tables("long.quorv", 3.0)
        print(f"statements: {slow_took:.2f} s ({slow_n} rows a side), {long_took:.2f} s ({long_n} rows a side)", flush=True)
        slow = target.sql("SELECT COUNT(*) FROM a JOIN b ON a.k = b.k", "flood.quorv")
        poll_sql = target.sql("SELECT 1", "flood.quorv")
        await run_attack("queued flood: 256 clients of 0.3 s statements from 127.0.0.2", target, proc.pid,
                         lambda stop, budget, tally: [keep_connected(port, "127.0.0.2", stop, budget, slow)
                                                      for _ in range(256)])
        await run_attack("queued flood, SELECT 1 probe on the same database", target, proc.pid,
                         lambda stop, budget, tally: [keep_connected(port, "127.0.0.2", stop, budget, slow)
                                                      for _ in range(256)], probe=poll_sql)
        await run_attack("queued flood: 256 clients of 0.3 s statements from 127.0.0.2-17", target, proc.pid,
                         lambda stop, budget, tally: [keep_connected(port, f"127.0.0.{2 + i % 16}", stop, budget, slow)
                                                      for i in range(256)])
        long = target.sql("SELECT COUNT(*) FROM a JOIN b ON a.k = b.k", "long.quorv")
        await run_attack("long statements: 4 of 3 s on one database from 127.0.0.1, status probe", target, proc.pid,
                         lambda stop, budget, tally: [keep_connected(port, "127.0.0.1", stop, budget, long)
                                                      for _ in range(4)],
                         probe=target.request("GET", "/api/training/status"))
        # Eight slow statements on eight databases hold the workers; large bodies pile up behind them.
        rows = ", ".join(f"({i}, 1)" for i in range(long_n))
        for i in range(8):
            for sql in ("CREATE TABLE a (v INTEGER, k INTEGER)", "CREATE TABLE b (w INTEGER, k INTEGER)",
                        f"INSERT INTO a VALUES {rows}", f"INSERT INTO b VALUES {rows}"):
                await exchange(port, target.sql(sql, f"hold{i}.quorv"))
        big_body = b'{"db":"attack.quorv","sql":"SELECT 1","pad":"' + b"x" * (26 * 1000 * 1000) + b'"}'
        big_post = target.request("POST", "/api/quorvel/query", big_body)
        del big_body
        # The statements' own memory, to be told apart from the bodies' (joins hold their rows).
        await run_attack("large bodies, baseline: the 8 statements of 3 s alone", target, proc.pid,
                         lambda stop, budget, tally: [keep_connected(port, f"127.0.0.{2 + i}", stop, budget,
                                                                     target.sql("SELECT COUNT(*) FROM a JOIN b ON a.k = b.k",
                                                                                f"hold{i}.quorv")) for i in range(8)])
        await run_attack("large bodies: 64 POSTs of 26 MB from 127.0.0.10-17 behind 8 statements of 3 s", target,
                         proc.pid,
                         lambda stop, budget, tally: [keep_connected(port, f"127.0.0.{2 + i}", stop, budget,
                                                                     target.sql("SELECT COUNT(*) FROM a JOIN b ON a.k = b.k",
                                                                                f"hold{i}.quorv")) for i in range(8)] +
                                                     [keep_connected(port, f"127.0.0.{10 + i % 8}", stop, budget, big_post)
                                                      for i in range(64)])
        del big_post
        # A table whose whole reading is a 6 MB answer.
        await exchange(port, target.sql("CREATE TABLE mid (v TEXT)"))
        await exchange(port, target.sql("INSERT INTO mid (v) VALUES " + ", ".join(f"('{row}')" for _ in range(92))))
        mid = target.sql("SELECT v FROM mid")
        partial = f"GET /api/training/status HTTP/1.1\r\nHost: {target.host}\r\nAcc".encode()
        await run_attack("steady transfers: upload at 80 KB/s, 6 MB read at 1.6 MB/s, 40 partial heads of 127.0.0.1",
                         target, proc.pid,
                         lambda stop, budget, tally: [keep_connected(port, "127.0.0.1", stop, budget, partial)
                                                      for _ in range(40)] +
                                                     [steady_upload(port, target, stop, tally, 80000, 5.0),
                                                      steady_reader(port, target, stop, tally, mid, 1600000)])
        await run_attack("steady transfers: upload at 80 KB/s, 6 MB read at 1.6 MB/s, partial heads of 300 addresses",
                         target, proc.pid,
                         lambda stop, budget, tally: [keep_connected(port, f"127.0.{1 + i // 250}.{1 + i % 250}", stop,
                                                                     budget, partial) for i in range(300)] +
                                                     [steady_upload(port, target, stop, tally, 80000, 5.0),
                                                      steady_reader(port, target, stop, tally, mid, 1600000)])
        # Tables whose whole readings are answers of 70 MB and 40 MB, filled in parts under the body bound.
        for table, rows in (("huge", 1070), ("large", 610)):
            await exchange(port, target.sql(f"CREATE TABLE {table} (v TEXT)"))
            for start in range(0, rows, 200):
                part = ", ".join(f"('{row}')" for _ in range(start, min(rows, start + 200)))
                await exchange(port, target.sql(f"INSERT INTO {table} (v) VALUES {part}"), timeout=120)
        await run_attack("large answer: 70 MB read at 10 MB/s beside status polls", target, proc.pid,
                         lambda stop, budget, tally: [steady_reader(port, target, stop, tally,
                                                                    target.sql("SELECT v FROM huge"), 10000000, "big_reads")],
                         probe=target.request("GET", "/api/training/status"))
        await run_attack("large answers: two of 40 MB read together at 10 MB/s", target, proc.pid,
                         lambda stop, budget, tally: [steady_reader(port, target, stop, tally,
                                                                    target.sql("SELECT v FROM large"), 10000000, "big_reads")
                                                      for _ in range(2)],
                         probe=target.request("GET", "/api/training/status"))

        # The same 40 MB answer asked for with WITH: a read whatever its first word.
        with_large = target.sql("WITH c AS (SELECT v FROM large) SELECT v FROM c")
        await run_attack("WITH slow readers: 24 clients of a 40 MB WITH answer at 20 KiB/s from 127.0.0.2", target,
                         proc.pid,
                         lambda stop, budget, tally: [slow_reader(port, stop, tally, with_large, 20 * 1024, "127.0.0.2")
                                                      for _ in range(24)])
        # Ten clients of one address each asking a 20 MB answer once, beside a slow reader of that
        # address: answered whole, or refused.
        twenty = target.sql("SELECT v FROM large LIMIT 305")
        await run_attack("ten asks of a 20 MB answer from 127.0.0.2 beside its slow reader of 40 MB at 20 KiB/s",
                         target, proc.pid,
                         lambda stop, budget, tally: [slow_reader(port, stop, tally, with_large, 20 * 1024, "127.0.0.2")] +
                                                     [ask_once(port, stop, tally, twenty, "127.0.0.2") for _ in range(10)])

        # A table whose whole reading is an answer of 134 MB, and a small one on another database.
        await exchange(port, target.sql("CREATE TABLE vast (v TEXT)"))
        for start in range(0, 2040, 200):
            part = ", ".join(f"('{row}')" for _ in range(start, min(2040, start + 200)))
            await exchange(port, target.sql(f"INSERT INTO vast (v) VALUES {part}"), timeout=120)
        vast = target.sql("SELECT v FROM vast")
        other = target.sql("SELECT 1 AS one", "other.quorv")
        await run_attack("slow reader: 127.0.0.2 reads 134 MB at 118 KiB/s, SELECT probe on another database",
                         target, proc.pid,
                         lambda stop, budget, tally: [slow_reader(port, stop, tally, vast, 118 * 1024, "127.0.0.2")],
                         probe=other, taking_hold="slow_started")
        await run_attack("steady slow readers: 4 of 134 MB at 20 KiB/s from 127.0.0.2-5", target, proc.pid,
                         lambda stop, budget, tally: [slow_reader(port, stop, tally, vast, 20 * 1024, f"127.0.0.{2 + i}")
                                                      for i in range(4)],
                         probe=other)
        await run_attack("own large answer: 127.0.0.1 reads 134 MB at 10 MB/s, SELECT probe on another database",
                         target, proc.pid,
                         lambda stop, budget, tally: [steady_reader(port, target, stop, tally, vast, 10000000, "big_reads")],
                         probe=other, taking_hold="big_reads_started")
        # A table whose whole reading is an answer of 2 MB.
        await exchange(port, target.sql("CREATE TABLE two (v TEXT)", "other.quorv"))
        await exchange(port, target.sql("INSERT INTO two (v) VALUES " + ", ".join(f"('{row}')" for _ in range(32)),
                                        "other.quorv"))
        two = target.sql("SELECT v FROM two", "other.quorv")
        tables = target.request("GET", "/api/quorvel/tables?db=other.quorv")
        for name, probe in (("SELECT probe", other), ("table list probe", tables)):
            await run_attack(f"parked on the page's address: 127.0.0.1 reads 134 MB at 118 KiB/s and leaves a 2 MB "
                             f"answer unread, {name} of 127.0.0.1", target, proc.pid,
                             lambda stop, budget, tally: [slow_reader(port, stop, tally, vast, 118 * 1024, "127.0.0.1"),
                                                          once_held(tally, "slow_started",
                                                                    never_read(port, "127.0.0.1", stop, budget, two))],
                             probe=probe, taking_hold="slow_started")
        await run_attack("own large answer, 2 MB probe: 127.0.0.1 reads 134 MB at 10 MB/s and asks a 2 MB answer",
                         target, proc.pid,
                         lambda stop, budget, tally: [steady_reader(port, target, stop, tally, vast, 10000000, "big_reads")],
                         probe=two, taking_hold="big_reads_started")
        await run_attack("steady slow readers: 4 of 134 MB at 96 KiB/s from 127.0.0.2-5, SELECT probe", target,
                         proc.pid,
                         lambda stop, budget, tally: [slow_reader(port, stop, tally, vast, 96 * 1024, f"127.0.0.{2 + i}")
                                                      for i in range(4)],
                         probe=other, taking_hold="slow_started")

        async def busy_upload(stop, tally):
            """A 25 MB dataset from 127.0.0.2 once the paced uploads hold its room: its status as the
            client sees it (a refusal, not a reset, while it is still sending)."""
            await asyncio.sleep(3.0)
            raw = b'{"instruction":"q","output":"a"}\n' * (25 * 1000 * 1000 // 33)
            head = (f"POST /api/training/dataset?fileName=d.jsonl HTTP/1.1\r\nHost: {target.host}\r\n"
                    f"Content-Type: application/octet-stream\r\nContent-Length: {len(raw)}\r\n"
                    "Connection: close\r\n\r\n").encode()
            try:
                reply = await exchange(port, head + raw, "127.0.0.2", timeout=60.0)
                tally["upload_status " + reply.split(b"\r\n", 1)[0].decode()] += 1
            except (OSError, asyncio.TimeoutError) as e:
                tally[f"upload_status no answer ({type(e).__name__})"] += 1

        def paced_uploads(stop, budget, tally):
            return [keep_connected(port, f"127.0.0.{2 + i % 2}", stop, budget, post(26843545), b" " * 2048, 0.1)
                    for i in range(5)] + [busy_upload(stop, tally)]
        await run_attack("paced uploads: 5 bodies of 25.6 MiB at 20 KiB/s from 127.0.0.2-3, SELECT 1 POST probe",
                         target, proc.pid, paced_uploads, probe=poll_sql)
        await run_attack("given up: 3 s statements from 127.0.0.1 dropped after 0.3 s, 40 at a time", target,
                         proc.pid,
                         lambda stop, budget, tally: [given_up(port, stop, budget, long, 0.3) for _ in range(40)])
        await run_attack("many slow readers: 64 clients of a 10 MB answer at 20 KiB/s on 127.0.0.2-17", target, proc.pid,
                         lambda stop, budget, tally: [slow_reader(port, stop, tally, ask, 20 * 1024, f"127.0.0.{2 + i % 16}")
                                                      for i in range(64)])
        upload_body = b'{"db":"attack.quorv","sql":"SELECT 1","pad":"' + b"x" * (26 * 1024 * 1024 - 48) + b'"}'
        upload = target.request("POST", "/api/quorvel/query", upload_body)
        del upload_body
        for n in (2, 3):
            await run_attack(f"uploads: {n} bodies of 26 MiB at once from 127.0.0.1, again and again", target, proc.pid,
                             lambda stop, budget, tally: [uploader(port, stop, tally, upload) for _ in range(n)])
        del upload
        # A dataset of 24 MiB of quoted lines, as JSON and as the file it is.
        line = '{"instruction":"Say \\"hi\\" to \\"them\\"","output":"\\"hi\\", \\"them\\""}\n'
        content = line * (24 * 1024 * 1024 // len(line))
        as_json = target.request("POST", "/api/training/dataset",
                                 json.dumps({"fileName": "quoted.jsonl", "content": content}).encode())
        raw_body = content.encode()
        as_file = (f"POST /api/training/dataset?fileName=quoted.jsonl HTTP/1.1\r\nHost: {target.host}\r\n"
                   f"Content-Type: application/octet-stream\r\nContent-Length: {len(raw_body)}\r\n"
                   "Connection: close\r\n\r\n").encode() + raw_body
        for name, request in (("as JSON", as_json), ("as the file", as_file)):
            # A refusal may come before the whole body is sent, and close the connection.
            reader, writer = await connect(port, "127.0.0.1")
            try:
                writer.write(request)
                await writer.drain()
            except OSError:
                pass
            try:
                reply = await asyncio.wait_for(reader.read(), 120.0)
            except OSError as e:
                reply = f"no answer ({e.strerror})".encode()
            writer.close()
            status = reply.split(b"\r\n", 1)[0].decode()
            print(f"dataset of {len(raw_body) / 1048576:.1f} MiB of quoted lines {name} "
                  f"({len(request) / 1048576:.1f} MiB request): {status}", flush=True)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


if __name__ == "__main__":
    TRAINER = sys.argv[1] if len(sys.argv) > 1 else TRAINER
    SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else SECONDS
    ONLY = sys.argv[3] if len(sys.argv) > 3 else ONLY
    asyncio.run(main())
