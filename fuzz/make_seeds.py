#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses into corpus/<name>/.

Each seed is a small, readable case in the byte layout its harness decodes
(see fuzz_input.h and the harness's own comment). Run from anywhere:
    python3 fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SPECIAL = {"0": 200, "-0": 201, "inf": 202, "-inf": 203, "nan": 204, "max": 205,
           "-max": 206, "min": 207, "denorm": 208, "-denorm": 209, "1e300": 210,
           "-1e300": 211, "1e-300": 212, "1e154": 213, "eps": 214, "1+eps": 215}


def value(v):
    """A value as the harness reads it: a multiple of 1/8, a special, or raw."""
    if isinstance(v, str):
        return bytes([SPECIAL[v]])
    if v * 8 == int(v * 8) and -100 <= v * 8 < 100:
        return bytes([int(v * 8) + 100])
    return bytes([216]) + struct.pack("<d", v)


def path_sparse(q, n_vec, lam, w, y, masks, x, flags=0, raw=None, nudge=None):
    """fuzz_path_sparse's layout: bigK, q, flags, block sizes, L, lambda,
    weights, response; per block and column a row mask (one byte per row,
    0 stored) or, raw, a count and row indices (+1); a nudge; the values."""
    out = bytes([len(n_vec) - 1, q, flags]) + bytes(n_vec) + bytes([len(lam)])
    for v in lam + w + y:
        out += value(v)
    if raw is None:
        for col in masks:
            out += bytes(0 if m else 1 for m in col)
    else:
        for col in raw:
            out += bytes([len(col)]) + bytes(r + 1 for r in col)
    if nudge is not None:
        out += bytes(nudge)
    for v in x:
        out += value(v)
    return out


def x_main_block(n, p, bigK, n_vec, lam, w, y, X, flags=0):
    out = bytes([n + 2, p + 2, bigK + 2, flags])
    for nk in n_vec:
        out += struct.pack("<i", nk) if flags & 4 else bytes([nk + 1])
    out += value(lam)
    for seq in (w, y, X):
        for v in seq:
            out += value(v)
    return out


def path(n, bigK, q, n_vec, lambdas, opts, maxit, w, y, X, flags=8, thresh=None, prev=None,
         state=None):
    out = bytes([n + 1, bigK + 1, q, flags])
    for nk in n_vec:
        out += struct.pack("<i", nk) if flags & 4 else bytes([nk + 1])
    out += bytes([len(lambdas) + 1, opts])
    if not opts & 64:
        out += bytes([maxit - 1])
    for v in lambdas:
        out += value(v)
    if opts & 8:
        out += value(thresh)
    if opts & 16:
        out += value(prev)
    for seq in (w, y, X):
        for v in seq:
            out += value(v)
    for v in (state or []):
        out += value(v)
    return out


def lu(rows, b=None):
    n = len(rows)
    out = bytes([n + 2])
    for row in rows:
        for v in row:
            out += value(v)
    for v in (b if b is not None else [1] * n):
        out += value(v)
    return out


def gamma(a, x):
    return value(a) + value(x)


SEEDS = {
    "x_main_block": {
        "one_block": x_main_block(2, 1, 1, [2], 0.5, [1], [1, 2], [1, 1]),
        "two_blocks": x_main_block(3, 2, 2, [1, 2], 1, [1, 2], [4, 1, 2], [2, 7, 7, 5, 1, 3]),
        "two_blocks_big_lambda": x_main_block(3, 2, 2, [1, 2], 10, [1, 2], [4, 1, 2],
                                              [2, 7, 7, 5, 1, 3]),
        "empty_block_zero_column": x_main_block(
            5, 4, 2, [3, 0], 0.25, [1, 0, 1, 1], [1, 2, 3, 4, 5],
            [1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2]),
        "negative_weight": x_main_block(2, 2, 1, [2], 0.5, [1, -1], [1, 0], [1, 0, 0, 1]),
        "no_coefficients": x_main_block(2, 0, 1, [2], 1, [], [1, 2], []),
        "no_blocks": x_main_block(4, 2, 0, [], 0.1, [1, 1], [1, 1, 1, 1], [1] * 8),
        "p_not_multiple": x_main_block(4, 3, 2, [2, 2], 0.1, [1, 1, 1], [1] * 4, [1] * 12),
        "blocks_past_n": x_main_block(4, 2, 2, [3, 2], 0.1, [1, 1], [1] * 4, [1] * 8),
        "block_sizes_overflow": x_main_block(4, 2, 2, [2147483647, 2147483647], 0.1, [1, 1],
                                             [1] * 4, [1] * 8, flags=4),
        "nan_response": x_main_block(3, 2, 2, [1, 2], 1, [1, 2], [4, "nan", 2],
                                     [2, 7, 7, 5, 1, 3]),
        "inf_off_block": x_main_block(3, 2, 2, [1, 2], 1, [1, 2], [4, 1, 2],
                                      [2, "inf", "nan", "-inf", 1, 3]),
        "huge_values": x_main_block(3, 1, 1, [3], "1e-300", ["1e300"], ["1e300", "max", 1],
                                    ["1e154", "1e300", "denorm"]),
        "correlated_50_sweeps": x_main_block(
            4, 2, 1, [4], 0, [0, 0], [1, 2, 3, 4],
            [1, 2, 3, 4, 1.125, 2, 3, 4]),
    },
    "path": {
        "two_blocks": path(3, 2, 1, [1, 2], [2, 1, 0.25], 0, 29, [1, 2], [4, 1, 2], [2, 1, 3]),
        "intercept_standardize": path(6, 2, 2, [3, 3], [1, 0.5, 0.125], 3, 29, [1, 1, 0, 1],
                                      [1, 2, 4, 3, -1, 2], [1, 2, 2, 5, 1, 0, 1, 2, 1, 3, 3, 3]),
        "classic": path(6, 2, 2, [3, 3], [1, 0.25], 4, 1, [1, 1, 1, 1],
                        [1, 2, 4, 3, -1, 2], [1, 2, 2, 5, 1, 0, 1, 2, 1, 3, 3, 3]),
        "empty_block_tiny_huge": path(4, 3, 1, [2, 0, 2], ["1e300", 1, "1e-300", 0], 1, 29,
                                      ["max", 1, 1], [1, 2, 3, 4], [1, 2, 3, 5]),
        "warm_start": path(3, 1, 2, [3], [0.5, 0.25], 16, 5, [1, 1], [1, 2, 3],
                           [1, 2, 3, 1, 1, 2], prev=1, state=[0.5, 0]),
        "overflow": path(3, 1, 1, [3], [1], 0, 29, [1], ["1e300", "-1e300", 1],
                         ["1e300", "1e300", 1]),
        "increasing": path(2, 1, 1, [2], [1, 2], 0, 5, [1], [1, 2], [1, 1], flags=0),
        "bad_thresh": path(2, 1, 1, [2], [1], 8, 5, [1], [1, 2], [1, 1], thresh=0),
        # Two trailing values: alpha (1), then the family (4: binomial, 5:
        # Poisson with every third row of weight 0, 1: binomial weighted).
        "binomial": path(6, 2, 2, [3, 3], [1, 0.5, 0.125], 3, 29, [1, 1, 0, 1],
                         [1, 0, 1, 0, 1, 1], [1, 2, 2, 5, 1, 0, 1, 2, 1, 3, 3, 3])
        + value(1) + value(4),
        "poisson_weighted": path(6, 2, 2, [3, 3], [1, 0.5, 0.125], 3, 29, [1, 1, 0, 1],
                                 [3, 0, 1, 7, 2, 0], [1, 2, 2, 5, 1, 0, 1, 2, 1, 3, 3, 3])
        + value(1) + value(5),
        "binomial_separable": path(4, 1, 1, [4], [1, 0.125, 0.015625, 0.001953125], 3, 29, [1],
                                   [0, 0, 1, 1], [-1, -2, 1, 2]) + value(1) + value(1),
    },
    "lu": {
        "two_by_two": lu([[4, 7], [2, 6]], [1, 2]),
        "zero_row": lu([[0, 0], [1, 2]]),
        "singular": lu([[1, 2], [2, 4]]),
        "swap": lu([[0, 1], [1, 0]]),
        "empty": lu([]),
        "negative_order": bytes([0]),
        "nan_column": lu([["nan", 1, 2], ["nan", 3, 1], ["nan", 0, 5]]),
        "zero_and_nan_row": lu([[0, "nan", "-0"], [1, 2, 3], [4, 5, 7]]),
        "extremes": lu([["max", "denorm", 1], ["1e-300", "-max", 2], [1, 2, "inf"]]),
        "hilbert4": lu([[1 / (i + j + 1) for j in range(4)] for i in range(4)]),
    },
    "gamma": {
        "series": gamma(1, 1),
        "fraction": gamma(1, 3),
        "half": gamma(0.5, 2),
        "switch_point": gamma(1, 2),
        "x_zero": gamma(2.5, 0),
        "x_negative": gamma(1, -1),
        "a_zero": gamma(0, 1),
        "x_nan": gamma(1, "nan"),
        "a_nan": gamma("nan", 1),
        "x_huge": gamma(1, "max"),
        "series_too_long": gamma(1e3, 990),
        "fraction_too_long": gamma(1e4, 1e4 + 1),
        "tiny_a": gamma("denorm", 1),
    },
    "path_sparse": {
        "tall_raw_scale": path_sparse(2, [4, 3], [1.0, 0.25], [1, 1, 1, 1],
                                      [0.5, -1, 2, 0, 1.5, -0.5, 1],
                                      [[1, 0, 1, 1], [0, 1, 1, 0], [1, 1, 0], [1, 0, 1]],
                                      [1, 0.5, -1, 2, 1.5, -2, 0.25, 1, -1]),
        "centred_scaled": path_sparse(2, [4, 3], [1.0, 0.25], [1, 0, 1, 1],
                                      [0.5, -1, 2, 0, 1.5, -0.5, 1],
                                      [[1, 0, 1, 1], [0, 1, 1, 0], [1, 1, 0], [1, 0, 1]],
                                      [1, 0.5, -1, 2, 1.5, -2, 0.25, 1, -1], flags=3),
        "unsorted_rows": path_sparse(2, [4, 3], [1.0], [1, 1, 1, 1],
                                     [0.5, -1, 2, 0, 1.5, -0.5, 1], None,
                                     [1, 2, 3, 4, 5], flags=4,
                                     raw=[[2, 1], [0], [], [1, 2]]),
        "nudged_pointer": path_sparse(2, [4, 3], [1.0], [1, 1, 1, 1],
                                      [0.5, -1, 2, 0, 1.5, -0.5, 1],
                                      [[1, 0, 1, 1], [0, 1, 1, 0], [1, 1, 0], [1, 0, 1]],
                                      [1, 0.5, -1, 2, 1.5, -2, 0.25, 1, -1, 3], flags=8,
                                      nudge=[2, 2]),
    },
}


def main():
    for target, seeds in SEEDS.items():
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
