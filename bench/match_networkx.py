#!/usr/bin/env python3
"""Baseline for `qxbench match`: NetworkX's maximum-weight matching of the same random graph.

  python3 bench/match_networkx.py --vertices V --edges E [--seed S]

Draws the edges exactly as `qxbench match --vertices V --edges E --seed S` does (SplitMix64) and
prints `vertices V edges E weight W solve_ms T` in the same form, so the two weights must agree.
Needs Debian's python3-networkx (a benchmark-only dependency).
"""
import argparse
import time

import networkx as nx

MASK = (1 << 64) - 1


def random_edges(vertices, count, seed):
    s = seed
    def nxt():
        nonlocal s
        s = (s + 0x9E3779B97F4A7C15) & MASK
        z = s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)
    edges = []
    while len(edges) < count:
        u = 1 + nxt() % vertices
        v = 1 + nxt() % vertices
        w = 1 + nxt() % 1000
        if u != v:
            edges.append((u, v, w))
    return edges


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vertices", type=int, required=True)
    ap.add_argument("--edges", type=int, required=True)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    g = nx.Graph()
    g.add_nodes_from(range(1, a.vertices + 1))
    for u, v, w in random_edges(a.vertices, a.edges, a.seed):
        # Parallel edges: the heaviest one counts, as in qxbench.
        if not g.has_edge(u, v) or g[u][v]["weight"] < w:
            g.add_edge(u, v, weight=w)
    t0 = time.perf_counter()
    m = nx.max_weight_matching(g)
    ms = (time.perf_counter() - t0) * 1000.0
    weight = sum(g[u][v]["weight"] for u, v in m)
    print(f"vertices {a.vertices} edges {a.edges} weight {weight} solve_ms {ms:.1f}")


if __name__ == "__main__":
    main()
