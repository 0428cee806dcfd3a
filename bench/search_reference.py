"""The numpy side of the search benchmark, over the matrix and query vectors it wrote.

    search_reference.py MATRIX ROWS DIMENSION QUERY RULE TOP

MATRIX holds ROWS x DIMENSION float32 unit vectors, QUERY and RULE one vector each (raw float32).
Then it answers one line per line read, so that the benchmark can time it in turns with its own
rounds (encoding has no part here):
  ranking   the time of MATRIX @ QUERY and the full argsort of the scores, nearest first, in ms
  dot       the time of MATRIX @ QUERY alone
  preview   the time of MATRIX @ RULE, the distances and their 40 bins of width 0.05
  answers   "top" and the first TOP rows of the ranking, "bins" and the counts, "edges" and how
            many distances lie within 1e-5 of a bin edge (where float32 and double may differ),
            then "end"
"""

import sys
import time

import numpy as np


def main():
    path, rows, dimension, query_path, rule_path, top = sys.argv[1:7]
    rows, dimension, top = int(rows), int(dimension), int(top)
    matrix = np.fromfile(path, dtype=np.float32).reshape(rows, dimension)
    query = np.fromfile(query_path, dtype=np.float32)
    rule = np.fromfile(rule_path, dtype=np.float32)

    def ranking():
        return np.argsort(-(matrix @ query))

    def preview():
        distances = np.sqrt(np.clip(2.0 - 2.0 * (matrix @ rule), 0.0, None))
        return np.bincount(np.minimum((distances * 20).astype(np.intp), 39), minlength=40)

    work = {"ranking": ranking, "dot": lambda: matrix @ query, "preview": preview}
    for f in work.values():
        f()
    for line in sys.stdin:
        name = line.strip()
        if name in work:
            start = time.perf_counter()
            work[name]()
            print((time.perf_counter() - start) * 1000, flush=True)
        elif name == "answers":
            print("top", " ".join(str(i) for i in ranking()[:top]))
            print("bins", " ".join(str(b) for b in preview()))
            wide = np.sqrt(np.clip(2.0 - 2.0 * (matrix.astype(np.float64) @ rule.astype(np.float64)), 0.0, None))
            scaled = wide * 20
            print("edges", int(np.count_nonzero(np.abs(scaled - np.round(scaled)) < 20e-5)))
            print("end", flush=True)


main()
