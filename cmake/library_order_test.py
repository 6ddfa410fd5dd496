#!/usr/bin/env python3
"""Checks the libraries a program names ahead of their usual place (app/shell/CMakeLists.txt):

    library_order_test.py <program> <soname>...

- each library named ahead is one the program loads anyway, one another loaded library needs, so the list
  adds no library to the start;
- no symbol bound at start (every one, as with LD_BIND_NOW) is defined by two loaded libraries, so the
  order cannot change what it binds to. Weak definitions (copies of inline functions) and glibc's own
  libraries, which always come in the same order, aside."""
import os
import re
import subprocess
import sys

GLIBC = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libpthread.so.0", "libdl.so.2"}
STRONG = set("TDBRi")


def loader_output(program, **env):
    done = subprocess.run([program, "--build-identity"], env=dict(os.environ, **env), capture_output=True,
                          text=True, check=True)
    return done.stderr


def needed(path):
    out = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", out)


def strong_definitions(path):
    """name@version (name alone when unversioned) of each strong dynamic definition."""
    out = subprocess.run(["nm", "-D", "--defined-only", "--with-symbol-versions", path], capture_output=True,
                         text=True, check=True).stdout
    found = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[1] in STRONG:
            found.add(fields[2].replace("@@", "@"))
    return found


def main():
    program, ahead = os.path.realpath(sys.argv[1]), sys.argv[2:]
    scope = re.search(r"scope 0: (.*)", loader_output(program, LD_DEBUG="scopes")).group(1).split()
    libraries = [path for path in scope if os.path.realpath(path) != program]
    by_name = {os.path.basename(path): path for path in libraries}
    failures = []

    needed_by_others = set()
    for path in libraries:
        needed_by_others.update(needed(path))
    for soname in ahead:
        if soname not in by_name:
            failures.append(f"{soname} is named ahead but not loaded")
        elif soname not in needed_by_others:
            failures.append(f"{soname} is named ahead but no other loaded library needs it")

    definers = {}
    for path in libraries:
        name = os.path.basename(path)
        if name in GLIBC:
            continue
        for symbol in strong_definitions(path):
            definers.setdefault(symbol, []).append(name)
            definers.setdefault(symbol.split("@")[0], []).append(name)
    bindings = loader_output(program, LD_DEBUG="bindings", LD_BIND_NOW="1")
    checked = set()
    for symbol, version in re.findall(r"binding file \S+ \[\d+\] to \S+ \[\d+\]: \w+ symbol `([^']+)'(?: \[([^]]+)\])?",
                                      bindings):
        key = f"{symbol}@{version}" if version else symbol
        if key in checked:
            continue
        checked.add(key)
        owners = sorted(set(definers.get(key, [])))
        if len(owners) > 1:
            failures.append(f"{key} is defined by {', '.join(owners)}")

    if not checked:
        failures.append("the loader reported no bindings")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
