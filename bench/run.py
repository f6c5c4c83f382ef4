#!/usr/bin/env python3
"""Benchmarks of dorvFS beside the machine's own yardsticks.

One command, from the repository (a fresh Debian machine, as root or with sudo):

    python3 bench/run.py

It installs what is missing (cmake, g++, make, time, libbenchmark-dev, python3-matplotlib),
builds the program and the codec benchmark in build-perf/, generates a synthetic file system
in a work folder (default build-perf/bench-work, removed at the end), runs every measure, prints
one table and writes it to docs/PERFORMANCE.md with docs/performance.png beside it.

Every file-system measure runs the program (A) and its yardstick (B) alternately, with `sync`
before each timed run, and reports medians. Peak memory is the child's maximum resident set
size as /usr/bin/time reports it. `--quick` makes everything small, for trying the script out.
"""

import argparse
import datetime
import glob
import importlib
import json
import os
import platform
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = REPO / "build-perf"
DOCS = REPO / "docs"
MIB = 1 << 20
VERBOSE = False

# ---------------------------------------------------------------------------------------------
# Setup


def have_matplotlib():
    try:
        importlib.invalidate_caches()
        import matplotlib  # noqa: F401
        return True
    except ImportError:
        return False


def installed(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return r.returncode == 0 and "install ok installed" in r.stdout


def ensure_packages():
    need = [p for p in ("cmake", "g++", "make", "time", "libbenchmark-dev", "python3-matplotlib")
            if not installed(p)]
    if not need:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    print("installing:", " ".join(need), flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + need,
                   check=True, env=env)


def use_system_python():
    """The distribution's matplotlib belongs to the distribution's Python: run under that one
    when this interpreter (a pyenv or venv one) cannot import it."""
    system = "/usr/bin/python3"
    if have_matplotlib() or not os.path.exists(system):
        return
    if os.path.realpath(sys.executable) == os.path.realpath(system):
        return
    os.execv(system, [system, str(Path(__file__).resolve())] + sys.argv[1:])


def build():
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release",
                    "-DDORVFS_TESTS=OFF", "-DDORVFS_BENCH=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "-j2", "--target", "dorvFS", "dorvfs_bench"],
                   check=True, stdout=subprocess.DEVNULL)
    return BUILD / "dorvFS", BUILD / "dorvfs_bench"


# ---------------------------------------------------------------------------------------------
# Synthetic file systems

KINDS = [
    ("data/sceneassets/kit", "kit", "rx2"),
    ("data/sceneassets/stadium", "stadium", "rx2"),
    ("data/sceneassets/player", "player", "o"),
    ("data/sceneassets/crowd", "crowd", "rx2"),
    ("data/audio/commentary", "speech", "ast"),
    ("data/ui/textures", "ui", "fsh"),
    ("data/models/ball", "ball", "o"),
    ("data/config", "cfg", "ini"),
]
WORDS = ("kit home away stadium crowd ball player model texture shader light team league cup "
         "goal pass shot keeper defender striker referee whistle grass net post bar corner "
         "penalty match season stats name number colour").split()


def entry_name(rng, i):
    folder, stem, ext = rng.choice(KINDS)
    return f"{folder}/{stem}_{i}_{rng.randrange(4)}.{ext}"


def lognormal_sizes(rng, n, total, sigma=1.8, lo=4, hi=6 * MIB):
    """n sizes spread log-normally between lo and hi bytes, summing to about `total`."""
    raw = [rng.lognormvariate(0.0, sigma) for _ in range(n)]
    scale = total / sum(raw)
    sizes = raw
    for _ in range(30):
        sizes = [min(hi, max(lo, int(r * scale))) for r in raw]
        got = sum(sizes)
        if abs(got - total) <= total // 500:
            break
        scale *= total / got
    return sizes


def game_like_bytes(rng, n):
    """Compressible data: lines of words and numbers mixed with small binary records."""
    parts, size = [], 0
    while size < n:
        if rng.random() < 0.6:
            s = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 12)))
            s += " %d %.3f\r\n" % (rng.randrange(1000), rng.random())
            b = s.encode()
        else:
            b = struct.pack("<4f2H", *(round(rng.uniform(-8, 8), 1) for _ in range(4)),
                            rng.randrange(64), rng.randrange(8))
        parts.append(b)
        size += len(b)
    return b"".join(parts)[:n]


class Pool:
    """Stored forms of entries: random (incompressible) slices, and entries packed by the
    program's own encoder (0x10 0xFB streams), picked by the stored size wanted."""

    def __init__(self, work, exe, rng):
        self.random = os.urandom(16 * MIB)
        src = work / "pool-src"
        dst = work / "pool"
        src.mkdir(parents=True, exist_ok=True)
        dst.mkdir(parents=True, exist_ok=True)
        lines = []
        size, k = 64, 0
        while size <= 4 * MIB:
            (src / f"p{k}").write_bytes(game_like_bytes(rng, size))
            lines.append(f"-cp {dst / f'p{k}'}|c, {src / f'p{k}'}")
            size = int(size * 1.41) + 1
            k += 1
        script = work / "pool.dfs"
        script.write_text("\n".join(lines) + "\n")
        # A script of copies only ends with "No correct actions" (exit 1); the copies stay.
        subprocess.run([str(exe), str(script)], cwd=work, stdout=subprocess.DEVNULL)
        self.packed = []
        for i in range(k):
            data = (dst / f"p{i}").read_bytes()
            if data[:2] != b"\x10\xfb":
                raise SystemExit(f"the program did not compress pool file p{i}")
            self.packed.append(data)
        self.packed.sort(key=len)
        shutil.rmtree(src)
        shutil.rmtree(dst)

    def largest_packed(self):
        return len(self.packed[-1])

    def packed_near(self, size):
        return min(self.packed, key=lambda p: abs(len(p) - size))

    def random_bytes(self, rng, size):
        at = rng.randrange(len(self.random) - size)
        while self.random[at] == 0x10:  # never the packed signature by chance
            at += 1
        return memoryview(self.random)[at:at + size]


def make_entries(rng, pool, n, total, first_id, packed_share=0.3):
    """(name, stored bytes) pairs: n entries of about `total` stored bytes."""
    entries = []
    for i, size in enumerate(lognormal_sizes(rng, n, total)):
        name = entry_name(rng, first_id + i)
        if size <= pool.largest_packed() and rng.random() < packed_share:
            entries.append((name, pool.packed_near(size)))
        else:
            entries.append((name, pool.random_bytes(rng, size)))
    return entries


def round_up(n):
    return (n + 255) // 256 * 256


def write_big(path, entries):
    """A BIG archive laid out as the program builds one: 16-byte header, directory, data at
    multiples of 256, the last entry unpadded."""
    names = [name.encode() for name, _ in entries]
    header = 16 + sum(9 + len(n) for n in names)
    at = round_up(header)
    offsets, end = [], at
    for _, data in entries:
        offsets.append(at)
        end = at + len(data)
        at += round_up(len(data))
    with open(path, "wb") as f:
        f.write(b"BIGF" + struct.pack("<I", end) + struct.pack(">ii", len(entries), header))
        for n, off, (_, data) in zip(names, offsets, entries):
            f.write(struct.pack(">ii", off, len(data)) + n + b"\0")
        f.write(bytes(round_up(header) - header))
        for i, (_, data) in enumerate(entries):
            f.write(data)
            if i + 1 < len(entries):
                f.write(bytes(round_up(len(data)) - len(data)))


def finish_fs(exe, fs_dir, work):
    """Writes a fresh dorv.fat and the header files for the archives already in fs_dir: "-c"
    of an empty folder makes the fresh index, mounts the archives and indexes them."""
    empty = work / "empty-src"
    empty.mkdir(exist_ok=True)
    run_checked([str(exe), "-c", str(empty), str(fs_dir)], work)


def run_checked(cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        raise SystemExit(f"failed ({r.returncode}): {' '.join(cmd)}\n{r.stdout.decode()[-2000:]}")


def make_fs(exe, work, fs_dir, rng, pool, archives, first_id=0, planted=None):
    """A file system of the given archives, each a list of (name, bytes)."""
    if fs_dir.exists():
        shutil.rmtree(fs_dir)
    fs_dir.mkdir(parents=True)
    for slot, entries in enumerate(archives):
        if planted and slot == 0:
            entries = entries[:len(entries) // 2] + [planted] + entries[len(entries) // 2:]
        write_big(fs_dir / f"zdata_{slot:02d}.big", entries)
    finish_fs(exe, fs_dir, work)


# ---------------------------------------------------------------------------------------------
# Timed runs


class Side:
    """One side of a comparison: a command, run in `cwd` after `prep` (untimed)."""

    def __init__(self, label, cmd, cwd, prep=None, check=True):
        self.label, self.cmd, self.cwd, self.prep, self.check = label, cmd, cwd, prep, check
        self.times, self.peaks = [], []


def timed_run(side, memfile):
    if side.prep:
        side.prep()
    subprocess.run(["sync"], check=True)
    cmd = side.cmd() if callable(side.cmd) else side.cmd
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(memfile)] + cmd, cwd=side.cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - t0
    if side.check and r.returncode != 0:
        log = Path(side.cwd) / "dorvFS.log"
        tail = log.read_text(errors="replace")[-1500:] if log.exists() else ""
        raise SystemExit(f"{side.label} failed ({r.returncode}): {cmd}\n"
                         f"{r.stderr.decode()[-500:]}\n{tail}")
    peak_kib = int(memfile.read_text().split()[-1])
    if VERBOSE:
        print(f"  {side.label}: {fmt_time(elapsed)}", flush=True)
    side.times.append(elapsed)
    side.peaks.append(peak_kib / 1024)


def compare(sides, runs, memfile):
    """Runs the sides in turn, the order swapped every round, `runs` rounds."""
    for i in range(runs):
        for side in (sides if i % 2 == 0 else list(reversed(sides))):
            timed_run(side, memfile)
    return [statistics.median(s.times) for s in sides]


def fmt_time(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


# ---------------------------------------------------------------------------------------------
# The measures


def bench_extract_all(exe, work, rng, pool, args, memfile, rows, peaks):
    fs = work / "fs-o"
    n = args.fs_entries
    per = 500
    entries = make_entries(rng, pool, n, args.fs_mib * MIB, 0)
    make_fs(exe, work, fs, rng, pool, [entries[i:i + per] for i in range(0, n, per)])
    stored = sum(p.stat().st_size for p in fs.glob("zdata_*.big"))
    out_a, out_b, out_c = work / "out-o", work / "out-cp", work / "out-cp-files"
    # The same entries as plain files, for the cost of making that many files.
    extracted = work / "extracted"
    extracted.mkdir()
    run_checked([str(exe), "-o", str(fs), str(extracted)], work)

    def prep_a():
        shutil.rmtree(out_a, ignore_errors=True)
        out_a.mkdir()

    def prep_b():
        shutil.rmtree(out_b, ignore_errors=True)

    def prep_c():
        shutil.rmtree(out_c, ignore_errors=True)

    a = Side("-o", [str(exe), "-o", str(fs), str(out_a)], work, prep_a)
    b = Side("cp -r", ["cp", "-r", str(fs), str(out_b)], work, prep_b)
    c = Side("cp -r files", ["cp", "-r", str(extracted), str(out_c)], work, prep_c)
    ta, tb, tc = compare([a, b, c], args.runs, memfile)
    rows.append(("1", f'"-o" of {stored / MIB:.0f} MiB, {n} entries in {len(range(0, n, per))} '
                 f"archives, into a fresh folder", ta, "`cp -r` of the folder", tb, ta / tb,
                 1.3, max(a.peaks)))
    rows.append(("1b", f'the same "-o"', ta, f"`cp -r` of the {n} extracted files (no goal: "
                 "what making that many files costs here)", tc, ta / tc, None, None))
    peaks.append(max(a.peaks))
    for p in (out_a, out_b, out_c, extracted, fs):
        shutil.rmtree(p, ignore_errors=True)


def bench_archive_roads(exe, work, rng, pool, args, memfile, rows, peaks, series):
    """Rebuild (add one small file) and in-place (same-size replacement) on archives of 500
    entries and growing size."""
    small = work / "small-add.bin"
    small.write_bytes(game_like_bytes(rng, 2000))
    inplace_src = work / "inplace-src.bin"
    inplace_src.write_bytes(pool.random_bytes(rng, args.inplace_kib * 1024))
    inplace_name = "data/sceneassets/kit/kit_bench_0.rx2"
    for size_mib in args.sizes:
        fs = work / f"fs-{size_mib}"
        run_dir = work / f"run-{size_mib}"
        run_dir.mkdir(exist_ok=True)
        planted = (inplace_name, pool.random_bytes(rng, args.inplace_kib * 1024))
        entries = make_entries(rng, pool, 499, size_mib * MIB - args.inplace_kib * 1024,
                               100000 * (size_mib + 1))
        make_fs(exe, work, fs, rng, pool, [entries], planted=planted)
        archive = fs / "zdata_00.big"
        stored = archive.stat().st_size

        # Rebuild road: a new name on every run, so every run adds one file.
        counter = [0]

        def add_script(run_dir=run_dir, fs=fs):
            counter[0] += 1
            script = run_dir / "add.dfs"
            script.write_text(f"mountfs {fs}\n-a data/bench/added_{counter[0]}.bin, {small}\n")
            return [str(exe), str(script)]

        first, temp, existing = (run_dir / "copy1.big", run_dir / "copy2.tmp",
                                 run_dir / "copy2.big")

        def prep_cp(first=first, existing=existing, archive=archive):
            if first.exists():
                first.unlink()
            if not existing.exists():
                shutil.copyfile(archive, existing)

        # The rebuild's own road done with standard tools: the entries as files copied into a
        # folder, joined into a new file that replaces the old, the folder deleted.
        unpacked, tools_dir, tools_new = (run_dir / "unpacked", run_dir / "tools",
                                          run_dir / "tools-new.big")
        unpacked.mkdir()
        run_checked([str(exe), "-o", str(fs), str(unpacked)], work)

        def prep_tools(tools_dir=tools_dir, existing=existing, archive=archive):
            shutil.rmtree(tools_dir, ignore_errors=True)
            if not existing.exists():
                shutil.copyfile(archive, existing)

        a = Side("rebuild", add_script, run_dir)
        b = Side("cp+cp+mv", ["sh", "-c", f'cp "{archive}" "{first}" && cp "{first}" "{temp}" '
                              f'&& mv -f "{temp}" "{existing}"'], run_dir, prep_cp)
        e = Side("tools road", ["sh", "-c", f'cp -r "{unpacked}" "{tools_dir}" && '
                                f'cat "{tools_dir}"/* > "{tools_new}" && '
                                f'mv -f "{tools_new}" "{existing}" && rm -r "{tools_dir}"'],
                 run_dir, prep_tools)
        ta, tb, te = compare([a, b, e], args.runs, memfile)
        rebuild_peak = max(a.peaks)
        for p in (first, existing):
            if p.exists():
                p.unlink()
        shutil.rmtree(unpacked)

        # In-place road: the planted entry replaced by a file of the same size.
        script = run_dir / "replace.dfs"
        script.write_text(f"mountfs {fs}\n-r {inplace_name}, {inplace_src}\n")
        dst = run_dir / "entry-copy.bin"

        def prep_entry(dst=dst):
            if dst.exists():
                dst.unlink()

        c = Side("in place", [str(exe), str(script)], run_dir)
        d = Side("cp entry", ["cp", str(inplace_src), str(dst)], run_dir, prep_entry)
        tc, td = compare([c, d], args.runs, memfile)
        series.append({"mib": stored / MIB, "rebuild": ta, "cp2": tb, "tools": te, "inplace": tc,
                       "cp1": td, "rebuild_peak": rebuild_peak, "inplace_peak": max(c.peaks)})
        peaks.extend([rebuild_peak, max(c.peaks)])
        shutil.rmtree(fs)
        shutil.rmtree(run_dir)

    big = series[-1]
    rows.append(("2", f"script adding one 2 KB file to an archive of {big['mib']:.0f} MiB and "
                 "500 entries (rebuild)", big["rebuild"],
                 "`cp` archive, `cp` of the copy to a temporary, `mv` over an existing copy",
                 big["cp2"], big["rebuild"] / big["cp2"], 1.3, big["rebuild_peak"]))
    rows.append(("2b", "the same rebuild", big["rebuild"], "its own road with standard tools: "
                 "`cp -r` of the 500 entries as files, `cat` of them into a new file, `mv` over "
                 "the old, `rm -r` (no goal)", big["tools"], big["rebuild"] / big["tools"], None,
                 None))
    rows.append(("3", f"script replacing one {args.inplace_kib} KiB entry of that archive by a "
                 "file of the same size (in place)", big["inplace"], "`cp` of the one entry",
                 big["cp1"], big["inplace"] / big["cp1"], 3.0, big["inplace_peak"]))
    small_end = series[0]
    grow = (big["inplace"] / big["cp1"]) / (small_end["inplace"] / small_end["cp1"])
    rows.append(("3b", f"in place on the {big['mib']:.0f} MiB archive, as a multiple of its "
                 f"`cp`, against the same on the {small_end['mib']:.0f} MiB one", big["inplace"],
                 "in place, smallest archive", small_end["inplace"], grow, 1.25, None))


def bench_planning(exe, work, rng, args, memfile, rows, peaks):
    fs = work / "fs-plan"
    total = args.plan_entries
    slots = 99
    per = -(-total // slots)
    names = [entry_name(rng, i) for i in range(total)]
    archives = []
    tiny = os.urandom(256)
    for s in range(slots):
        chunk = names[s * per:(s + 1) * per]
        archives.append([(n, tiny[:rng.randrange(16, 256)]) for n in chunk])
    make_fs(exe, work, fs, rng, None, archives)
    sides = []
    for count in (args.plan_small, args.plan_large):
        run_dir = work / f"plan-{count}"
        run_dir.mkdir()
        out = run_dir / "out"
        picked = rng.sample(names, count)
        lines = [f"mountfs {fs}"] + [f"-e {n}, {out}/e{i}" for i, n in enumerate(picked)]
        (run_dir / "plan.dfs").write_text("\n".join(lines) + "\n")

        def prep(out=out):
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()

        sides.append(Side(f"{count} -e", [str(exe), str(run_dir / "plan.dfs")], run_dir, prep))
    t_small, t_large = compare(sides, args.runs, memfile)
    peak = max(max(s.peaks) for s in sides)
    peaks.append(peak)
    rows.append(("4", f"script of {args.plan_large:,} \"-e\" tasks on an index of {total:,} "
                 "entries, whole run", t_large,
                 f"the same with {args.plan_small:,} tasks", t_small, t_large / t_small, 12.0,
                 peak))
    shutil.rmtree(fs)
    for count in (args.plan_small, args.plan_large):
        shutil.rmtree(work / f"plan-{count}")


def bench_read_only(exe, work, rng, pool, args, memfile, rows, peaks, only):
    """7: "-l" of an index of --plan-entries entries, against an absolute goal. 8: "-t" of an
    --fs-mib system, against `cat` of its files."""
    cat = ["sh", "-c", "cat dorv.fat zdata_* > /dev/null"]
    if "7" in only:
        fs = work / "fs-list"
        total, slots = args.plan_entries, 99
        per = -(-total // slots)
        tiny = os.urandom(256)
        make_fs(exe, work, fs, rng, None,
                [[(entry_name(rng, i), tiny[:rng.randrange(16, 256)])
                  for i in range(s * per, min(total, (s + 1) * per))] for s in range(slots)])
        a = Side("-l", [str(exe), "-l", str(fs)], work)
        b = Side("cat", cat, fs)
        ta, tb = compare([a, b], args.runs, memfile)
        peaks.append(max(a.peaks))
        rows.append(("7", f'"-l" of an index of {total:,} entries in {slots} archives (goal: '
                     "well under a second, absolute)", ta, "`cat` of the folder's files", tb,
                     ta / tb, 1.0, max(a.peaks)))
        shutil.rmtree(fs)
    if "8" in only:
        fs = work / "fs-test"
        n, per = args.fs_entries, 500
        entries = make_entries(rng, pool, n, args.fs_mib * MIB, 0)
        make_fs(exe, work, fs, rng, pool, [entries[i:i + per] for i in range(0, n, per)])
        stored = sum(p.stat().st_size for p in fs.glob("zdata_*.big"))
        a = Side("-t", [str(exe), "-t", str(fs)], work)
        b = Side("cat", cat, fs)
        ta, tb = compare([a, b], args.runs, memfile)
        peaks.append(max(a.peaks))
        rows.append(("8", f'"-t" of {stored / MIB:.0f} MiB, {n} entries (30% compressed) in '
                     f"{len(range(0, n, per))} archives", ta, "`cat` of the folder's files", tb,
                     ta / tb, 2.0, max(a.peaks)))
        shutil.rmtree(fs)


def collect(paths, wanted):
    """Up to `wanted` bytes from the files in order, each read from its start."""
    out, used, seen = bytearray(), [], set()
    for p in paths:
        if len(out) >= wanted:
            break
        real = os.path.realpath(p)
        if real in seen:  # the same file reached through a link
            continue
        seen.add(real)
        try:
            with open(p, "rb") as f:
                data = f.read(wanted - len(out))
        except OSError:
            continue
        if data:
            out += data
            used.append(f"{p} ({len(data):,} B)")
    return bytes(out), used


def largest_files(patterns, elf=False, executable=False):
    found = []
    for pattern in patterns:
        for p in glob.glob(pattern):
            try:
                if not os.path.isfile(p) or os.path.islink(p):
                    continue
                if executable and not os.access(p, os.X_OK):
                    continue
                if elf:
                    with open(p, "rb") as f:
                        if f.read(4) != b"\x7fELF":
                            continue
                found.append((os.path.getsize(p), p))
            except OSError:
                continue
    return [p for _, p in sorted(found, reverse=True)]


def bench_codec(bench_exe, work, args, rows):
    part = args.codec_part
    lib, lib_used = collect(largest_files(["/usr/lib/x86_64-linux-gnu/*.so*",
                                           "/usr/lib/*/*.so*", "/usr/lib/*.so*"], elf=True), part)
    text_files = (glob.glob("/usr/share/perl/*/Unicode/Collate/allkeys.txt")
                  + ["/var/lib/dpkg/status"]
                  + largest_files(["/usr/include/*.h", "/usr/include/*/*.h",
                                   "/usr/include/*/*/*.h", "/usr/share/common-licenses/*",
                                   "/usr/share/doc/*/*.txt"]))
    text, text_used = collect(text_files, part)
    exe_files = largest_files(["/usr/bin/*", "/usr/sbin/*", "/usr/lib/gcc/*/*/cc1*"],
                              elf=True, executable=True)
    exe, exe_used = collect(exe_files, part)
    mixed = work / "mixed.bin"
    mixed.write_bytes(lib + text + exe)
    out_json = work / "codec.json"
    env = dict(os.environ, DORVFS_BENCH_MIXED=str(mixed))
    subprocess.run([str(bench_exe), "--benchmark_filter=/mixed$",
                    f"--benchmark_repetitions={max(args.runs, 5)}",
                    "--benchmark_enable_random_interleaving=true",
                    "--benchmark_report_aggregates_only=true",
                    f"--benchmark_out={out_json}", "--benchmark_out_format=json"],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    result = json.loads(out_json.read_text())
    median = {}
    for b in result["benchmarks"]:
        if b.get("aggregate_name") == "median":
            median[b["run_name"].split("/")[0]] = b["bytes_per_second"] / 1e6
    mem = median["Memcpy"]
    size = mixed.stat().st_size
    rows.append(("6", f"decoder on {size / 1e6:.1f} MB of mixed machine data", median["Decompress"],
                 "`memcpy` of the same bytes", mem, median["Decompress"] / mem, 0.08, None))
    rows.append(("6", "encoder on the same input", median["Compress"],
                 "`memcpy` of the same bytes", mem, median["Compress"] / mem, 0.0035, None))
    mixed.unlink()
    def shown(used):
        return ", ".join(used[:3]) + (f" and {len(used) - 3} more files" if len(used) > 3 else "")

    return [shown(lib_used), shown(text_used), shown(exe_used)]


# ---------------------------------------------------------------------------------------------
# Report


def machine_description(work):
    cpu = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = ""
    try:
        for line in open("/proc/meminfo"):
            if line.startswith("MemTotal"):
                mem = f"{int(line.split()[1]) / MIB:.1f} GiB RAM"
    except OSError:
        pass
    df = subprocess.run(["df", "-T", str(work)], stdout=subprocess.PIPE,
                        text=True).stdout.splitlines()[-1].split()
    fs_type = df[1]
    try:
        for line in open("/proc/mounts"):
            f = line.split()
            if f[1] == df[-1]:
                fs_type = f"{f[2]} ({f[3]})"
    except OSError:
        pass
    compiler = subprocess.run(["g++", "--version"], stdout=subprocess.PIPE,
                              text=True).stdout.splitlines()[0]
    return (f"{cpu}, {os.cpu_count()} cores, {mem}; Linux {platform.release()}; "
            f"work folder on {fs_type}; {compiler}, Release build")


def goal_text(row):
    num = row[0]
    goal = row[6]
    if goal is None:
        return "-"
    if num == "7":
        return f"<= {goal:g} s"
    if num == "6":
        return f">= {goal * 100:g}%"
    return f"<= {goal:g}"


def goal_met(row):
    num, ratio, goal = row[0], row[5], row[6]
    if goal is None:
        return True
    if num == "7":
        return row[2] <= goal
    return ratio >= goal if num == "6" else ratio <= goal


def figure(num, value):
    return f"{value:.1f} MB/s" if num == "6" else fmt_time(value)


def ratio_text(row):
    return f"{row[5] * 100:.2f}%" if row[0] == "6" else f"{row[5]:.2f}"


def write_plot(series, png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    x = [s["mib"] for s in series]
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    left.plot(x, [s["rebuild"] for s in series], "o-", label="dorvFS: add one file (rebuild)")
    left.plot(x, [s["cp2"] for s in series], "s--", label="cp, cp, mv (yardstick)")
    left.plot(x, [s["tools"] for s in series], "^:", label="the same road with cp -r, cat, mv, rm")
    left.set_title("Rebuild road")
    left.set_ylabel("seconds (median)")
    right.plot(x, [s["inplace"] * 1000 for s in series], "o-",
               label="dorvFS: same-size replacement (in place)")
    right.plot(x, [s["cp1"] * 1000 for s in series], "s--", label="cp of the entry (yardstick)")
    right.set_title("In-place road")
    right.set_ylabel("milliseconds (median)")
    right.set_ylim(bottom=0)
    left.set_ylim(bottom=0)
    for ax in (left, right):
        ax.set_xlabel("archive size, MiB (500 entries)")
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(png, dpi=90)
    plt.close(fig)


def reasons(rows, peak):
    """A closing note with the measured reason for every goal not met."""
    by = {r[0]: r for r in rows}
    files = by.get("1b")
    out = []
    for r in rows:
        if goal_met(r):
            continue
        if r[0] == "1" and files:
            out.append(
                f'1 ({r[5]:.2f}): "-o" makes one file per entry where `cp -r` copies a few '
                f"archives. `cp -r` of the same entries as plain files takes {fmt_time(files[4])}, "
                f"{files[4] / r[4]:.2f} times `cp -r` of the archives: making that many files "
                f"costs that much here, and \"-o\" takes {files[5]:.2f} times it (each file is "
                "written through a temporary and renamed, as every extracted file is).")
        elif r[0] == "2":
            tools = by.get("2b")
            extra = (f" That road done with standard tools (2b) takes {fmt_time(tools[4])}, "
                     f"{tools[4] / r[4]:.2f} times the yardstick, and dorvFS takes "
                     f"{tools[5]:.2f} times that." if tools else "")
            out.append(
                f"2 ({r[5]:.2f}): the rebuild road writes the 500 entries as files, builds the "
                "archive anew from them and deletes them; the yardstick copies one file twice "
                "and keeps its intermediate copy." + extra + " Renaming the new archive over "
                "the old one starts the write-back of the whole archive (ext4 allocates delayed "
                "blocks on such a rename), in the program as in the yardstick's `mv`.")
        elif r[0] == "8":
            out.append(
                f'8 ({r[5]:.2f}): "-t" walks every command of the compressed entries where '
                "`cat` only moves pages; each command's length is known only once its first "
                "byte is read, so the walk waits on memory for every command (four walks side "
                "by side overlap those waits).")
        else:
            out.append(f"{r[0]} ({ratio_text(r)} against {goal_text(r)}).")
    if peak >= 64:
        out.append(f"5: peak memory {peak:.1f} MiB.")
    return out


def write_report(rows, series, peaks, args, machine, loads, codec_inputs, started, elapsed):
    peak = max(peaks)
    table = ["| # | Measure | dorvFS | Yardstick | Yardstick figure | Ratio | Goal | Met | Peak RSS |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        table.append(f"| {r[0]} | {r[1]} | {figure(r[0], r[2])} | {r[3]} | {figure(r[0], r[4])} "
                     f"| {ratio_text(r)} | {goal_text(r)} "
                     f"| {'-' if r[6] is None else 'yes' if goal_met(r) else 'NO'} "
                     f"| {'' if r[7] is None else f'{r[7]:.1f} MiB'} |")
    table.append(f"| 5 | peak memory of every dorvFS run above | {peak:.1f} MiB | | | | < 64 MiB "
                 f"| {'yes' if peak < 64 else 'NO'} | |")
    sizes = ["| Archive (500 entries) | Rebuild | cp, cp, mv | Ratio | Tools road | In place "
             "| cp of entry | Ratio | Peak RSS rebuild / in place |",
             "|---|---|---|---|---|---|---|---|---|"]
    for s in series:
        sizes.append(f"| {s['mib']:.0f} MiB | {fmt_time(s['rebuild'])} | {fmt_time(s['cp2'])} "
                     f"| {s['rebuild'] / s['cp2']:.2f} | {fmt_time(s['tools'])} "
                     f"| {fmt_time(s['inplace'])} "
                     f"| {fmt_time(s['cp1'])} | {s['inplace'] / s['cp1']:.2f} "
                     f"| {s['rebuild_peak']:.1f} / {s['inplace_peak']:.1f} MiB |")
    missed = reasons(rows, peak)
    text = f"""# Performance

Written by `python3 bench/run.py` on {started:%Y-%m-%d %H:%M} UTC ({elapsed / 60:.1f} minutes).

Machine: {machine}.
Load average (1 min) at the start, after each measure: {", ".join(f"{x:.2f}" for x in loads)}.

Each file-system figure is the median of {args.runs} runs; the program (dorvFS) and its
yardstick ran alternately, the order swapped every round, with `sync` before every timed run so
that the write-back of one run does not land in the next. The page cache cannot be dropped
here, so all runs are **warm-cache**: the source bytes are in memory, and the figures compare
what the program and the yardstick do with the same cached data. Times are wall-clock times of
the whole process, start-up included. Peak RSS is the child's maximum resident set size from
`/usr/bin/time`. The machine is shared (other builds, a background fuzzer at nice 19), which the
load averages show.

## Figures and goals

{chr(10).join(table)}

The ratio is dorvFS over the yardstick (for the codec: dorvFS's throughput as a share of
`memcpy`'s). 3b checks that the in-place road does not grow with the archive: its time on the
largest archive against the smallest, each taken as a multiple of its own `cp` so that a change
of the machine's load between the two does not count (1.25 leaves room for noise).

## Time against archive size

![Rebuild and in-place roads against archive size](performance.png)

{chr(10).join(sizes)}

## What was measured

- The file systems are generated (never taken from a game): archives written directly in the
  archive format, names such as `data/sceneassets/kit/kit_123_0.rx2`, stored sizes spread
  log-normally (sigma 1.8) from a few bytes to 6 MiB, about 30 % of the entries stored in the
  compressed format (text-like data packed by the program's own encoder); the index and the
  header files are made by the program ("-c" of an empty folder next to the archives).
- 1: "-o" writes every entry as its own file, through a temporary renamed over it; `cp -r`
  copies the archive folder.
- 2: the rebuild road: the archive is unpacked into `~~tmp`, the new file joins it, and the
  archive is built anew beside the old one and renamed over it; then the index and the header
  file are rewritten. The yardstick moves the same bytes twice and replaces a file the same way.
- 3: the in-place road: the entry's bytes are written over the old ones and the directory and
  index are rewritten; the yardstick is `cp` of a file of the entry's size ({args.inplace_kib} KiB).
- 4: the script reader, the planning of every task against the index and the extractions, as
  one run each; {args.plan_entries:,} entries in 99 archives.
- 6: `dorvfs_bench` (Google Benchmark, median of {max(args.runs, 5)} interleaved repetitions) on
  one input of equal parts of a shared library, texts and an executable of this machine, each
  cut: {"; ".join(codec_inputs)}.

Single runs on this shared machine sometimes take several times their median (the disk and the
journal are shared with other builds), which is why medians of many alternating runs are
compared; `--verbose` prints every run.

## Tuning behind these figures

- Letter-case lookups (Linux): a name that does not exist as written is looked for regardless
  of case in its folder. That read the whole folder for every new file, so "-o", unpacking and
  extraction scripts were quadratic in the number of files: "-o" of 2,000 entries of 64 MiB
  took 1.8 s, of which 1.07 s in reading folders. The folders read are now kept while their
  change times stay the same, and the program's own creations, renames and removals update
  them; that run takes about 0.15 s. A new file's folder is found with one lookup when it
  exists as written, and a temporary keeps the handle it was made with.
- Unpacking for a rebuild writes each file that is not there yet straight, without a
  temporary and a rename each (a file or link already there is still replaced through a
  temporary): about 25 ms less on an archive of 256 MiB and 500 entries.
- Encoder: the next chain candidate is read before the current one is compared, so that the
  two memory reads overlap: about 4 % faster, same output.
- Already in place and kept: copies in the kernel (`copy_file_range`, 1 MiB buffers where it is
  not offered), no reopening or flushing per entry, the index found through a hash table, no
  `fsync` (the rename of a complete file is what keeps a killed run from damaging files; what
  that does and does not promise on a power cut is in the README, section "Safety").
"""
    if missed:
        text += "\n## Goals not met\n\n" + "\n".join(f"- {m}" for m in missed) + "\n"
    return text, table, sizes


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--work", type=Path, default=BUILD / "bench-work",
                    help="folder for the generated data (removed at the end)")
    ap.add_argument("--runs", type=int, default=7, help="timed runs of each side (default 7)")
    ap.add_argument("--fs-mib", type=int, default=512, help="size of the '-o' file system")
    ap.add_argument("--fs-entries", type=int, default=2000, help="entries of the '-o' file system")
    ap.add_argument("--sizes", default="32,64,128,256",
                    help="archive sizes in MiB for the rebuild and in-place roads")
    ap.add_argument("--inplace-kib", type=int, default=512, help="size of the replaced entry")
    ap.add_argument("--plan-entries", type=int, default=100000)
    ap.add_argument("--plan-small", type=int, default=1000)
    ap.add_argument("--plan-large", type=int, default=10000)
    ap.add_argument("--codec-part", type=int, default=5_000_000,
                    help="bytes of each of the three parts of the codec input")
    ap.add_argument("--only", default="1,2,4,6,7,8",
                    help="measures to run (1, 2 (with 3), 4, 6, 7, 8)")
    ap.add_argument("--no-docs", action="store_true", help="print only, write no docs")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--quick", action="store_true", help="small sizes, to try the script")
    ap.add_argument("--verbose", action="store_true", help="print every timed run")
    args = ap.parse_args()
    global VERBOSE
    VERBOSE = args.verbose
    if args.quick:
        args.runs, args.fs_mib, args.fs_entries, args.sizes = 3, 32, 600, "4,8,16"
        args.plan_entries, args.plan_small, args.plan_large = 10000, 100, 1000
        args.codec_part, args.inplace_kib = 1_000_000, 64
        args.no_docs = True
    args.sizes = [int(s) for s in args.sizes.split(",")]
    only = set(args.only.split(","))

    started = datetime.datetime.now(datetime.timezone.utc)
    t_start = time.time()
    ensure_packages()
    use_system_python()
    exe, bench_exe = build()
    work = args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    need = (args.fs_mib * 3 + max(args.sizes) * 6) * MIB
    free = shutil.disk_usage(work).free
    if free < need:
        raise SystemExit(f"{work}: {free / MIB:.0f} MiB free, the run needs about {need / MIB:.0f}")

    rng = random.Random(20261213)
    rows, peaks, series, loads = [], [], [], [os.getloadavg()[0]]
    memfile = work / "time.out"
    codec_inputs = []
    try:
        pool = Pool(work, exe, rng)
        if "1" in only:
            print("1: -o against cp -r ...", flush=True)
            bench_extract_all(exe, work, rng, pool, args, memfile, rows, peaks)
            loads.append(os.getloadavg()[0])
        if "2" in only:
            print("2, 3: rebuild and in-place roads ...", flush=True)
            bench_archive_roads(exe, work, rng, pool, args, memfile, rows, peaks, series)
            loads.append(os.getloadavg()[0])
        if "4" in only:
            print("4: planning ...", flush=True)
            bench_planning(exe, work, rng, args, memfile, rows, peaks)
            loads.append(os.getloadavg()[0])
        if "7" in only or "8" in only:
            print("7, 8: list and test ...", flush=True)
            bench_read_only(exe, work, rng, pool, args, memfile, rows, peaks, only)
            loads.append(os.getloadavg()[0])
        if "6" in only:
            print("6: codec ...", flush=True)
            codec_inputs = bench_codec(bench_exe, work, args, rows)
            loads.append(os.getloadavg()[0])
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    text, table, sizes = write_report(rows, series, peaks, args, machine_description(REPO),
                                      loads, codec_inputs, started, time.time() - t_start)
    print("\n".join(table))
    if series:
        print()
        print("\n".join(sizes))
    if not args.no_docs:
        DOCS.mkdir(exist_ok=True)
        (DOCS / "PERFORMANCE.md").write_text(text)
        if series:
            write_plot(series, DOCS / "performance.png")
        print(f"\nwritten: {DOCS / 'PERFORMANCE.md'}" + (", docs/performance.png" if series else ""))


if __name__ == "__main__":
    main()
