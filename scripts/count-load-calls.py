#!/usr/bin/env python3
"""Counts the calls tavrel_helper.dll makes into other DLLs during one load and unload.

Runs the sample host under Wine's relay trace in a scratch project and keeps the calls whose
return address lies inside the library's image, so the host's and Wine's own calls are left
out. Usage: scripts/count-load-calls.py [BUILD_DIR]   (default build/windows, already built)
"""
import collections
import os
import re
import subprocess
import sys
import tempfile

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/windows")
dll = os.path.join(build, "tavrel_helper.dll")
headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", dll], capture_output=True, text=True).stdout
image_size = int(re.search(r"SizeOfImage\s+([0-9a-fA-F]+)", headers).group(1), 16)

with tempfile.TemporaryDirectory() as project:
    os.makedirs(os.path.join(project, "datafiles"))
    os.makedirs(os.path.join(project, "tools", "host"))
    with open(os.path.join(project, "datafiles", "build.txt"), "wb") as file:
        file.write(b"41$")
    trace = subprocess.run([os.path.join(build, "wine-run"), os.path.join(build, "tavrel_host.exe"), "load", "unload"],
                           cwd=os.path.join(project, "tools", "host"), capture_output=True, text=True,
                           errors="replace", env=dict(os.environ, TAVREL_WINEDEBUG="+relay,+loaddll")).stderr
    subprocess.run([os.path.join(build, "wine-prefix"), "cleanup"])

base = int(re.search(r'Loaded L"[^"]*tavrel_helper\.dll" at ([0-9A-Fa-f]+)', trace).group(1), 16)
calls = collections.Counter()
for line in trace.splitlines():
    call = re.match(r"[0-9a-f]+:Call ([\w.]+)\(.*\) ret=([0-9a-f]+)$", line)
    if call and base <= int(call.group(2), 16) < base + image_size:
        calls[call.group(1)] += 1
for name, count in sorted(calls.items(), key=lambda item: (-item[1], item[0])):
    print(f"{count:4} {name}")
print(f"{sum(calls.values()):4} in all")
