#!/usr/bin/env python3
"""A build's compile commands one source file each, as if built without
unity batches: the static checks judge each file on its own, as a compiler
would see it alone, never a batch of files that CMake joined.

Usage: compile_database.py BUILD_DIR

Writes BUILD_DIR/per-source/compile_commands.json and prints that folder.
A batch's command serves each of its sources with the source in the batch's
place; its output file stays the batch's object, whose recorded inputs cover
every source of the batch (scripts/tidy-cache keys its entries by them).
"""
import json
import os
import re
import sys

INCLUDED = re.compile(r'^#include "(.+)"$')


def is_batch(path):
    return os.path.basename(os.path.dirname(path)) == "Unity" and path.endswith((".cxx", ".c"))


def batch_sources(path):
    """The sources that a unity batch includes, in order."""
    sources = []
    with open(path, encoding="utf-8") as batch:
        for line in batch:
            match = INCLUDED.match(line.strip())
            if match:
                sources.append(match.group(1))
    return sources


def per_source_entries(build_dir):
    """The build's compile commands with each unity batch replaced by one
    entry per source it includes."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as database:
        entries = json.load(database)
    result = []
    for entry in entries:
        batch = os.path.join(entry["directory"], entry["file"])
        if not is_batch(batch):
            result.append(entry)
            continue
        for source in batch_sources(batch):
            result.append({
                "directory": entry["directory"],
                "command": entry["command"].replace(entry["file"], source),
                "file": source,
            })
    return result


def write_per_source(build_dir):
    directory = os.path.join(build_dir, "per-source")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "compile_commands.json"), "w", encoding="utf-8") as out:
        json.dump(per_source_entries(build_dir), out, indent=1)
    return directory


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        sys.exit(2)
    print(write_per_source(sys.argv[1]))
