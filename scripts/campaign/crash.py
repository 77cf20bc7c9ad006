#!/usr/bin/env python3
"""crash.py - crash consistency of quarvelin-sim's store.

Each run starts the simulator on the same store, starts one operation
through stsctl (a backup of a random size, a delete of an image, or an LSU
label change), kills the simulator with SIGKILL at a random moment, then
starts it again and checks the store:
  - every image the catalogue holds as complete restores byte for byte (the
    images the run touched, plus a few others at random);
  - none is complete that was not closed complete (its data are whole), and
    every backup stsctl reported done is complete; a delete reported done is
    gone; a label reported set is set, any other label is the old or new one;
  - space accounting: each LSU's used equals the sizes and reservations of
    its images, each complete image's data file has the image's size, and no
    data file is left that the catalogue does not name.

Usage: crash.py [--runs N] [--build DIR] [--addr A] [--seed S] [--keep]
Run it inside a network namespace:
  unshare --net bash -c 'ip link set lo up && scripts/campaign/crash.py'
"""
import argparse
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def catalogue(store):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(store, "catalogue.db"), uri=True)
    lsus = {r[0]: {"used": r[1], "label": r[2]}
            for r in db.execute("SELECT name, used, label FROM lsu")}
    images = {}
    for lsu, name, size, complete, path, reserved in db.execute(
            "SELECT lsu, basename, size, complete, dm_path, reserved FROM image"):
        images[name] = {"lsu": lsu, "size": size, "complete": bool(complete), "path": path,
                        "reserved": reserved}
    db.close()
    return lsus, images


def check_space(store, lsus, images):
    """Problems of the space accounting, as text."""
    bad = []
    for name, l in lsus.items():
        want = sum(i["size"] + i["reserved"] for i in images.values() if i["lsu"] == name)
        if l["used"] != want:
            bad.append("LSU %s used %d, images hold %d" % (name, l["used"], want))
    dmdir = os.path.join(store, "dm")
    named = set()
    for n, i in images.items():
        named.add(os.path.normpath(os.path.join(dmdir, i["path"])))
        if i["complete"]:
            p = os.path.join(dmdir, i["path"])
            size = os.path.getsize(p) if os.path.exists(p) else -1
            if size != i["size"]:
                bad.append("image %s: size %d, data file %d" % (n, i["size"], size))
    for root, _, files in os.walk(dmdir):
        for f in files:
            p = os.path.normpath(os.path.join(root, f))
            if p not in named:
                bad.append("data file %s named by no image" % os.path.relpath(p, dmdir))
    return bad


def one_run(run, rnd, sim, host, work, state):
    """One operation killed at a random moment; returns (kind, problems)."""
    kind = rnd.choice(["backup", "backup", "delete", "label"])
    if kind == "delete" and not state["images"]:
        kind = "backup"
    sim.start()
    if kind == "backup":
        name = "img%03d" % run
        size = rnd.choice([0, 1, 4096, rnd.randrange(1, 6 << 20)])
        src = os.path.join(work, "src.bin")
        state["digest"][name] = common.make_file(src, size, seed=run)
        proc = host.backup(name, src, timeout=10)
    elif kind == "delete":
        name = rnd.choice(sorted(state["images"]))
        proc = host.popen("delete", host.name, common.LSU, name, timeout=10)
    else:
        name = "label-%d-%d" % (run, rnd.randrange(1 << 30))
        state["old_label"] = state.get("label", "")
        proc = host.popen("label", host.name, common.LSU, name, timeout=10)
    time.sleep(rnd.uniform(0, 0.8))
    sim.kill()
    done = proc.wait(timeout=120) == 0
    sim.start()
    problems = []
    lsus, images = None, None
    if kind == "backup" and done:
        state["images"].add(name)
    elif kind == "delete" and done:
        state["images"].discard(name)
    # Every complete image this run touched, and a few others, restore exactly.
    listed = host.images()
    if listed is None:
        problems.append("image list failed after the restart")
        listed = {}
    for n, (size, complete) in listed.items():
        if n not in state["digest"]:
            problems.append("unknown image %s listed" % n)
    if kind == "backup" and done and not listed.get(name, (0, False))[1]:
        problems.append("backup %s reported done but not complete" % name)
    if kind == "delete" and done and name in listed:
        problems.append("delete of %s reported done but it is listed" % name)
    check = [n for n, (_, c) in listed.items() if c]
    sample = set(rnd.sample(check, min(3, len(check))))
    if kind != "label" and name in check:
        sample.add(name)
    for n in sorted(sample):
        got = host.restore_digest(n, os.path.join(work, "back.bin"))
        if got != state["digest"].get(n):
            problems.append("complete image %s does not restore exactly" % n)
    # Images that came through (complete) are known from now on.
    state["images"].update(n for n in check)
    sim.kill(common.signal.SIGTERM)
    lsus, images = catalogue(sim.store)
    problems += check_space(sim.store, lsus, images)
    label = lsus.get(common.LSU, {}).get("label", "")
    if kind == "label":
        if done and label != name:
            problems.append("label reported set but is %r" % label)
        if label not in (name, state["old_label"]):
            problems.append("label is %r: neither old nor new" % label)
        state["label"] = label
    return kind, done, problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--build", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "asan"))
    ap.add_argument("--addr", default="127.0.13.40")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    work = tempfile.mkdtemp(prefix="qv-crash-")
    store = os.path.join(work, "store")
    sim = common.Sim(a.build, a.addr, store, os.path.join(work, "sim.log"))
    host = common.Host(a.build, a.addr, os.path.join(work, "base"))
    state = {"images": set(), "digest": {}}
    counts, failed = {}, 0
    t0 = time.time()
    try:
        for run in range(1, a.runs + 1):
            kind, done, problems = one_run(run, rnd, sim, host, work, state)
            key = (kind, "done" if done else "killed")
            counts[key] = counts.get(key, 0) + 1
            for p in problems:
                print("run %d (%s): %s" % (run, kind, p), flush=True)
            failed += 1 if problems else 0
    finally:
        sim.kill()
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("work directory:", work)
    print("| operation | finished before the kill | killed during |")
    print("|---|---:|---:|")
    for kind in ("backup", "delete", "label"):
        print("| %s | %d | %d |" % (kind, counts.get((kind, "done"), 0),
                                    counts.get((kind, "killed"), 0)))
    print("%d runs in %.0f s, %d with problems" % (a.runs, time.time() - t0, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
