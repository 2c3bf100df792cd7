#!/usr/bin/env python3
"""A build's compile commands one source file each, as if built without
unity batches: the static checks judge each file on its own, as a compiler
would see it alone, never a batch of files that CMake joined.

Usage: compile_database.py BUILD_DIR
       compile_database.py --relative-batches BUILD_DIR

Writes BUILD_DIR/per-source/compile_commands.json and prints that folder.
A batch's command serves each of its sources with the source in the batch's
place; its output file stays the batch's object, whose recorded inputs cover
every source of the batch (scripts/tidy-cache keys its entries by them).

--relative-batches, after each configuration (scripts/lib.sh): CMake's
batches include their sources by absolute path, which differs from clone to
clone, so that the compiler cache would find no batch that another checkout
compiled. A batch whose command has the tree's root on its include path
includes them relative to it instead. A batch that comes out as it was keeps
its time stamp, so that nothing is built again for it. A batch that no
other checkout could share fails the step: one that holds a file of the
build tree, whose text names that tree, or one that includes a file of the
tree by its absolute path, its command not having the root on its include
path.
"""
import json
import os
import re
import shlex
import shutil
import sys

INCLUDED = re.compile(r'^#include "(.+)"$')
ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


def is_batch(path):
    return os.path.basename(os.path.dirname(path)) == "Unity" and path.endswith((".cxx", ".c"))


def included_names(path):
    """The names by which a unity batch includes its sources, in order."""
    with open(path, encoding="utf-8") as batch:
        return [match.group(1) for match in map(INCLUDED.match, map(str.strip, batch)) if match]


def batch_sources(path):
    """The sources that a unity batch includes, in order."""
    return [os.path.join(ROOT, name) for name in included_names(path)]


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


def has_root_on_include_path(command):
    words = shlex.split(command)
    return any(os.path.realpath(word[2:] or (words[i + 1] if i + 1 < len(words) else "")) == ROOT
               for i, word in enumerate(words) if word.startswith("-I"))


def is_within(path, directory):
    directory = os.path.realpath(directory)
    return os.path.commonpath([os.path.realpath(path), directory]) == directory


def relative_batch_text(path):
    lines = []
    with open(path, encoding="utf-8") as batch:
        for line in batch:
            match = INCLUDED.match(line.strip())
            if match and os.path.isabs(match.group(1)):
                source = os.path.relpath(os.path.realpath(match.group(1)), ROOT)
                if not source.startswith(".."):
                    line = f'#include "{source}"\n'
            lines.append(line)
    return "".join(lines)


def refuse_unshared_sources(batch, build_dir, root_on_path):
    """Fails on a source that would make the batch this checkout's alone: a
    file of the build tree, or, where the command cannot find the tree's
    files by a name relative to the root, one of them by absolute path."""
    for source in filter(os.path.isabs, included_names(batch)):
        if is_within(source, build_dir):
            why, mend = "a file of the build tree", ""
        elif not root_on_path and is_within(source, ROOT):
            why = "by its absolute path, as its command has no -I of the tree's root"
            mend = ", or give the target the root on its include path"
        else:
            continue
        sys.exit(f"compile_database.py: the unity batch {batch} holds {source}, {why}: no other "
                 f"checkout could share what it compiles. Build the target out of the batches "
                 f"(UNITY_BUILD OFF){mend}.")


def relative_batches(build_dir):
    """Rewrites the batches of a fresh configuration to include their sources
    relative to the root; each keeps a copy, .relative, of what it was made."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as database:
        entries = json.load(database)
    for entry in entries:
        batch = os.path.join(entry["directory"], entry["file"])
        if not is_batch(batch):
            continue
        root_on_path = has_root_on_include_path(entry["command"])
        refuse_unshared_sources(batch, build_dir, root_on_path)
        if not root_on_path:
            continue
        text = relative_batch_text(batch)
        kept = batch + ".relative"
        if os.path.exists(kept):
            with open(kept, encoding="utf-8") as before:
                if before.read() == text:
                    shutil.copy2(kept, batch)
                    continue
        with open(batch, "w", encoding="utf-8") as out:
            out.write(text)
        shutil.copy2(batch, kept)


def write_per_source(build_dir):
    directory = os.path.join(build_dir, "per-source")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "compile_commands.json"), "w", encoding="utf-8") as out:
        json.dump(per_source_entries(build_dir), out, indent=1)
    return directory


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--relative-batches":
        relative_batches(sys.argv[2])
    elif len(sys.argv) == 2:
        print(write_per_source(sys.argv[1]))
    else:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        sys.exit(2)
