"""Reference side of bench_hnsw: exact ground truth and the same index settings in hnswlib.

Run by bench_hnsw as a child process on the data files it wrote:
    /usr/bin/python3 hnsw_reference.py DIR N DIM Q DATASET...
Each DATASET names DIR/DATASET.data.f32 (N x DIM float32) and DIR/DATASET.queries.f32 (Q x DIM).
Writes DIR/DATASET.truth.u64 (Q x 10 ids of the exact cosine neighbours), one DIR/DATASET.hnswlib.<efc>.<efs>.u64
per setting, and DIR/DATASET.hnswlib.txt with lines "build <efc> <seconds>" and
"query <efc> <efs> <seconds>" (the median of QUERY_RUNS timings), in the thread's CPU time.
"""
import sys
import time

import hnswlib
import numpy as np

K = 10
M = 16
EF_CONSTRUCTION = (64, 200)
EF_SEARCH = (32, 64, 128, 256)
QUERY_RUNS = 3  # each setting's queries are timed this many times; the median counts


def normalized(x):
    n = np.linalg.norm(x, axis=1, keepdims=True)
    n[n == 0] = 1
    return x / n


def exact_truth(data, queries):
    d = normalized(data)
    q = normalized(queries)
    out = np.empty((len(queries), K), dtype=np.uint64)
    for start in range(0, len(queries), 64):
        sims = q[start:start + 64] @ d.T
        top = np.argpartition(-sims, K, axis=1)[:, :K]
        order = np.take_along_axis(-sims, top, axis=1).argsort(axis=1)
        out[start:start + 64] = np.take_along_axis(top, order, axis=1) + 1  # ids start at 1
    return out


def main():
    base, n, dim, q = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    for name in sys.argv[5:]:
        data = np.fromfile(f"{base}/{name}.data.f32", dtype=np.float32).reshape(n, dim)
        queries = np.fromfile(f"{base}/{name}.queries.f32", dtype=np.float32).reshape(q, dim)
        exact_truth(data, queries).tofile(f"{base}/{name}.truth.u64")
        ids = np.arange(1, n + 1, dtype=np.uint64)
        lines = []
        for efc in EF_CONSTRUCTION:
            index = hnswlib.Index(space="cosine", dim=dim)
            index.set_num_threads(1)
            start = time.thread_time()
            index.init_index(max_elements=n, ef_construction=efc, M=M, random_seed=100)
            index.add_items(data, ids, num_threads=1)
            lines.append(f"build {efc} {time.thread_time() - start:.6f}")
            for efs in EF_SEARCH:
                index.set_ef(efs)
                times = []
                for _ in range(QUERY_RUNS):
                    start = time.thread_time()
                    labels, _ = index.knn_query(queries, k=K, num_threads=1)
                    times.append(time.thread_time() - start)
                lines.append(f"query {efc} {efs} {sorted(times)[len(times) // 2]:.6f}")
                labels.astype(np.uint64).tofile(f"{base}/{name}.hnswlib.{efc}.{efs}.u64")
        with open(f"{base}/{name}.hnswlib.txt", "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
