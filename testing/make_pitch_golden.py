#!/usr/bin/python3
"""Writes pitch_golden.inc: pitch estimates from classifier scores computed
with exact fractions, each single-precision operation rounded once to the
nearest float (ties to even), for the pose-estimate tests.

Run after changing it (standard library only):
  /usr/bin/python3 testing/make_pitch_golden.py > testing/pitch_golden.inc

Every product of two features is rounded to a float, then added to the
running pitch as a fused multiply-add (one rounding of product x weight +
pitch). The three arc tangents are taken from the C library's atanf, as
the engine takes them; everything else is exact arithmetic.
"""

import ctypes
import ctypes.util
import struct
from fractions import Fraction

# (a, b, weight) in evaluation order; feature 27 is the constant 1.
TERMS = [
    (0, 27, "-0.266346991"),
    (1, 27, "-0.00808130205"),
    (2, 27, "-0.121120252"),
    (3, 27, "-0.326984614"),
    (8, 27, "-0.102319069"),
    (10, 27, "-0.101668656"),
    (11, 27, "-0.161295399"),
    (12, 27, "-0.112297207"),
    (13, 27, "-0.142111331"),
    (14, 27, "-0.023769239"),
    (15, 27, "-0.122458331"),
    (16, 27, "-0.0485889688"),
    (17, 27, "-0.017772682"),
    (18, 27, "-0.00436665025"),
    (19, 27, "-0.0279343054"),
    (20, 27, "-0.0118624009"),
    (0, 0, "-0.00593640283"),
    (0, 6, "0.00149053137"),
    (0, 8, "-0.0102830259"),
    (0, 9, "0.00202865666"),
    (0, 12, "-0.00619298499"),
    (0, 16, "-0.000775782624"),
    (0, 18, "0.00169325504"),
    (0, 20, "-0.00153459632"),
    (0, 22, "0.000383400824"),
    (1, 1, "-0.00219612732"),
    (1, 8, "0.0077133975"),
    (1, 17, "-0.000383210514"),
    (2, 10, "0.00312512065"),
    (2, 12, "0.0024166361"),
    (2, 16, "0.00649436843"),
    (2, 18, "0.00616303412"),
    (2, 20, "0.0011093918"),
    (3, 3, "0.0104460791"),
    (3, 11, "0.0177169591"),
    (3, 15, "0.00914024282"),
    (3, 19, "0.000845900388"),
    (3, 23, "0.000387977489"),
    (4, 15, "-0.00618771603"),
    (4, 19, "-0.00919637457"),
    (5, 11, "-0.00125599816"),
    (5, 15, "-0.00920823961"),
    (5, 23, "-0.00226862123"),
    (6, 8, "0.000498107809"),
    (6, 12, "0.00393307069"),
    (6, 20, "0.000814468018"),
    (7, 12, "0.00626085699"),
    (7, 16, "0.00132390053"),
    (8, 8, "-0.000439384661"),
    (8, 11, "-7.37149749e-05"),
    (8, 12, "-2.41450816e-05"),
    (8, 13, "0.00352149131"),
    (8, 16, "-0.00106831163"),
    (8, 19, "-0.00507041346"),
    (8, 20, "-0.00187428074"),
    (9, 12, "0.0007469923"),
    (9, 19, "-0.00110406405"),
    (9, 23, "-0.00404174114"),
    (10, 10, "0.000702665362"),
    (10, 15, "0.00513055595"),
    (10, 18, "0.000120536519"),
    (11, 11, "0.000855839171"),
    (11, 13, "-0.0029644717"),
    (11, 15, "9.38937883e-05"),
    (11, 17, "-1.68015995e-05"),
    (11, 19, "1.64352321e-06"),
    (11, 21, "-0.00582032418"),
    (11, 23, "0.000763855525"),
    (12, 12, "-0.000292419107"),
    (12, 14, "0.000434416143"),
    (12, 16, "-4.88906335e-05"),
    (13, 21, "-0.00028835726"),
    (15, 16, "-0.00168183062"),
    (15, 17, "-0.00209982437"),
    (15, 21, "-0.00119051838"),
    (16, 16, "-0.00143805309"),
    (17, 17, "-0.00283339131"),
    (18, 18, "0.000366543012"),
    (18, 20, "1.56416372e-05"),
    (18, 22, "0.000125658582"),
    (19, 19, "9.72555208e-05"),
    (19, 24, "-0.00115096616"),
    (19, 25, "-0.000106833941"),
    (19, 26, "-0.000533598824"),
    (20, 20, "-0.000124390863"),
    (20, 22, "0.000295536738"),
    (21, 21, "-0.000182540374"),
    (23, 23, "0.0011450724"),
]
CONSTANT = "0.73493284"
CLIP_BOUNDS = [4, 9, 14, 20, 27]
PITCH_JOBS = [3, 4, 5, 6]

# Named score sets: job -> score; a missing job reads as -1.
CASES = [
    ("no_scores", {}),
    ("all_four", {3: 0.75, 4: -1.5, 5: 2.25, 6: 12.5}),
    ("exactly_four", {3: 4.0, 4: 4.0, 5: 4.0, 6: 4.0}),
    ("negative", {3: -0.5, 4: -3.0, 5: -10.0, 6: -30.0}),
    ("some_missing", {4: 0.125, 6: 8.5}),
    ("large", {3: 100.0, 4: 27.0, 5: 19.75, 6: -13.9}),
]


def round_float(value):
    """The float nearest to the fraction `value` (ties to even)."""
    value = Fraction(value)
    if value == 0:
        return Fraction(0)
    sign = -1 if value < 0 else 1
    magnitude = abs(value)
    exponent = magnitude.numerator.bit_length() - \
        magnitude.denominator.bit_length()
    # 2^exponent <= magnitude < 2^(exponent + 1)
    if Fraction(2) ** exponent > magnitude:
        exponent -= 1
    elif Fraction(2) ** (exponent + 1) <= magnitude:
        exponent += 1
    exponent = max(exponent, -126)  # subnormals share the smallest step
    step = Fraction(2) ** (exponent - 23)
    units = magnitude / step
    whole = units.numerator // units.denominator
    rest = units - whole
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and whole % 2 == 1):
        whole += 1
    result = whole * step
    if result >= Fraction(2) ** 128:
        raise OverflowError("beyond the float range")
    return sign * result


def float_bits(value):
    return struct.unpack("<I", struct.pack("<f", float(value)))[0]


def exact(value):
    # Every value here is a float, so the double conversion is exact.
    return Fraction(float(value))


libm = ctypes.CDLL(ctypes.util.find_library("m"))
libm.atanf.restype = ctypes.c_float
libm.atanf.argtypes = [ctypes.c_float]


def atanf(value):
    return Fraction(libm.atanf(float(value)))


def pitch(scores):
    f = [Fraction(0)] * 28
    for i, job in enumerate(PITCH_JOBS):
        f[i] = round_float(Fraction(scores.get(job, -1.0)))
    for g, bound in enumerate(CLIP_BOUNDS):
        for i in range(4):
            f[4 + 4 * g + i] = f[i] if abs(f[i]) < bound else Fraction(0)
    f[24] = atanf(round_float(9 * f[1]))
    f[25] = atanf(round_float(14 * f[1]))
    f[26] = atanf(round_float(50 * f[0]))
    f[27] = Fraction(1)
    result = round_float(Fraction(CONSTANT))
    for a, b, weight in TERMS:
        product = round_float(f[a] * f[b])
        result = round_float(product * round_float(Fraction(weight)) + result)
    return result


def main():
    assert len(TERMS) == 88
    print("// Generated by testing/make_pitch_golden.py; do not edit.")
    print("// clang-format off")
    print("struct PitchGoldenCase {")
    print("  const char* name;")
    print("  // Scores of jobs 3 to 6; has[i] says whether job 3 + i has one.")
    print("  bool has[4];")
    print("  uint32_t score_bits[4];")
    print("  uint32_t pitch_bits;")
    print("};")
    print("constexpr PitchGoldenCase kPitchGoldenCases[] = {")
    for name, scores in CASES:
        has = ", ".join("true" if job in scores else "false"
                        for job in PITCH_JOBS)
        bits = ", ".join("0x%08x" % float_bits(
            round_float(Fraction(scores.get(job, 0.0))))
            for job in PITCH_JOBS)
        value = pitch(scores)
        print("  {\"%s\", {%s}, {%s}, 0x%08x},  // %.9g"
              % (name, has, bits, float_bits(value), float(value)))
    print("};")


if __name__ == "__main__":
    main()
