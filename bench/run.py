#!/usr/bin/env python3
"""Side-by-side benchmark of zuget and zuput against what users would
otherwise run: tar, cat and cp, zip and ar; zulist against tar -tf; zusync and zudiff on the
translator's job against cp and cat, 7z u, zip -u, tar -uf and the zuput runs they replace. Needs
the Debian packages cmake, g++, make, util-linux (taskset), time, tar, zip, p7zip-full (7z) and
binutils (ar).

Run by hand from the project root, never in CI:

    python3 bench/run.py [--pairs 11] [--only NAME]

It builds the optimised tools in build-bench/, makes its files and archives in
/dev/shm (a RAM-backed folder) where there is one, and runs each pair of
commands in the same run, alternating ours and the peer's (A B A B ...) after
a warm-up, both pinned to one processor with taskset. The headline ratio is
CPU time, user + system of the finished process as the operating system
accounts it: on a shared machine wall time swings by 2x between runs, CPU
time much less. Wall time is shown beside it. For each workload it prints the
median of the per-pair ratios ours / peer with their spread, and the peak
memory of our tool as /usr/bin/time -v reports it (started from that small
process, not from this large one). Then it checks that the cost per entry
grows no faster than linearly from 10 000 to 100 000 small entries, and
measures zuput's peak memory beside the size of a table of 1 000 000
records. Each workload makes only the files and archives it times.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
MiB = 1 << 20
PIN = ["taskset", "-c", "1"]


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--parallel", "2"], check=True,
                   stdout=subprocess.DEVNULL)
    return {t: os.path.join(BUILD, d, t) for t, d in
            [("zuget", "zuget"), ("zuput", "zuput"), ("zulist", "zulist"), ("zusync", "zusync"),
             ("zudiff", "zudiff"), ("mkdat", "tests")]}


# Every file starts with this line, so no object-format sniffer (S-records
# start with S, Intel hex with a colon, ELF with 0x7f) can take it for one.
LEAD = b"ZU bench data\n"


def make_set(tools, work, name, count, size, formats):
    """count files of size bytes (LEAD, then random) and only the archives
    of them named in formats: dat, tar, zip (stored) and ar (plain, no
    symbol table)."""
    files = os.path.join(work, name)
    os.makedirs(files)
    for i in range(count):
        with open(os.path.join(files, "E%06d.BIN" % i), "wb") as f:
            f.write(LEAD[:size] + os.urandom(max(size - len(LEAD), 0)))
    s = {"files": files, "count": count}
    names = sorted(os.listdir(files))
    if "dat" in formats:
        s["dat"] = os.path.join(work, name + ".DAT")
        subprocess.run([tools["mkdat"], s["dat"], files], check=True)
    if "tar" in formats:
        s["tar"] = os.path.join(work, name + ".tar")
        subprocess.run(["tar", "-cf", s["tar"], "-C", files, "."], check=True)
    if "zip" in formats:
        s["zip"] = os.path.join(work, name + ".zip")
        subprocess.run(["zip", "-0", "-q", s["zip"]] + names, cwd=files, check=True)
    if "ar" in formats:
        s["ar"] = os.path.join(work, name + ".a")
        subprocess.run(["ar", "rcS", s["ar"]] + names, cwd=files, check=True)
    return s


class Run:
    """A command run in a fresh folder; only the command itself is measured."""

    ok = (0,)

    def __init__(self, argv, prepare=None, stdout_name=None, cwd=None):
        """cwd: run there rather than in the fresh folder, which the command
        then names by the placeholder OUT in argv."""
        self.argv, self.prepare, self.stdout_name, self.cwd = argv, prepare, stdout_name, cwd

    def _fresh(self, work):
        out = os.path.join(work, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        if self.prepare:
            self.prepare(out)
        return out

    def _argv(self, out):
        return [a.replace("OUT", out) if self.cwd else a for a in self.argv]

    def __call__(self, work):
        """(CPU seconds, wall seconds) of one run."""
        out = self._fresh(work)
        sink = open(os.path.join(out, self.stdout_name), "wb") if self.stdout_name \
            else subprocess.DEVNULL
        start = time.perf_counter()
        child = subprocess.Popen(PIN + self._argv(out), cwd=self.cwd or out, stdout=sink)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        if self.stdout_name:
            sink.close()
        if child.returncode not in self.ok:
            sys.exit("%s failed with %d" % (" ".join(self.argv), child.returncode))
        return usage.ru_utime + usage.ru_stime, wall

    def peak_kib(self, work):
        out = self._fresh(work)
        done = subprocess.run(["/usr/bin/time", "-v"] + self._argv(out), cwd=self.cwd or out,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in done.stderr.splitlines():
            if "Maximum resident set size" in line:
                return int(line.split(":")[1])
        return None


def spread(values):
    """Middle half and whole range, as 'q1 to q3 (min to max)'."""
    q = statistics.quantiles(values, n=4)
    return "%.2f to %.2f (%.2f to %.2f)" % (q[0], q[2], min(values), max(values))


def pairs(a, b, work, n):
    """Per-pair CPU and wall ratios a / b, and the medians of each side."""
    a(work), b(work)  # warm-up
    ra, rb = [], []
    for _ in range(n):
        ra.append(a(work))
        rb.append(b(work))
    cpu = [x[0] / max(y[0], 1e-4) for x, y in zip(ra, rb)]
    wall = [x[1] / y[1] for x, y in zip(ra, rb)]
    med = lambda rs, k: statistics.median(r[k] for r in rs)
    return {"cpu": cpu, "wall": wall, "a_cpu": med(ra, 0), "b_cpu": med(rb, 0),
            "a_wall": med(ra, 1), "b_wall": med(rb, 1)}


def with_files(*files):
    """Copies (path, name) pairs into the run's folder before it starts."""
    def prepare(out):
        for path, name in files:
            shutil.copyfile(path, os.path.join(out, name))
    return prepare


# What the benchmark runs besides our tools, and the Debian package of each.
NEEDS = [("taskset", "util-linux"), ("/usr/bin/time", "time"), ("tar", "tar"),
         ("zip", "zip"), ("ar", "binutils"), ("cmake", "cmake"), ("7z", "p7zip-full")]

# The sets of files: name -> (count, size).
SETS = {"one": (1, 512 * MiB), "beside": None, "big": (128, 4 * MiB), "huge": (16, 32 * MiB),
        "small": (20000, 300), "ten": (10000, 300), "hundred": (100000, 300),
        "gig": (256, 4 * MiB), "gig-table": (256, 300)}


def workloads(tools, sets, work):
    """(name, peer, CPU target, ours, peer's run, {set: formats}) of every
    workload; sets maps each set made to its files and archives."""
    zuget, zuput, zulist = tools["zuget"], tools["zuput"], tools["zulist"]
    edit_mid, edit_first, edit_b = (os.path.join(work, n)
                                    for n in ("E000064.BIN", "E000000.BIN", "B.BIN"))
    g = lambda name, key: sets.get(name, {}).get(key, "")
    w = [
        ("unpack 1 x 512 MiB", "cat", 1.1,
         Run([zuget, g("one", "dat")]), Run(["cat", g("one", "dat")], stdout_name="ONE"),
         {"one": {"dat"}}),
        ("replace 4 KiB beside a 512 MiB entry", "cp", 1.2,
         Run([zuput, g("beside", "dat"), "NEW.DAT", "B.BIN"], with_files((edit_b, "B.BIN"))),
         Run(["cp", g("beside", "dat"), "NEW.DAT"]), {"beside": {"dat"}}),
        ("unpack 128 x 4 MiB", "cat", 1.1,
         Run([zuget, g("big", "dat")]), Run(["cat", g("big", "dat")], stdout_name="ONE"),
         {"big": {"dat"}}),
        ("unpack 128 x 4 MiB", "tar -xf", 1.0,
         Run([zuget, g("big", "dat")]), Run(["tar", "-xf", g("big", "tar")]),
         {"big": {"dat", "tar"}}),
        ("unpack 16 x 32 MiB", "tar -xf", 1.0,
         Run([zuget, g("huge", "dat")]), Run(["tar", "-xf", g("huge", "tar")]),
         {"huge": {"dat", "tar"}}),
        ("unpack 20000 x 300 B", "tar -xf", 0.8,
         Run([zuget, g("small", "dat")]), Run(["tar", "-xf", g("small", "tar")]),
         {"small": {"dat", "tar"}}),
        ("list 256 x 4 MiB (1 GiB)", "tar -tf", 1.0,
         Run([zulist, g("gig", "dat")]), Run(["tar", "-tf", g("gig", "tar")]),
         {"gig": {"dat", "tar"}}),
        # The same table in front of 75 KiB of data: listing costs the table alone.
        ("list 256 x 4 MiB (1 GiB)", "zulist 256 x 300 B", 1.2,
         Run([zulist, g("gig", "dat")]), Run([zulist, g("gig-table", "dat")]),
         {"gig": {"dat"}, "gig-table": {"dat"}}),
    ]
    for s, edit, name, label, cp_target in [
            ("big", edit_mid, "E000064.BIN", "replace middle 4 MiB of 128 by 1 MiB", 1.5),
            ("small", edit_first, "E000000.BIN", "replace first of 20000 x 300 B", 2.0)]:
        ours = Run([zuput, g(s, "dat"), "NEW.DAT", name], with_files((edit, name)))
        w += [
            (label, "cp", cp_target, ours, Run(["cp", g(s, "dat"), "NEW.DAT"]), {s: {"dat"}}),
            (label, "zip -0", 1.0, ours,
             Run(["zip", "-0", "-q", "NEW.zip", name],
                 with_files((edit, name), (g(s, "zip"), "NEW.zip"))), {s: {"dat", "zip"}}),
            # S: no symbol table, so ar never reads a member as an object file.
            (label, "ar rS", 1.0, ours,
             Run(["ar", "rS", "NEW.a", name], with_files((edit, name), (g(s, "ar"), "NEW.a"))),
             {s: {"dat", "ar"}}),
        ]
    return w


TRANSLATOR = "translator's job"
# 2 000 files, 400 MiB, 300 of them edited and grown: --translator-scale
# divides the sizes where the disk or the time is short.
TRANSLATOR_FILES, TRANSLATOR_BYTES, TRANSLATOR_EDITED, TRANSLATOR_GROWTH = 2000, 400 * MiB, 300, 4800
# The 300 zuput runs take minutes a pair: this many of them are timed, and
# the target scaled to match.
ZUPUT_SAMPLE = 10


def sjis_name(i):
    """A Shift-JIS name of 12 bytes: four kanji of the JIS first level and
    a number, as a translator's archive holds them."""
    kanji = bytes([0x88 + i // 1000 % 8, 0x9F + i % 90, 0x8A, 0xBF + i // 90 % 10])
    return kanji + b"%04d" % i


def translator(tools, work, n, scale):
    """The translator's job: make the archive and its peers' archives from
    the same files, unpack, edit and grow 300 files, then time zusync and
    zudiff against what else would do the job."""
    count, size = TRANSLATOR_FILES // scale, TRANSLATOR_BYTES // TRANSLATOR_FILES
    edited_count = TRANSLATOR_EDITED // scale
    base = os.path.join(work, "translator")
    orig = os.path.join(base, "orig")
    os.makedirs(orig)
    names = []
    for i in range(count):
        name = sjis_name(i)
        names.append(name)
        with open(os.path.join(os.fsencode(orig), name), "wb") as f:
            f.write(LEAD + os.urandom(size - len(LEAD)))
    dat = os.path.join(base, "ZU.DAT")
    subprocess.run([tools["mkdat"], dat, orig], check=True)
    tar, zipf, sz = (os.path.join(base, "ZU" + x) for x in (".tar", ".zip", ".7z"))
    subprocess.run(["tar", "-cf", tar, "."], cwd=orig, check=True)
    subprocess.run(["zip", "-0", "-q", "-r", zipf, "."], cwd=orig, check=True)
    subprocess.run(["7z", "a", "-mx=0", "-bd", sz, "."], cwd=orig, check=True,
                   stdout=subprocess.DEVNULL)
    # The unpacked folder: the files with their dates, as the other
    # formats' tools would find them; then the edits, with newer dates.
    edited = os.path.join(base, "work")
    shutil.copytree(orig, edited)
    later = time.time() + 10
    step = count // edited_count
    edits = names[::step][:edited_count]
    for name in edits:
        path = os.path.join(os.fsencode(edited), name)
        with open(path, "r+b") as f:
            f.seek(100)
            f.write(b"translated " * 10)
            f.seek(0, 2)
            f.write(os.urandom(TRANSLATOR_GROWTH))
        os.utime(path, (later, later))

    # Each run reads the last one's archive; two names take turns.
    sample = " && ".join('"$0" "%s" "OUT/P%d.DAT" "$(printf \'%s\')"'
                         % ("$1" if k == 0 else "OUT/P%d.DAT" % ((k - 1) % 2), k % 2,
                            "".join("\\%03o" % c for c in edits[k]))
                         for k in range(ZUPUT_SAMPLE))
    zusync = Run([tools["zusync"], dat, "OUT/NEW.DAT"], cwd=edited)
    zudiff = Run([tools["zudiff"], dat], cwd=edited)
    zudiff.ok = (1,)
    rows = [
        ("zusync", "cp + cat", 1.5, zusync,
         Run(["sh", "-c", 'cp "$0" OUT/NEW.DAT && cat ./* > /dev/null', dat], cwd=edited)),
        ("zusync", "7z u (stored)", 2.0, zusync,
         Run(["7z", "u", "-mx=0", "-bd", "OUT/NEW.7z", "."], with_files((sz, "NEW.7z")),
             stdout_name="LOG", cwd=edited)),
        ("zusync", "zip -u (stored)", 2.0, zusync,
         Run(["zip", "-0", "-u", "-q", "-r", "OUT/NEW.zip", "."], with_files((zipf, "NEW.zip")),
             cwd=edited)),
        ("zusync", "tar -uf", None, zusync,
         Run(["tar", "-uf", "OUT/NEW.tar", "."], with_files((tar, "NEW.tar")), cwd=edited)),
        ("zusync", "%d of the %d zuput runs" % (ZUPUT_SAMPLE, edited_count),
         0.01 * edited_count / ZUPUT_SAMPLE, zusync,
         Run(["sh", "-c", sample, tools["zuput"], dat], cwd=edited)),
        ("zudiff", "cat of archive + files", 1.2, zudiff,
         Run(["sh", "-c", 'cat "$0" ./* > /dev/null', dat], cwd=edited)),
    ]
    print("\n%s: %d files, %d MiB, %d edited and grown by %d bytes each%s"
          % (TRANSLATOR, count, count * size // MiB, edited_count, TRANSLATOR_GROWTH,
             "" if scale == 1 else ", scaled down %dx" % scale))
    print("| ours | peer | CPU ours / peer (median) | CPU ratio "
          "| spread: middle half (all) | wall ratio | target (CPU) | peak memory of ours |")
    print("|---|---|---|---|---|---|---|---|")
    for name, peer, target, a, b in rows:
        p = pairs(a, b, work, n)
        ratio = statistics.median(p["cpu"])
        peak = a.peak_kib(work)
        verdict = "none" if target is None else \
            "<= %.2g %s" % (target, "met" if ratio <= target else "MISSED")
        print("| %s | `%s` | %.1f / %.1f ms | **%.3f** | %s | %.2f | %s | %.1f MiB |"
              % (name, peer, p["a_cpu"] * 1e3, p["b_cpu"] * 1e3, ratio, spread(p["cpu"]),
                 statistics.median(p["wall"]), verdict, peak / 1024))
        if peer.startswith("%d of" % ZUPUT_SAMPLE):
            whole = ratio * ZUPUT_SAMPLE / edited_count
            print("| zusync | all %d zuput runs (the sample x %d) | %.1f / %.0f ms | **%.4f** "
                  "| | | <= 0.01 %s |  |"
                  % (edited_count, edited_count // ZUPUT_SAMPLE, p["a_cpu"] * 1e3,
                     p["b_cpu"] * 1e3 * edited_count / ZUPUT_SAMPLE, whole,
                     "met" if whole <= 0.01 else "MISSED"))
        sys.stdout.flush()
    shutil.rmtree(base, ignore_errors=True)


SCALING = "cost per entry, 10 000 and 100 000 entries"
MEMORY = "zuput peak memory, 1 000 000 records"
RECORDS = 1000000


def make_many(work, count):
    """An archive of count one-byte entries, written directly: a folder of a
    million files would take longer to make than the measurement."""
    import struct
    path = os.path.join(work, "many.DAT")
    table_end = 4 + 17 * (count + 1)
    with open(path, "wb") as f:
        f.write(struct.pack("<I", count))
        f.write(b"".join(struct.pack("<i13s", table_end + i, b"E%07d.BIN" % i)
                         for i in range(count)))
        f.write(struct.pack("<i13s", table_end + count, b""))
        f.write(b"x" * count)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=11)
    parser.add_argument("--translator-scale", type=int, default=1,
                        help="divide the translator's job's file counts by this (disk or time short)")
    parser.add_argument("--only", help="run only workloads whose name contains this "
                        "(the scaling check is named '%s', the memory check '%s')"
                        % (SCALING, MEMORY))
    args = parser.parse_args()
    if args.pairs < 7:
        sys.exit("at least 7 pairs")
    missing = sorted({pkg for cmd, pkg in NEEDS if not shutil.which(cmd)})
    if missing:
        sys.exit("the benchmark needs these Debian packages: " + " ".join(missing))

    started = time.perf_counter()
    tools = build()
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="zu-bench-", dir=base)
    try:
        print("machine: %s, %d cores; files in %s" % (os.uname().machine, os.cpu_count(), work))
        print("date: %s; %d pairs each, ours and the peer's alternating, pinned to CPU 1\n"
              % (time.strftime("%Y-%m-%d %H:%M"), args.pairs))
        want = lambda name: not args.only or args.only in name
        chosen = [x for x in workloads(tools, {}, work) if want(x[0])]
        scaling = want(SCALING)
        memory = want(MEMORY)
        job = want(TRANSLATOR)
        if not chosen and not scaling and not memory and not job:
            sys.exit("no workload is named like %r" % args.only)
        # Only the sets, and only the archives of them, that a chosen workload times.
        formats = {}
        for x in chosen:
            for name, fs in x[5].items():
                formats.setdefault(name, set()).update(fs)
        if scaling:
            formats["ten"] = formats["hundred"] = {"dat"}
        sets = {}
        for name, fs in formats.items():
            if name == "beside":
                beside = os.path.join(work, "beside")
                os.makedirs(beside)
                for file, size in [("A.BIN", 512 * MiB), ("B.BIN", 4096)]:
                    with open(os.path.join(beside, file), "wb") as f:
                        f.write(LEAD + os.urandom(size - len(LEAD)))
                dat = os.path.join(work, "beside.DAT")
                subprocess.run([tools["mkdat"], dat, beside], check=True)
                sets[name] = {"dat": dat}
            else:
                sets[name] = make_set(tools, work, name, *SETS[name], fs)
        for name, size in [("E000064.BIN", MiB), ("E000000.BIN", 300), ("B.BIN", 5000)]:
            with open(os.path.join(work, name), "wb") as f:
                f.write(LEAD[:size] + os.urandom(size - len(LEAD)))
        chosen = [x for x in workloads(tools, sets, work) if want(x[0])]

        if chosen:
            print("| workload | peer | CPU ours / peer (median) | CPU ratio "
                  "| spread: middle half (all) | wall ratio | target (CPU) | peak memory of ours |")
            print("|---|---|---|---|---|---|---|---|")
        for name, peer, target, a, b, _ in chosen:
            p = pairs(a, b, work, args.pairs)
            ratio = statistics.median(p["cpu"])
            peak = a.peak_kib(work)
            print("| %s | `%s` | %.1f / %.1f ms | **%.2f** | %s | %.2f | <= %.1f %s | %.1f MiB |"
                  % (name, peer, p["a_cpu"] * 1e3, p["b_cpu"] * 1e3, ratio, spread(p["cpu"]),
                     statistics.median(p["wall"]), target,
                     "met" if ratio <= target else "MISSED", peak / 1024))
            sys.stdout.flush()

        if job:
            translator(tools, work, args.pairs, args.translator_scale)
        if scaling:
            print("\ncost per entry (CPU), 100 000 against 10 000 entries of 300 B "
                  "(target <= 1.5):")
            ten, hundred = sets["ten"], sets["hundred"]
            edit_first = os.path.join(work, "E000000.BIN")
            for what, make in [
                ("unpack", lambda s: Run([tools["zuget"], s["dat"]])),
                ("replace the first", lambda s: Run(
                    [tools["zuput"], s["dat"], "NEW.DAT", "E000000.BIN"],
                    with_files((edit_first, "E000000.BIN")))),
            ]:
                p = pairs(make(ten), make(hundred), work, args.pairs)
                # (t100 / 100000) / (t10 / 10000), from each pair's t10 / t100
                per = [1 / (10 * r) for r in p["cpu"]]
                print("  %s: %.1f ms for 10 000, %.1f ms for 100 000; per entry x%.2f, "
                      "spread %s, %s"
                      % (what, p["a_cpu"] * 1e3, p["b_cpu"] * 1e3, statistics.median(per),
                         spread(per), "met" if statistics.median(per) <= 1.5 else "MISSED"))
        if memory:
            many = make_many(work, RECORDS)
            with open(os.path.join(work, "E0000000.BIN"), "wb") as f:
                f.write(b"y" * 300)
            peak = Run([tools["zuput"], many, "NEW.DAT", "E0000000.BIN"],
                       with_files((os.path.join(work, "E0000000.BIN"), "E0000000.BIN"))
                       ).peak_kib(work)
            table = 4 + 17 * (RECORDS + 1)
            print("\n%s: %.1f MiB; the table on disk is %.1f MiB, so %.1f MiB beside it "
                  "(target: the table + 8 MiB, %s)"
                  % (MEMORY, peak / 1024, table / MiB, peak / 1024 - table / MiB,
                     "met" if peak / 1024 <= table / MiB + 8 else "MISSED"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\nwall time of the whole run: %.0f s" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
