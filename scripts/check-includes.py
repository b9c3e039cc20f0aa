#!/usr/bin/env python3
"""Fails, listing them, on #include lines that point the wrong way.

Uses point one way: cmd uses tovaki and the facilities; tovaki uses qiro, tvz and the facilities
it links; qiro and tvz use only the facilities they link; a facility uses only the facilities it
links. A package a facility wraps is included by that facility alone. The rules are the two
tables below: a new folder falls under the rule of the longest prefix that names it, and a new
facility or a new use is one line here, beside its line in CMake.
"""
import pathlib
import re
import subprocess
import sys

# Folder -> the project folders its files may include (besides its own files).
USES = {
    "platform/base": [],
    "platform/data": ["platform/base"],
    "platform/image": ["platform/base"],
    "platform/net": ["platform/base"],
    "platform/archive": ["platform/base"],
    "platform/pdf": ["platform/base", "platform/image"],
    "platform/host": ["platform/base", "platform/image"],
    "tvz": ["platform/base", "platform/archive"],
    "qiro": ["platform/base", "platform/data", "platform/net"],
    "tovaki": ["platform/base", "platform/data", "platform/image", "platform/net",
               "platform/archive", "platform/pdf", "qiro", "tvz"],
    "cmd": ["tovaki", "qiro", "tvz", "include", "platform/base", "platform/data",
            "platform/image", "platform/net", "platform/archive", "platform/pdf", "platform/host"],
    "include": [],
}

# Header of a package (a prefix of the name between <>) -> the facilities that wrap it.
WRAPPED = {
    "sqlite3.h": ["platform/data"],
    "simdjson": ["platform/data"],
    "nlohmann/": ["platform/data"],
    "curl/": ["platform/net"],
    "microhttpd.h": ["platform/net"],
    "gumbo.h": ["platform/net"],
    "openssl/": ["platform/net"],
    "jpeglib.h": ["platform/image"],
    "turbojpeg.h": ["platform/image"],
    "webp/": ["platform/image"],
    "spng.h": ["platform/image"],
    "gif_lib.h": ["platform/image"],
    "zlib.h": ["platform/archive", "platform/image"],
    "libdeflate.h": ["platform/archive"],
    "archive.h": ["platform/archive"],
    "archive_entry.h": ["platform/archive"],
    "GLFW/": ["platform/host"],
    "GL/": ["platform/host"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def rule_of(path):
    """The folder of USES whose rule covers `path`, or None when no rule does."""
    best = None
    for folder in USES:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    files = subprocess.run(["git", "-C", str(root), "ls-files", "*.cc", "*.h"], check=True,
                           capture_output=True, text=True).stdout.split()
    failures = []
    for name in files:
        folder = rule_of(name)
        if folder is None:
            continue  # tests, benchmarks and tools may include anything
        allowed = [folder] + USES[folder]
        lines = (root / name).read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, target = match.groups()
            where = f"{name}:{number}: #include {kind}{target}{'>' if kind == '<' else kind}"
            if kind == '"':
                if not (root / target).is_file():
                    continue  # a file beside this one, or one the build generates
                used = rule_of(target)
                if used is None:
                    failures.append(f"{where}: {target} is in no folder the rules name")
                elif used not in allowed:
                    failures.append(f"{where}: {folder} does not use {used}")
            else:
                for prefix, owners in WRAPPED.items():
                    if target.startswith(prefix) and folder not in owners:
                        failures.append(
                            f"{where}: only {' and '.join(owners)} include the package")
    for failure in failures:
        print(failure)
    if failures:
        print(f"{len(failures)} includes point the wrong way (rules: scripts/check-includes.py)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
