#!/usr/bin/python3
"""Writes the engine's Unicode tables (a C++ source) from the Unicode Character Database.

Usage: gen_unicode_tables.py UCD_DIR OUTPUT.cpp

Reads UnicodeData.txt, SpecialCasing.txt, PropList.txt and DerivedCoreProperties.txt. Classes
become sorted lists of inclusive ranges; case mappings become runs of code points that map by a
fixed offset (every code point, or every second one), plus a table of the unconditional
one-to-many mappings from SpecialCasing.txt.
"""
import os
import re
import sys


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield line


def read_version(path):
    with open(path, encoding="utf-8") as f:
        m = re.search(r"-(\d+\.\d+\.\d+)\.txt", f.readline())
    if not m:
        sys.exit(f"{path}: no version on the first line")
    return m.group(1)


def property_ranges(path, name):
    cps = set()
    for line in read_lines(path):
        fields = [x.strip() for x in line.split(";")]
        if fields[1] != name:
            continue
        lo, _, hi = fields[0].partition("..")
        cps.update(range(int(lo, 16), int(hi or lo, 16) + 1))
    if not cps:
        sys.exit(f"{path}: property {name} not found")
    return cps


def read_unicode_data(path):
    """Returns ({cp: category}, {cp: simple upper}, {cp: simple lower})."""
    category, upper, lower = {}, {}, {}
    first = None
    for line in read_lines(path):
        f = line.split(";")
        cp = int(f[0], 16)
        if f[1].endswith(", First>"):
            first = cp
            continue
        if f[1].endswith(", Last>"):
            for c in range(first, cp + 1):
                category[c] = f[2]
            continue
        category[cp] = f[2]
        if f[12]:
            upper[cp] = int(f[12], 16)
        if f[13]:
            lower[cp] = int(f[13], 16)
    return category, upper, lower


def read_special_casing(path):
    """Unconditional entries only: ({cp: [upper...]}, {cp: [lower...]})."""
    upper, lower = {}, {}
    for line in read_lines(path):
        f = [x.strip() for x in line.split(";")]
        if len(f) > 4 and f[4]:
            continue  # conditional (language or context): not applied
        cp = int(f[0], 16)
        lo = [int(x, 16) for x in f[1].split()]
        up = [int(x, 16) for x in f[3].split()]
        lower[cp] = lo
        upper[cp] = up
    return upper, lower


def to_ranges(cps):
    out = []
    for cp in sorted(cps):
        if out and out[-1][1] + 1 == cp:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def case_runs(mapping):
    """Groups single-code-point mappings into runs (first, last, stride, delta) that never
    interleave: a stride-2 run only skips code points that have no mapping."""
    runs = []
    for cp in sorted(mapping):
        delta = mapping[cp] - cp
        if runs:
            first, last, stride, d = runs[-1]
            if d == delta:
                if stride == 1 and cp == last + 1:
                    runs[-1][1] = cp
                    continue
                if cp == last + 2 and (last + 1) not in mapping and (stride == 2 or first == last):
                    runs[-1][1] = cp
                    runs[-1][2] = 2
                    continue
        runs.append([cp, cp, 1, delta])
    return runs


def emit_ranges(out, name, ranges):
    out.append(f"const CodeRange {name}[] = {{")
    for lo, hi in ranges:
        out.append(f"    {{0x{lo:04X}, 0x{hi:04X}}},")
    out.append("};")
    out.append(f"const size_t {name}_count = {len(ranges)};")
    out.append("")


def emit_case(out, name, simple, special):
    # The full mapping: SpecialCasing's unconditional entry where there is one, else the simple
    # mapping of UnicodeData.txt.
    full = {cp: [m] for cp, m in simple.items()}
    full.update(special)
    singles = {cp: m[0] for cp, m in full.items() if len(m) == 1 and m[0] != cp}
    multi = {cp: m for cp, m in full.items() if len(m) > 1}
    runs = case_runs(singles)
    out.append(f"const CaseRun {name}_runs[] = {{")
    for first, last, stride, delta in runs:
        if last - first > 0xFFFF:
            sys.exit("case run too long")
        out.append(f"    {{0x{first:04X}, {last - first}, {stride}, {delta}}},")
    out.append("};")
    out.append(f"const size_t {name}_runs_count = {len(runs)};")
    out.append(f"const SpecialCase {name}_special[] = {{")
    for cp in sorted(multi):
        m = multi[cp]
        if len(m) > 3:
            sys.exit("special casing longer than 3")
        padded = m + [0] * (3 - len(m))
        out.append(f"    {{0x{cp:04X}, {{{', '.join(f'0x{x:04X}' for x in padded)}}}}},")
    out.append("};")
    out.append(f"const size_t {name}_special_count = {len(multi)};")
    out.append("")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ucd, output = sys.argv[1], sys.argv[2]
    path = lambda n: os.path.join(ucd, n)
    version = read_version(path("DerivedCoreProperties.txt"))
    category, upper, lower = read_unicode_data(path("UnicodeData.txt"))
    special_upper, special_lower = read_special_casing(path("SpecialCasing.txt"))
    white_space = property_ranges(path("PropList.txt"), "White_Space")
    alphabetic = property_ranges(path("DerivedCoreProperties.txt"), "Alphabetic")
    # Context of the final-sigma rule in lower-casing.
    cased = property_ranges(path("DerivedCoreProperties.txt"), "Cased")
    case_ignorable = property_ranges(path("DerivedCoreProperties.txt"), "Case_Ignorable")
    numeric = {cp for cp, cat in category.items() if cat in ("Nd", "Nl", "No")}

    out = [
        f"// Generated by scripts/gen_unicode_tables.py from the Unicode Character Database {version}.",
        "// Do not edit.",
        '#include "unicode/tables.h"',
        "",
        "namespace quorvel::unicode::tables {",
        "",
        f'const char kUnicodeVersion[] = "{version}";',
        "",
    ]
    emit_ranges(out, "white_space", to_ranges(white_space))
    emit_ranges(out, "alphabetic", to_ranges(alphabetic))
    emit_ranges(out, "numeric", to_ranges(numeric))
    emit_ranges(out, "cased", to_ranges(cased))
    emit_ranges(out, "case_ignorable", to_ranges(case_ignorable))
    emit_case(out, "upper", upper, special_upper)
    emit_case(out, "lower", lower, special_lower)
    out.append("}  // namespace quorvel::unicode::tables")
    text = "\n".join(out) + "\n"
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    # Rewrite only on change, so a rerun does not force a rebuild.
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
