#!/usr/bin/env python3
"""Builds the atlas page of the bundle with its map embedded.

Inputs
  --shapefile  Natural Earth 1:110m admin-0 countries (public domain), as
               Debian's python3-geopandas ships them:
               geopandas/datasets/naturalearth_lowres/naturalearth_lowres.shp
               (polygons) with its .dbf (attributes: name, iso_a3)
  --iso        iso-codes' iso_3166-1.json (alpha-3 -> alpha-2 codes)
  --page       the page source, which holds the placeholder line
               const ATLAS_MAP = "";  // @ATLAS_MAP@
Output
  --output     the page with the placeholder's string filled in

The map travels as one base64 text, so the page stays one self-contained
file that loads nothing. Decoded, it is a series of unsigned LEB128
varints; signed values are zigzag-coded:
  country count
  per country: two bytes of its ISO 3166-1 alpha-2 code ("--" when it has
    none), ring count,
    per ring: point count, then per point the change of longitude and of
    latitude from the ring's previous point (the first from 0, 0), signed,
    in tenths of a degree.
Coordinates are rounded to tenths of a degree (about 11 km, finer than a
pixel of the atlas at its largest zoom); points that round onto their
predecessor are dropped, and so are rings left with fewer than three.
"""

import argparse
import base64
import json
import os
import struct
import sys
import tempfile

PLACEHOLDER = 'const ATLAS_MAP = "";  // @ATLAS_MAP@'
SHAPE_POLYGON = 5
SCALE = 10  # tenths of a degree

# Natural Earth marks a few countries "-99" in iso_a3; they are known by name.
NAME_CODES = {
    "France": "FR",
    "Norway": "NO",
    "Kosovo": "XK",
    "N. Cyprus": "CY",
    "Somaliland": "SO",
}


class ConversionError(Exception):
    pass


def read_dbf(path):
    """The records of a dBASE III file as dictionaries of stripped text."""
    data = open(path, "rb").read()
    if len(data) < 32:
        raise ConversionError(f"{path}: too short for a dBASE header")
    count = struct.unpack_from("<I", data, 4)[0]
    header_length, record_length = struct.unpack_from("<HH", data, 8)
    fields = []
    offset = 32
    while offset < header_length - 1 and data[offset] != 0x0D:
        name = data[offset:offset + 11].split(b"\0", 1)[0].decode("ascii")
        fields.append((name, data[offset + 16]))
        offset += 32
    records = []
    for index in range(count):
        start = header_length + index * record_length
        record = data[start:start + record_length]
        if len(record) < record_length:
            raise ConversionError(f"{path}: record {index} is cut short")
        values = {}
        at = 1  # the deletion flag
        for name, length in fields:
            values[name] = record[at:at + length].decode("utf-8", "replace").strip()
            at += length
        records.append(values)
    return records


def read_polygons(path):
    """Each record's rings as lists of (longitude, latitude)."""
    data = open(path, "rb").read()
    if len(data) < 100 or struct.unpack_from(">i", data, 0)[0] != 9994:
        raise ConversionError(f"{path}: not a shapefile")
    shapes = []
    offset = 100
    while offset + 8 <= len(data):
        content_length = struct.unpack_from(">i", data, offset + 4)[0] * 2
        content = data[offset + 8:offset + 8 + content_length]
        offset += 8 + content_length
        if len(content) < 4:
            raise ConversionError(f"{path}: record cut short")
        shape_type = struct.unpack_from("<i", content, 0)[0]
        if shape_type == 0:
            shapes.append([])
            continue
        if shape_type != SHAPE_POLYGON:
            raise ConversionError(f"{path}: shape type {shape_type} is not a polygon")
        parts, points = struct.unpack_from("<ii", content, 36)
        starts = list(struct.unpack_from(f"<{parts}i", content, 44))
        coordinates = struct.unpack_from(f"<{2 * points}d", content, 44 + 4 * parts)
        rings = []
        for i, start in enumerate(starts):
            end = starts[i + 1] if i + 1 < parts else points
            rings.append([(coordinates[2 * k], coordinates[2 * k + 1]) for k in range(start, end)])
        shapes.append(rings)
    return shapes


def alpha2_by_alpha3(iso_path):
    entries = json.load(open(iso_path, encoding="utf-8"))["3166-1"]
    return {entry["alpha_3"]: entry["alpha_2"] for entry in entries}


def varint(value, out):
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return


def zigzag(value):
    return (value << 1) if value >= 0 else ((-value << 1) - 1)


def encode(countries):
    """countries: list of (alpha-2 code, rings) -> the map's bytes."""
    out = bytearray()
    varint(len(countries), out)
    for code, rings in countries:
        out += code.encode("ascii")
        kept = []
        for ring in rings:
            points = []
            for lon, lat in ring:
                point = (round(lon * SCALE), round(lat * SCALE))
                if not points or points[-1] != point:
                    points.append(point)
            if len(points) > 1 and points[0] == points[-1]:
                points.pop()  # the ring closes by itself
            if len(points) >= 3:
                kept.append(points)
        varint(len(kept), out)
        for points in kept:
            varint(len(points), out)
            previous = (0, 0)
            for point in points:
                varint(zigzag(point[0] - previous[0]), out)
                varint(zigzag(point[1] - previous[1]), out)
                previous = point
    return bytes(out)


def build(shapefile, iso_path):
    base = os.path.splitext(shapefile)[0]
    records = read_dbf(base + ".dbf")
    shapes = read_polygons(shapefile)
    if len(records) != len(shapes):
        raise ConversionError(f"{shapefile}: {len(shapes)} shapes but {len(records)} attribute records")
    codes = alpha2_by_alpha3(iso_path)
    countries = []
    for record, rings in zip(records, shapes):
        code = codes.get(record.get("iso_a3", "")) or NAME_CODES.get(record.get("name", ""), "--")
        countries.append((code, rings))
    return encode(countries)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapefile", required=True)
    parser.add_argument("--iso", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args(argv)
    try:
        page = open(args.page, encoding="utf-8").read()
        if page.count(PLACEHOLDER) != 1:
            raise ConversionError(f"{args.page}: the placeholder line must appear exactly once")
        text = base64.b64encode(build(args.shapefile, args.iso)).decode("ascii")
        filled = page.replace(PLACEHOLDER, f'const ATLAS_MAP = "{text}";')
        folder = os.path.dirname(os.path.abspath(args.output))
        os.makedirs(folder, exist_ok=True)
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=folder, delete=False) as out:
            out.write(filled)
            temporary = out.name
        os.chmod(temporary, 0o644)
        os.replace(temporary, args.output)
    except (OSError, ValueError, KeyError, struct.error, ConversionError) as error:
        print(f"atlas_map_resource: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
