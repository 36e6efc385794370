#!/usr/bin/env python3
"""Checks on the binary PPM screenshots of the package test.

  check_picture.py demo2d FILE.ppm            the 2D demo's blend columns and text
  check_picture.py model FILE.ppm [OTHER.ppm] a model drawn in the middle of the example's or
                                              the viewer's picture (and, given a second picture
                                              of another view, that the two differ)
  check_picture.py movie FILE.ppm             the test movie's colour bars fill the picture
Exits 1 with a message naming what is wrong.
"""
import sys


def read_ppm(path):
    with open(path, 'rb') as f:
        data = f.read()
    fields, position = [], 0
    while len(fields) < 4:
        while data[position:position + 1].isspace():
            position += 1
        end = position
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[position:end])
        position = end
    if fields[0] != b'P6' or fields[3] != b'255':
        sys.exit(f'{path}: not an 8-bit binary PPM')
    width, height = int(fields[1]), int(fields[2])
    pixels = data[position + 1:]
    if len(pixels) != width * height * 3:
        sys.exit(f'{path}: {len(pixels)} bytes of pixels for {width} x {height}')
    return width, height, pixels


def pixel(picture, x, y):
    width, _, pixels = picture
    i = (y * width + x) * 3
    return tuple(pixels[i:i + 3])


def brightness(rgb):
    return sum(rgb) / 3


def fail(message):
    sys.exit('picture check: ' + message)


def check_demo2d(path):
    picture = read_ppm(path)
    if picture[:2] != (640, 480):
        fail(f'{path} is {picture[0]} x {picture[1]}, not 640 x 480')
    # The ball's centre in the columns none, add and subtract (it bobs by at most 10 pixels,
    # its radius is 30).
    none, add, subtract = (brightness(pixel(picture, 40 + column * 120 + 32, 202)) for column in (0, 2, 3))
    if not add > none + 20:
        fail(f'the added ball ({add:.0f}) is not brighter than the plain one ({none:.0f})')
    if not subtract + 60 < none:
        fail(f'the subtracted ball ({subtract:.0f}) is not darker than the plain one ({none:.0f})')
    # The title in white over the backdrop, and the Japanese line in yellow.
    title = sum(1 for x in range(20, 280) for y in range(16, 50) if min(pixel(picture, x, y)) > 230)
    yellow = sum(1 for x in range(20, 360) for y in range(56, 76)
                 if (lambda p: p[0] > 200 and p[1] > 180 and p[2] < 140)(pixel(picture, x, y)))
    if title < 300 or yellow < 150:
        fail(f'the text is missing ({title} white title pixels, {yellow} yellow label pixels)')


def model_pixels(path):
    picture = read_ppm(path)
    background = pixel(picture, 0, picture[1] - 1)  # the bottom-left corner: no model, no text
    drawn = [(x, y) for x in range(160, 480, 2) for y in range(120, 400, 2) if pixel(picture, x, y) != background]
    return picture, set(drawn)


def check_model(path, other=None):
    picture, drawn = model_pixels(path)
    if len(drawn) < 1500:
        fail(f'{path}: only {len(drawn)} sampled pixels of the model in the middle of the picture')
    if other:
        _, drawn_other = model_pixels(other)
        if len(drawn ^ drawn_other) < 500:
            fail(f'{path} and {other}: the turned model covers nearly the same pixels')


def check_movie(path):
    picture = read_ppm(path)
    width, height, _ = picture
    samples = [pixel(picture, x, y) for x in range(0, width, 4) for y in range(60, height - 60, 4)]
    def share(test):
        return sum(1 for p in samples if test(p)) / len(samples)
    # ffmpeg's test source: bars of white, yellow, cyan, green, magenta, red and blue.
    saturated = {
        'red': share(lambda p: p[0] > 180 and p[1] < 80 and p[2] < 80),
        'green': share(lambda p: p[1] > 180 and p[0] < 80 and p[2] < 80),
        'blue': share(lambda p: p[2] > 180 and p[0] < 80 and p[1] < 80),
    }
    for name, value in saturated.items():
        if value < 0.03:
            fail(f'{path}: {name} covers {value:.1%} of the picture; the movie is not shown')


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    kind, files = sys.argv[1], sys.argv[2:]
    {'demo2d': check_demo2d, 'model': check_model, 'movie': check_movie}[kind](*files)


if __name__ == '__main__':
    main()
