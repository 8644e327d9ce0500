#!/usr/bin/env python3
"""The library's ABI against the baseline committed in abi/.

  check_abi.py [--update] --baseline abi --headers include --source-dir .
               [--so libvelmor_dynload.so] [--dll velmor_dynload.dll]

Compares, each with its baseline file:
  exports.txt            the export names: the .so's dynamic symbols and/or
                         the DLL's export name table (the same list for both)
  declarations.txt       the public headers' declarations, comments and
                         layout dropped (the version macros are left out:
                         a release changes them without changing the ABI)
  libvelmor_dynload.abi  libabigail's view of the .so's exported interfaces
                         (abidw; compared with abidiff), from its debug info

--update rewrites the baseline instead: that is how a change is announced,
in the same commit as the change.
"""
import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

ELF_MARKERS = {"_init", "_fini", "_edata", "_end", "__bss_start"}
ABIDW_FLAGS = ["--no-corpus-path", "--no-comp-dir-path", "--no-show-locs", "--no-elf-needed",
               "--drop-private-types", "--exported-interfaces-only"]


def run(cmd):
    try:
        done = subprocess.run(cmd, capture_output=True, text=True)
    except (FileNotFoundError, PermissionError):
        sys.exit(f"check_abi: {cmd[0]} not found (Debian packages binutils, abigail-tools; ./dev setup installs them)")
    return done


def so_exports(nm, so):
    done = run([nm, "-D", "--defined-only", so])
    if done.returncode != 0:
        sys.exit(f"check_abi: {nm} failed on {so}: {done.stderr}")
    names = set()
    for row in done.stdout.splitlines():
        m = re.match(r"^[0-9a-fA-F]+ [A-Za-z] (\S+)$", row)
        if m and m.group(1) not in ELF_MARKERS:
            names.add(m.group(1))
    return sorted(names)


def dll_exports(objdump, dll):
    done = run([objdump, "-p", dll])
    if done.returncode != 0:
        sys.exit(f"check_abi: {objdump} failed on {dll}: {done.stderr}")
    table = done.stdout.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) != 2:
        sys.exit(f"check_abi: {dll} has no export name table")
    names = []
    for row in table[1].splitlines()[1:]:
        m = re.match(r"^\s*\[\s*\d+\] (\S+)$", row)
        if not m:
            break
        names.append(m.group(1))
    return sorted(names)


def declarations(headers):
    """One line per declaration or preprocessor line, prefixed with its header."""
    out = []
    for name in sorted(f for f in os.listdir(headers) if f.endswith(".h")):
        with open(os.path.join(headers, name), encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        pending = ""
        for line in text.splitlines():
            line = " ".join(line.split())
            if line.startswith("#"):
                if re.match(r"#\s*define VELMOR_DYNLOAD_VERSION_", line):
                    continue
                out.append(f"{name}: {line}")
                continue
            pending = f"{pending} {line}".strip()
            # A declaration ends at ';' or at a brace; braces open and close
            # blocks of their own.
            while True:
                m = re.search(r"[;{}]", pending)
                if not m:
                    break
                stmt = pending[:m.end()].strip()
                pending = pending[m.end():].strip()
                if stmt:
                    out.append(f"{name}: {stmt}")
        if pending:
            out.append(f"{name}: {pending}")
    return out


def abi_xml(abidw, so, headers, source_dir):
    done = run([abidw, *ABIDW_FLAGS, "--hd", headers, so])
    if done.returncode != 0:
        sys.exit(f"check_abi: abidw failed on {so}: {done.stderr}")
    # Translation units are named by their source path: keep it relative.
    prefix = os.path.realpath(source_dir).rstrip("/") + "/"
    return done.stdout.replace(f"path='{prefix}", "path='")


def text_diff(what, baseline_path, current):
    try:
        with open(baseline_path, encoding="utf-8") as f:
            baseline = f.read().splitlines()
    except FileNotFoundError:
        return f"{what}: no baseline {baseline_path}\n"
    if baseline == current:
        return ""
    diff = difflib.unified_diff(baseline, current, baseline_path, "(this build)", lineterm="", n=1)
    return f"{what} changed:\n" + "\n".join(diff) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--headers", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--so")
    ap.add_argument("--dll")
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    ap.add_argument("--abidw", default="abidw")
    ap.add_argument("--abidiff", default="abidiff")
    ap.add_argument("--update", action="store_true")
    args = ap.parse_args()
    if not args.so and not args.dll:
        sys.exit("check_abi: give --so, --dll or both")

    exports_path = os.path.join(args.baseline, "exports.txt")
    decls_path = os.path.join(args.baseline, "declarations.txt")
    xml_path = os.path.join(args.baseline, "libvelmor_dynload.abi")
    exports = {}
    if args.so:
        exports[".so"] = so_exports(args.nm, args.so)
    if args.dll:
        exports["DLL"] = dll_exports(args.objdump, args.dll)
    decls = declarations(args.headers)

    if args.update:
        if len({tuple(v) for v in exports.values()}) != 1:
            sys.exit("check_abi: the .so and the DLL export different names; not updating")
        os.makedirs(args.baseline, exist_ok=True)
        with open(exports_path, "w", encoding="utf-8") as f:
            f.write("\n".join(next(iter(exports.values()))) + "\n")
        with open(decls_path, "w", encoding="utf-8") as f:
            f.write("\n".join(decls) + "\n")
        if args.so:
            with open(xml_path, "w", encoding="utf-8") as f:
                f.write(abi_xml(args.abidw, args.so, args.headers, args.source_dir))
        print(f"check_abi: baseline in {args.baseline} updated; commit it with the change "
              "and say what changed in CHANGELOG.md")
        return 0

    report = ""
    for kind, names in exports.items():
        report += text_diff(f"export names of the {kind}", exports_path, names)
    report += text_diff("public header declarations", decls_path, decls)
    if args.so:
        if not os.path.exists(xml_path):
            report += f"ABI of the .so: no baseline {xml_path}\n"
        else:
            with tempfile.TemporaryDirectory() as tmp:
                # Both sides as abidw writes them, with the same relative paths.
                current = os.path.join(tmp, "current.abi")
                with open(current, "w", encoding="utf-8") as f:
                    f.write(abi_xml(args.abidw, args.so, args.headers, args.source_dir))
                done = run([args.abidiff, "--no-show-locs", xml_path, current])
                if done.returncode != 0:
                    report += f"ABI of the .so (abidiff exit status {done.returncode}):\n{done.stdout}{done.stderr}"
    if report:
        sys.stdout.write(report)
        print("\nThe ABI differs from the committed baseline in abi/. If the change is meant, announce it:"
              "\n  ./dev abi --update, a CHANGELOG.md entry, and both committed with the change"
              " (docs/versioning.md).")
        return 1
    what = " and ".join(exports)
    print(f"check_abi: the {what} match the baseline: {len(next(iter(exports.values())))} exports, "
          f"{len(decls)} declaration lines" + (", abidiff clean" if args.so else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
