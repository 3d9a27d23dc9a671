#!/usr/bin/python3
"""CREATE INDEX next to SQLite (and, when given, an earlier build of ours), medians of three.

Each run is one process of bench_create_index on a fresh copy of a prepared file, pinned to one
core with taskset and run under /usr/bin/time -v (its peak RSS is the one reported). The table is
prepared once per kind and size by the first binary. A run past --bound seconds is stopped and
reported as such (the earlier build's CREATE INDEX grows faster than its table).

  create_index_bench.py --bench build/release/bench/bench_create_index
      [--base /path/to/older/bench_create_index] [--core 5] [--rows 1000000,2000000,4000000]
      [--kinds text,int,few] [--runs 3] [--base-runs 1] [--bound 600] [--dir /tmp/create_index_bench]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys


def run_once(binary, engine, src, work, kind, rows, core, bound):
    for tail in ("", "-wal", "-shm", "-lock"):
        if os.path.exists(work + tail):
            os.remove(work + tail)
    shutil.copyfile(src, work)
    cmd = ["taskset", "-c", str(core), "/usr/bin/time", "-v", binary, "run", engine, work, kind, str(rows)]
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=bound)
    except subprocess.TimeoutExpired:
        return None
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed:\n{p.stderr}")
    line = [l for l in p.stdout.splitlines() if l.startswith("cpu_s=")][0]
    out = {k: float(v) for k, v in (kv.split("=") for kv in line.split())}
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    out["time_v_rss_mib"] = int(m.group(1)) / 1024.0
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--base")
    ap.add_argument("--core", type=int, default=5)
    ap.add_argument("--rows", default="1000000,2000000,4000000")
    ap.add_argument("--kinds", default="text,int,few")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--base-runs", type=int, help="runs of the earlier build (default --runs)")
    ap.add_argument("--bound", type=float, default=600)
    ap.add_argument("--dir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "create_index_bench"))
    a = ap.parse_args()

    sides = [("new", a.bench, "quorvel")]
    if a.base:
        sides.append(("base", a.base, "quorvel"))
    sides.append(("sqlite", a.bench, "sqlite"))
    print(f"CREATE INDEX, one core (taskset -c {a.core}), {os.cpu_count()} cores on the machine, "
          f"medians of {a.runs}; cpu of the statement, peak RSS of the process (time -v), "
          "write_bytes of statement and close, wchar (all bytes handed to write, run files included)")
    for rows in [int(r) for r in a.rows.split(",")]:
        for kind in a.kinds.split(","):
            d = os.path.join(a.dir, f"{kind}-{rows}")
            if not (os.path.exists(os.path.join(d, "q.quorv")) and os.path.exists(os.path.join(d, "s.sqlite"))):
                subprocess.run([a.bench, "prepare", d, kind, str(rows)], check=True)
            results = {}
            for name, binary, engine in sides:
                src = os.path.join(d, "q.quorv" if engine == "quorvel" else "s.sqlite")
                work = os.path.join(d, "work-" + os.path.basename(src))
                runs = []
                n = a.base_runs if name == "base" and a.base_runs else a.runs
                for _ in range(n):
                    r = run_once(binary, engine, src, work, kind, rows, a.core, a.bound)
                    runs.append(r)
                    if r is None:
                        break  # past the bound: the same on every run
                results[name] = runs
            checks = {name: {r["checksum"] for r in runs if r} for name, runs in results.items()}
            if len(set().union(*checks.values())) > 1:
                sys.exit(f"{kind} {rows}: lookups through the indexes disagree: {checks}")
            med = {}
            for name, runs in results.items():
                if any(r is None for r in runs):
                    med[name] = None
                    print(f"{kind:4} {rows:>8} {name:6}  stopped at the bound of {a.bound:.0f} s wall")
                    continue
                m = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
                med[name] = m
                cpus = " ".join(f"{r['cpu_s']:.2f}" for r in runs)
                print(f"{kind:4} {rows:>8} {name:6}  cpu {m['cpu_s']:7.2f} s ({cpus})  wall {m['wall_s']:7.2f} s  "
                      f"peak RSS {m['time_v_rss_mib']:6.1f} MiB  write_bytes {m['write_mib']:7.1f} MiB "
                      f"(statement {m['statement_write_mib']:.1f})  wchar {m['wchar_mib']:7.1f} MiB")
            if med.get("new") and med.get("sqlite"):
                ratio = med["new"]["cpu_s"] / max(med["sqlite"]["cpu_s"], 1e-9)
                line = f"{kind:4} {rows:>8} ratio new/sqlite cpu {ratio:.2f}x"
                if med.get("base"):
                    line += f", base/new cpu {med['base']['cpu_s'] / max(med['new']['cpu_s'], 1e-9):.1f}x"
                print(line)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
