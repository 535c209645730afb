#!/usr/bin/env python3
"""Start-up benchmark: the seconds from starting velquarto as the launcher, with one TLS tunnel that
lists BENCH_PAIRS (2,000) certificate pairs, to its listener completing a TLS handshake: loading and
pairing every certificate and key, the hand-off to the daemon copy and the TLS context built there.
The pairs are made once into a cache directory (BENCH_CACHE, by default bench-cache beside the
executable) and kept for later runs. BENCH_ROUNDS repeats the start; the median and spread are shown.

Usage: startup.py VELQUARTO"""

import concurrent.futures
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from common import (cpus, free_port, load_average, median_and_spread, mode, pin_load, require, start_relay_process,
                    stop)

PAIRS = int(os.environ.get("BENCH_PAIRS", "2000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "2"))


def make_pair(directory, i):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", os.path.join(directory, "%d.key" % i), "-out", os.path.join(directory, "%d.crt" % i),
                    "-days", "3650", "-subj", "/CN=host%d.localhost" % i], check=True, capture_output=True)


def cached_pairs(cache):
    """The certificate and key files of PAIRS pairs, made on the first run only; a directory without
    its completion mark was cut short and is made anew."""
    directory = os.path.join(cache, "pairs-%d" % PAIRS)
    mark = os.path.join(directory, "complete")
    if not os.path.exists(mark):
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        print("bench: making %d certificate pairs in %s (once)" % (PAIRS, directory), file=sys.stderr)
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, cpus())) as pool:
            list(pool.map(lambda i: make_pair(directory, i), range(PAIRS)))
        open(mark, "w").close()
    return [{"cert": os.path.join(directory, "%d.crt" % i), "key": os.path.join(directory, "%d.key" % i)}
            for i in range(PAIRS)]


def handshake(port):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            with context.wrap_socket(raw):
                return True
    except (OSError, ssl.SSLError):
        return False


def daemon_pid(launcher):
    """The daemon copy's process id, from the line --show-pid makes it write."""
    deadline, seen = time.time() + 10, ""
    while time.time() < deadline:
        if select.select([launcher.stdout], [], [], 0.1)[0]:
            chunk = os.read(launcher.stdout.fileno(), 4096).decode(errors="replace")
            if not chunk:
                break
            seen += chunk
            m = re.search(r"PID: (\d+)", seen)
            if m:
                return int(m.group(1))
    sys.exit("bench: velquarto wrote no process id: %r" % seen)


def end_daemon(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.time() + 10
    while os.path.exists("/proc/%d" % pid) and time.time() < deadline:
        time.sleep(0.05)


def start_once(binary, conf, port):
    began = time.monotonic()
    launcher = start_relay_process([binary, "--mono", "--show-pid", "--config", conf], stdout=subprocess.PIPE)
    deadline, seconds = began + 120, None
    while seconds is None and time.monotonic() < deadline:
        if handshake(port):
            seconds = time.monotonic() - began
        else:
            time.sleep(0.01)
    end_daemon(daemon_pid(launcher))
    stop(launcher)
    if seconds is None:
        sys.exit("bench: velquarto did not complete a TLS handshake within 120 s")
    return seconds


def main():
    binary = os.path.abspath(sys.argv[1])
    require(("openssl", "taskset"))
    pin_load()
    cache = os.environ.get("BENCH_CACHE", os.path.join(os.path.dirname(binary), "bench-cache"))
    pairs = cached_pairs(cache)
    work = tempfile.mkdtemp(prefix="vq-startup-bench-")
    try:
        # The client's handshake runs once the backend is dialled: a backend that only listens, its
        # kernel completing the connections, is enough.
        backend = socket.create_server(("127.0.0.1", 0), backlog=64)
        port = free_port()
        conf = os.path.join(work, "velquarto.json")
        with open(conf, "w") as f:
            json.dump({"tunnels": [{"listen": {"address": "127.0.0.1", "port": port, "certs": pairs},
                                    "connect": {"address": "127.0.0.1", "port": backend.getsockname()[1],
                                                "timeout": 5}}]}, f)
        print("bench: %d rounds, load %s" % (ROUNDS, load_average()), file=sys.stderr)
        median, spread = median_and_spread([start_once(binary, conf, port) for _ in range(ROUNDS)])
        head = "%-58s%8s%8s" % ("metric", "median", "spread")
        print("\n".join(["\nStart-up, velquarto, %s" % mode(), head, "-" * len(head),
                         "%-58s%8.2f%7.0f%%" % ("%d certificate pairs: start to a TLS handshake (s)" % PAIRS,
                                                median, spread * 100)]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
