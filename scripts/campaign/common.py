"""common.py - shared pieces of the campaign scripts: the simulator as a
child process, stsctl runs against it, and deterministic data files.

Every program is taken from a build directory (default build/asan). Run the
scripts inside a network namespace of their own (see README.md)."""
import hashlib
import json
import os
import random
import signal
import subprocess
import time

USER, PASSWORD = "backup", "campaign-pw"
LSU = "lsu1"


class Sim:
    """quarvelin-sim on `addr` with its store in `store`."""

    def __init__(self, build, addr, store, log):
        self.build, self.addr, self.store, self.log = build, addr, store, log
        self.proc = None

    def start(self, timeout=30):
        self.out = open(self.log, "ab")
        self.proc = subprocess.Popen(
            [os.path.join(self.build, "bin", "quarvelin-sim"), "--listen", self.addr,
             "--store", self.store, "--user", USER, "--password", PASSWORD, "--lsu", LSU,
             "--lsu-capacity-gib", "64", "--name", "quarvelin-sim", "--log-level", "2"],
            stdout=subprocess.PIPE, stderr=self.out)
        deadline = time.time() + timeout
        line = b""
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if b"ready" in line or not line:
                break
        if b"ready" not in line:
            self.kill()
            raise RuntimeError("quarvelin-sim did not get ready (see %s)" % self.log)

    def kill(self, sig=signal.SIGKILL):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def pid(self):
        return self.proc.pid if self.proc is not None else None


class Host:
    """stsctl with a plugin base directory of its own (no close pause)."""

    def __init__(self, build, addr, base):
        self.build, self.addr, self.base = build, addr, base
        os.makedirs(base, exist_ok=True)
        with open(os.path.join(base, "libstspiQUARVELIN.ini"), "w") as f:
            f.write("LEGACY_BACKUP_OPT=0\n")
        self.env = dict(os.environ, WINDIR=base, STS_USER=USER, STS_PASSWORD=PASSWORD)
        self.env.pop("QUARVELIN_PLUGIN_LOG", None)
        self.name = "QUARVELIN:quarvelin-sim:" + addr

    def argv(self, *args, timeout=20):
        return [os.path.join(self.build, "bin", "stsctl"), "--timeout", str(timeout), "-q",
                *args]

    def popen(self, *args, timeout=20):
        return subprocess.Popen(self.argv(*args, timeout=timeout), env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def run(self, *args, timeout=20):
        return subprocess.run(self.argv(*args, timeout=timeout), env=self.env,
                              capture_output=True, timeout=timeout * 3 + 30)

    def json(self, *args):
        r = self.run("--json", *args)
        try:
            return r.returncode, json.loads(r.stdout or b"null")
        except ValueError:
            return r.returncode, None

    def backup(self, image, path, **kw):
        return self.popen("backup", self.name, LSU, image, path, **kw)

    def restore_digest(self, image, scratch):
        """SHA-256 of the restored image, or None when the restore fails."""
        if os.path.exists(scratch):
            os.unlink(scratch)
        r = self.run("restore", self.name, LSU, image, scratch, "--force")
        if r.returncode != 0:
            return None
        return file_digest(scratch)

    def images(self):
        """{name: (size, complete)} of the LSU, or None when the list fails."""
        rc, j = self.json("images", self.name, LSU)
        if rc != 0 or j is None:
            return None
        rows = j.get("result", {}).get("images", [])
        return {r["image"]: (r["size"], r["complete"]) for r in rows}


def make_file(path, size, seed):
    """`size` pseudo-random bytes from `seed`; returns their SHA-256."""
    rnd = random.Random(seed)
    h = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            chunk = rnd.randbytes(n)
            h.update(chunk)
            f.write(chunk)
            left -= n
    return h.hexdigest()


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def rss_kib(pid):
    """Resident set of a process in KiB (None once it is gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None
