#!/usr/bin/env python3
"""Doxygen input filter for Orvik's public headers.

The headers document declarations with plain `//` comments. Doxygen reads
only its own comment forms, so this filter rewrites, on the fly, each block of
`//` lines that directly precedes a declaration into `///` lines, and a `//`
comment at the end of a member's line into `///<`. File comments (followed by
`#pragma once` or an include), comments before a blank line and `// NOLINT`
notes stay as they are. One-line friend declarations are blanked: they are
no API of the class (a befriended function is documented where it is
declared), and Doxygen would list them as undocumented members. Text that Doxygen would take for its own markup
(backslashes, `@`, `<`, `&`, `#`, `%`) is escaped in the rewritten lines.

Usage (Doxygen's INPUT_FILTER): doxygen_filter.py FILE  -> filtered FILE on stdout
"""

import re
import sys

COMMENT = re.compile(r"^(\s*)//(?!/)\s?(.*)$")
TRAILING = re.compile(r"^(\s*[^/\s].*?[;,{])(\s+)//(?!/)\s?(.*)$")
FRIEND = re.compile(r"^\s*friend\b[^{]*;\s*(//.*)?$")
SKIP_AFTER = re.compile(r"^\s*(#|}|$)")
RUN_END = re.compile(r"^\s*(//|}|$|public:|private:|protected:|#)")
OPENS_SCOPE = re.compile(r"^\s*(template\s*<.*>\s*)?(class|struct|union|enum|namespace)\b")


def declaration_run(lines, j):
    """Number of declarations from line j up to a blank line, a comment or a
    closing brace, or 0 when the run holds a class, an enum or a namespace
    (their members are documented on their own)."""
    count = 0
    depth = 0
    n = len(lines)
    while j < n and not (depth == 0 and RUN_END.match(lines[j])):
        code = lines[j].split("//")[0]
        if depth == 0 and OPENS_SCOPE.match(code):
            return 0
        depth += code.count("{") + code.count("(") - code.count("}") - code.count(")")
        if depth == 0 and code.rstrip().endswith((";", "}")):
            count += 1
        j += 1
    return count


def escape(text: str) -> str:
    # Code spans (`...`) are shown as written; only the prose around them is escaped.
    parts = text.split("`")
    for k in range(0, len(parts), 2):
        parts[k] = re.sub(r"([\\@<>&#%$])", r"\\\1", parts[k])
    return "`".join(parts)


def trailing_ok(code: str, text: str) -> bool:
    # Members and enumerators, not statements inside inline function bodies.
    if text.startswith("NOLINT") or "(" in code and code.rstrip().endswith("{"):
        return False
    return True


def filter_lines(lines):
    out = []
    i = 0
    n = len(lines)
    while i < n:
        if FRIEND.match(lines[i]):
            out.append("\n")
            i += 1
            continue
        m = COMMENT.match(lines[i])
        if not m:
            t = TRAILING.match(lines[i])
            if t and trailing_ok(t.group(1), t.group(3)) and not t.group(1).lstrip().startswith("#"):
                out.append(f"{t.group(1)}{t.group(2)}///< {escape(t.group(3))}\n")
            else:
                out.append(lines[i])
            i += 1
            continue
        j = i
        while j < n and COMMENT.match(lines[j]):
            j += 1
        block = lines[i:j]
        follows = lines[j] if j < n else ""
        if SKIP_AFTER.match(follows) or any("NOLINT" in b for b in block):
            out.extend(block)
        else:
            indent = COMMENT.match(block[0]).group(1)
            # A comment over several declarations in a row documents each of
            # them (a member group; DISTRIBUTE_GROUP_DOC hands its text on).
            grouped = declaration_run(lines, j) > 1
            if grouped:
                out.append(f"{indent}///@{{\n")
            for b in block:
                bm = COMMENT.match(b)
                out.append(f"{bm.group(1)}/// {escape(bm.group(2))}\n")
            if grouped:
                k = j
                depth = 0
                while k < n and not (depth == 0 and RUN_END.match(lines[k])):
                    code = lines[k].split("//")[0]
                    depth += code.count("{") + code.count("(") - code.count("}") - code.count(")")
                    k += 1
                out.extend(filter_lines(lines[j:k]))
                out.append(f"{indent}///@}}\n")
                j = k
        i = j
    return out


def main() -> int:
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.readlines()
    sys.stdout.write("".join(filter_lines(lines)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
