#!/usr/bin/env python3
"""Writes fur.ksf: a furry ball, a sphere covered in tens of thousands of tapering hairs that
droop a little under their own weight, shaded with the hair shader and lit by a key light and a
soft fill. Run it from anywhere; the scene lands beside this script unless a path is given.

    make_fur.py [--hairs N] [--seed S] [output.ksf]
"""
import argparse
import math
import os
import random
import struct


def base85(values):
    """The scene format's base85 words: each little-endian 32-bit word as five digits from '$',
    most significant first, with 'z' for a zero word."""
    out = []
    for v in values:
        (word,) = struct.unpack("<I", struct.pack("<f", v))
        if word == 0:
            out.append("z")
            continue
        digits = []
        for _ in range(5):
            digits.append(chr(ord("$") + word % 85))
            word //= 85
        out.append("".join(reversed(digits)))
    lines, line = [], []
    for i, w in enumerate(out):
        line.append(w)
        if len(line) == 24:
            lines.append("".join(line))
            line = []
    if line:
        lines.append("".join(line))
    return "\n  ".join(lines)


def normalize(v):
    l = math.sqrt(sum(c * c for c in v))
    return [c / l for c in v]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def hair(root_dir, rng, core, length):
    """Four Bezier control points: out along the surface normal, bending sideways and down."""
    n = root_dir
    side = normalize(cross(n, [rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1)]))
    l = length * rng.uniform(0.75, 1.15)
    bend = rng.uniform(0.15, 0.45)
    pts = []
    for k, t in enumerate((0.0, 0.35, 0.7, 1.0)):
        s = core + l * t
        p = [n[i] * s + side[i] * bend * l * t * t for i in range(3)]
        p[1] -= 0.35 * l * t * t  # gravity
        pts.append(p)
    return pts


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--hairs", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("output", nargs="?", default=os.path.join(here, "fur.ksf"))
    args = parser.parse_args()
    rng = random.Random(args.seed)
    core, length = 1.0, 0.32
    points, radii = [], []
    golden = math.pi * (3 - math.sqrt(5))
    for i in range(args.hairs):
        # Roots spread evenly over the sphere: a Fibonacci lattice, slightly jittered.
        y = 1 - 2 * (i + rng.random()) / args.hairs
        r = math.sqrt(max(0.0, 1 - y * y))
        a = golden * i
        n = normalize([math.cos(a) * r, y, math.sin(a) * r])
        for p in hair(n, rng, core, length):
            points.extend(p)
        radii.extend((0.0045, 0.0006))
    with open(args.output, "w") as f:
        f.write(
            "# A furry ball: %d hairs over a sphere, written by make_fur.py.\n"
            "# Renders to fur.png in the working directory.\n\n" % args.hairs
        )
        f.write(
            """options
{
 AA_samples 4
 xres 640
 yres 480
 camera cam
 GI_diffuse_depth 1
 GI_diffuse_samples 2
 background sky
 outputs "RGBA RGBA filter png_out"
}

persp_camera
{
 name cam
 position 0.5 1.1 6.2
 look_at 0 -0.05 0
 up 0 1 0
 fov 36
}

gaussian_filter
{
 name filter
 width 2
}

driver_png
{
 name png_out
 filename "fur.png"
}

flat
{
 name sky
 color 0.04 0.05 0.07
}

distant_light
{
 name key
 direction -0.55 -0.45 -0.7
 intensity 6
 color 1 0.95 0.88
 samples 2
}

distant_light
{
 name fill
 direction 0.8 -0.2 0.55
 intensity 1.2
 color 0.65 0.75 1
}

standard
{
 name skin
 Kd 0.7
 Kd_color 0.23 0.13 0.07
}

hair
{
 name fur
 rootcolor 0.18 0.09 0.04
 tipcolor 0.95 0.7 0.42
 ambdiff 0.7
 spec 0.5
 gloss 30
 spec2 0.25
 spec2_shift 8
 gloss2 12
 transmission 0.4
 transmission_spread 1
 kd_ind 0.6
 diffuse_cache on
}

sphere
{
 name core
 radius %.4f
 shader skin
}

""" % (core + 0.01)
        )
        f.write("curves\n{\n name coat\n basis \"bezier\"\n shader fur\n")
        f.write(" num_points 1 1 UINT 4\n")
        f.write(" points %d 1 b85POINT\n  %s\n" % (len(points) // 3, base85(points)))
        f.write(" radius %d 1 b85FLOAT\n  %s\n" % (len(radii), base85(radii)))
        f.write("}\n")


if __name__ == "__main__":
    main()
