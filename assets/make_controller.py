#!/usr/bin/env python3
"""Generates the viewer's sample model: a handheld motion controller.

Writes OUT_DIR/controller.obj, controller.mtl and front.png. The model is about 300 units
across: a flat body whose front face carries the word FRONT and a yellow stripe, a joystick on
the left of the top, five coloured buttons on the right, two grips at the back, and coloured
axis arrows (X red, Y green, Z blue) from the body's centre, so that every orientation reads
unambiguously.

Coordinates are OBJ's own (right-handed, +y up, +z toward the viewer); the converter turns them
into the engine's left-handed space, where the front faces a camera on the -z side and the Z
arrow points away from it, into the screen.

usage: make_controller.py OUT_DIR
"""
import math
import os
import struct
import sys
import zlib

# ------------------------------------------------------------------------------------------
# geometry
# ------------------------------------------------------------------------------------------


class Builder:
    def __init__(self):
        self.v, self.vt, self.vn = [], [], []
        self.lines = []

    def obj(self, name, material):
        self.lines.append(f"o {name}")
        self.lines.append(f"usemtl {material}")

    def quad(self, a, b, c, d, uv=((0.98, 0.98),) * 4):
        """A flat quad, corners counter-clockwise seen from the side its normal points to."""
        n = normal(a, b, c)
        self.face([a, b, c, d], n, uv)

    def face(self, points, n, uvs):
        idx = []
        self.vn.append(n)
        ni = len(self.vn)
        for p, t in zip(points, uvs):
            self.v.append(p)
            self.vt.append(t)
            idx.append(f"{len(self.v)}/{len(self.vt)}/{ni}")
        self.lines.append("f " + " ".join(idx))

    def box(self, x0, y0, z0, x1, y1, z1, front_uv=None):
        P = lambda x, y, z: (x, y, z)
        # +z (front), -z (back), +x, -x, +y (top), -y (bottom)
        fuv = front_uv or ((0.98, 0.98),) * 4
        self.quad(P(x0, y0, z1), P(x1, y0, z1), P(x1, y1, z1), P(x0, y1, z1), fuv)
        self.quad(P(x1, y0, z0), P(x0, y0, z0), P(x0, y1, z0), P(x1, y1, z0))
        self.quad(P(x1, y0, z1), P(x1, y0, z0), P(x1, y1, z0), P(x1, y1, z1))
        self.quad(P(x0, y0, z0), P(x0, y0, z1), P(x0, y1, z1), P(x0, y1, z0))
        self.quad(P(x0, y1, z1), P(x1, y1, z1), P(x1, y1, z0), P(x0, y1, z0))
        self.quad(P(x0, y0, z0), P(x1, y0, z0), P(x1, y0, z1), P(x0, y0, z1))

    def cylinder_y(self, cx, cz, y0, y1, r, segments=20):
        """A capped cylinder standing on the y axis."""
        ring = [(cx + r * math.cos(2 * math.pi * i / segments), cz - r * math.sin(2 * math.pi * i / segments))
                for i in range(segments)]
        for i in range(segments):
            (xa, za), (xb, zb) = ring[i], ring[(i + 1) % segments]
            mid = 2 * math.pi * (i + 0.5) / segments
            n = (math.cos(mid), 0.0, -math.sin(mid))
            self.face([(xa, y0, za), (xb, y0, zb), (xb, y1, zb), (xa, y1, za)], n, ((0.98, 0.98),) * 4)
        top = [(x, y1, z) for x, z in ring]
        bottom = [(x, y0, z) for x, z in reversed(ring)]
        self.face(top, (0.0, 1.0, 0.0), ((0.98, 0.98),) * segments)
        self.face(bottom, (0.0, -1.0, 0.0), ((0.98, 0.98),) * segments)

    def arrow(self, axis, length, thickness=6.0, head=18.0):
        """A square shaft from the origin along +axis (a unit vector of OBJ space), with a
        four-sided pyramid head."""
        ax = [abs(c) for c in axis]
        k = ax.index(1.0)
        sign = axis[k]

        def point(along, u, w):
            p = [0.0, 0.0, 0.0]
            p[k] = sign * along
            others = [i for i in range(3) if i != k]
            p[others[0]] = u
            p[others[1]] = w
            return tuple(p)

        shaft = length - head * 1.6
        t = thickness / 2
        lo = [point(0, -t, -t), point(0, t, -t), point(0, t, t), point(0, -t, t)]
        hi = [point(shaft, -t, -t), point(shaft, t, -t), point(shaft, t, t), point(shaft, -t, t)]
        for i in range(4):
            self.oriented_quad([lo[i], lo[(i + 1) % 4], hi[(i + 1) % 4], hi[i]], centre=point(shaft / 2, 0, 0))
        base = [point(shaft, -head / 2, -head / 2), point(shaft, head / 2, -head / 2),
                point(shaft, head / 2, head / 2), point(shaft, -head / 2, head / 2)]
        tip = point(length, 0, 0)
        for i in range(4):
            self.oriented_tri([base[i], base[(i + 1) % 4], tip], centre=point(shaft + head * 0.4, 0, 0))
        self.oriented_quad(base, centre=point(length, 0, 0))

    def oriented_quad(self, pts, centre):
        self.oriented(pts, centre)

    def oriented_tri(self, pts, centre):
        self.oriented(pts, centre)

    def oriented(self, pts, centre):
        """A flat polygon turned so that its normal points away from `centre`."""
        n = normal(*pts[:3])
        mid = [sum(p[i] for p in pts) / len(pts) for i in range(3)]
        if sum((mid[i] - centre[i]) * n[i] for i in range(3)) < 0:
            pts = list(reversed(pts))
            n = tuple(-c for c in n)
        self.face(pts, n, ((0.98, 0.98),) * len(pts))

    def text(self, mtl_name):
        out = [f"# the viewer's sample model: a handheld motion controller (generated by make_controller.py)",
               f"mtllib {mtl_name}"]
        out += [f"v {x:.4f} {y:.4f} {z:.4f}" for x, y, z in self.v]
        out += [f"vt {u:.4f} {w:.4f}" for u, w in self.vt]
        out += [f"vn {x:.5f} {y:.5f} {z:.5f}" for x, y, z in self.vn]
        return "\n".join(out + self.lines) + "\n"


def normal(a, b, c):
    u = [b[i] - a[i] for i in range(3)]
    w = [c[i] - a[i] for i in range(3)]
    n = (u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0])
    length = math.sqrt(sum(x * x for x in n)) or 1.0
    return tuple(x / length for x in n)


def controller():
    b = Builder()
    # Body: 300 wide, 50 high, 150 deep; its front face carries the texture.
    b.obj("Body", "body")
    b.box(-150, -25, -75, 150, 25, 75)
    b.obj("FrontLabel", "front")
    # A thin plate on the front face with the FRONT texture over its whole face.
    b.quad((-120, -20, 75.5), (120, -20, 75.5), (120, 20, 75.5), (-120, 20, 75.5),
           ((0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)))
    # Grips at the back corners, hanging down.
    b.obj("GripLeft", "grip")
    b.box(-150, -70, -75, -100, -25, -20)
    b.obj("GripRight", "grip")
    b.box(100, -70, -75, 150, -25, -20)
    # Joystick on the left of the top: a stem and a cap.
    b.obj("JoystickStem", "stick")
    b.cylinder_y(-80, 10, 25, 65, 9)
    b.obj("JoystickCap", "stickcap")
    b.cylinder_y(-80, 10, 65, 78, 24)
    # Five buttons on the right of the top: a cross of four and one set apart.
    buttons = [("ButtonA", "red", 80, 35), ("ButtonB", "green", 110, 10), ("ButtonC", "blue", 80, -15),
               ("ButtonD", "yellow", 50, 10), ("ButtonE", "white", 125, 55)]
    for name, material, x, z in buttons:
        b.obj(name, material)
        b.cylinder_y(x, z, 25, 35, 11)
    # Axis arrows from the centre: X right, Y up, Z into the screen (OBJ's -z).
    b.obj("AxisX", "axisx")
    b.arrow((1.0, 0.0, 0.0), 210)
    b.obj("AxisY", "axisy")
    b.arrow((0.0, 1.0, 0.0), 150)
    b.obj("AxisZ", "axisz")
    b.arrow((0.0, 0.0, -1.0), 150)
    return b


MATERIALS = {
    "body": (0.45, 0.50, 0.62), "front": (1.0, 1.0, 1.0), "grip": (0.22, 0.22, 0.28),
    "stick": (0.25, 0.25, 0.25), "stickcap": (0.10, 0.10, 0.10),
    "red": (0.90, 0.15, 0.15), "green": (0.15, 0.80, 0.20), "blue": (0.20, 0.35, 0.95),
    "yellow": (0.95, 0.85, 0.10), "white": (0.95, 0.95, 0.95),
    "axisx": (1.0, 0.1, 0.1), "axisy": (0.1, 1.0, 0.1), "axisz": (0.1, 0.3, 1.0),
}


def mtl_text():
    out = ["# materials of the sample controller"]
    for name, (r, g, bl) in MATERIALS.items():
        out += [f"newmtl {name}", f"Ka {r * 0.3:.3f} {g * 0.3:.3f} {bl * 0.3:.3f}", f"Kd {r:.3f} {g:.3f} {bl:.3f}",
                "Ks 0.300 0.300 0.300", "Ns 20", "d 1"]
        if name == "front":
            out.append("map_Kd front.png")
    return "\n".join(out) + "\n"


# ------------------------------------------------------------------------------------------
# the front texture: FRONT in white on a dark plate with a yellow stripe beneath
# ------------------------------------------------------------------------------------------
GLYPHS = {
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
}


def front_png(width=256, height=64):
    pixels = [[(40, 44, 56)] * width for _ in range(height)]
    scale = 6
    text = "FRONT"
    text_w = len(text) * 6 * scale - scale
    x0 = (width - text_w) // 2
    y0 = 6
    for i, ch in enumerate(text):
        for row, bits in enumerate(GLYPHS[ch]):
            for col, bit in enumerate(bits):
                if bit == "1":
                    for dy in range(scale):
                        for dx in range(scale):
                            pixels[y0 + row * scale + dy][x0 + (i * 6 + col) * scale + dx] = (255, 255, 255)
    for y in range(height - 12, height - 4):
        for x in range(8, width - 8):
            pixels[y][x] = (250, 210, 20)
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "controller.obj"), "w") as f:
        f.write(controller().text("controller.mtl"))
    with open(os.path.join(out, "controller.mtl"), "w") as f:
        f.write(mtl_text())
    with open(os.path.join(out, "front.png"), "wb") as f:
        f.write(front_png())
    return 0


if __name__ == "__main__":
    sys.exit(main())
