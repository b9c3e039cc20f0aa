#!/usr/bin/env python3
"""Checks the locking annotations: every source of the program that reaches
platform/base/thread_annotations.h is compiled by clang 19 with -Wthread-safety as an error,
syntax only, with the flags of the build whose compile_commands.json the first argument's folder
holds. Fails, printing clang's words, on a guarded member touched without its lock, a lock taken
twice, or a function called without a lock it requires.
"""
import concurrent.futures
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

CHECKED_FOLDERS = ("platform/", "tovaki/", "qiro/", "tvz/", "cmd/")
ANNOTATIONS = "platform/base/thread_annotations.h"
COMPILER = os.environ.get("TOVAKI_THREAD_SAFETY_CLANG", "clang++-19")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def reaches_annotations(root, name, memo):
    """Whether the project file `name` includes the annotations header, directly or not."""
    if name == ANNOTATIONS:
        return True
    if name in memo:
        return memo[name]
    memo[name] = False  # a cycle reaches nothing new
    path = root / name
    if path.is_file():
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if (root / target).is_file() and reaches_annotations(root, target, memo):
                memo[name] = True
                break
    return memo[name]


def clang_command(entry):
    arguments = entry.get("arguments") or shlex.split(entry["command"])
    command = [COMPILER, "-fsyntax-only", "-Wno-everything", "-Wthread-safety",
               "-Werror=thread-safety"]
    skip = False
    for argument in arguments[1:]:
        if skip:
            skip = False
        elif argument in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif argument in ("-c", "-MD", "-MMD") or argument.startswith("-W"):
            pass
        else:
            command.append(argument)
    return command


def main():
    if len(sys.argv) != 2:
        print("usage: check-thread-safety.py BUILD_FOLDER")
        return 2
    root = pathlib.Path(__file__).resolve().parent.parent
    entries = json.loads((pathlib.Path(sys.argv[1]) / "compile_commands.json").read_text())
    memo = {}
    checked = []
    for entry in entries:
        source = pathlib.Path(entry["directory"], entry["file"]).resolve()
        try:
            name = source.relative_to(root).as_posix()
        except ValueError:
            continue  # generated sources
        if name.startswith(CHECKED_FOLDERS) and reaches_annotations(root, name, memo):
            checked.append((name, entry))

    def check(item):
        name, entry = item
        run = subprocess.run(clang_command(entry), cwd=entry["directory"], capture_output=True,
                             text=True)
        return name, run.returncode, run.stderr

    failures = 0
    workers = max(1, (os.cpu_count() or 2) // 2)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for name, status, errors in pool.map(check, checked):
            if status != 0:
                failures += 1
                print(errors, end="")
    print(f"{len(checked)} sources checked, {failures} with locking faults")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
