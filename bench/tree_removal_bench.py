#!/usr/bin/env python3
"""Removal of deep directory chains: this tree's remove_tree against another revision's and `rm -rf`.

Each side is a whole process that removes one freshly made chain (DEPTH directories, one inside the other,
made by descriptors): build/bin/tree_removal_driver (this tree), the same driver built from the baseline
revision's tree_removal.cc (git, default `main`; this script compiles it against the build's libraries),
and `rm -rf`. The chains lie in --where (default /dev/shm, memory: the disk's own costs stay out of the
figures), once on the plain file system and, when run as root, once below a bind mount of a directory of
it (made in a private mount namespace), the case of a service whose unit has ReadWritePaths= or of a
container's volume, where the kernel checks each ".." by walking up to the mount's root. The sides
alternate run by run; the medians of wall and CPU (user + system) seconds are printed with the ratio to
`rm -rf`.

    bench/tree_removal_bench.py [--build-dir build] [--baseline main] [--depths 10000 20000] [--runs 5]
"""

import argparse
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parents[1]
IN_NAMESPACE = "CAIRNVAULT_BENCH_IN_NAMESPACE"


def build_baseline(build_dir, revision, out_dir):
    """The driver built with the baseline revision's tree_removal.{h,cc}."""
    # Older revisions kept the files at the top of cairnvault/src; the baseline's copies are written under
    # both names, ahead of the tree's own on the include path, so the driver and the baseline meet them.
    (out_dir / "backup_area").mkdir(exist_ok=True)
    for name in ("tree_removal.h", "tree_removal.cc"):
        text = None
        for folder in ("backup_area/", ""):
            shown = subprocess.run(["git", "-C", str(SOURCE), "show", f"{revision}:cairnvault/src/{folder}{name}"],
                                   capture_output=True)
            if shown.returncode == 0:
                text = shown.stdout
                break
        if text is None:
            raise SystemExit(f"no {name} in {revision}")
        (out_dir / name).write_bytes(text)
        (out_dir / "backup_area" / name).write_bytes(text)
    driver = out_dir / "baseline_driver"
    subprocess.run(["g++", "-std=c++23", "-O2", f"-I{out_dir}", f"-I{SOURCE}/cairnvault/src",
                    f"-I{SOURCE}/cairnshared/include", str(out_dir / "tree_removal.cc"),
                    str(SOURCE / "bench" / "tree_removal_driver.cc"),
                    str(build_dir / "cairnshared" / "libcairnshared.a"), "-lfmt", "-o", str(driver)], check=True)
    return driver


def make_chain(parent, depth):
    """parent/top/d/d/… DEPTH directories deep, made relative to descriptors (the path is too long to name)."""
    parent.mkdir(parents=True, exist_ok=True)
    current = os.open(parent, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(depth):
        name = "top" if level == 0 else "d"
        os.mkdir(name, dir_fd=current)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=current)
        os.close(current)
        current = below
    os.close(current)


def timed(command):
    """Wall and CPU (user + system) seconds of one run of the command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def measure(place, depth, sides, runs):
    figures = {name: ([], []) for name in sides}
    names = list(sides)
    for run in range(runs):
        for name in names[run % len(names):] + names[:run % len(names)]:
            make_chain(place, depth)
            wall, cpu = timed(sides[name](place))
            if (place / "top").exists():
                raise SystemExit(f"{name} left the chain behind")
            figures[name][0].append(wall)
            figures[name][1].append(cpu)
    return {name: (statistics.median(w), statistics.median(c)) for name, (w, c) in figures.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=pathlib.Path, default=SOURCE / "build")
    parser.add_argument("--baseline", default="main")
    parser.add_argument("--depths", type=int, nargs="+", default=[10000, 20000])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--where", type=pathlib.Path, default=pathlib.Path("/dev/shm"))
    args = parser.parse_args()
    if os.geteuid() == 0 and IN_NAMESPACE not in os.environ:
        # Again in a mount namespace of its own, where the bind mount shows to nobody else.
        os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv,
                   dict(os.environ, **{IN_NAMESPACE: "1"}))

    work = pathlib.Path(tempfile.mkdtemp(prefix="tree-removal-bench-", dir=args.where))
    try:
        baseline = build_baseline(args.build_dir.resolve(), args.baseline, work)
        current = args.build_dir.resolve() / "bin" / "tree_removal_driver"
        sides = {
            "this tree": lambda place: [str(current), str(place), "top"],
            f"baseline {args.baseline}": lambda place: [str(baseline), str(place), "top"],
            "rm -rf": lambda place: ["rm", "-rf", str(place / "top")],
        }
        places = {"plain": work / "plain"}
        if IN_NAMESPACE in os.environ:
            (work / "source").mkdir()
            (work / "mounted").mkdir()
            subprocess.run(["mount", "--bind", str(work / "source"), str(work / "mounted")], check=True)
            places["bind mount"] = work / "mounted" / "trees"
        print(f"{'depth':>6} {'place':<11} {'side':<16} {'wall s':>8} {'cpu s':>8} {'cpu / rm':>9}")
        for depth in args.depths:
            for place_name, place in places.items():
                medians = measure(place, depth, sides, args.runs)
                rm_cpu = medians["rm -rf"][1]
                for name, (wall, cpu) in medians.items():
                    print(f"{depth:>6} {place_name:<11} {name:<16} {wall:8.2f} {cpu:8.2f} {cpu / rm_cpu:9.2f}",
                          flush=True)
    finally:
        if IN_NAMESPACE in os.environ:
            subprocess.run(["umount", "--lazy", str(work / "mounted")], check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
