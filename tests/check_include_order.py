#!/usr/bin/env python3
"""Fails when a file of src/ includes a module that comes after its own in the order below.

A module may include its own files and those of the modules before it, never those after: the
modules depend downwards only. wsclient stands beside the server's modules and uses only common
and platform. The public headers (<qoru/...>) belong to no module and may be included anywhere.
Usage: check_include_order.py SRC_DIR
"""
import pathlib
import re
import sys

# The one declared order, lowest first (the README's layout names it too).
ORDER = ["common", "platform", "limits", "websockets", "notifications", "service"]
# Modules outside the line, with what each may use.
BESIDE = {"wsclient": {"common", "platform"}}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def allowed(module):
    if module in BESIDE:
        return BESIDE[module] | {module}
    return set(ORDER[: ORDER.index(module) + 1])


def module_of_include(src, file, name):
    """The module an include line names, or None when it names no file of src/."""
    if (file.parent / name).exists():
        return file.relative_to(src).parts[0]
    first = pathlib.PurePosixPath(name).parts[0]
    if (src / name).exists() and first in ORDER + list(BESIDE):
        return first
    if (src / "common" / name).exists():
        return "common"
    return None


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src").resolve()
    faults = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in {".h", ".cpp", ".c"}:
            continue
        module = file.relative_to(src).parts[0]
        if module not in ORDER and module not in BESIDE:
            faults.append(f"{file.relative_to(src)}: in no declared module")
            continue
        for number, line in enumerate(file.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = module_of_include(src, file, match.group(1))
            if target is None:
                faults.append(f"{file.relative_to(src)}:{number}: \"{match.group(1)}\" is no file of src/")
            elif target not in allowed(module):
                faults.append(f"{file.relative_to(src)}:{number}: {module} includes {target} "
                              f"(\"{match.group(1)}\"), which comes after it")
    for fault in faults:
        print(fault)
    if faults:
        print(f"include order: {len(faults)} includes against {' < '.join(ORDER)}")
        return 1
    print(f"include order: every include of src/ follows {' < '.join(ORDER)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
