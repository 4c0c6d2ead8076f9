#!/usr/bin/python3
"""The tray icon computed apart from the C++ code, in single precision with
numpy, for the icon test's golden values.

Prints the FNV-1a 64 checksum of the 4096 ARGB bytes (alpha, red, green,
blue per pixel, rows top to bottom) and the ARGB value of a few pixels.
"""
import numpy as np

f = np.float32
PUPIL, IRIS, WHITE = (16, 18, 22), (108, 196, 255), (238, 240, 244)
offsets = [f(0.125), f(0.375), f(0.625), f(0.875)]


def pixel(c, r):
    n, total = 0, [0, 0, 0]
    for b in offsets:
        for a in offsets:
            x = f(f(c) + a) - f(16)
            y = f(f(r) + b) - f(16)
            up, down = f(y - f(10.5)), f(y + f(10.5))
            if not (f(x * x) + f(up * up) <= f(361) and f(x * x) + f(down * down) <= f(361)):
                continue
            d2 = f(x * x) + f(y * y)
            colour = PUPIL if d2 <= f(10.240001) else IRIS if d2 <= f(43.559998) else WHITE
            n += 1
            total = [t + v for t, v in zip(total, colour)]
    if n == 0:
        return (0, 0, 0, 0)
    return (n * 255 // 16, total[0] // n, total[1] // n, total[2] // n)


argb = bytearray()
pixels = {}
for r in range(32):
    for c in range(32):
        p = pixel(c, r)
        pixels[(c, r)] = p
        argb += bytes(p)

h = 0xCBF29CE484222325
for byte in argb:
    h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
print("fnv1a64 0x%016x" % h)
for c, r in [(0, 0), (16, 16), (15, 15), (19, 16), (22, 16), (26, 16), (0, 16), (31, 16), (16, 7), (16, 24), (4, 11)]:
    print("(%d, %d): 0x%02x%02x%02x%02x" % ((c, r) + pixels[(c, r)]))
