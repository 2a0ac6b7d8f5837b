#!/usr/bin/env python3
"""Builds the bundle's three country resources from Debian's data packages.

Inputs
  geoip-database  /usr/share/GeoIP/GeoIP.dat, GeoIPv6.dat   (legacy binary
                  country tries: IPv4 and IPv6 range -> GeoIP country number)
  iso-codes       /usr/share/iso-codes/json/iso_3166-1.json (country names)
  python3-geopandas  Natural Earth 1:110m admin-0 outlines (the map the atlas
                  page embeds, read as tools/atlas_map_resource.py reads it)
  tzdata          /usr/share/zoneinfo/zone1970.tab, zone.tab (coordinates of
                  the countries the map lacks)

Outputs (into --output)
  AtlasCountries.json  {"<id>": {"countryCode","country","latitude","longitude"}}
  AtlasIPv4.dat        Sypex Geo 2.2 country layout, one-byte IDs
  AtlasIPv6.dat        magic 41 54 36 01, then 18-byte records
                       (start high, start low, two code bytes), 2000::/3 only

IDs are the GeoIP country numbers. A country's point is where the atlas
draws it, so it must lie inside the country: the pole of inaccessibility of
the largest polygon of its outline (the inside point farthest from the
coast), not its first time zone's city, which may be an island far off
(Brazil's Noronha, Australia's Lord Howe). Only countries the map lacks
(small islands, mostly) take their principal zone's coordinates. Entries
that are not countries (unknown, "AP", "EU", anonymous proxies, satellite
providers, "O1") and countries with neither an outline nor a zone are left
out of the list, so their ranges locate nowhere. Every /8 block of the IPv4 table starts with a record at x.0.0.0,
because the index never falls back to an earlier block.
"""

import argparse
import heapq
import json
import math
import os
import re
import struct
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing of the build lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atlas_map_resource  # noqa: E402  (the map's reader: same outlines, same codes)

# Country numbers of the legacy GeoIP country databases, in order.
GEOIP_CODES = (
    "-- AP EU AD AE AF AG AI AL AM CW AO AQ AR AS AT AU AW AZ BA BB BD BE BF BG BH BI BJ BM BN BO BR BS "
    "BT BV BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CX CY CZ DE DJ DK DM DO DZ EC EE EG EH "
    "ER ES ET FI FJ FK FM FO FR SX GA GB GD GE GF GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT "
    "HU ID IE IL IN IO IQ IR IS IT JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU "
    "LV LY MA MC MD MG MH MK ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR "
    "NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW PY QA RE RO RU RW SA SB SC SD SE SG SH SI SJ SK SL "
    "SM SN SO SR ST SV SY SZ TC TD TF TG TH TJ TK TM TN TO TL TR TT TV TW TZ UA UG UM US UY UZ VA VC VE "
    "VG VI VN VU WF WS YE YT RS ZA ZM ME ZW A1 A2 O1 AX GG IM JE BL MF BQ SS O1"
).split()
assert len(GEOIP_CODES) == 256

COUNTRY_BEGIN = 16776960  # tree pointers at or above this are leaves
RECORD_BYTES = 3
GEOIP_COUNTRY_EDITION = 1
GEOIP_COUNTRY_EDITION_V6 = 12

SYPEX_PREFIX_COUNT = 224  # first-octet index covers octets 1..223
IPV6_MAGIC = bytes([0x41, 0x54, 0x36, 0x01])
NO_COUNTRY_CODE = b"--"


class ConversionError(Exception):
    pass


# ---- GeoIP legacy country trie ---------------------------------------------

def database_type(data):
    """The edition byte behind the FF FF FF marker near the end of the file."""
    for back in range(3, 3 + 20):
        pos = len(data) - back
        if pos < 0:
            break
        if data[pos:pos + 3] == b"\xff\xff\xff" and pos + 3 < len(data):
            edition = data[pos + 3]
            return edition - 105 if edition >= 106 else edition
    return GEOIP_COUNTRY_EDITION


def trie_ranges(data, bits, prefix_bits=0, prefix_len=0):
    """Yields (first address, country number) for every leaf of the trie
    under the given prefix, in ascending address order."""
    node_count = len(data) // (2 * RECORD_BYTES)

    def record(node, branch):
        offset = (2 * node + branch) * RECORD_BYTES
        b = data[offset:offset + RECORD_BYTES]
        return b[0] | (b[1] << 8) | (b[2] << 16)

    # Walk down to the prefix first.
    node = 0
    for depth in range(prefix_len):
        branch = (prefix_bits >> (prefix_len - 1 - depth)) & 1
        value = record(node, branch)
        if value >= COUNTRY_BEGIN:
            yield (prefix_bits << (bits - prefix_len), value - COUNTRY_BEGIN)
            return
        if value >= node_count:
            raise ConversionError("tree pointer outside the file")
        node = value

    # Depth-first, left before right. Stack entries are ("node", index,
    # depth, start) or ("leaf", number, depth, start).
    stack = [("node", node, prefix_len, prefix_bits << (bits - prefix_len))]
    while stack:
        kind, value, depth, start = stack.pop()
        if kind == "leaf":
            yield (start, value)
            continue
        if depth >= bits:
            raise ConversionError("tree deeper than the address")
        for branch in (1, 0):  # right pushed first, so left comes out first
            child = record(value, branch)
            child_start = start | (branch << (bits - 1 - depth))
            if child >= COUNTRY_BEGIN:
                stack.append(("leaf", child - COUNTRY_BEGIN, depth + 1, child_start))
            elif child >= node_count:
                raise ConversionError("tree pointer outside the file")
            else:
                stack.append(("node", child, depth + 1, child_start))


def merged(ranges):
    """Drops ranges that continue the previous one's value."""
    out = []
    for start, value in ranges:
        if out and out[-1][1] == value:
            continue
        out.append((start, value))
    return out


# ---- Countries -------------------------------------------------------------

COORDINATE = re.compile(r"^([+-])(\d{2})(\d{2})(\d{2})?([+-])(\d{3})(\d{2})(\d{2})?$")


def parse_coordinates(text):
    m = COORDINATE.match(text)
    if not m:
        raise ConversionError("bad coordinates: " + text)

    def degrees(sign, d, mnt, sec):
        value = int(d) + int(mnt) / 60 + (int(sec) if sec else 0) / 3600
        return round(-value if sign == "-" else value, 4)

    return degrees(*m.group(1, 2, 3, 4)), degrees(*m.group(5, 6, 7, 8))


def zone_rows(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            columns = line.rstrip("\n").split("\t")
            if len(columns) < 3:
                raise ConversionError("bad zone line in " + path)
            yield columns[0].split(","), columns[1]


def country_places(zone1970, zonetab):
    """Coordinates of each country's principal zone: the first zone1970.tab
    row that lists the country first (tzdata orders a country's rows with
    the most populous first); else its first zone.tab row (a city of its
    own); else the first zone1970.tab row that lists it at all."""
    leading, anywhere, own = {}, {}, {}
    for codes, coordinates in zone_rows(zone1970):
        leading.setdefault(codes[0], coordinates)
        for code in codes:
            anywhere.setdefault(code, coordinates)
    for codes, coordinates in zone_rows(zonetab):
        own.setdefault(codes[0], coordinates)
    places = {}
    for code in set(leading) | set(anywhere) | set(own):
        text = leading.get(code) or own.get(code) or anywhere.get(code)
        places[code] = parse_coordinates(text)
    return places


# ---- Points inside the outlines --------------------------------------------

def _ring_area(ring):
    """Shoelace area; negative for clockwise rings (shapefile outer rings)."""
    total = 0.0
    for i in range(len(ring)):
        x0, y0 = ring[i - 1]
        x1, y1 = ring[i]
        total += x0 * y1 - x1 * y0
    return total / 2


def _inside(x, y, rings):
    """Even-odd rule over all rings (outer ring and its holes)."""
    result = False
    for ring in rings:
        j = len(ring) - 1
        for i in range(len(ring)):
            xi, yi = ring[i]
            xj, yj = ring[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
    return result


def _edge_distance(x, y, rings):
    best = math.inf
    for ring in rings:
        for i in range(len(ring)):
            ax, ay = ring[i - 1]
            bx, by = ring[i]
            dx, dy = bx - ax, by - ay
            length = dx * dx + dy * dy
            t = 0.0 if length == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length))
            ex, ey = ax + t * dx - x, ay + t * dy - y
            best = min(best, ex * ex + ey * ey)
    return math.sqrt(best)


def _signed_distance(x, y, rings):
    """Distance to the nearest edge, positive inside the polygon."""
    distance = _edge_distance(x, y, rings)
    return distance if _inside(x, y, rings) else -distance


def pole_of_inaccessibility(rings, precision=0.02):
    """The inside point farthest from every edge (polylabel: best-first
    search over square cells, each cell's bound its centre's distance plus
    half its diagonal), in the rings' own plane. rings[0] is the outer ring."""
    xs = [x for x, _ in rings[0]]
    ys = [y for _, y in rings[0]]
    west, east, south, north = min(xs), max(xs), min(ys), max(ys)
    size = min(east - west, north - south)
    if size <= 0:
        return west, south

    counter = 0
    queue = []

    def push(x, y, half):
        nonlocal counter
        distance = _signed_distance(x, y, rings)
        bound = distance + half * math.sqrt(2)
        counter += 1
        heapq.heappush(queue, (-bound, counter, x, y, half, distance))

    half = size / 2
    y = south
    while y < north:
        x = west
        while x < east:
            push(x + half, y + half, half)
            x += size
        y += size

    # Start from the area centroid, else the box centre.
    area, cx, cy = 0.0, 0.0, 0.0
    outer = rings[0]
    for i in range(len(outer)):
        x0, y0 = outer[i - 1]
        x1, y1 = outer[i]
        f = x0 * y1 - x1 * y0
        area += f
        cx += (x0 + x1) * f
        cy += (y0 + y1) * f
    best = ((west + east) / 2, (south + north) / 2)
    best_distance = _signed_distance(*best, rings)
    if area != 0:
        centroid = (cx / (3 * area), cy / (3 * area))
        distance = _signed_distance(*centroid, rings)
        if distance > best_distance:
            best, best_distance = centroid, distance

    while queue:
        negative_bound, _, x, y, half, distance = heapq.heappop(queue)
        if distance > best_distance:
            best, best_distance = (x, y), distance
        if -negative_bound - best_distance <= precision:
            continue
        half /= 2
        for dx in (-half, half):
            for dy in (-half, half):
                push(x + dx, y + dy, half)
    return best


def polygons(rings):
    """Groups a shape's rings into polygons: each clockwise (outer) ring
    with the counter-clockwise rings (holes) that lie inside it."""
    outers = [r for r in rings if _ring_area(r) < 0]
    holes = [r for r in rings if _ring_area(r) > 0]
    grouped = [[outer] for outer in outers]
    for hole in holes:
        for group in grouped:
            if _inside(hole[0][0], hole[0][1], [group[0]]):
                group.append(hole)
                break
    return grouped


def representative_point(shapes):
    """(latitude, longitude) inside the largest polygon of all `shapes`
    (one country may have several records: Cyprus and N. Cyprus). Worked
    out in a plane where a degree of longitude is shrunk by the cosine of
    the polygon's middle latitude, so that north-south and east-west
    distances weigh alike; none when there is no polygon."""
    best, best_area = None, 0.0
    for rings in shapes:
        for polygon in polygons(rings):
            latitudes = [lat for _, lat in polygon[0]]
            shrink = math.cos(math.radians((min(latitudes) + max(latitudes)) / 2))
            area = -_ring_area(polygon[0]) * shrink
            if area > best_area:
                best, best_area = (polygon, shrink), area
    if best is None:
        return None
    polygon, shrink = best
    plane = [[(lon * shrink, lat) for lon, lat in ring] for ring in polygon]
    x, y = pole_of_inaccessibility(plane)
    return round(y, 4), round(x / shrink, 4)


def outline_places(shapefile, iso_path):
    """Country code -> (latitude, longitude) inside its outline, for every
    country of the map."""
    base = os.path.splitext(shapefile)[0]
    records = atlas_map_resource.read_dbf(base + ".dbf")
    shapes = atlas_map_resource.read_polygons(shapefile)
    if len(records) != len(shapes):
        raise ConversionError("%s: %d shapes but %d attribute records" % (shapefile, len(shapes), len(records)))
    codes = atlas_map_resource.alpha2_by_alpha3(iso_path)
    by_code = {}
    for record, rings in zip(records, shapes):
        code = codes.get(record.get("iso_a3", "")) or atlas_map_resource.NAME_CODES.get(record.get("name", ""))
        if code and rings:
            by_code.setdefault(code, []).append(rings)
    places = {}
    for code, country_shapes in by_code.items():
        point = representative_point(country_shapes)
        if point:
            places[code] = point
    return places


def country_names(iso_path):
    with open(iso_path, encoding="utf-8") as f:
        entries = json.load(f)["3166-1"]
    return {e["alpha_2"]: e.get("common_name") or e["name"] for e in entries}


def country_list(iso_path, zone1970, zonetab, shapefile):
    """GeoIP number -> location, for the numbers that name a real country
    with a place: inside its outline, else its principal zone's."""
    names = country_names(iso_path)
    places = country_places(zone1970, zonetab)
    places.update(outline_places(shapefile, iso_path))
    countries, dropped = {}, []
    for number, code in enumerate(GEOIP_CODES):
        if code in names and code in places:
            latitude, longitude = places[code]
            countries[number] = {"countryCode": code, "country": names[code],
                                 "latitude": latitude, "longitude": longitude}
        else:
            dropped.append(code)
    return countries, dropped


# ---- Output layouts --------------------------------------------------------

def sypex_table(ranges, countries, timestamp):
    """Sypex Geo 2.2 country layout with the first-octet index only."""
    blocks = []
    position = 0
    for octet in range(1, SYPEX_PREFIX_COUNT):
        block_start, block_end = octet << 24, (octet + 1) << 24
        while position + 1 < len(ranges) and ranges[position + 1][0] <= block_start:
            position += 1
        records = []
        i = position
        while i < len(ranges) and ranges[i][0] < block_end:
            start, number = ranges[i]
            low = max(start, block_start) - block_start
            identifier = number if number in countries else 0
            if not records or records[-1][1] != identifier:
                records.append((low, identifier))
            i += 1
        if not records or records[0][0] != 0:
            raise ConversionError("block %d does not start at 0" % octet)
        blocks.append(records)

    count = sum(len(b) for b in blocks)
    header = bytearray(40)
    header[0:3] = b"SxG"
    header[3] = 22                                    # version
    struct.pack_into(">I", header, 4, timestamp)      # build time
    header[8] = 1                                     # country database
    header[9] = 0                                     # UTF-8
    header[10] = SYPEX_PREFIX_COUNT                   # first-octet entries
    struct.pack_into(">H", header, 11, 0)             # no second index
    struct.pack_into(">H", header, 13, 0)
    struct.pack_into(">I", header, 15, count)         # range records
    header[19] = 1                                    # one-byte IDs
    struct.pack_into(">H", header, 38, 0)             # no pack description

    index = bytearray()
    total = 0
    index += struct.pack(">I", 0)                     # entry 0: octet 0 has no records
    for records in blocks:
        total += len(records)
        index += struct.pack(">I", total)
    body = bytearray()
    for records in blocks:
        for low, identifier in records:
            body += struct.pack(">I", (low << 8) | identifier)
    return bytes(header + index + body)


def ipv6_table(ranges, countries):
    codes = {n: c["countryCode"].encode("ascii") for n, c in countries.items()}
    records = merged((start, codes.get(number, NO_COUNTRY_CODE)) for start, number in ranges)
    out = bytearray(IPV6_MAGIC)
    for start, code in records:
        out += struct.pack(">QQ", start >> 64, start & ((1 << 64) - 1)) + code
    return bytes(out)


def write_atomically(path, data):
    directory = os.path.dirname(path)
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--geoip", default="/usr/share/GeoIP/GeoIP.dat")
    parser.add_argument("--geoip6", default="/usr/share/GeoIP/GeoIPv6.dat")
    parser.add_argument("--iso", default="/usr/share/iso-codes/json/iso_3166-1.json")
    parser.add_argument("--zone1970", default="/usr/share/zoneinfo/zone1970.tab")
    parser.add_argument("--zonetab", default="/usr/share/zoneinfo/zone.tab")
    parser.add_argument("--shapefile", default="/usr/lib/python3/dist-packages/geopandas/datasets/"
                        "naturalearth_lowres/naturalearth_lowres.shp")
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    try:
        countries, dropped = country_list(args.iso, args.zone1970, args.zonetab, args.shapefile)

        with open(args.geoip, "rb") as f:
            v4 = f.read()
        if database_type(v4) != GEOIP_COUNTRY_EDITION:
            raise ConversionError(args.geoip + " is not a GeoIP IPv4 country database")
        v4_ranges = merged(trie_ranges(v4, 32))

        with open(args.geoip6, "rb") as f:
            v6 = f.read()
        if database_type(v6) != GEOIP_COUNTRY_EDITION_V6:
            raise ConversionError(args.geoip6 + " is not a GeoIP IPv6 country database")
        v6_ranges = list(trie_ranges(v6, 128, prefix_bits=0b001, prefix_len=3))  # 2000::/3

        timestamp = int(os.stat(args.geoip).st_mtime) & 0xFFFFFFFF
        ipv4_bytes = sypex_table(v4_ranges, countries, timestamp)
        ipv6_bytes = ipv6_table(v6_ranges, countries)
        country_json = json.dumps({str(n): c for n, c in sorted(countries.items())},
                                  ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    except (OSError, ValueError, KeyError, struct.error, ConversionError,
            atlas_map_resource.ConversionError) as error:
        print("atlas_country_resources: " + str(error), file=sys.stderr)
        return 1

    os.makedirs(args.output, exist_ok=True)
    write_atomically(os.path.join(args.output, "AtlasCountries.json"), country_json)
    write_atomically(os.path.join(args.output, "AtlasIPv4.dat"), ipv4_bytes)
    write_atomically(os.path.join(args.output, "AtlasIPv6.dat"), ipv6_bytes)
    print("atlas_country_resources: %d countries (left out: %s), %d IPv4 records, %d IPv6 records"
          % (len(countries), " ".join(sorted(set(dropped))), (len(ipv4_bytes) - 40 - 4 * SYPEX_PREFIX_COUNT) // 4,
             (len(ipv6_bytes) - 4) // 18))
    return 0


if __name__ == "__main__":
    sys.exit(main())
