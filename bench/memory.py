#!/usr/bin/env python3
"""Memory benchmark of velquarto alone, A against B when a second binary is given: PSS, USS and
anonymous memory at rest with 12 tunnels (8 plain, 4 TLS), the seconds from start to listening with
many certificate pairs on one listener, and memory through waves of idle TLS connections (open, just
closed, some seconds later). PSS shares a library's pages among every process that maps it, so it moves
with what else runs; USS (the process's private pages) and anonymous memory do not.

BENCH_ROUNDS repeats the runs, A and B in turn; BENCH_PAIRS sizes the listener of many pairs;
BENCH_WAVES lists the waves' sizes (each holds twice its size in descriptors, plus the load
generator's); BENCH_CPUS pins the daemon (taskset) and so sets its number of loops.

Usage: memory.py TLSLOAD VELQUARTO [VELQUARTO_B], the first the load generator bench/tlsload.cpp."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from common import free_port, median_and_spread, raise_file_limit, start, stop, stop_all, tree

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
PAIRS = int(os.environ.get("BENCH_PAIRS", "2000"))
WAVES = [int(n) for n in os.environ.get("BENCH_WAVES", "2000,2000,2000,9900").split(",")]
CPUS = os.environ.get("BENCH_CPUS")
SETTLE = 1.5  # seconds for the daemon to finish starting, and after a wave for connections to end
LATER = 3  # seconds after a wave's end: the load is gone


def make_cert(work, name, newkey):
    cert, key = os.path.join(work, name + ".crt"), os.path.join(work, name + ".key")
    subprocess.run(["openssl", "req", "-x509", *newkey, "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                    "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name], check=True, capture_output=True)
    return {"cert": cert, "key": key}


def many_pairs(work, count):
    """Pairs of one EC key, each certificate for names of its own: a context per pair."""
    key = os.path.join(work, "many.key")
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key], check=True)
    procs = []
    for i in range(count):
        name = "h%d.test" % i
        procs.append(subprocess.Popen(["openssl", "req", "-new", "-x509", "-key", key, "-out",
                                       os.path.join(work, name + ".crt"), "-days", "2", "-subj", "/CN=" + name,
                                       "-addext", "subjectAltName=DNS:" + name], stderr=subprocess.DEVNULL))
        if len(procs) >= 8:
            procs.pop(0).wait()
    for p in procs:
        p.wait()
    return [{"cert": os.path.join(work, "h%d.test.crt" % i), "key": key} for i in range(count)]


def listening(port):
    """Whether something listens on 127.0.0.1:port, without connecting (a connection would be relayed).
    ss filters in the kernel: reading the system's socket table instead takes seconds once waves have
    left tens of thousands of sockets in TIME_WAIT."""
    out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True).stdout
    return bool(out.strip())


def wait_listening(ports, what, timeout=15):
    deadline = time.time() + timeout
    while not all(listening(p) for p in ports):
        if time.time() > deadline:
            sys.exit("bench: %s did not start listening on %s" % (what, ports))
        time.sleep(0.02)


def run_daemon(binary, work, tunnels):
    conf = os.path.join(work, "velquarto-%d.json" % free_port())
    with open(conf, "w") as f:
        f.write(json.dumps({"tunnels": tunnels}) + "\n")
    argv = [binary, "--foreground", "--mono", "--config", conf]
    return start((["taskset", "-c", CPUS] if CPUS else []) + argv)


def memory(p):
    """KiB over the daemon's process tree: PSS, USS and anonymous memory."""
    figures = {"pss": 0, "uss": 0, "anon": 0}
    for pid in tree(p.pid):
        with open("/proc/%d/smaps_rollup" % pid) as f:
            roll = f.read()
        read = lambda key: sum(int(v) for v in re.findall(r"^%s:\s+(\d+)" % key, roll, re.M))
        figures["pss"] += read("Pss")
        figures["uss"] += read("Private_Clean") + read("Private_Dirty")
        figures["anon"] += read("Anonymous")
    return figures


def twelve_tunnels(backend, certs):
    tunnels = []
    for i in range(12):
        listen = {"address": "127.0.0.1", "port": free_port()}
        if i >= 8:
            listen["certs"] = [certs["ec" if i % 2 == 0 else "rsa"]]
        tunnels.append({"listen": listen, "connect": {"address": "127.0.0.1", "port": backend, "timeout": 5}})
    return tunnels


def at_rest_and_waves(binary, work, tool, backend, certs):
    tunnels = twelve_tunnels(backend, certs)
    p = run_daemon(binary, work, tunnels)
    wait_listening([t["listen"]["port"] for t in tunnels], "velquarto")
    time.sleep(SETTLE)
    r = {"rest": memory(p)}
    for i, n in enumerate(WAVES):
        c = subprocess.Popen([tool, "idle", "--port", str(tunnels[8]["listen"]["port"]), "--count", str(n), "--tls"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if c.stdout.readline().strip() != "ready":
            sys.exit("bench: a wave of %d connections failed" % n)
        r["wave %d of %d, open" % (i + 1, n)] = memory(p)
        c.stdin.close()
        c.wait(timeout=60)
        time.sleep(0.3)
        r["wave %d of %d, closed" % (i + 1, n)] = memory(p)
        time.sleep(LATER)
        r["wave %d of %d, +%d s" % (i + 1, n, LATER)] = memory(p)
    stop(p)
    return r


def start_up(binary, work, pairs, backend):
    port = free_port()
    began = time.time()
    p = run_daemon(binary, work, [{"listen": {"address": "127.0.0.1", "port": port, "certs": pairs},
                                   "connect": {"address": "127.0.0.1", "port": backend, "timeout": 5}}])
    wait_listening([port], "velquarto with %d pairs" % len(pairs), timeout=600)
    seconds = time.time() - began
    figures = memory(p)
    stop(p)
    return seconds, figures


def main():
    tool, binaries = sys.argv[1], sys.argv[2:]
    if not binaries:
        sys.exit(__doc__)
    raise_file_limit()
    work = tempfile.mkdtemp(prefix="vq-memory-bench-")
    try:
        certs = {"ec": make_cert(work, "ec", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]),
                 "rsa": make_cert(work, "rsa", ["-newkey", "rsa:2048"])}
        pairs = many_pairs(work, PAIRS)
        backend = free_port()
        start([tool, "server", "--port", str(backend), "--role", "echo"])
        wait_listening([backend], "the echo backend")
        rows = {}
        for round in range(ROUNDS):
            for b in binaries:
                label = "A" if b == binaries[0] else "B"
                for key, figures in at_rest_and_waves(b, work, tool, backend, certs).items():
                    for what, kib in figures.items():
                        rows.setdefault((key, what), {}).setdefault(label, []).append(kib / 1024)
                seconds, figures = start_up(b, work, pairs, backend)
                rows.setdefault(("%d pairs: start to listening (s)" % PAIRS, ""), {}).setdefault(label, []).append(seconds)
                rows.setdefault(("%d pairs: listening" % PAIRS, "pss"), {}).setdefault(label, []).append(
                    figures["pss"] / 1024)
            print("bench: round %d of %d done" % (round + 1, ROUNDS), file=sys.stderr)
        head = "%-36s%6s" % ("figure (MiB unless said)", "") + "".join("%26s" % l for l in ("A", "B")[:len(binaries)])
        print(head + "\n" + "-" * len(head))
        for (key, what), by in rows.items():
            cells = ""
            for label in ("A", "B")[:len(binaries)]:
                median, _ = median_and_spread(by[label])
                cells += "%26s" % ("%.2f (%.2f-%.2f)" % (median, min(by[label]), max(by[label])))
            print("%-36s%6s%s" % (key, what, cells))
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
