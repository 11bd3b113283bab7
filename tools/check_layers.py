#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer its own layer may not use."""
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
    "definition": {"core", "platform", "expr", "population", "model", "calibration"},
    "forecast": {"core", "platform", "expr", "population", "model", "calibration", "definition"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z_]+)/')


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
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
