#!/usr/bin/env python3
"""Counts the calls tavrel_helper.dll makes into other DLLs during one load and unload.

Runs the sample host under Wine's relay trace in a scratch project and keeps the calls whose
return address lies inside the library's image, so the host's and Wine's own calls are left
out. With --floor it counts the floor DLL of tools/measure (the least work a durable shared
counter must do, straight on the Windows API, linked with the same mingw runtime) the same way
and gives the ratio, which fails the run (exit status 1) past its limit.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

RATIO_LIMIT = 2.4


def image_size(dll):
    headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", dll], capture_output=True, text=True,
                             check=True).stdout
    return int(re.search(r"SizeOfImage\s+([0-9a-fA-F]+)", headers).group(1), 16)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def count_calls(build, dll):
    """The calls out of `dll` during one load and unload, by name."""
    with tempfile.TemporaryDirectory() as project:
        os.makedirs(os.path.join(project, "datafiles"))
        os.makedirs(os.path.join(project, "tools", "host"))
        with open(os.path.join(project, "datafiles", "build.txt"), "wb") as file:
            file.write(b"41$")
        trace = subprocess.run([os.path.join(build, "wine-run"), os.path.join(build, "tavrel_host.exe"),
                                "--library", windows_path(dll), "load", "unload"],
                               cwd=os.path.join(project, "tools", "host"), capture_output=True, text=True,
                               errors="replace", env=dict(os.environ, TAVREL_WINEDEBUG="+relay,+loaddll")).stderr
        subprocess.run([os.path.join(build, "wine-prefix"), "cleanup"])

    name = re.escape(os.path.basename(dll))
    loaded = re.search(r'Loaded L"[^"]*' + name + r'" at ([0-9A-Fa-f]+)', trace, re.IGNORECASE)
    if not loaded:
        sys.exit(f"count-load-calls.py: the trace shows no load of {dll}")
    base = int(loaded.group(1), 16)
    end = base + image_size(dll)
    calls = collections.Counter()
    for line in trace.splitlines():
        call = re.match(r"[0-9a-f]+:Call ([\w.]+)\(.*\) ret=([0-9a-f]+)$", line)
        if call and base <= int(call.group(2), 16) < end:
            calls[call.group(1)] += 1
    return calls


def print_calls(dll, calls):
    print(dll)
    for name, count in sorted(calls.items(), key=lambda item: (-item[1], item[0])):
        print(f"{count:4} {name}")
    print(f"{sum(calls.values()):4} in all")


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="The build folder must be built already, a Release build with the measuring kit "
               "(TAVREL_MEASURE, as in the windows-measure preset: GCC turns hand-written zero loops into "
               "memset calls only when optimising). The Wine prefix is made by `ctest` in that folder, or by "
               "its wine-prefix script (`BUILD_DIR/wine-prefix setup`).")
    parser.add_argument("build", nargs="?", default="build/windows-measure", metavar="BUILD_DIR",
                        help="a windows build folder (default build/windows-measure)")
    parser.add_argument("--library", metavar="DLL", help="count this DLL instead of BUILD_DIR/tavrel_helper.dll")
    parser.add_argument("--floor", action="store_true",
                        help=f"count BUILD_DIR/tavrel_floor.dll as well and print the ratio (limit {RATIO_LIMIT}, "
                             "past which the run fails)")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    dll = os.path.abspath(args.library or os.path.join(build, "tavrel_helper.dll"))
    for needed in (dll, os.path.join(build, "tavrel_host.exe"), os.path.join(build, "wine-run")):
        if not os.path.exists(needed):
            sys.exit(f"count-load-calls.py: no {needed}: build the windows preset first")
    calls = count_calls(build, dll)
    print_calls(dll, calls)
    if args.floor:
        floor = os.path.join(build, "tavrel_floor.dll")
        if not os.path.exists(floor):
            sys.exit(f"count-load-calls.py: no {floor}: build {build} with TAVREL_MEASURE=ON")
        floor_calls = count_calls(build, floor)
        print()
        print_calls(floor, floor_calls)
        within = sum(calls.values()) <= sum(floor_calls.values()) * RATIO_LIMIT
        ratio = sum(calls.values()) / sum(floor_calls.values())
        print(f"\nratio {sum(calls.values())} / {sum(floor_calls.values())} = {ratio:.2f} "
              f"({'within' if within else 'over'} the limit {RATIO_LIMIT})")
        if not within:
            sys.exit(1)


if __name__ == "__main__":
    main()
