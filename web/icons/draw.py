#!/usr/bin/env python3
"""Draws the page's bitmaps (PNG) and the pixel-art site icon (SVG) into web/icons/.

Run it by hand after changing a drawing and commit what it writes; the build only embeds the
files. Standard library only: a small supersampling rasteriser and zlib for the PNG stream.
"""
import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
SUPERSAMPLE = 4


def rgb(text, alpha=1.0):
    text = text.lstrip("#")
    return (int(text[0:2], 16), int(text[2:4], 16), int(text[4:6], 16), alpha)


# --------------------------------------------------------------------------------------------
# Rasteriser: every shape is a predicate over points in pixel units; a pixel's coverage is the
# share of its SUPERSAMPLE x SUPERSAMPLE sample points inside the shape.


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [[(0.0, 0.0, 0.0, 0.0)] * width for _ in range(height)]

    def fill(self, inside, colour, box=None):
        """Paints colour over every pixel in proportion to how much of it `inside` covers."""
        r, g, b, a = colour
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        x0, y0 = max(0, int(math.floor(x0)) - 1), max(0, int(math.floor(y0)) - 1)
        x1, y1 = min(self.width, int(math.ceil(x1)) + 1), min(self.height, int(math.ceil(y1)) + 1)
        n = SUPERSAMPLE
        for py in range(y0, y1):
            row = self.pixels[py]
            for px in range(x0, x1):
                hits = 0
                for sy in range(n):
                    for sx in range(n):
                        if inside(px + (sx + 0.5) / n, py + (sy + 0.5) / n):
                            hits += 1
                if not hits:
                    continue
                sa = a * hits / (n * n)
                dr, dg, db, da = row[px]
                oa = sa + da * (1 - sa)
                row[px] = (
                    (r * sa + dr * da * (1 - sa)) / oa,
                    (g * sa + dg * da * (1 - sa)) / oa,
                    (b * sa + db * da * (1 - sa)) / oa,
                    oa,
                )

    # Shapes --------------------------------------------------------------------------------

    def polygon(self, points, colour):
        xs, ys = [p[0] for p in points], [p[1] for p in points]
        self.fill(lambda x, y: inPolygon(points, x, y), colour, (min(xs), min(ys), max(xs), max(ys)))

    def rect(self, x0, y0, x1, y1, colour, radius=0.0):
        def inside(x, y):
            if not (x0 <= x <= x1 and y0 <= y <= y1):
                return False
            cx = min(max(x, x0 + radius), x1 - radius)
            cy = min(max(y, y0 + radius), y1 - radius)
            return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius + 1e-9

        self.fill(inside, colour, (x0, y0, x1, y1))

    def ellipse(self, cx, cy, rx, ry, colour):
        self.fill(lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1, colour,
                  (cx - rx, cy - ry, cx + rx, cy + ry))

    def circle(self, cx, cy, r, colour):
        self.ellipse(cx, cy, r, r, colour)

    def ring(self, cx, cy, rx, ry, width, colour, clip=None):
        """An elliptical outline of the given width, optionally clipped by a predicate."""
        def inside(x, y):
            if clip and not clip(x, y):
                return False
            outer = ((x - cx) / (rx + width / 2)) ** 2 + ((y - cy) / (ry + width / 2)) ** 2 <= 1
            inner_rx, inner_ry = rx - width / 2, ry - width / 2
            if inner_rx <= 0 or inner_ry <= 0:
                return outer
            inner = ((x - cx) / inner_rx) ** 2 + ((y - cy) / inner_ry) ** 2 < 1
            return outer and not inner

        self.fill(inside, colour, (cx - rx - width, cy - ry - width, cx + rx + width, cy + ry + width))

    def line(self, points, width, colour):
        """A polyline with round joins and caps."""
        segments = list(zip(points, points[1:]))
        half = width / 2
        xs, ys = [p[0] for p in points], [p[1] for p in points]
        self.fill(lambda x, y: any(segmentDistance(a, b, x, y) <= half for a, b in segments),
                  colour, (min(xs) - half, min(ys) - half, max(xs) + half, max(ys) + half))

    def outline(self, points, width, colour):
        self.line(list(points) + [points[0]], width, colour)

    # Output --------------------------------------------------------------------------------

    def png(self):
        raw = bytearray()
        for row in self.pixels:
            raw.append(0)  # filter type None
            for r, g, b, a in row:
                raw += bytes((round(r), round(g), round(b), round(a * 255)))
        return encodePng(self.width, self.height, bytes(raw))


def inPolygon(points, x, y):
    inside = False
    j = len(points) - 1
    for i in range(len(points)):
        xi, yi = points[i]
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def segmentDistance(a, b, x, y):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    length = dx * dx + dy * dy
    t = 0.0 if length == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def encodePng(width, height, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


# --------------------------------------------------------------------------------------------
# Drawings

FOLDER_BACK = rgb("#e6a817")
FOLDER_FRONT = rgb("#fdd250")
FOLDER_LINE = rgb("#a0700a")


def drawFolder(c, x, y, w, h):
    """A closed yellow folder with a tab, filling the box (x, y, w, h)."""
    tab = h * 0.22
    back = [(x, y + tab * 0.3), (x + w * 0.38, y + tab * 0.3), (x + w * 0.46, y + tab + 0.5),
            (x + w, y + tab + 0.5), (x + w, y + h), (x, y + h)]
    c.polygon(back, FOLDER_BACK)
    c.outline(back, max(0.8, w / 30), FOLDER_LINE)
    front = [(x, y + h * 0.36), (x + w, y + h * 0.36), (x + w, y + h), (x, y + h)]
    c.polygon(front, FOLDER_FRONT)
    c.outline(front, max(0.8, w / 30), FOLDER_LINE)
    c.line([(x + w * 0.08, y + h * 0.36 + max(1.0, h / 14)), (x + w * 0.92, y + h * 0.36 + max(1.0, h / 14))],
           max(0.6, w / 40), rgb("#fff3c4"))


def folder():
    c = Canvas(32, 32)
    drawFolder(c, 2.5, 5.5, 27, 22)
    return c


def folderWithStar():
    c = folder()
    cx, cy, outer, inner = 21.0, 20.0, 8.5, 3.6
    star = []
    for k in range(10):
        radius = outer if k % 2 == 0 else inner
        angle = -math.pi / 2 + k * math.pi / 5
        star.append((cx + radius * math.cos(angle), cy + radius * math.sin(angle)))
    c.polygon(star, rgb("#1e6fd9"))
    c.outline(star, 1.0, rgb("#0b3d91"))
    return c


def notepad():
    c = Canvas(32, 32)
    page = (4.5, 5.5, 23.5, 29.5)
    c.rect(page[0] + 1, page[1] + 1, page[2] + 1, page[3] + 1, rgb("#000000", 0.25), 1.5)
    c.rect(*page, rgb("#9aa4a8"), 1.5)
    c.rect(page[0] + 1, page[1] + 1, page[2] - 1, page[3] - 1, rgb("#fbfaf2"), 1.0)
    for y in (12.5, 16.5, 20.5, 24.5):
        c.line([(7.5, y), (20.5, y)], 0.9, rgb("#8fb8e8"))
    c.line([(9.0, 9.0), (9.0, 27.0)], 0.7, rgb("#e58c8c"))  # margin
    for x in (8.5, 12.5, 16.5, 20.5):  # spiral binding
        c.ring(x, 5.5, 1.5, 2.5, 1.1, rgb("#4a4f52"))
        c.circle(x, 7.2, 0.8, rgb("#2d3436"))
    # The pen, lying across the pad from upper right to lower left.
    tip, end = (15.0, 27.0), (29.0, 9.0)
    dx, dy = end[0] - tip[0], end[1] - tip[1]
    length = math.hypot(dx, dy)
    ux, uy = dx / length, dy / length
    nx, ny = -uy, ux

    def at(t, s):
        return (tip[0] + ux * t + nx * s, tip[1] + uy * t + ny * s)

    c.polygon([at(4.5, -1.9), at(length, -1.9), at(length, 1.9), at(4.5, 1.9)], rgb("#1f5fc9"))
    c.polygon([at(4.5, -1.9), at(length, -1.9), at(length, -0.7), at(4.5, -0.7)], rgb("#5d95ee"))
    c.polygon([at(length - 3.0, -2.0), at(length, -2.0), at(length, 2.0), at(length - 3.0, 2.0)], rgb("#123e85"))
    c.polygon([at(0.0, 0.0), at(4.6, -1.9), at(4.6, 1.9)], rgb("#f2d3a2"))
    c.polygon([at(0.0, 0.0), at(1.8, -0.75), at(1.8, 0.75)], rgb("#1f5fc9"))
    return c


def globeWithFolders():
    c = Canvas(48, 48)
    centre = (24.0, 24.0)
    corners = [(8.0, 8.5), (40.0, 8.5), (8.0, 39.5), (40.0, 39.5)]
    for x, y in corners:  # network links, drawn under the globe
        c.line([centre, (x, y)], 1.6, rgb("#b2bec3"))
    for x, y in corners:
        drawFolder(c, x - 6.5, y - 5.0, 13.0, 10.0)
    r = 12.5
    c.circle(*centre, r + 0.8, rgb("#0b3d91"))
    c.circle(*centre, r, rgb("#2e86de"))
    land = rgb("#44bd32")
    inGlobe = lambda x, y: (x - centre[0]) ** 2 + (y - centre[1]) ** 2 <= r * r
    c.fill(lambda x, y: inGlobe(x, y) and inPolygon(
        [(15, 16), (21, 13), (25, 15), (23, 20), (26, 24), (22, 29), (19, 27), (18, 21), (14, 20)], x, y), land)
    c.fill(lambda x, y: inGlobe(x, y) and inPolygon(
        [(28, 19), (33, 18), (36, 23), (33, 31), (29, 30), (28, 25)], x, y), land)
    grid = rgb("#d6eaff", 0.75)
    inside = lambda x, y: inGlobe(x, y)
    c.ring(centre[0], centre[1], 5.5, r, 0.8, grid, inside)
    c.line([(centre[0], centre[1] - r), (centre[0], centre[1] + r)], 0.8, grid)
    c.line([(centre[0] - r, centre[1]), (centre[0] + r, centre[1])], 0.8, grid)
    for dy in (-6.5, 6.5):
        half = math.sqrt(r * r - dy * dy)
        c.line([(centre[0] - half, centre[1] + dy), (centre[0] + half, centre[1] + dy)], 0.8, grid)
    c.circle(19.5, 18.5, 3.0, rgb("#ffffff", 0.25))  # highlight
    return c


def okBadge():
    c = Canvas(32, 32)
    c.circle(16, 16, 15, rgb("#1e8449"))
    c.circle(16, 16, 13.8, rgb("#2ecc71"))
    c.line([(8.8, 16.6), (13.6, 21.4), (23.2, 10.8)], 3.6, rgb("#ffffff"))
    return c


def sadServer():
    c = Canvas(48, 48)
    box = (9.5, 1.5, 38.5, 28.5)
    c.rect(*box, rgb("#4b5557"), 2.5)
    c.rect(box[0] + 1.2, box[1] + 1.2, box[2] - 1.2, box[3] - 1.2, rgb("#a4b0b2"), 1.6)
    for top in (5.0, 12.5, 20.0):  # drive bays with their status lights off
        c.rect(13.0, top, 35.0, top + 5.0, rgb("#7f8c8d"), 1.0)
        c.line([(15.5, top + 2.5), (25.0, top + 2.5)], 1.0, rgb("#4b5557"))
        c.circle(31.5, top + 2.5, 1.3, rgb("#3d4647"))
    c.rect(21.0, 28.0, 27.0, 31.0, rgb("#4b5557"))  # foot
    cx, cy, arm = 24.0, 38.5, 5.5
    shadow = rgb("#7b1010")
    red = rgb("#e74c3c")
    c.line([(cx - arm, cy - arm), (cx + arm, cy + arm)], 5.6, shadow)
    c.line([(cx + arm, cy - arm), (cx - arm, cy + arm)], 5.6, shadow)
    c.line([(cx - arm, cy - arm), (cx + arm, cy + arm)], 4.0, red)
    c.line([(cx + arm, cy - arm), (cx - arm, cy + arm)], 4.0, red)
    return c


def transparentPixel():
    return Canvas(1, 1)


# --------------------------------------------------------------------------------------------
# Site icon: pixel art on a 32 x 32 grid, one unit square per pixel.

SITE_COLOURS = {
    "K": "#000000",  # outline of the folder's front
    "g": "#808080",  # outline of the sheet and the folder's back
    "Y": "#f9ca24",  # yellow ...
    "L": "#dcdde1",  # ... dithered with light grey
    "y": "#c79a12",  # the back, in shade
    "l": "#a4a8ad",
    "W": "#ffffff",  # the sheet
    "B": "#1e6fd9",  # the marks on it
}


def sitePixels():
    """Returns a 32 x 32 grid of colour keys (None for transparent)."""
    grid = [[None] * 32 for _ in range(32)]

    def put(x, y, key):
        if 0 <= x < 32 and 0 <= y < 32:
            grid[y][x] = key

    # The folder's back, with its tab, in shade.
    def inBack(x, y):
        return (3 <= x <= 12 and 5 <= y <= 8) or (2 <= x <= 27 and 8 <= y <= 27)

    for y in range(32):
        for x in range(32):
            if not inBack(x, y):
                continue
            edge = not (inBack(x - 1, y) and inBack(x + 1, y) and inBack(x, y - 1) and inBack(x, y + 1))
            put(x, y, "g" if edge else ("y" if (x + y) % 2 == 0 else "l"))

    # The sheet of paper standing in the folder.
    for y in range(2, 22):
        for x in range(8, 24):
            edge = x in (8, 23) or y in (2, 21)
            put(x, y, "g" if edge else "W")
    for y, length in ((5, 11), (7, 8), (9, 12), (11, 9), (13, 11), (15, 6)):
        for x in range(10, 10 + length):
            put(x, y, "B")

    # The open front, leaning forward: a parallelogram from row 13 to row 28.
    def frontSpan(y):
        shift = round((y - 13) * 4 / 15)
        return 6 - shift, 30 - shift

    for y in range(13, 29):
        left, right = frontSpan(y)
        for x in range(left, right + 1):
            edge = y in (13, 28) or x in (left, right)
            if edge:
                put(x, y, "K")
            elif y == 14:
                put(x, y, "W" if x % 2 else "Y")  # a glint along the top edge
            else:
                put(x, y, "Y" if (x + y) % 2 == 0 else "L")
    return grid


def siteIcon():
    grid = sitePixels()
    paths = {}
    for y, row in enumerate(grid):
        for x, key in enumerate(row):
            if key:
                paths.setdefault(key, []).append(f"M{x} {y}h1v1h-1z")
    parts = [f'<path fill="{SITE_COLOURS[k]}" d="{"".join(paths[k])}"/>' for k in SITE_COLOURS if k in paths]
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" width="150" height="150" '
            'shape-rendering="crispEdges">' + "".join(parts) + "</svg>\n")


BITMAPS = {
    "folder.png": folder,
    "large-folder.png": folderWithStar,
    "large-pad.png": notepad,
    "large-upload.png": globeWithFolders,
    "large-ok.png": okBadge,
    "large-sad-server.png": sadServer,
    "transparent-pixel.png": transparentPixel,
}


def main():
    for name, draw in BITMAPS.items():
        (HERE / name).write_bytes(draw().png())
    (HERE / "site.svg").write_text(siteIcon())


if __name__ == "__main__":
    main()
