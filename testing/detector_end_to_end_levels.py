#!/usr/bin/env python3
"""The landmark pyramid of the detector's end-to-end test, worked out from
the scaler's, the 2:1 step's and the wavelet's formulas in double precision.

Prints, for levels 1 to 7 of the upright face image (the fixture image cut
out about the face centre (55, 71) at roll 0, face scale 2), the darkest
LL2 grey, how near any cell comes to a code boundary (a multiple of 20),
and every window position whose four centre cells' codes sum to 21 or
less, with that sum: the positions that pass a landmark model.

Only cells well inside the face image are computed; the face image's
columns that read 127 (image columns 0 and left of it) are left out, since
no window near them can pass.

Run: python3 testing/detector_end_to_end_levels.py
"""
import math

# The discs in face-image pixels (relative to the face centre): both eyes
# and the nose base, radius 9, grey 40 on skin grey 200.
DISCS = [(-20, -8), (20, -8), (0, 16)]
X0, X1, Y0, Y1 = -54, 60, -26, 70


def face(y, x):
    for cx, cy in DISCS:
        if (x - cx) ** 2 + (y - cy) ** 2 <= 81:
            return 40.0
    return 200.0


FACE = {(y, x): face(y, x) for y in range(Y0, Y1 + 1) for x in range(X0, X1 + 1)}

# The scaler's smoothing taps (variance 0.25); the outer two rows and
# columns stay unfiltered.
TAPS = [0.0003, 0.1065, 0.7866, 0.1065, 0.0003]


def smooth(image):
    across = {}
    for (y, x), v in image.items():
        across[(y, x)] = (sum(TAPS[k] * image[(y, x + k - 2)] for k in range(5))
                          if X0 + 2 <= x <= X1 - 2 else v)
    return {(y, x): (sum(TAPS[k] * across[(y + k - 2, x)] for k in range(5))
                     if Y0 + 2 <= y <= Y1 - 2 else v)
            for (y, x), v in across.items()}


SMOOTHED = smooth(FACE)


def level(n):
    if n == 0:
        return dict(FACE)
    if n % 4 == 0 or n > 4:
        # 2:1 with the identity filter: the even rows and columns.
        source = level(n - 4)
        return {(y // 2, x // 2): v for (y, x), v in source.items()
                if y % 2 == 0 and x % 2 == 0}
    # Resized from level 0: bilinear at i 2^(n/4) on the smoothed image.
    s = 2.0 ** (-n / 4)
    q = 1 / s
    out = {}
    for y in range(math.ceil(Y0 * s) + 1, math.floor(Y1 * s) - 1):
        for x in range(math.ceil(X0 * s) + 1, math.floor(X1 * s) - 1):
            py, px = y * q, x * q
            iy, ix = math.floor(py), math.floor(px)
            fy, fx = py - iy, px - ix
            out[(y, x)] = ((1 - fx) * (1 - fy) * SMOOTHED[(iy, ix)] +
                           fx * (1 - fy) * SMOOTHED[(iy, ix + 1)] +
                           (1 - fx) * fy * SMOOTHED[(iy + 1, ix)] +
                           fx * fy * SMOOTHED[(iy + 1, ix + 1)])
    return out


# The two-level LL taps: cell (r, c) smooths pixels 4r - 3 .. 4r + 6.
WEIGHTS = [1, 3, 6, 10, 12, 12, 10, 6, 3, 1]


def code(grey):
    return min(13, 1 + int(grey // 20))


def main():
    for n in range(1, 8):
        pixels = level(n)
        ll = {}
        for r in range(-15, 15):
            for c in range(-15, 15):
                try:
                    ll[(r, c)] = sum(WEIGHTS[i] * WEIGHTS[j] *
                                     pixels[(4 * r + i - 3, 4 * c + j - 3)]
                                     for i in range(10) for j in range(10)) / 4096
                except KeyError:
                    pass
        nearest = min(abs(v - 20 * k) for v in ll.values() for k in range(1, 13)
                      if v != 20 * k)
        passing = []
        smallest = None
        for (r, c) in sorted(ll):
            cells = [(r, c), (r, c + 1), (r + 1, c), (r + 1, c + 1)]
            if all(k in ll for k in cells):
                total = sum(code(ll[k]) for k in cells)
                smallest = total if smallest is None else min(smallest, total)
                if total <= 21:
                    passing.append(((c - 3, r - 3), total))
        print('level %d: darkest %.4f, nearest boundary %.4f (exact hits '
              'aside), smallest sum %d' % (n, min(ll.values()), nearest, smallest))
        for (x, y), total in passing:
            print('  position (%d, %d): sum %d' % (x, y, total))


if __name__ == '__main__':
    main()
