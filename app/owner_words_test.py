"""Every text of the app that an owner may read says what is true on Linux.

Scans the string literals of the app's product code for the other platform's
names; with --help-of PROGRAM, the text `PROGRAM --help` prints, where the
switch names count too (the other platform's names in any case, and "xpc"). Wire ids, file layouts and values from outside (a chip's name) are not
words the owner reads: they are allowed one by one below, each with why.
"""
import os
import pathlib
import re
import subprocess
import sys

WORDS = re.compile(r"\b(Mac|macOS|FileVault|Apple|Neural Engine|ANE|System Settings)\b")
# A C++ string literal (ordinary, u8, raw strings are not used for texts here).
LITERAL = re.compile(r'(?:u8)?"((?:[^"\\\n]|\\.)*)"')

ALLOWED = {
    # The voice packs' folder inside a published Kokoro snapshot.
    "ANE/",
    # A chip name from /proc/cpuinfo or the capability wire, compared, not shown.
    "Apple",
    # Workload and lane ids on the wire.
    "apple_translate",
}


def literals(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    # Comments are the developers' words, not the owner's.
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    for number, line in enumerate(text.splitlines(), 1):
        for match in LITERAL.finditer(line):
            yield number, match.group(1)


def product_files(root):
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        name = path.name
        if name.endswith("_test.cpp") or "test_support" in name or "benchmark" in name or name.startswith("bench_"):
            continue
        yield path


# In the help every word is the owner's: switch names are lower case.
HELP_WORDS = re.compile(r"(?<![A-Za-z])(mac|macos|filevault|apple|neural.engine|ane|system.settings|xpc)(?![A-Za-z])",
                        re.IGNORECASE)


def scan_help(program):
    run = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30,
                         env={**os.environ, "QT_QPA_PLATFORM": "offscreen"})
    if run.returncode != 0 or "usage:" not in run.stdout:
        print(f"{program} --help failed ({run.returncode}): {run.stderr[:200]}")
        return 1
    found = [f"--help:{number}: \"{word.group(0)}\" in \"{line.strip()[:100]}\""
             for number, line in enumerate(run.stdout.splitlines(), 1) for word in HELP_WORDS.finditer(line)]
    for line in found:
        print(line)
    print(f"{len(found)} help lines name the other platform" if found else "the help names no other platform")
    return 1 if found else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--help-of":
        return scan_help(sys.argv[2])
    root = pathlib.Path(sys.argv[1])
    found = []
    for path in product_files(root):
        for number, literal in literals(path):
            if literal in ALLOWED:
                continue
            for word in WORDS.finditer(literal):
                found.append(f"{path.relative_to(root.parent)}:{number}: \"{word.group(0)}\" in \"{literal[:100]}\"")
    for line in found:
        print(line)
    print(f"{len(found)} texts name the other platform" if found else "no text names the other platform")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
