#!/usr/bin/env python3
"""Power-cut test: tests/power_cut_test.py PROGRAM [CUTS]

Runs the native program with the test file layer tests/powercut_trace.c (LD_PRELOAD), which
records every write, flush, new name, rename and removal of the run. Then, for up to CUTS
moments of the run (every flush, the moments around it, and moments between; default 120),
it builds the folder a power cut at that moment could leave, in several ways:
  - everything not flushed dropped (file bytes, and folder entries of folders not flushed);
  - folder entries kept, file bytes not flushed dropped (a renamed file whose bytes never
    reached the disk);
  - file bytes kept, folder entries not flushed dropped;
  - everything kept (as after a kill);
  - two mixes, chosen at random per file and per folder, some files keeping only the first
    part of their unflushed writes.
On each such folder it checks that every archive, dorv.fat and header file is its old or its
new version (an archive may be part-written only while its journal is there), that the index
and a header file are never newer than the archives they describe; then it runs the next run's
recovery ("-fix") and checks that it succeeds, that every archive is now old or new, and that
"-t" finds no problem.

Scenarios: the rebuild road (a script that replaces and adds, compressed ones among them), the
in-place road (same-size replacements through the journal), "-c" into an empty folder, "-fix"
of an index out of date, and the undo of a journal left by a cut in-place run.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

PROGRAM = os.path.realpath(sys.argv[1])
CUTS = int(sys.argv[2]) if len(sys.argv) > 2 else 120
HERE = os.path.dirname(os.path.realpath(__file__))


def build_shim(work):
    shim = os.path.join(work, "powercut_trace.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", shim,
                    os.path.join(HERE, "powercut_trace.c"), "-ldl", "-lpthread"], check=True)
    return shim


def run(cwd, args, trace=None, shim=None):
    env = dict(os.environ)
    if trace:
        env["LD_PRELOAD"] = shim
        env["DORVFS_POWERCUT_TRACE"] = trace
    r = subprocess.run([PROGRAM] + args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    return r.returncode, r.stdout.decode("latin-1")


def snapshot(root):
    """Every regular file below root: relative path -> bytes; and every folder."""
    files, dirs = {}, set()
    for d, subdirs, names in os.walk(root):
        rel = os.path.relpath(d, root)
        dirs.add(rel)
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                files[os.path.normpath(os.path.join(rel, n))] = f.read()
    return files, dirs


def parse_trace(path):
    events = []
    with open(path, "rb") as f:
        data = f.read()
    i = 0
    while i < len(data):
        j = data.index(b"\n", i)
        line = data[i:j].decode("latin-1")
        i = j + 1
        kind, _, rest = line.partition(" ")
        if kind == "W":
            ino, off, n = rest.split(" ")
            n = int(n)
            events.append(("W", int(ino), int(off), data[i:i + n]))
            i += n
        elif kind in ("N", "T", "L"):
            ino, _, p = rest.partition(" ")
            events.append((kind, int(ino), os.path.normpath(p)))
        elif kind in ("Z", "F"):
            events.append((kind, int(rest)))
        elif kind == "S":
            ino, size = rest.split(" ")
            events.append(("S", int(ino), int(size)))
        elif kind == "R":
            a, b = rest.split("\t")
            events.append(("R", os.path.normpath(a), os.path.normpath(b)))
        else:  # D, U, M, X
            events.append((kind, os.path.normpath(rest)))
    return events


class Disk:
    """The run folder as the program sees it, and as the disk holds it for sure."""

    def __init__(self, root):
        self.root = root
        files, dirs = snapshot(root)
        self.next_id = 0
        self.by_ino = {}
        self.data = {}       # id -> bytearray: what the program wrote
        self.durable = {}    # id -> bytes: what a flush put on the disk
        self.pending = {}    # id -> writes since its last flush (for part-kept writes)
        self.names = {}      # path -> id: the folder entries as the program sees them
        self.durable_names = {}  # folder -> {path: id}: entries as the last folder flush left them
        self.dirs = {os.path.normpath(os.path.join(root, d)) for d in dirs}
        self.changed_dirs = set()
        for rel, content in files.items():
            p = os.path.normpath(os.path.join(root, rel))
            fid = self.new_id(os.stat(p).st_ino)
            self.data[fid] = bytearray(content)
            self.durable[fid] = bytes(content)
            self.names[p] = fid
        self.initial_names = dict(self.names)

    def new_id(self, ino):
        self.next_id += 1
        self.by_ino[ino] = self.next_id
        self.data[self.next_id] = bytearray()
        self.pending[self.next_id] = []
        return self.next_id

    def entries(self, folder, names):
        return {p: i for p, i in names.items() if os.path.dirname(p) == folder}

    def touch_dir(self, path):
        self.changed_dirs.add(os.path.dirname(path))

    def apply(self, e):
        k = e[0]
        if k == "N":
            _, ino, p = e
            fid = self.names.get(p)
            if fid is None or self.by_ino.get(ino) != fid:
                fid = self.new_id(ino)
                self.names[p] = fid
                self.touch_dir(p)
        elif k == "T":
            self.new_id(e[1])
        elif k == "Z":
            fid = self.by_ino[e[1]]
            self.data[fid] = bytearray()
            self.pending[fid].append(("S", 0))
        elif k == "W":
            _, ino, off, b = e
            fid = self.by_ino[ino]
            d = self.data[fid]
            if len(d) < off:
                d.extend(bytes(off - len(d)))
            d[off:off + len(b)] = b
            self.pending[fid].append(("W", off, b))
        elif k == "S":
            _, ino, size = e
            fid = self.by_ino[ino]
            d = self.data[fid]
            if len(d) > size:
                del d[size:]
            else:
                d.extend(bytes(size - len(d)))
            self.pending[fid].append(("S", size))
        elif k == "F":
            fid = self.by_ino[e[1]]
            self.durable[fid] = bytes(self.data[fid])
            self.pending[fid] = []
        elif k == "D":
            folder = e[1]
            self.durable_names[folder] = self.entries(folder, self.names)
            self.changed_dirs.discard(folder)
        elif k == "R":
            _, a, b = e
            if a in self.names:
                self.names[b] = self.names.pop(a)
            self.touch_dir(a)
            self.touch_dir(b)
        elif k == "L":
            _, ino, p = e
            self.names[p] = self.by_ino[ino]
            self.touch_dir(p)
        elif k == "U":
            self.names.pop(e[1], None)
            self.touch_dir(e[1])
        elif k == "M":
            self.dirs.add(e[1])
        elif k == "X":
            self.dirs.discard(e[1])

    def base(self, fid):
        return self.durable.get(fid, b"")

    def partly(self, fid):
        """The flushed bytes and the first half of the writes made since."""
        d = bytearray(self.base(fid))
        todo = self.pending[fid]
        for w in todo[:(len(todo) + 1) // 2]:
            if w[0] == "W":
                _, off, b = w
                if len(d) < off:
                    d.extend(bytes(off - len(d)))
                d[off:off + len(b)] = b
            else:
                size = w[1]
                del d[size:]
                d.extend(bytes(max(0, size - len(d))))
        return bytes(d)

    def cut(self, keep_names, keep_data):
        """The folder a power cut leaves: keep_names(folder) and keep_data(id) say, for each
        folder and file with changes not flushed, whether they reached the disk: True (all),
        False (none) or "part" (files only)."""
        names = {}
        for folder in self.dirs | set(self.durable_names) | {os.path.dirname(p) for p in self.initial_names}:
            if folder not in self.changed_dirs or keep_names(folder):
                names.update(self.entries(folder, self.names))
            else:
                names.update(self.durable_names.get(folder, self.entries(folder, self.initial_names)))
        out = {}
        for p, fid in names.items():
            if not self.pending[fid]:  # every write flushed (or none made)
                out[p] = bytes(self.data[fid])
                continue
            how = keep_data(fid)
            out[p] = bytes(self.data[fid]) if how is True else self.partly(fid) if how == "part" else self.base(fid)
        return out


def write_tree(root, files, dirs):
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    for d in dirs:
        os.makedirs(d, exist_ok=True)
    for p, content in files.items():
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content)


SYSTEM = lambda n: n == "dorv.fat" or n.endswith(".big") or n.endswith(".bh")


def system_files(root):
    fs = os.path.join(root, "fs")
    if not os.path.isdir(fs):
        return {}
    out = {}
    for n in os.listdir(fs):
        if SYSTEM(n):
            with open(os.path.join(fs, n), "rb") as f:
                out[n] = f.read()
    return out


class Failure(Exception):
    pass


def check(root, pre, post, what):
    """The checks of one cut folder; raises Failure."""
    fs = os.path.join(root, "fs")
    now = system_files(root)
    journals = {n[:-len(".~journal")] for n in (os.listdir(fs) if os.path.isdir(fs) else []) if n.endswith(".~journal")}
    state = {}
    for n in sorted(set(pre) | set(post) | set(now)):
        if n not in now:
            if n in pre and n in post:
                raise Failure(f"{what}: fs/{n} is missing")
            state[n] = "absent"
            continue
        if n in pre and now[n] == pre[n]:
            state[n] = "old"
        elif n in post and now[n] == post[n]:
            state[n] = "new"
        elif n.endswith(".big") and n in journals:
            state[n] = "journal"
        else:
            raise Failure(f"{what}: fs/{n} is neither its old nor its new version ({len(now[n])} bytes)")
    changed = [n for n in state if n.endswith(".big") and pre.get(n) != post.get(n)]
    if state.get("dorv.fat") == "new" and pre.get("dorv.fat") != post.get("dorv.fat"):
        for n in changed:
            if state[n] not in ("new",):
                raise Failure(f"{what}: dorv.fat is new while fs/{n} is {state[n]}")
    for n in state:
        if n.endswith(".bh") and state[n] == "new" and pre.get(n) != post.get(n):
            big = n[:-3] + ".big"
            if big in changed and state.get(big) != "new":
                raise Failure(f"{what}: fs/{n} is new while fs/{big} is {state.get(big)}")
    if not any(n.endswith(".big") for n in now) and "dorv.fat" not in now:
        return  # nothing of a file system there yet: nothing to recover
    code, out = run(root, ["-fix", "fs"])
    if code != 0:
        raise Failure(f"{what}: -fix after the cut failed: {out.strip().splitlines()[-1:]}")
    after = system_files(root)
    for n in after:
        if n.endswith(".big") and not (after[n] == pre.get(n) or after[n] == post.get(n)):
            raise Failure(f"{what}: after -fix fs/{n} is neither old nor new")
    code, out = run(root, ["-t", "fs"])
    if code != 0:
        raise Failure(f"{what}: -t after -fix found problems: {out.strip().splitlines()[-3:]}")


def scenario(work, shim, name, prepare, args, rng):
    """prepare(folder) makes the run folder; args run there. Checks CUTS moments."""
    base = os.path.join(work, name)
    pre_dir = os.path.join(base, "pre")
    os.makedirs(pre_dir)
    prepare(pre_dir)
    post_dir = os.path.join(base, "post")
    shutil.copytree(pre_dir, post_dir, symlinks=True)
    code, out = run(post_dir, args)
    if code != 0:
        raise Failure(f"{name}: the uninterrupted run failed: {out}")
    pre, post = system_files(pre_dir), system_files(post_dir)
    traced = os.path.join(base, "traced")
    shutil.copytree(pre_dir, traced, symlinks=True)
    trace = os.path.join(base, "trace")
    disk = Disk(traced)
    code, out = run(traced, args, trace=trace, shim=shim)
    if code != 0:
        raise Failure(f"{name}: the traced run failed: {out}")
    if system_files(traced) != post:
        raise Failure(f"{name}: the traced run gave another result")
    events = parse_trace(trace)
    flushes = [i + 1 for i, e in enumerate(events) if e[0] in ("F", "D")]
    moments = set(flushes) | {max(0, f - 2) for f in flushes} | {0, len(events)}
    others = list(set(range(len(events) + 1)) - moments)
    rng.shuffle(others)
    moments = sorted(moments)
    if len(moments) > CUTS:
        moments = sorted(rng.sample(moments, CUTS))
    moments = sorted(set(moments) | set(others[:max(0, CUTS - len(moments))]))
    cut_dir = os.path.join(base, "cut")
    done = 0
    checked = 0
    for m in moments:
        while done < m:
            disk.apply(events[done])
            done += 1
        variants = [
            ("everything not flushed dropped", lambda d: False, lambda f: False),
            ("entries kept, bytes dropped", lambda d: True, lambda f: False),
            ("bytes kept, entries dropped", lambda d: False, lambda f: True),
            ("everything kept", lambda d: True, lambda f: True),
        ]
        for k in range(2):
            seed = rng.random()
            r = random.Random(seed)
            variants.append((f"a mix (seed {seed})",
                             lambda d, r=r: r.random() < 0.5,
                             lambda f, r=r: r.choice([True, False, "part"])))
        for label, keep_names, keep_data in variants:
            files = disk.cut(keep_names, keep_data)
            # The cut folder stands where the traced one did: paths in messages match.
            shutil.rmtree(cut_dir, ignore_errors=True)
            mapped = {os.path.join(cut_dir, os.path.relpath(p, traced)): c for p, c in files.items()}
            dirs = [os.path.join(cut_dir, os.path.relpath(d, traced)) for d in disk.dirs]
            write_tree(cut_dir, mapped, dirs)
            check(cut_dir, pre, post, f"{name}, cut after event {m} of {len(events)} ({label})")
            checked += 1
    print(f"{name}: {len(events)} file events, {len(flushes)} flushes; {checked} cut folders checked")


def main():
    work = tempfile.mkdtemp(prefix="dorvpowercut.")
    rng = random.Random(int(os.environ.get("DORVFS_POWERCUT_SEED", "1")))
    try:
        shim = build_shim(work)
        src = os.path.join(work, "src")
        os.makedirs(src)
        for i in range(40):
            with open(os.path.join(src, f"tex_{i:04d}.bin"), "wb") as f:
                f.write(os.urandom(700 + 37 * i))
        base_fs = os.path.join(work, "base")
        os.makedirs(os.path.join(base_fs, "fs"))
        code, out = run(base_fs, ["-c", os.path.join(work, "src"), "fs"])
        assert code == 0, out

        def with_fs(folder):
            shutil.copytree(os.path.join(base_fs, "fs"), os.path.join(folder, "fs"))
            os.makedirs(os.path.join(folder, "new"))
            for i in range(6):
                with open(os.path.join(folder, "new", f"n{i}"), "wb") as f:
                    f.write((b"a compressible line of text\n" * (40 + i)) if i % 2 else os.urandom(500 + 300 * i))

        def rebuild(folder):
            with_fs(folder)
            with open(os.path.join(folder, "s.dfs"), "w") as f:
                f.write("mountfs fs\n-r tex_0003.bin, new/n0\n-r tex_0010.bin|c, new/n1\n"
                        "-a data/added_0.bin, new/n2\n-a data/added_1.bin|c, new/n3\n")

        def inplace(folder):
            with_fs(folder)
            for i in range(5):
                with open(os.path.join(folder, "new", f"same{i}"), "wb") as f:
                    f.write(os.urandom(700 + 37 * (i * 7)))
            with open(os.path.join(folder, "s.dfs"), "w") as f:
                f.write("mountfs fs\n" + "".join(f"-r tex_{i * 7:04d}.bin, new/same{i}\n" for i in range(5)))

        def compile_into_empty(folder):
            os.makedirs(os.path.join(folder, "fs"))

        def stale_index(folder):
            rebuild(folder)
            code, out = run(folder, ["s.dfs"])
            assert code == 0, out
            shutil.copy(os.path.join(base_fs, "fs", "dorv.fat"), os.path.join(folder, "fs", "dorv.fat"))
            for n in os.listdir(os.path.join(folder, "fs")):
                if n.endswith(".bh"):
                    os.remove(os.path.join(folder, "fs", n))

        def journal_left(folder):
            # An in-place run cut after its journal reached the disk, halfway through its writes.
            inplace(folder)
            trace = os.path.join(work, "journal.trace")
            disk = Disk(folder)
            code, out = run(folder, ["s.dfs"], trace=trace, shim=shim)
            assert code == 0, out
            events = parse_trace(trace)
            journal = {e[1] for e in events if e[0] == "N" and e[2].endswith(".~journal")}
            flushed = next(i for i, e in enumerate(events) if e[0] == "F" and e[1] in journal)
            # The finished journal goes: removed, or moved into the run's restore point.
            removed = next(i for i, e in enumerate(events)
                           if e[0] in ("U", "R") and e[1].endswith(".~journal"))
            writes = [i for i, e in enumerate(events)
                      if flushed < i < removed and e[0] == "W" and e[1] not in journal]
            for e in events[:writes[len(writes) // 2]]:
                disk.apply(e)
            files = disk.cut(lambda d: True, lambda f: True)
            shutil.rmtree(folder)
            write_tree(folder, files, list(disk.dirs))
            assert any(n.endswith(".~journal") for n in os.listdir(os.path.join(folder, "fs"))), "no journal"

        scenario(work, shim, "rebuild", rebuild, ["s.dfs"], rng)
        scenario(work, shim, "inplace", inplace, ["s.dfs"], rng)
        scenario(work, shim, "compile", compile_into_empty, ["-c", src, "fs"], rng)
        scenario(work, shim, "fix", stale_index, ["-fix", "fs"], rng)
        scenario(work, shim, "journal-undo", journal_left, ["-fix", "fs"], rng)
    except Failure as e:
        kept = work + ".kept"
        shutil.rmtree(kept, ignore_errors=True)
        shutil.copytree(work, kept, symlinks=True)
        print(f"power-cut test FAILED: {e}\nthe scratch folder is kept in {kept}")
        shutil.rmtree(work, ignore_errors=True)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("power-cut test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
