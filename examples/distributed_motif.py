"""The motif of find_motif_and_anomaly.py, found by a self-join on a Dask
cluster: here a LocalCluster of two worker processes on this machine.

To use an existing cluster instead, connect to its scheduler:

    client = Client("tcp://scheduler-host:8786")

(every worker needs corvane installed). The profile is the same, bit for
bit, as the one this machine computes alone.
"""
import numpy as np
from dask.distributed import Client, LocalCluster

import corvane
from find_motif_and_anomaly import COPY_AT, M, MOTIF_AT, N, example_series


def main():
    series = example_series()
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        P, I = corvane.matrix_profile(series, M, client=client)
    motif = int(np.argmin(P))
    pair = sorted((motif, int(I[motif])))
    print(f"series of {N} values, window length {M}, on a local Dask cluster of 2 workers")
    print(f"planted: motif at {MOTIF_AT} and {COPY_AT}")
    print(f"found:   motif at {pair[0]} and {pair[1]} (distance {P[motif]:.6f})")
    alone = corvane.matrix_profile(series, M)
    same = np.array_equal(P.view(np.int64), alone.P.view(np.int64)) and np.array_equal(I, alone.I)
    print(f"same bits as on this machine alone: {same}")


if __name__ == "__main__":
    main()
