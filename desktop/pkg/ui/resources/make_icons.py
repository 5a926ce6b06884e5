#!/usr/bin/env python3
"""Draws the five status icons: 64 x 64, 8-bit grey and alpha, the cube mark
with a badge in the lower right corner. Run from this folder to rewrite them."""
import math
import struct
import zlib

N = 64


def png(pixels):
    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in pixels)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 4, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def cube_edges(cx, cy, r):
    pts = [(cx + r * math.cos(math.radians(a)), cy + r * math.sin(math.radians(a))) for a in range(-90, 270, 60)]
    edges = [(pts[i], pts[(i + 1) % 6]) for i in range(6)]
    centre = (cx, cy)
    edges += [(centre, pts[0]), (centre, pts[2]), (centre, pts[4])]
    return edges


def in_triangle(px, py, a, b, c):
    def s(p1, p2, p3):
        return (p1[0] - p3[0]) * (p2[1] - p3[1]) - (p2[0] - p3[0]) * (p1[1] - p3[1])
    d1, d2, d3 = s((px, py), a, b), s((px, py), b, c), s((px, py), c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def draw(badge):
    edges = cube_edges(26, 26, 22)
    bx, by, br = 47, 47, 15
    rows = []
    for y in range(N):
        row = []
        for x in range(N):
            px, py = x + 0.5, y + 0.5
            a = 0
            if min(seg_dist(px, py, *e[0], *e[1]) for e in edges) <= 2.2:
                a = 255
            if badge:
                inside = math.hypot(px - bx, py - by) <= br
                if badge == "triangle":
                    inside = in_triangle(px, py, (bx, by - br), (bx - br, by + br - 2), (bx + br, by + br - 2))
                if math.hypot(px - bx, py - by) <= br + 3 and badge != "triangle":
                    a = 0  # a gap between the mark and the badge
                if inside:
                    a = 255
                    hole = False
                    if badge == "question":
                        hole = (abs(math.hypot(px - bx, py - (by - 4)) - 5) <= 1.6 and py < by - 1) or \
                               (abs(px - bx) <= 1.6 and by - 1 <= py <= by + 4) or math.hypot(px - bx, py - (by + 8)) <= 1.8
                    elif badge == "triangle":
                        hole = (abs(px - bx) <= 1.6 and by - 5 <= py <= by + 5) or math.hypot(px - bx, py - (by + 9)) <= 1.8
                    elif badge == "play":
                        hole = in_triangle(px, py, (bx - 5, by - 7), (bx - 5, by + 7), (bx + 7, by))
                    elif badge == "bar":
                        hole = abs(px - bx) <= 2 and abs(py - by) <= 8
                    if hole:
                        a = 0
            row.append((0, a))
        rows.append(row)
    return png(rows)


for name, badge in [("question-mark", "question"), ("warning", "triangle"), ("active", "play"),
                    ("attention", "bar"), ("plain", None)]:
    with open(f"icon-{name}.png", "wb") as f:
        f.write(draw(badge))
