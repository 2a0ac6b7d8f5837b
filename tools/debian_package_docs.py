#!/usr/bin/env python3
"""Writes the Debian package's copyright file and its changelog.

copyright: packaging/copyright.in with @NAME@ values from --set NAME=VALUE
and @HALVO_NPM_PACKAGES@ replaced by the interface script's npm packages
(those ui/package-lock.json installs for the bundle, not its build tools),
each with its version and licence.
changelog: packaging/changelog.in with the same values, gzipped with a fixed
time stamp so that the same sources give the same package.
"""

import argparse
import gzip
import json
import re
import sys


def substitute(text, values):
    def one(match):
        name = match.group(1)
        if name not in values:
            raise KeyError(f"no value for @{name}@")
        return values[name]

    return re.sub(r"@([A-Z0-9_]+)@", one, text)


def npm_packages(lock_path):
    with open(lock_path, encoding="utf-8") as f:
        lock = json.load(f)
    lines = []
    for path, entry in sorted(lock.get("packages", {}).items()):
        if not path or entry.get("dev") or entry.get("devOptional") or entry.get("optional"):
            continue
        name = path.rsplit("node_modules/", 1)[-1]
        licence = entry.get("license")
        if not isinstance(licence, str) or not licence:
            raise ValueError(f"{name} in {lock_path} names no licence")
        lines.append(f" {name} {entry.get('version', '?')} ({licence})")
    if not lines:
        raise ValueError(f"{lock_path} lists no packages")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--copyright-template", required=True)
    parser.add_argument("--changelog-template", required=True)
    parser.add_argument("--lock", required=True)
    parser.add_argument("--copyright", required=True, help="the copyright file to write")
    parser.add_argument("--changelog", required=True, help="the changelog.Debian.gz to write")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE")
    args = parser.parse_args()

    values = {}
    for item in args.set:
        name, sep, value = item.partition("=")
        if not sep:
            parser.error(f"--set {item}: NAME=VALUE expected")
        values[name] = value
    try:
        values["HALVO_NPM_PACKAGES"] = npm_packages(args.lock)
        with open(args.copyright_template, encoding="utf-8") as f:
            copyright_text = substitute(f.read(), values)
        with open(args.changelog_template, encoding="utf-8") as f:
            changelog_text = substitute(f.read(), values)
    except (OSError, ValueError, KeyError) as error:
        print(f"debian_package_docs: {error}", file=sys.stderr)
        return 1
    with open(args.copyright, "w", encoding="utf-8") as f:
        f.write(copyright_text)
    with open(args.changelog, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as f:
            f.write(changelog_text.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
