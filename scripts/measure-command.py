#!/usr/bin/env python3
"""Times one process of `tavrel_build_number raise` against its floor, a C program that does
the same raise with the C library alone (tools/build_number/raise_floor_posix.c), and one of
`tavrel_build_number --version` against the floor's --version, which prints a line: the start
alone.

Builds the floor with the C compiler (cc, or $CC) against the build's facts, lays out a
scratch project tree whose build file starts at 0$, and starts the command and the floor in
turns, RUNS times each, in that tree, with standard output on /dev/null: first every raise,
then every --version. Each time is a whole process: from the spawn to the reaped exit. It
prints the median and the 10th and 90th percentile of each, and the ratio of the medians. The
raise's ratio holds the store's own work beyond the floor's (its project locks, the reads past
the page cache); the --version's is the start's alone. With --perf it also counts each one's
instructions over 50 runs with perf stat (user and kernel), where perf may count them.

It measures and checks nothing else: no limit fails it, and CI does not run it.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def build_floor(build, scratch):
    floor = os.path.join(scratch, "raise_floor")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "build_number",
                          "raise_floor_posix.c")
    facts = os.path.join(build, "facts")
    sys.path.insert(0, facts)
    import tavrel_facts  # noqa: E402  (the build's own facts, found only now)
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-std=c11", "-I", facts,
                    f'-DTAVREL_BUILD_PATH="{tavrel_facts.BUILD_PATH}"', source, "-o", floor], check=True)
    return floor, tavrel_facts.BUILD_PATH


def lay_out_project(scratch, build_path):
    """A working directory from which build_path leads to a build file holding 0$."""
    ups = build_path.split("/").count("..")
    working = os.path.join(scratch, "project", *(["w"] * ups))
    os.makedirs(working)
    file = os.path.normpath(os.path.join(working, build_path))
    os.makedirs(os.path.dirname(file), exist_ok=True)
    with open(file, "wb") as out:
        out.write(b"0$")
    return working


def one_process(program, word, null):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(program, [program, word], os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"measure-command: {program} {word} failed (exit status {os.waitstatus_to_exitcode(status)})")
    return elapsed


def summary(times):
    ordered = sorted(times)
    at = lambda share: ordered[min(len(ordered) - 1, int(share * len(ordered)))] / 1000
    return statistics.median(times) / 1000, at(0.1), at(0.9)


def perf_instructions(program, working, runs):
    """Instructions of one process, user and kernel, the mean of `runs`; None where perf cannot."""
    if shutil.which("perf") is None:
        return None
    done = subprocess.run(["perf", "stat", "-x,", "-e", "instructions", "-r", str(runs), program, "raise"],
                          cwd=working, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in done.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("instructions") and fields[0].strip().isdigit():
            return int(fields[0])
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    parser.add_argument("build", nargs="?", default="build/native",
                        help="a native build, already built (default build/native)")
    parser.add_argument("--command", help="the command to time (default BUILD/tavrel_build_number)")
    parser.add_argument("--runs", type=int, default=500, help="processes of each (default 500)")
    parser.add_argument("--perf", action="store_true", help="count instructions with perf stat too")
    arguments = parser.parse_args()
    if arguments.runs < 1:
        parser.error("--runs takes a whole number from 1")
    build = os.path.abspath(arguments.build)
    command = os.path.abspath(arguments.command or os.path.join(build, "tavrel_build_number"))
    if not os.path.exists(command):
        sys.exit(f"measure-command: no {command}: build the native preset first")
    with tempfile.TemporaryDirectory() as scratch:
        floor, build_path = build_floor(build, scratch)
        working = lay_out_project(scratch, build_path)
        os.chdir(working)
        null = os.open(os.devnull, os.O_WRONLY)
        programs = {"command": command, "floor": floor}
        for word in ("raise", "--version"):
            times = {name: [] for name in programs}
            for name in programs:  # one of each first, so that both start from the page cache
                one_process(programs[name], word, null)
            for _ in range(arguments.runs):
                for name, program in programs.items():
                    times[name].append(one_process(program, word, null))
            print(f"{word}:")
            for name in programs:
                median, low, high = summary(times[name])
                print(f"  {name:8} median {median:8.1f} us   10% {low:8.1f} us   90% {high:8.1f} us   ({programs[name]})")
            ratio = statistics.median(times["command"]) / statistics.median(times["floor"])
            print(f"  ratio    {ratio:.3f} (median of {arguments.runs} processes each, in turns)")
        if arguments.perf:
            counts = {name: perf_instructions(program, working, 50) for name, program in programs.items()}
            if None in counts.values():
                print("instructions: perf stat cannot count them here")
            else:
                print(f"instructions command {counts['command']}  floor {counts['floor']}  "
                      f"ratio {counts['command'] / counts['floor']:.3f}")


if __name__ == "__main__":
    main()
