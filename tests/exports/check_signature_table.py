#!/usr/bin/env python3
"""The signature table share/velmor_dynload/exports.tsv against the header.

  check_signature_table.py --header include/velmor_dynload.h --table share/velmor_dynload/exports.tsv
  check_signature_table.py --self-test --header ... --table ...

Every declaration of the header has the one form
  VELMOR_DYNLOAD_API <return> <name>(<type> <name>, ...) VELMOR_NOEXCEPT;
on one line, so a regular expression reads it. The table must list the same
exports in the header's order, each with the header's return and parameter
types and a known family. --self-test spoils a copy of the table in each way
the check must catch and fails if one passes.
"""
import argparse
import re
import sys

FAMILIES = {"registration", "scalar", "element", "pointer", "copy", "collection", "trace", "literal",
            "console", "audio", "asset", "storage", "clipboard", "graphics", "text", "composite", "clock",
            "math", "hook", "code_swap", "version"}
DECL = re.compile(r"^VELMOR_DYNLOAD_API (?P<ret>[A-Za-z_0-9 ]+?\**) ?(?P<name>[a-z_0-9]+)\((?P<params>[^()]*)\)"
                  r" VELMOR_NOEXCEPT;$")
PARAM = re.compile(r"^(?P<type>(const )?[A-Za-z_0-9]+( ?\*)*) ?(?P<name>[a-z_0-9]+)$")


def spell(c_type):
    """A type as the table writes it: no space before a '*'."""
    return re.sub(r"\s*\*", "*", " ".join(c_type.split()))


def header_signatures(text):
    sigs, errors = [], []
    for n, line in enumerate(text.splitlines(), 1):
        if not line.startswith("VELMOR_DYNLOAD_API"):
            continue
        m = DECL.match(line)
        if not m:
            errors.append(f"header line {n} is not of the one declaration form: {line}")
            continue
        params = m.group("params").strip()
        if params == "void":
            types = ["void"]
        else:
            types = []
            for p in params.split(","):
                pm = PARAM.match(p.strip())
                if not pm:
                    errors.append(f"header line {n}: parameter '{p.strip()}' is not '<type> <name>'")
                    break
                types.append(spell(pm.group("type")))
        sigs.append((m.group("name"), spell(m.group("ret")), ",".join(types)))
    return sigs, errors


def table_rows(text):
    rows, errors = [], []
    if "\r" in text:
        errors.append("table has CR characters (LF line ends only)")
    for n, line in enumerate(text.split("\n"), 1):
        if line == "" or line.startswith("#"):
            continue
        cols = line.split("\t")
        if len(cols) != 4 or any(c == "" or c != c.strip() for c in cols):
            errors.append(f"table line {n} does not have 4 tab-separated columns: {line!r}")
            continue
        if cols[3] not in FAMILIES:
            errors.append(f"table line {n}: unknown family '{cols[3]}' (known: {', '.join(sorted(FAMILIES))})")
        rows.append(tuple(cols))
    return rows, errors


def compare(header_text, table_text):
    sigs, errors = header_signatures(header_text)
    rows, table_errors = table_rows(table_text)
    errors += table_errors
    if not sigs:
        errors.append("header declares no export")
    if len(rows) != len(sigs):
        errors.append(f"table lists {len(rows)} exports, the header declares {len(sigs)}")
    by_name = {r[0]: r for r in rows}
    if len(by_name) != len(rows):
        errors.append("table lists an export twice")
    for sig in sigs:
        row = by_name.get(sig[0])
        if row is None:
            errors.append(f"table lacks {sig[0]}: want {chr(9).join(sig)}\t<family>")
        elif row[1:3] != sig[1:3]:
            errors.append(f"{sig[0]}: table says {row[1]} ({row[2]}), the header {sig[1]} ({sig[2]})")
    declared = {s[0] for s in sigs}
    for row in rows:
        if row[0] not in declared:
            errors.append(f"table lists {row[0]}, which the header does not declare")
    if not errors and [r[0] for r in rows] != [s[0] for s in sigs]:
        errors.append("table is not in the header's order")
    return errors


def self_test(header_text, table_text):
    lines = table_text.split("\n")
    first = next(i for i, l in enumerate(lines) if l and not l.startswith("#"))
    row = lines[first].split("\t")
    with_params = next(i for i, l in enumerate(lines) if l and not l.startswith("#") and "," in l.split("\t")[2])

    def edit(i, col, value):
        spoilt = list(lines)
        cols = spoilt[i].split("\t")
        cols[col] = value
        spoilt[i] = "\t".join(cols)
        return "\n".join(spoilt)

    params = lines[with_params].split("\t")[2].split(",")
    cases = {
        "a row dropped": "\n".join(lines[:first] + lines[first + 1:]),
        "a row twice": "\n".join(lines[:first + 1] + lines[first:]),
        "a name changed": edit(first, 0, row[0] + "_x"),
        "a return type changed": edit(first, 1, "double" if row[1] != "double" else "float"),
        "a parameter dropped": edit(with_params, 2, ",".join(params[:-1])),
        "parameters swapped": edit(with_params, 2, ",".join(params[::-1] if len(set(params)) > 1
                                                              else params + ["int32_t"])),
        "an unknown family": edit(first, 3, "nonesuch"),
        "a column missing": "\n".join(lines[:first] + ["\t".join(row[:3])] + lines[first + 1:]),
        "two rows swapped": "\n".join(lines[:first] + [lines[first + 1], lines[first]] + lines[first + 2:]),
        "CR LF line ends": table_text.replace("\n", "\r\n"),
    }
    header_cases = {
        "an export added to the header": header_text.replace(
            "#endif /* VELMOR_DYNLOAD_H */",
            "VELMOR_DYNLOAD_API void velmor_jit_extra(int32_t id) VELMOR_NOEXCEPT;\n#endif /* VELMOR_DYNLOAD_H */"),
        "a declaration out of form": header_text.replace(" VELMOR_NOEXCEPT;", " VELMOR_NOEXCEPT ;", 1),
    }
    failed = []
    for what, spoilt in cases.items():
        if spoilt == table_text or not compare(header_text, spoilt):
            failed.append(what)
    for what, spoilt in header_cases.items():
        if spoilt == header_text or not compare(spoilt, table_text):
            failed.append(what)
    return failed, len(cases) + len(header_cases)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--header", required=True)
    ap.add_argument("--table", required=True)
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    with open(args.header, encoding="utf-8", newline="") as f:
        header_text = f.read()
    with open(args.table, encoding="utf-8", newline="") as f:
        table_text = f.read()
    errors = compare(header_text, table_text)
    if errors:
        print("\n".join(errors), file=sys.stderr)
        return 1
    if args.self_test:
        failed, n = self_test(header_text, table_text)
        if failed:
            print("check passed a spoilt table or header: " + "; ".join(failed), file=sys.stderr)
            return 1
        print(f"all {n} spoilt copies caught")
    n = sum(1 for l in table_text.split("\n") if l and not l.startswith("#"))
    print(f"exports.tsv: the header's {n} exports, same signatures")
    return 0


if __name__ == "__main__":
    sys.exit(main())
