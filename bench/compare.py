#!/usr/bin/env python3
"""Runs the program's heavy work side by side with the tools a user would otherwise use and
prints, per row, the medians, the ratio ours / theirs and the goal.

Rows: zip of 10,000 small files, zip of a mixed tree, verified copy of one large file (against
`cp -a`, and against `cp -a` plus a BLAKE3 of both sides), verified copy of the small files,
launch to the first shelf on screen, New Shelf in a running program, memory with 1, 2 and 5
shelves and with the settings window, the program's own memory as shelves are opened and closed
one after another (--churn-shelves of them, from the tray and by their Close button), a drop of 1,000 and of 10,000 files onto a shelf (from the
tests' own drag source, through the real drag and drop) with another shelf's answer to a click
meanwhile, and the size of the page script.

The zip and copy rows go through the headless driver, timed from the command to its answer
(the driver's start and quit are printed per run, not counted: a user copies and zips in a
program that is running already), and run
twice: with the machine as it is ("idle") and again with a busy loop on every processor
(`stress-ng --cpu N`, or a shell loop per processor without it), so the table shows whether
the work holds its ratio when the processors are taken. The desktop rows run the real
program under X (the script starts Xvfb when DISPLAY is unset).
Every data set is written from a fixed seed into a temporary folder; no network is used.
Not part of the test suite's pass/fail: timings depend on the machine and its load.

    bench/compare.sh [--runs N] [--rows zip-small,copy-large,...] [--mixed-mib 1024] [--warm]
                     [--no-load]

--warm keeps the page cache for the launch row (dropping it needs root and slows every
other program on the machine); the row says which it measured.
"""

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

WORDS = ("shelf archive folder transfer journal page window copy move lorem ipsum dolor sit "
         "amet data report final summary budget meeting notes draft review photo invoice "
         "project plan client update status error warning info request handled").split()

ROW_NAMES = ["zip-small", "zip-mixed", "copy-large", "copy-small", "copy-sparse", "launch",
             "new-shelf", "memory", "shelf-churn", "drop", "script"]

SMALL_FILES = 10_000
SMALL_FOLDERS = 100
MIB = 1 << 20


# ---------------------------------------------------------------- data sets

def seeded_text(rng, size):
    """Log-like text lines of about `size` bytes."""
    parts = []
    length = 0
    while length < size:
        words = " ".join(rng.choices(WORDS, k=rng.randint(4, 12)))
        line = f"2024-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d} {words} {rng.randint(0, 99999)}\n"
        parts.append(line)
        length += len(line)
    return "".join(parts).encode()[:size]


def write_small_tree(root, seed=1):
    rng = random.Random(seed)
    for i in range(SMALL_FILES):
        folder = os.path.join(root, f"folder{i % SMALL_FOLDERS:03d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"note{i:05d}.txt"), "wb") as out:
            out.write(seeded_text(rng, rng.randint(200, 4000)))


def write_mixed_tree(root, total_mib, seed=2):
    """Large files dominate: 40 % text logs, 40 % incompressible media in large files,
    10 % medium files of both kinds, 10 % small text files."""
    rng = random.Random(seed)
    base_text = seeded_text(rng, 4 * MIB)

    def text_of(size):
        # Rotations of one seeded block: deflate sees fresh text within its 32 KiB window.
        out = bytearray()
        while len(out) < size:
            at = rng.randrange(len(base_text))
            out += base_text[at:] + base_text[:at]
        return bytes(out[:size])

    total = total_mib * MIB
    os.makedirs(os.path.join(root, "logs"))
    os.makedirs(os.path.join(root, "media"))
    os.makedirs(os.path.join(root, "work"))
    for i in range(8):
        with open(os.path.join(root, "logs", f"server{i}.log"), "wb") as out:
            out.write(text_of(total * 4 // 10 // 8))
    for i in range(8):
        with open(os.path.join(root, "media", f"clip{i}.mp4"), "wb") as out:
            out.write(rng.randbytes(total * 4 // 10 // 8))
    for i in range(64):
        size = total // 10 // 64
        data = text_of(size) if i % 2 == 0 else rng.randbytes(size)
        with open(os.path.join(root, "work", f"part{i:02d}.bin"), "wb") as out:
            out.write(data)
    left = total // 10
    i = 0
    while left > 0:
        folder = os.path.join(root, "docs", f"d{i // 100:02d}")
        os.makedirs(folder, exist_ok=True)
        size = min(left, rng.randint(4096, 65536))
        with open(os.path.join(folder, f"doc{i:05d}.txt"), "wb") as out:
            out.write(text_of(size))
        left -= size
        i += 1


def write_large_file(path, mib, seed=3):
    rng = random.Random(seed)
    with open(path, "wb") as out:
        for _ in range(mib // 16):
            out.write(rng.randbytes(16 * MIB))


def warm(path):
    subprocess.run(["sh", "-c", 'find "$1" -type f -exec cat {} + >/dev/null', "-", path],
                   check=True)


# ---------------------------------------------------------------- helpers

def run_timed(argv, cwd=None):
    start = time.monotonic()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def driver_job(build, work, command, args):
    """Starts the headless driver, waits until it answers a first cheap command, runs one
    command to its answer and quits. Seconds of the command alone (as in a running program,
    where a user starts copies and archives), seconds from start to exit, and the answer."""
    data = os.path.join(work, "driver-data")
    temp = os.path.join(work, "driver-temp")
    os.makedirs(data, exist_ok=True)
    os.makedirs(temp, exist_ok=True)
    started = time.monotonic()
    driver = subprocess.Popen([os.path.join(build, "vantorelk-driver"), "--data-dir", data,
                               "--temp-dir", temp], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def ask(number, name, arguments):
        driver.stdin.write(json.dumps({"id": number, "command": name, "args": arguments}) + "\n")
        driver.stdin.flush()
        for out in driver.stdout:
            message = json.loads(out)
            if message.get("id") == number:
                return message
        return None

    ask(1, "paths_exist", {"paths": [work]})
    start = time.monotonic()
    answer = ask(2, command, args)
    seconds = time.monotonic() - start
    driver.stdin.close()
    driver.stdout.read()
    driver.wait()
    if answer is None or "error" in answer:
        raise RuntimeError(f"{command} failed: {answer}")
    return seconds, time.monotonic() - started, answer["ok"]


def median(values):
    return statistics.median(values) if values else float("nan")


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


class Table:
    """Rows of work: ours and theirs at idle, the ratio at idle and, for the transfer rows,
    the ratio with every processor busy."""

    def __init__(self):
        self.rows = []

    def add(self, work, ours, theirs, ratio, goal, met, loaded="-"):
        self.rows.append((work, ours, theirs, ratio, loaded, goal, met))
        print(f"  -> {work}: ours {ours} | theirs {theirs} | idle {ratio} | loaded {loaded} | "
              f"goal {goal} | {'met' if met else 'NOT met' if met is not None else '-'}",
              flush=True)

    def show(self):
        headers = ("work", "ours", "theirs", "ratio idle", "ratio loaded", "goal", "")
        cells = [headers] + [(w, o, t, r, l, g, "met" if m else "NOT met" if m is not None else "-")
                             for (w, o, t, r, l, g, m) in self.rows]
        widths = [max(len(str(row[i])) for row in cells) for i in range(len(headers))]
        for n, row in enumerate(cells):
            print(" | ".join(str(cell).ljust(widths[i]) for i, cell in enumerate(row)))
            if n == 0:
                print("-+-".join("-" * w for w in widths))


class BackgroundLoad:
    """A busy loop on each of `count` processors while the block runs."""

    def __init__(self, count):
        self.count = count
        self.processes = []

    def __enter__(self):
        if shutil.which("stress-ng"):
            self.how = f"stress-ng --cpu {self.count}"
            argv = [["stress-ng", "--cpu", str(self.count), "--quiet", "--timeout", "0"]]
        else:
            self.how = f"{self.count} shell busy loops"
            argv = [["sh", "-c", "while :; do :; done"]] * self.count
        self.processes = [subprocess.Popen(a, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, start_new_session=True)
                          for a in argv]
        time.sleep(1.0)  # let the load settle on every processor
        return self

    def __exit__(self, *_):
        for process in self.processes:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()


def conditions(args):
    """The machine as it is, then (unless --no-load) with every processor busy."""
    yield "idle", None
    if not args.no_load:
        yield "loaded", BackgroundLoad(os.cpu_count() or 1)


def measured(args, measure):
    """Runs `measure()` (a dict of lists of seconds) per condition: {condition: dict}."""
    results = {}
    for name, load in conditions(args):
        print(f"   {name} (load average {os.getloadavg()[0]:.1f})", flush=True)
        if load is None:
            results[name] = measure()
        else:
            with load:
                print(f"   background: {load.how}", flush=True)
                results[name] = measure()
    return results


def ratio_texts(results, ours_key, theirs_key, goal):
    """The idle ratio, the loaded ratio (or "-") and whether both meet the goal."""
    ratios = {name: median(r[ours_key]) / median(r[theirs_key]) for name, r in results.items()}
    loaded = f"{ratios['loaded']:.2f}x" if "loaded" in ratios else "-"
    return f"{ratios['idle']:.2f}x", loaded, all(r <= goal for r in ratios.values())


def seconds_text(values):
    return f"{median(values):.3f} s"


# ---------------------------------------------------------------- zip and copy rows

def check_archive(path, expected_entries):
    subprocess.run(["unzip", "-tqq", path], check=True)
    subprocess.run(["zip", "-T", "-q", path], check=True, stdout=subprocess.DEVNULL)
    listing = subprocess.run(["unzip", "-Z1", path], check=True, capture_output=True,
                             text=True).stdout.split()
    if len(listing) != expected_entries:
        raise RuntimeError(f"{path}: {len(listing)} entries, zip wrote {expected_entries}")


def zip_row(table, args, work, tree, label, goal):
    parent, name = os.path.split(tree)
    warm(tree)
    sizes = {}

    def measure():
        ours, theirs = [], []
        for run in range(args.runs):
            theirs_zip = os.path.join(work, "theirs.zip")
            if os.path.exists(theirs_zip):
                os.remove(theirs_zip)
            shutil.rmtree(os.path.join(work, "driver-temp"), ignore_errors=True)
            os.sync()
            seconds, whole, archive = driver_job(args.build, work, "compress_items",
                                                 {"paths": [tree]})
            ours.append(seconds)
            os.sync()
            theirs.append(run_timed(["zip", "-6", "-r", "-q", theirs_zip, name], cwd=parent))
            if not sizes:
                entries = len(subprocess.run(["unzip", "-Z1", theirs_zip], check=True,
                                             capture_output=True, text=True).stdout.split())
                check_archive(archive, entries)
                sizes.update(ours=os.path.getsize(archive), theirs=os.path.getsize(theirs_zip),
                             entries=entries)
            print(f"    run {run + 1}: ours {seconds:.3f} s ({whole:.3f} s with the driver's "
                  f"start and quit), zip {theirs[-1]:.3f} s", flush=True)
        return {"ours": ours, "theirs": theirs}

    results = measured(args, measure)
    print(f"    archives: unzip -t and zip -T pass; {sizes['entries']} entries; "
          f"{sizes['ours']:,} B ours, {sizes['theirs']:,} B zip", flush=True)
    idle, loaded, met = ratio_texts(results, "ours", "theirs", goal)
    table.add(label, seconds_text(results["idle"]["ours"]),
              "zip -6 -r -q " + seconds_text(results["idle"]["theirs"]), idle, f"<= {goal}x",
              met, loaded)


def same_tree(a, b):
    return subprocess.run(["diff", "-rq", a, b], stdout=subprocess.DEVNULL).returncode == 0


def b3sum_tool(args):
    """Debian's b3sum (multi-threaded, memory-mapped), else the stand-in built here."""
    found = shutil.which("b3sum")
    if found:
        return [found], "b3sum"
    return [os.path.join(args.build, "bench", "transfer", "vt_blake3sum")], "vt_blake3sum*"


def copy_row(table, args, work, source, label, goal, hashed_goal=None):
    warm(source)
    name = os.path.basename(source)
    hasher, hasher_name = b3sum_tool(args)
    checked = []

    def measure():
        ours, theirs, theirs_hashed = [], [], []
        ours_dest = os.path.join(work, "ours-dest")
        theirs_dest = os.path.join(work, "theirs-dest")

        def run_ours():
            fresh(ours_dest)
            os.sync()
            seconds, whole, _ = driver_job(args.build, work, "copy_to",
                                           {"paths": [source], "dest": ours_dest})
            ours.append(seconds)
            if not checked:
                if not same_tree(source, os.path.join(ours_dest, name)):
                    raise RuntimeError("the verified copy differs from its source")
                checked.append(True)
            return whole

        def run_theirs():
            fresh(theirs_dest)
            os.sync()
            theirs.append(run_timed(["cp", "-a", source, theirs_dest + "/"]))
            if hashed_goal is not None:
                fresh(theirs_dest)
                os.sync()
                start = time.monotonic()
                subprocess.run(["cp", "-a", source, theirs_dest + "/"], check=True)
                subprocess.run(hasher + [source, os.path.join(theirs_dest, name)], check=True,
                               stdout=subprocess.DEVNULL)
                theirs_hashed.append(time.monotonic() - start)

        for run in range(args.runs):
            # Each side right after removing its own previous copy, and the two sides in
            # turns: on a file system that discards freed blocks, whatever runs first after
            # a large removal pays for it, several tenths of a second with the processors busy.
            ours_first = run % 2 == 0
            if ours_first:
                whole = run_ours()
                run_theirs()
            else:
                run_theirs()
                whole = run_ours()
            print(f"    run {run + 1}: ours {ours[-1]:.3f} s ({whole:.3f} s with the driver's "
                  f"start and quit), cp -a {theirs[-1]:.3f} s" +
                  (f", cp -a + {hasher_name} of both {theirs_hashed[-1]:.3f} s"
                   if hashed_goal is not None else "") +
                  (" (ours first)" if ours_first else " (cp first)"), flush=True)
        shutil.rmtree(ours_dest, ignore_errors=True)
        shutil.rmtree(theirs_dest, ignore_errors=True)
        return {"ours": ours, "theirs": theirs, "hashed": theirs_hashed}

    results = measured(args, measure)
    idle, loaded, met = ratio_texts(results, "ours", "theirs", goal)
    table.add(label, seconds_text(results["idle"]["ours"]),
              "cp -a " + seconds_text(results["idle"]["theirs"]), idle, f"<= {goal}x", met,
              loaded)
    if hashed_goal is not None:
        idle, loaded, met = ratio_texts(results, "ours", "hashed", hashed_goal)
        table.add("  the same", seconds_text(results["idle"]["ours"]),
                  f"cp -a, then {hasher_name} of both sides " +
                  seconds_text(results["idle"]["hashed"]), idle, f"<= {hashed_goal}x", met,
                  loaded)


def write_sparse_file(path, gib):
    """A disk image of `gib` GiB holding 4 KiB of data in its middle, the rest holes."""
    with open(path, "wb") as out:
        out.seek((gib << 30) // 2)
        out.write(random.Random(4).randbytes(4096))
        out.truncate(gib << 30)


def allocated(path):
    return os.stat(path).st_blocks * 512


def sparse_row(table, args, work, source, label):
    """A sparse image copied by the verified copy and by cp -a: times and the disk room the
    copies take."""
    name = os.path.basename(source)
    used = {}

    def measure():
        ours, theirs = [], []
        for run in range(args.runs):
            ours_dest = os.path.join(work, "ours-dest")
            theirs_dest = os.path.join(work, "theirs-dest")
            fresh(ours_dest)
            fresh(theirs_dest)
            seconds, _, _ = driver_job(args.build, work, "copy_to",
                                       {"paths": [source], "dest": ours_dest})
            ours.append(seconds)
            theirs.append(run_timed(["cp", "-a", source, theirs_dest + "/"]))
            if not used:
                if subprocess.run(["cmp", "-s", source, os.path.join(ours_dest, name)]).returncode:
                    raise RuntimeError("the verified copy differs from its source")
                used.update(ours=allocated(os.path.join(ours_dest, name)),
                            theirs=allocated(os.path.join(theirs_dest, name)))
            print(f"    run {run + 1}: ours {seconds:.3f} s, cp -a {theirs[-1]:.3f} s", flush=True)
        shutil.rmtree(os.path.join(work, "ours-dest"), ignore_errors=True)
        shutil.rmtree(os.path.join(work, "theirs-dest"), ignore_errors=True)
        return {"ours": ours, "theirs": theirs}

    results = measured(args, measure)
    seconds = max(median(r["ours"]) for r in results.values())
    loaded = f"{median(results['loaded']['ours']):.3f} s" if "loaded" in results else "-"
    table.add(label, f"{seconds_text(results['idle']['ours'])}, {used['ours']:,} B on disk",
              f"cp -a {seconds_text(results['idle']['theirs'])}, {used['theirs']:,} B on disk",
              f"{median(results['idle']['ours']):.3f} s", "< 1 s, < 1 MB on disk",
              seconds < 1.0 and used["ours"] < 1_000_000, loaded)


# ---------------------------------------------------------------- desktop rows

# No session bus and no accessibility bus for the programs started here: given no session
# bus, GLib would start one for each (dbus-launch's autolaunch), and GTK and WebKit an
# accessibility bus on it, all left running after the bench.
NO_BUSES = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/dev/null/no-session-bus", "NO_AT_BRIDGE": "1"}


class Desktop:
    """The X display the desktop rows use: the caller's, or an Xvfb started here."""

    def __init__(self):
        self.server = None
        if os.environ.get("DISPLAY"):
            self.display = os.environ["DISPLAY"]
            return
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-noreset",
             "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            self.display = ":" + pipe.readline().strip()

    def close(self):
        if self.server:
            self.server.terminate()
            self.server.wait()


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        found.append(current)
        queue.extend(children.get(current, []))
    return found


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def pss_parts(pid):
    """Per process of the tree (the program, its web and network processes): its name and
    its PSS in MB, in all and of anonymous memory. File pages are shared with every other
    process that maps the same libraries, so their part of the PSS falls when such
    processes run; the anonymous part is the process's own."""
    parts = []
    for each in descendants(pid):
        try:
            with open(f"/proc/{each}/comm") as comm:
                name = comm.read().strip()
            values = {}
            with open(f"/proc/{each}/smaps_rollup") as rollup:
                for line in rollup:
                    key, *rest = line.split()
                    if key in ("Pss:", "Pss_Anon:"):
                        values[key] = int(rest[0]) / 1024
            parts.append((name, values.get("Pss:", 0.0), values.get("Pss_Anon:", 0.0)))
        except OSError:
            pass
    return parts


def pss_mb(pid, detail=None):
    """PSS of the process and everything it started; `detail` gets one line per process."""
    parts = pss_parts(pid)
    if detail is not None:
        detail.append(", ".join(f"{name} {pss:.0f} (anon {anon:.0f})" for name, pss, anon in parts))
    return sum(pss for _, pss, _ in parts)


def wait_idle(pid, since, quiet=0.3, timeout=20.0):
    """Seconds from `since` until the process tree used almost no processor for `quiet` s."""
    hertz = os.sysconf("SC_CLK_TCK")
    deadline = time.monotonic() + timeout
    last = cpu_ticks(descendants(pid))
    window_start = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = cpu_ticks(descendants(pid))
        if now - last > 0.03 * quiet * hertz:
            last = now
            window_start = time.monotonic()
        elif time.monotonic() - window_start >= quiet:
            return window_start - since
    return float("nan")


class Program:
    """The real application (or the bare page) in fresh XDG folders of its own."""

    def __init__(self, argv, work, display):
        self.root = tempfile.mkdtemp(dir=work, prefix="app-")
        for folder in ("data", "cache", "config", "tmp"):
            os.makedirs(os.path.join(self.root, folder))
        self.control = os.path.join(self.root, "tray-control")
        os.mkfifo(self.control, 0o600)
        env = {k: v for k, v in os.environ.items()
               if k not in ("XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(DISPLAY=display, XDG_DATA_HOME=os.path.join(self.root, "data"),
                   XDG_CACHE_HOME=os.path.join(self.root, "cache"),
                   XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   TMPDIR=os.path.join(self.root, "tmp"), GSETTINGS_BACKEND="memory",
                   VANTORELK_TEST_CONTROL=self.control, **NO_BUSES)
        self.argv = argv
        self.env = env
        self.process = None

    def start(self):
        self.process = subprocess.Popen(self.argv, env=self.env, cwd=self.root,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        return self.process.pid

    def tray(self, item):
        deadline = time.monotonic() + 20
        while True:
            try:
                fd = os.open(self.control, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("the program never opened its tray control")
                time.sleep(0.02)
        os.write(fd, f"activate {item}\n".encode())
        os.close(fd)

    def stop(self):
        if self.process:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class Probe:
    def __init__(self, build, display, role, timeout_ms=30000):
        probe = os.path.join(build, "bench", "desktop", "vt_frame_probe")
        self.process = subprocess.Popen([probe, role, str(timeout_ms)],
                                        env=dict(os.environ, DISPLAY=display),
                                        stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("the frame probe did not start")

    def result(self, since_ns):
        line = self.process.stdout.readline()
        self.process.wait()
        if not line.strip():
            raise RuntimeError("the frame probe ended without a result")
        seen = json.loads(line)
        return {key: (None if value is None else (value - since_ns) / 1e9)
                if key not in ("frames", "dark_frames") else value
                for key, value in seen.items()}


class ChangeProbe:
    """The frame probe watching a rectangle of the screen (x, y, width, height) for a change
    of more than `pixels` pixels; `changed` is the monotonic nanoseconds of the first."""

    def __init__(self, build, display, area, pixels, timeout_ms=20000):
        probe = os.path.join(build, "bench", "desktop", "vt_frame_probe")
        self.process = subprocess.Popen([probe, "--change", *map(str, area), str(pixels),
                                         str(timeout_ms)],
                                        env=dict(os.environ, DISPLAY=display),
                                        stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("the change probe did not start")

    def changed(self):
        line = self.process.stdout.readline()
        self.process.wait()
        return json.loads(line)["changed"] if line.strip() else None


def drop_caches():
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as knob:
            knob.write("3\n")
        return True
    except OSError:
        return False


def launch_once(args, work, display, argv, role, cold):
    dropped = drop_caches() if cold else False
    program = Program(argv, work, display)
    probe = Probe(args.build, display, role)
    since = time.monotonic_ns()
    try:
        pid = program.start()
        seen = probe.result(since)
        seen["idle"] = wait_idle(pid, since / 1e9) if seen["drawn"] is not None else None
        seen["dropped"] = dropped
        return seen
    finally:
        program.stop()


def launch_row(table, args, work, display):
    app = [os.path.join(args.build, "vantorelk")]
    bare = [os.path.join(args.build, "bench", "desktop", "vt_bare_page")]
    ours, theirs = [], []
    cold = not args.warm
    for run in range(args.runs):
        ours.append(launch_once(args, work, display, app, "shelf-0", cold=cold))
        theirs.append(launch_once(args, work, display, bare, "bare-page", cold=cold))
        o, t = ours[-1], theirs[-1]
        print(f"    run {run + 1}: ours dark box {o['first_dark']}, drawn {o['drawn']}, "
              f"idle {o['idle']} ({o['dark_frames']} dark of {o['frames']} frames); "
              f"bare page drawn {t['drawn']}", flush=True)
    if args.warm:
        state = "page cache warm"
    elif all(r["dropped"] for r in ours + theirs):
        state = "page cache dropped"
    else:
        state = "page cache WARM (dropping it was not permitted)"

    def med(rows, key):
        values = [r[key] for r in rows if r[key] is not None]
        return median(values)

    drawn, bare_drawn = med(ours, "drawn"), med(theirs, "drawn")
    flash = med(ours, "last_dark") - med(ours, "first_dark") if any(
        r["first_dark"] is not None for r in ours) else 0.0
    table.add(f"launch to first shelf drawn ({state})",
              f"dark box {med(ours, 'first_dark'):.2f} s, drawn {drawn:.2f} s, "
              f"idle {med(ours, 'idle'):.2f} s",
              f"bare WebKitGTK page {bare_drawn:.2f} s", f"{drawn / bare_drawn:.2f}x to drawn",
              "<= 0.40 s drawn", drawn <= 0.4)
    table.add("  dark frames at launch", f"{flash * 1000:.0f} ms of dark frames", "-", "-",
              "no black frame", flash == 0.0 and all(r["dark_frames"] == 0 for r in ours))


def new_shelf_row(table, args, work, display):
    # The new shelf opens where the first one is: a window that the X server does not
    # fill before its first frame shows the first shelf's pixels, which the probe would
    # take for the new page drawn at once.
    app = [os.path.join(args.build, "vantorelk")]
    results = []
    for run in range(args.runs):
        program = Program(app, work, display)
        try:
            first = Probe(args.build, display, "shelf-0")
            since = time.monotonic_ns()
            pid = program.start()
            first.result(since)
            wait_idle(pid, time.monotonic())
            probe = Probe(args.build, display, "shelf-1")
            since = time.monotonic_ns()
            program.tray("new")
            seen = probe.result(since)
        finally:
            program.stop()
        flash = 0.0 if seen["first_dark"] is None else seen["last_dark"] - seen["first_dark"]
        seen["flash"] = flash
        results.append(seen)
        print(f"    run {run + 1}: viewable {seen['viewable']}, drawn {seen['drawn']}, "
              f"{seen['dark_frames']} dark of {seen['frames']} frames", flush=True)
    drawn = median([r["drawn"] for r in results if r["drawn"] is not None])
    dark = sum(r["dark_frames"] for r in results)
    flash_ms = median([r["flash"] for r in results]) * 1000
    table.add("New Shelf in a running program",
              f"content after {drawn:.2f} s, {dark} dark frames in {args.runs} runs "
              f"(median flash {flash_ms:.0f} ms)", "-", "-",
              "<= 0.15 s, no black frame", drawn <= 0.15 and dark == 0)


def start_settled(program, args, display):
    """Starts the program, waits for shelf-0 to be drawn and for the program to go idle; its pid."""
    probe = Probe(args.build, display, "shelf-0")
    pid = program.start()
    probe.result(0)
    wait_idle(pid, time.monotonic())
    return pid


def memory_row(table, args, work, display):
    app = [os.path.join(args.build, "vantorelk")]
    bare = [os.path.join(args.build, "bench", "desktop", "vt_bare_page")]
    stages = {"1": [], "2": [], "5": [], "5+settings": []}
    bare_pss = []
    for run in range(args.runs):
        program = Program(app, work, display)
        try:
            pid = start_settled(program, args, display)
            detail = []
            stages["1"].append(pss_mb(pid, detail))
            for number in range(1, 5):
                probe = Probe(args.build, display, f"shelf-{number}")
                program.tray("new")
                probe.result(0)
                wait_idle(pid, time.monotonic())
                if number == 1:
                    stages["2"].append(pss_mb(pid))
            stages["5"].append(pss_mb(pid))
            probe = Probe(args.build, display, "settings")
            program.tray("settings")
            probe.result(0)
            wait_idle(pid, time.monotonic())
            stages["5+settings"].append(pss_mb(pid, detail))
        finally:
            program.stop()
        page = Program(bare, work, display)
        try:
            probe = Probe(args.build, display, "bare-page")
            pid = page.start()
            probe.result(0)
            wait_idle(pid, time.monotonic())
            bare_pss.append(pss_mb(pid))
        finally:
            page.stop()
        print("    run {}: {}; bare page {:.0f} MB".format(
            run + 1, ", ".join(f"{k}: {v[-1]:.0f} MB" for k, v in stages.items()),
            bare_pss[-1]), flush=True)
        print(f"      1 shelf: {detail[0]}\n      5 + settings: {detail[1]}", flush=True)
    one = median(stages["1"])
    per_shelf = (median(stages["5"]) - one) / 4
    table.add("memory: PSS of the program and its web processes",
              "1 shelf {:.0f} MB, 2: {:.0f}, 5: {:.0f}, 5 + settings {:.0f}".format(
                  *(median(v) for v in stages.values())),
              f"bare WebKitGTK page {median(bare_pss):.0f} MB",
              f"+{per_shelf:.1f} MB per shelf", "<= 140 MB, <= +10 MB per shelf",
              one <= 140 and per_shelf <= 10)


def own_memory_kb(pid):
    """The program process's own resident memory (its web processes not counted): VmRSS and
    RssAnon in kB."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon"):
                values[key] = int(rest.split()[0])
    return values


def shown_window(display, label):
    """The X id of the program's window `label` while it is shown, else None."""
    env = dict(os.environ, DISPLAY=display)
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "vantorelk"],
                           env=env, capture_output=True, text=True).stdout.split()
    for window in found:
        role = subprocess.run(["xprop", "-id", window, "WM_WINDOW_ROLE"], env=env,
                              capture_output=True, text=True).stdout
        if f'"{label}"' in role:
            return window
    return None


def open_and_close_shelf(program, display, label):
    """"New Shelf" from the tray, then the shelf's own Close button clicked until it is gone."""
    program.tray("new")
    deadline = time.monotonic() + 30
    window = None
    while window is None:
        if time.monotonic() > deadline:
            raise RuntimeError(f"{label} never showed")
        time.sleep(0.05)
        window = shown_window(display, label)
    shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                           env=dict(os.environ, DISPLAY=display), capture_output=True,
                           text=True, check=True).stdout
    frame = dict(line.split("=") for line in shell.split())
    # The Close button ends the header, at its right.
    close_x = int(frame["X"]) + int(frame["WIDTH"]) - 18
    close_y = int(frame["Y"]) + 18
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        xdotool(display, "mousemove", close_x, close_y, "click", 1)
        for _ in range(10):
            time.sleep(0.05)
            if shown_window(display, label) is None:
                return
    raise RuntimeError(f"{label} did not close")


def shelf_churn_row(table, args, work, display):
    app = [os.path.join(args.build, "vantorelk")]
    marks = sorted({m for m in (100, 300, args.churn_shelves) if m <= args.churn_shelves})
    program = Program(app, work, display)
    try:
        pid = start_settled(program, args, display)
        xdotool(display, "mousemove", 900, 450)  # new shelves open away from shelf-0
        number = 1
        for _ in range(3):  # the first ones fill caches that stay
            open_and_close_shelf(program, display, f"shelf-{number}")
            number += 1
        time.sleep(2)
        base = own_memory_kb(pid)
        growth = []
        done = 0
        for mark in marks:
            while done < mark:
                open_and_close_shelf(program, display, f"shelf-{number}")
                number += 1
                done += 1
            time.sleep(2)
            now = own_memory_kb(pid)
            per = {key: (now[key] - base[key]) / mark for key in now}
            growth.append((mark, per))
            print(f"    {mark} shelves: VmRSS {now['VmRSS'] / 1024:.1f} MB "
                  f"(+{per['VmRSS']:.1f} kB a shelf), anonymous +{per['RssAnon']:.1f} kB a shelf",
                  flush=True)
    finally:
        program.stop()
    table.add(f"program's own memory, {args.churn_shelves} shelves opened and closed",
              f"VmRSS {base['VmRSS'] / 1024:.0f} MB at first; per shelf " + ", ".join(
                  f"{mark}: +{per['VmRSS']:.1f} kB (anon +{per['RssAnon']:.1f})"
                  for mark, per in growth), "-", "-", "no growth per shelf", None)


def xdotool(display, *steps):
    subprocess.run(["xdotool", *map(str, steps)], env=dict(os.environ, DISPLAY=display),
                   check=True, capture_output=True)


def saved_items(program, label):
    try:
        with open(os.path.join(program.root, "data", "com.vantorelk.app", "shelves.json")) as store:
            return len(json.load(store).get(label, {}).get("items", []))
    except (OSError, ValueError):
        return 0


def drop_once(args, work, display, count):
    """Drops `count` files from the drag source onto shelf-0 while shelf-1 stands beside it;
    seconds from the release to every item saved (the page saves a change once, 250 ms after
    it), and from a click on shelf-1's Actions button, made right after the release, to its
    menu on screen."""
    files = os.path.join(work, "data", f"drop-{count}")
    os.makedirs(files, exist_ok=True)
    paths = [os.path.join(files, f"photo-{n:05}.{('jpg', 'pdf', 'txt', 'odt')[n % 4]}")
             for n in range(count)]
    for path in paths:
        with open(path, "w") as file:
            file.write("x\n")
    program = Program([os.path.join(args.build, "vantorelk")], work, display)
    data = os.path.join(program.root, "data", "com.vantorelk.app")
    os.makedirs(data)
    with open(os.path.join(data, "settings.json"), "w") as settings:
        json.dump({"persistShelves": True}, settings)
    source = None
    try:
        # shelf-0 at the pointer, shelf-1 at the pointer moved away (340 x 260, centred on x,
        # top edge 40 px above the pointer).
        xdotool(display, "mousemove", 400, 300)
        probe = Probe(args.build, display, "shelf-0")
        pid = program.start()
        probe.result(0)
        xdotool(display, "mousemove", 900, 300)
        probe = Probe(args.build, display, "shelf-1")
        program.tray("new")
        probe.result(0)
        wait_idle(pid, time.monotonic())
        source = subprocess.Popen([os.path.join(args.build, "vt-drag-source"), "40", "560", *paths],
                                  env=dict(os.environ, DISPLAY=display, **NO_BUSES),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.5)
        second = (900 - 170, 300 - 40, 340, 260)
        # Watches shelf-1 from now on: a capture by `import` takes longer than the answer.
        watch = ChangeProbe(args.build, display, second, 2000)
        xdotool(display, "mousemove", "--sync", 100, 620, "sleep", 0.2, "mousedown", 1,
                "sleep", 0.2, "mousemove", 130, 630, "sleep", 0.2, "mousemove", 300, 400,
                "sleep", 0.2, "mousemove", 380, 380, "sleep", 0.3, "mousemove", 400, 390,
                "sleep", 0.3, "mouseup", 1)
        released = time.monotonic()
        xdotool(display, "mousemove", "--sync", second[0] + second[2] - 50, second[1] + 20,
                "click", 1)
        clicked = time.monotonic_ns()
        changed = watch.changed()
        answered = None if changed is None else max(0, changed - clicked) / 1e9
        shown = None
        while shown is None and time.monotonic() - released < 60:
            if saved_items(program, "shelf-0") == count:
                shown = time.monotonic() - released
            else:
                time.sleep(0.02)
        return {"shown": shown, "answered": answered}
    finally:
        if source:
            source.kill()
            source.wait()
        program.stop()
        shutil.rmtree(files, ignore_errors=True)


def drop_row(table, args, work, display):
    for count, goal in ((1_000, 1.0), (10_000, 3.0)):
        results = []
        for run in range(args.runs):
            results.append(drop_once(args, work, display, count))
            print(f"    {count} files, run {run + 1}: all saved after {results[-1]['shown']} s, "
                  f"shelf-1's menu after {results[-1]['answered']} s", flush=True)
        shown = [r["shown"] for r in results if r["shown"] is not None]
        answered = [r["answered"] for r in results if r["answered"] is not None]
        if not shown or not answered:
            table.add(f"drop of {count:,} files onto a shelf", "never shown or never answered",
                      "-", "-", "-", False)
            continue
        table.add(f"drop of {count:,} files onto a shelf, another shelf clicked meanwhile",
                  f"all saved {median(shown):.2f} s, other shelf's menu {median(answered):.2f} s "
                  f"(slowest {max(answered):.2f} s)", "-", "-",
                  f"<= {goal:.0f} s shown (+0.25 s save), <= 0.20 s answer",
                  median(shown) <= goal + 0.25 and max(answered) <= 0.2)


def script_row(table, args):
    # The page the program embeds, built into the build tree (config/page).
    assets = os.path.join(args.build, "config", "page", "assets")
    scripts = [os.path.join(assets, name) for name in sorted(os.listdir(assets))
               if name.endswith(".js")] if os.path.isdir(assets) else []
    if not scripts:
        table.add("page script", "the page is not built", "-", "-", "<= 120 KB brotli", None)
        return
    measure = ("const z=require('zlib'),fs=require('fs');let raw=0,br=0;"
               "for(const f of process.argv.slice(1)){const d=fs.readFileSync(f);raw+=d.length;"
               "br+=z.brotliCompressSync(d,{params:{[z.constants.BROTLI_PARAM_QUALITY]:11}}).length}"
               "console.log(raw+' '+br)")
    raw, brotli = map(int, subprocess.run(["node", "-e", measure, *scripts], check=True,
                                          capture_output=True, text=True).stdout.split())
    goal = 120 * 1000
    table.add("page script", f"{brotli:,} B brotli ({raw / 1000:.0f} KB raw, "
              f"{len(scripts)} file(s))", "-", f"{brotli / goal:.2f}x of goal",
              "<= 120 KB brotli", brotli <= goal)


# ---------------------------------------------------------------- main

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5, help="runs per row (median), default 5")
    parser.add_argument("--rows", default=",".join(ROW_NAMES),
                        help="comma-separated rows: " + ", ".join(ROW_NAMES))
    parser.add_argument("--build", default=os.path.join(source, "build"))
    parser.add_argument("--work", default=None, help="folder for the data sets (default: TMPDIR)")
    parser.add_argument("--mixed-mib", type=int, default=1024, help="size of the mixed tree")
    parser.add_argument("--large-mib", type=int, default=1024, help="size of the large file")
    parser.add_argument("--keep", action="store_true", help="keep the data sets")
    parser.add_argument("--no-load", action="store_true",
                        help="run the transfer rows at idle only, without the busy processors")
    parser.add_argument("--churn-shelves", type=int, default=500,
                        help="shelves opened and closed by the shelf-churn row, default 500")
    parser.add_argument("--warm", action="store_true",
                        help="launch row with the page cache warm instead of dropped")
    args = parser.parse_args()
    args.source = source
    args.build = os.path.abspath(args.build)
    rows = [r for r in args.rows.split(",") if r]
    for row in rows:
        if row not in ROW_NAMES:
            parser.error(f"unknown row {row}")
    for tool in ("zip", "unzip", "cp", "diff"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed")

    work = tempfile.mkdtemp(prefix="vt-compare-", dir=args.work)
    print(f"work folder {work}; {args.runs} run(s) per row, medians; "
          f"{os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}", flush=True)
    table = Table()
    desktop = None
    try:
        small = os.path.join(work, "data", "small")
        if {"zip-small", "copy-small"} & set(rows):
            write_small_tree(small)

        def zip_mixed():
            mixed = os.path.join(work, "data", "mixed")
            write_mixed_tree(mixed, args.mixed_mib)
            try:
                zip_row(table, args, work, mixed,
                        f"zip of a mixed {args.mixed_mib} MiB tree (large files dominate)", 0.9)
            finally:
                shutil.rmtree(mixed)

        def copy_large():
            large = os.path.join(work, "data", "large.bin")
            os.makedirs(os.path.dirname(large), exist_ok=True)
            write_large_file(large, args.large_mib)
            try:
                copy_row(table, args, work, large,
                         f"verified copy of one {args.large_mib} MiB file", 1.5, 0.6)
            finally:
                os.remove(large)

        def copy_sparse():
            sparse = os.path.join(work, "data", "disk.img")
            os.makedirs(os.path.dirname(sparse), exist_ok=True)
            write_sparse_file(sparse, 4)
            if allocated(sparse) > 1 << 20:
                raise RuntimeError("the work folder's file system keeps no holes")
            try:
                sparse_row(table, args, work, sparse,
                           "verified copy of a 4 GiB sparse image (4 KiB of data)")
            finally:
                os.remove(sparse)

        def display():
            nonlocal desktop
            if desktop is None:
                desktop = Desktop()
                print(f"desktop rows on display {desktop.display}", flush=True)
            return desktop.display

        steps = {
            "zip-small": ("zip of 10,000 small files", lambda: zip_row(
                table, args, work, small, "zip of 10,000 small text files (100 folders)", 0.5)),
            "zip-mixed": (f"zip of a mixed {args.mixed_mib} MiB tree", zip_mixed),
            "copy-large": (f"verified copy of one {args.large_mib} MiB file", copy_large),
            "copy-small": ("verified copy of 10,000 small files", lambda: copy_row(
                table, args, work, small, "verified copy of the 10,000 small files", 1.15)),
            "copy-sparse": ("verified copy of a sparse image", copy_sparse),
            "launch": ("launch to the first shelf",
                       lambda: launch_row(table, args, work, display())),
            "new-shelf": ("New Shelf", lambda: new_shelf_row(table, args, work, display())),
            "memory": ("memory", lambda: memory_row(table, args, work, display())),
            "shelf-churn": ("shelves opened and closed",
                            lambda: shelf_churn_row(table, args, work, display())),
            "drop": ("a drop of many files", lambda: drop_row(table, args, work, display())),
            "script": ("page script", lambda: script_row(table, args)),
        }
        for row in ROW_NAMES:
            if row not in rows:
                continue
            title, step = steps[row]
            print(title, flush=True)
            try:
                step()
            except Exception as failure:  # one row's failure leaves the others standing
                print(f"    failed: {failure}", flush=True)
                table.add(title, f"failed: {failure}", "-", "-", "-", None)
    finally:
        if desktop:
            desktop.close()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print()
    table.show()
    if any("vt_blake3sum*" in str(row[2]) for row in table.rows):
        print("* b3sum is not installed; bench/transfer/vt_blake3sum stands in for it and, like "
              "b3sum by default, hashes each file on every processor (up to 8), with the "
              "BLAKE3 library of the fingerprints.")

if __name__ == "__main__":
    main()
