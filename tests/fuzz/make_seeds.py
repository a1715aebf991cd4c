"""Writes the hand-made seeds of the fuzz corpus (corpus/core/seed-*).

Each seed is a program in the byte format of fuzz_case.h: a header (window
length, flags) and segments. Run from anywhere; rewrites the seed files only.
"""

import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parent / "corpus" / "core"

WALK, CONST, RAW, REPEAT, INTS, SPECIALS, SCALED, SWITCH, NOISE, POKE = range(10)
# indexes into the decoder's tables
NAN, INF, NEG_INF, ZERO, NEG_ZERO, SUBNORMAL, P200 = 18, 20, 21, 0, 1, 6, 15
SCALE_1, SCALE_1E70, SCALE_P200, SCALE_P201, SCALE_1E_310, SCALE_1E300 = 0, 2, 5, 6, 9, 10


def window(m):
    """Header byte(s) for window length m."""
    if 1 <= m <= 24:
        return [m - 1]
    assert 25 <= m <= 280
    return [0xC0, m - 25]


def seed(m, flags, *segments):
    data = bytes(window(m) + [flags])
    for seg in segments:
        data += bytes(seg)
    return data


def raw(*values):
    out = [RAW, len(values)]
    for v in values:
        out += list(struct.pack("<d", v))
    return out


SEEDS = {
    "walk": seed(8, 0, [WALK, 200, 1, SCALE_1]),
    "walk_ab_alias": seed(5, 1, [WALK, 90, 2, SCALE_1]),
    "walk_ab_reversed": seed(13, 2, [WALK, 120, 3, SCALE_1], [NOISE, 30, 4, 1]),
    "ab_two_series": seed(7, 4, [WALK, 60, 5, SCALE_1], [SWITCH], [NOISE, 140, 6, 0]),
    "constant_runs": seed(4, 8, [WALK, 40, 7, SCALE_1], [CONST, 30, ZERO],
                          [WALK, 30, 8, SCALE_1], [CONST, 20, 12]),
    "nan_inf_runs": seed(6, 12, [WALK, 80, 9, SCALE_1], [SPECIALS, 5, 0b100101],
                         [WALK, 60, 10, SCALE_1], [POKE, 17, 0, INF]),
    "periodic": seed(12, 16, [NOISE, 23, 11, 0], [REPEAT, 250, 22]),
    "ties": seed(3, 20, [INTS, 200] + [0x5A, 0x3C, 0x96, 0x0F] * 50),
    "huge_bound": seed(9, 24, [WALK, 100, 12, SCALE_P200], [WALK, 60, 13, SCALE_P201]),
    "near_overflow": seed(5, 28, [WALK, 70, 14, SCALE_1E300], [SWITCH],
                          [WALK, 50, 15, SCALE_1E70]),
    "subnormal": seed(4, 32, [WALK, 90, 16, SCALE_1E_310], [CONST, 10, SUBNORMAL]),
    "scaled_copies": seed(10, 36, [WALK, 64, 17, SCALE_1], [SCALED, 64, 63, 40],
                          [SCALED, 64, 127, 0x81]),
    "raw_bits": seed(2, 40, raw(1.0, -0.0, 5e-324, float("nan"), 2.0 ** 200, -1e308,
                                0.1, 3.0), [REPEAT, 30, 7]),
    "long_window": seed(64, 44, [WALK, 255, 18, SCALE_1], [NOISE, 100, 19, 1]),
    "band_crossing": seed(16, 0x80 | 48, *[[WALK, 255, 20 + i, SCALE_1] for i in range(5)]),
    "ab_band_crossing": seed(11, 0x80 | 52, [WALK, 255, 30, SCALE_1], [WALK, 255, 31, SCALE_1],
                             [SWITCH], [WALK, 255, 32, SCALE_1], [WALK, 200, 33, SCALE_1]),
    "tiny_series": seed(3, 56, [WALK, 4, 34, SCALE_1]),
    "empty": seed(1, 60),
    "window_too_long": seed(24, 64, [WALK, 10, 35, SCALE_1]),
}


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for old in OUT.glob("seed-*"):
        old.unlink()
    for name, data in SEEDS.items():
        (OUT / f"seed-{name}").write_bytes(data)
    print(f"{len(SEEDS)} seeds in {OUT}")


if __name__ == "__main__":
    main()
