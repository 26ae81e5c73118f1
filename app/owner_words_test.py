"""Every text of the app that an owner may read says what is true on Linux.

Scans the string literals of the app's product code for the other platform's
names. Wire ids, file layouts and values from outside (a chip's name) are not
words the owner reads: they are allowed one by one below, each with why.
"""
import pathlib
import re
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


def main():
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
