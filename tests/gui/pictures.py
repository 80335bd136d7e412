#!/usr/bin/python3
"""Writes the pictures of the IMAGE tests with Pillow and prints one line per file: its name, the format
Pillow finds when it opens the file again, that format's MIME type, the byte size and the pixel size.

Usage: pictures.py DIRECTORY     writes the pictures into DIRECTORY
       pictures.py --describe FILE...   prints the same line for each file, as it stands
"""
import os
import sys

from PIL import Image


def picture(width, height, mode="RGB"):
    image = Image.new(mode, (width, height))
    for x in range(width):
        for y in range(height):
            image.putpixel((x, y), (x * 7 % 256, y * 13 % 256, (x + y) % 256)[: len(mode)])
    return image


# (file name, format written, size); the name's extension need not match what is written.
PICTURES = [
    ("one.png", "PNG", (1, 1)),
    ("wide.png", "PNG", (640, 3)),
    ("tall.PNG", "PNG", (2, 300)),
    ("photo.jpg", "JPEG", (64, 48)),
    ("photo.JPEG", "JPEG", (17, 9)),
    ("large.jpeg", "JPEG", (800, 600)),
    ("jpeg-inside.png", "JPEG", (8, 8)),
    ("png-inside.jpg", "PNG", (8, 8)),
    ("anim.gif", "GIF", (4, 4)),
]


def describe(path):
    with Image.open(path) as image:
        image.load()  # decodes every pixel, so a truncated or damaged file fails here
        found = image.format
        width, height = image.size
    print(os.path.basename(path), found, Image.MIME[found], os.path.getsize(path), width, height)


def main():
    if sys.argv[1] == "--describe":
        for path in sys.argv[2:]:
            describe(path)
        return
    for name, written, size in PICTURES:
        path = os.path.join(sys.argv[1], name)
        picture(*size).save(path, format=written)
        describe(path)


if __name__ == "__main__":
    main()
