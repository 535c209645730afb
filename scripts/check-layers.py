#!/usr/bin/env python3
# Checks that modules use only the modules below them: every `#include "module/file"` in src/ and every
# module library's link in src/CMakeLists.txt must be an edge of the graph below, which is the module
# graph of the team's design (design.md, "Target module graph"; change the two together). Prints each
# edge that is not, with the places that make it, and fails.
# Run: scripts/check-layers.py [--graph] [source-tree]; --graph prints the include graph as built.
import pathlib
import re
import sys

# Module -> the modules it may use. `cli` and main.cpp sit on top and may use every module.
ALLOWED = {
    "daemon": {"model", "config", "json", "sys", "base"},
    "tunnel": {"model", "tls", "sys", "base"},
    "credentials": {"model", "tls", "sys", "base"},
    "config": {"model", "render", "json", "sys", "base"},
    "tls": {"model", "base"},
    "model": {"json", "base"},
    "render": {"base"},
    "json": {"base"},
    "sys": {"base"},
    "base": set(),
}
EVERY_MODULE = set(ALLOWED) | {"cli"}
ALLOWED.update({"cli": EVERY_MODULE, "main.cpp": EVERY_MODULE})

# Headers of the build itself, made from src/*.h.in, which any module may include.
BUILD_HEADERS = {"platform.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
MODULE_CALL = re.compile(r"^vq_module\((\w+)([^)]*)\)", re.MULTILINE)


def check(root, show_graph):
    src = root / "src"
    modules = {p.name for p in src.iterdir() if p.is_dir()}
    edges = set()
    problems = {}  # what is wrong -> the places that show it, in the order found

    def bad(user, used, place):
        problems.setdefault(f"{user} -> {used} is not an allowed edge", []).append(place)

    for module in sorted(modules - set(ALLOWED)):
        problems[f"src/{module}/ is a module the graph does not name"] = []

    files = sorted(p for p in src.rglob("*") if p.suffix in {".cpp", ".hpp", ".h", ".in"} and p.is_file())
    for path in files:
        user = path.relative_to(src).parts[0]  # a file at the top of src/ is a module of its own
        text = path.read_text(encoding="utf-8")
        for match in INCLUDE.finditer(text):
            name = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            place = f"{path.relative_to(root)}:{line} includes \"{name}\""
            if name in BUILD_HEADERS:
                continue
            parts = pathlib.PurePosixPath(name).parts
            if len(parts) < 2 or parts[0] not in modules:
                problems.setdefault("modules include each other as \"module/file\"", []).append(place)
                continue
            used = parts[0]
            if used == user:
                continue
            edges.add((user, used))
            if used not in ALLOWED.get(user, set()):
                bad(user, used, place)

    cmake = src / "CMakeLists.txt"
    for match in MODULE_CALL.finditer(cmake.read_text(encoding="utf-8")):
        user = match.group(1)
        for used in re.findall(r"\bvq_(\w+)", match.group(2)):
            if used in modules and used not in ALLOWED.get(user, set()):
                bad(user, used, f"{cmake.relative_to(root)}: vq_{user} links vq_{used}")

    if show_graph:
        for user, used in sorted(edges):
            print(f"{user} -> {used}")
    for problem, places in problems.items():
        print(f"layer check: {problem}", file=sys.stderr)
        for place in places:
            print(f"  {place}", file=sys.stderr)
    return not problems


if __name__ == "__main__":
    args = sys.argv[1:]
    show_graph = "--graph" in args
    args = [a for a in args if a != "--graph"]
    root = pathlib.Path(args[0]) if args else pathlib.Path(__file__).resolve().parent.parent
    sys.exit(0 if check(root, show_graph) else 1)
