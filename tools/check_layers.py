#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer its own layer may not use, or when code
outside the definition layer reads the definition parser's stored fields (its members named _*):
the forecast run reads the parser's typed hand-off (definition/run_settings.hpp) and accessors."""
import pathlib
import re
import sys

ALLOWED = {
    "core": set(),
    "platform": {"core"},
    "expr": {"core"},
    "population": {"core", "platform"},
    "model": {"core", "expr", "population"},
    "calibration": {"core"},
    "scoring": {"core"},
    # the filter runs the engine from a given state; it knows nothing of definitions or runs
    "assimilation": {"core", "model"},
    "definition": {"core", "platform", "expr", "population", "model", "calibration"},
    "forecast": {"core", "platform", "expr", "population", "model", "calibration", "assimilation", "definition"},
    "hub": {"core", "platform", "expr", "population", "model", "calibration", "assimilation", "scoring", "definition", "forecast"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z_]+)/')

PARSER_HEADER = pathlib.Path("definition") / "parser.hpp"
PARSER_CLASS = re.compile(r"\bclass\s+SimulationDefinitionParser\b[^{;]*\{(.*?)\n\};", re.S)
# a member declaration ending in its name: "Type _name;", "Type _name = ...;" or "... _name(" for a function
MEMBER = re.compile(r"\b(_[A-Za-z0-9_]+)\s*(?:;|=|\{|\()")
# folders beside src/ whose code uses the layers like the forecast layer does
USERS = ("apps", "bench", "fuzz")


def parser_members(root: pathlib.Path) -> set:
    """The names of the parser's members that start with an underscore."""
    header = root / PARSER_HEADER
    if not header.exists():
        return set()
    body = PARSER_CLASS.search(header.read_text(errors="replace"))
    if not body:
        return set()
    code = "\n".join(line.split("//", 1)[0] for line in body.group(1).splitlines())
    return set(MEMBER.findall(code))


def parser_field_reads(root: pathlib.Path) -> list:
    """Lines outside src/definition that reach into the parser's underscore members."""
    members = parser_members(root)
    if not members and (root / PARSER_HEADER).exists():
        # the rule would pass on anything: say so rather than check nothing
        return [f"{root / PARSER_HEADER}: no SimulationDefinitionParser members named _* found; update check_layers.py"]
    if not members:
        return []
    names = "|".join(sorted(re.escape(m) for m in members))
    access = re.compile(r"(?:\.|->|\bSimulationDefinitionParser\s*::)\s*(" + names + r")\b")
    files = [p for p in sorted(root.rglob("*")) if p.relative_to(root).parts[0] != "definition"]
    for folder in USERS:
        files += sorted((root.parent / folder).rglob("*"))
    bad = []
    for path in files:
        if path.suffix not in (".hpp", ".cpp", ".h"):
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = access.search(line.split("//", 1)[0])
            if m:
                bad.append(f"{path}:{number}: reads the definition parser's field '{m.group(1)}' outside "
                           "src/definition; use definition::read_run_settings or the parser's accessors")
    return bad


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    bad = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h"):
            continue
        layer = path.relative_to(root).parts[0]
        allowed = ALLOWED.get(layer, set()) | {layer}
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if m and m.group(1) in ALLOWED and m.group(1) not in allowed:
                bad.append(f"{path}:{number}: layer '{layer}' may not include '{m.group(1)}/'")
    bad += parser_field_reads(root)
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
