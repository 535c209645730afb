#!/usr/bin/env python3
"""TLS benchmark on loopback: velquarto against stunnel, haproxy, hitch and nginx (stream module), and
against AES-256-GCM on one core, all in one run. Measures TLS termination throughput each way on one
connection with the relay's CPU per GB, full TLS 1.3 handshakes (X25519; ECDSA P-256 and RSA-2048
certificates; 1 and 8 clients at once) with the relay's CPU and system calls per handshake, the same
through TLS on both sides, and memory per idle TLS connection. Prints one table with the ratios to the
best peer and to the AES-256-GCM limit, the targets and whether they are met.

BENCH_SECONDS, BENCH_BYTES and BENCH_IDLE size the runs and BENCH_ROUNDS repeats them (the table shows the medians and how far
the rounds spread); BENCH_RELAYS (names, comma-separated) and
BENCH_PARTS (memory, throughput, handshakes, syscalls) narrow a run down while working on one figure.

Usage: tls.py VELQUARTO TLSLOAD, the second the load generator bench/tlsload.cpp (CMake target tlsload)."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from common import (NGINX_STREAM, RELAY_CPUS, cpu_seconds, cpus, free_port, load_average, median_and_spread, mode,
                    pin_load, pss_kib, raise_file_limit, require, rotated, start, start_relay_process, stop, stop_all,
                    threads, tree, wait_listening, workers)

SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
BYTES = int(float(os.environ.get("BENCH_BYTES", "2e9")))
IDLE = int(os.environ.get("BENCH_IDLE", "1000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "2"))
PARTS = os.environ.get("BENCH_PARTS", "memory,throughput,handshakes,syscalls").split(",")


# ---- Certificates, load generator, backends ------------------------------------------------------

def make_certs(work):
    """Self-signed certificates for localhost: {kind: (cert, key, combined)}."""
    certs = {}
    for kind, args in (("ec", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]),
                       ("rsa", ["-newkey", "rsa:2048"])):
        cert, key = os.path.join(work, kind + ".crt"), os.path.join(work, kind + ".key")
        subprocess.run(["openssl", "req", "-x509", *args, "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True)
        combined = os.path.join(work, kind + ".pem")
        with open(combined, "w") as f:
            f.write(open(cert).read() + open(key).read())
        certs[kind] = (cert, key, combined)
    return certs


def run_load(tool, mode, port, *args, timeout=None):
    out = subprocess.run([tool, mode, "--port", str(port), *map(str, args)], capture_output=True, text=True,
                         timeout=timeout or SECONDS * 4 + BYTES / 50e6 + 30)
    if out.returncode != 0:
        sys.exit("bench: tlsload %s failed: %s" % (mode, out.stderr.strip()))
    return json.loads(out.stdout)


# The routes each relay serves: front name -> (TLS certificate kind, backend name, TLS to the backend).
ROUTES = {
    "sink": ("ec", "sink", False), "source": ("ec", "source", False),
    "echo_ec": ("ec", "echo", False), "echo_rsa": ("rsa", "echo", False),
    "tt_sink": ("ec", "tls_sink", True), "tt_source": ("ec", "tls_source", True), "tt_echo": ("ec", "tls_echo", True),
}


def start_backends(tool, certs):
    ports = {}
    for name in ("sink", "source", "echo"):
        for tls in (False, True):
            port = free_port()
            args = [tool, "server", "--port", str(port), "--role", name, "--bytes", str(BYTES)]
            if tls:
                args += ["--cert", certs["ec"][0], "--key", certs["ec"][1]]
            start(args)
            ports[("tls_" if tls else "") + name] = port
    wait_listening(list(ports.values()), "the backends")
    return ports


# ---- The relays ----------------------------------------------------------------------------------

def velquarto(work, routes, certs, binary):
    tunnels = []
    for front, back, kind, tls in routes:
        cert, key, _ = certs[kind]
        connect = {"address": "127.0.0.1", "port": back, "timeout": 5}
        if tls:
            connect.update({"tls": True, "server-verify": "skip"})
        tunnels.append({"listen": {"address": "127.0.0.1", "port": front, "certs": [{"cert": cert, "key": key}]},
                        "connect": connect})
    conf = os.path.join(work, "velquarto.json")
    with open(conf, "w") as f:
        f.write(json.dumps({"tunnels": tunnels}) + "\n")
    return [start_relay_process([binary, "--foreground", "--mono", "--config", conf])]


def stunnel(work, routes, certs, _):
    conf = os.path.join(work, "stunnel.conf")
    with open(conf, "w") as f:
        f.write("foreground = yes\npid =\ndebug = err\n\n")
        for i, (front, back, kind, tls) in enumerate(routes):
            if tls:
                continue  # a service is a TLS server or a TLS client, never both
            cert, key, _ = certs[kind]
            f.write("[r%d]\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\ncert = %s\nkey = %s\n\n" %
                    (i, front, back, cert, key))
    return [start_relay_process(["stunnel4", conf])]


def haproxy(work, routes, certs, _):
    conf = os.path.join(work, "haproxy.cfg")
    with open(conf, "w") as f:
        f.write("global\n    maxconn 8000\n    nbthread %d\n\ndefaults\n    mode tcp\n    timeout connect 5s\n"
                "    timeout client 1h\n    timeout server 1h\n\n" % workers())
        # A server line with ssl reuses its TLS sessions to the backend by default.
        for i, (front, back, kind, tls) in enumerate(routes):
            f.write("listen r%d\n    bind 127.0.0.1:%d ssl crt %s\n    server backend 127.0.0.1:%d%s\n\n" %
                    (i, front, certs[kind][2], back, " ssl verify none" if tls else ""))
    return [start_relay_process(["haproxy", "-f", conf, "-db"])]


def hitch(work, routes, certs, _):
    # One backend per process: a process per route.
    procs = []
    for i, (front, back, kind, tls) in enumerate(routes):
        if tls:
            continue  # terminates TLS only
        conf = os.path.join(work, "hitch%d.conf" % i)
        with open(conf, "w") as f:
            f.write('frontend = "[127.0.0.1]:%d"\nbackend = "[127.0.0.1]:%d"\npem-file = "%s"\nworkers = %d\n'
                    'daemon = off\nocsp-dir = "%s"\ntls-protos = TLSv1.2 TLSv1.3\nuser = "nobody"\n' %
                    (front, back, certs[kind][2], workers(), work))
        procs.append(start_relay_process(["hitch", "--config", conf]))
    return procs


def nginx(work, routes, certs, _):
    conf = os.path.join(work, "nginx.conf")
    servers = ""
    # nginx 1.22 speaks TLS 1.2 at most to a backend unless told otherwise, and resumes there by ticket
    # with no key exchange at all; velquarto and haproxy speak TLS 1.3 to it, whose resumption exchanges
    # keys afresh. The same protocols as its listener make the TLS-TLS rows compare like with like.
    backend_tls = " proxy_ssl on; proxy_ssl_protocols TLSv1.2 TLSv1.3; proxy_ssl_session_reuse on;"
    for front, back, kind, tls in routes:
        servers += ("    server { listen 127.0.0.1:%d ssl backlog=4096; ssl_protocols TLSv1.2 TLSv1.3;"
                    " ssl_certificate %s; ssl_certificate_key %s;"
                    " proxy_pass 127.0.0.1:%d;%s }\n" %
                    (front, certs[kind][0], certs[kind][1], back, backend_tls if tls else ""))
    with open(conf, "w") as f:
        f.write("load_module %s;\nworker_processes %d;\nworker_rlimit_nofile 19000;\npid %s/nginx.pid;\n"
                "error_log %s/nginx-error.log;\nevents { worker_connections 9000; }\nstream {\n%s}\n" %
                (NGINX_STREAM, workers(), work, work, servers))
    return [start_relay_process(["nginx", "-p", work, "-c", conf, "-g", "daemon off;"])]


RELAYS = [("velquarto", velquarto), ("stunnel", stunnel), ("haproxy", haproxy), ("hitch", hitch), ("nginx", nginx)]
TLS_ON_BOTH_SIDES = {"velquarto", "haproxy", "nginx"}


# ---- The run -------------------------------------------------------------------------------------

def cpu_around(roots, work):
    before = cpu_seconds(roots)
    result = work()
    time.sleep(0.3)  # the relay's last accounting
    return result, cpu_seconds(roots) - before


def idle_memory(tool, roots, port):
    """PSS per idle TLS connection: the growth from a first batch of connections to a larger one, so
    that what the first connections set up once does not count."""
    first = subprocess.Popen([tool, "idle", "--port", str(port), "--count", "200", "--tls"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    if first.stdout.readline().strip() != "ready":
        sys.exit("bench: idle connections failed")
    time.sleep(1)
    base = pss_kib(roots)
    more = subprocess.Popen([tool, "idle", "--port", str(port), "--count", str(IDLE), "--tls"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    if more.stdout.readline().strip() != "ready":
        sys.exit("bench: idle connections failed")
    time.sleep(1)
    grown = pss_kib(roots)
    for p in (first, more):
        p.stdin.close()
        p.wait(timeout=30)
    return (grown - base) / IDLE


def syscalls_per_handshake(tool, roots, port, work):
    """The relay's system calls per full ECDSA handshake, 8 clients at once, counted by strace on every
    process and thread of the relay. Tracing slows the relay down many times over, so of this run only
    the count per handshake means anything."""
    out = os.path.join(work, "strace.txt")
    argv = ["strace", "-c", "-f", "-o", out]
    for pid in (pid for root in roots for pid in tree(root)):
        argv += ["-p", str(pid)]
    tracer = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
    time.sleep(1)  # until every thread is attached
    hs = run_load(tool, "handshakes", port, "--clients", 8, "--seconds", SECONDS)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    with open(out) as f:
        total = [line.split() for line in f if line.rstrip().endswith(" total")]
    return int(total[0][3]) / max(hs["handshakes"], 1) if total else None


def measure(name, make, work, tool, certs, backends, binary):
    both = name in TLS_ON_BOTH_SIDES
    fronts = {route: free_port() for route, (_, _, tls) in ROUTES.items() if both or not tls}
    routes = [(fronts[r], backends[ROUTES[r][1]], ROUTES[r][0], ROUTES[r][2]) for r in fronts]
    procs = make(work, routes, certs, binary)
    roots = [p.pid for p in procs]
    wait_listening(list(fronts.values()), name)
    time.sleep(0.5)
    r = {}
    print("bench: %s: %d threads" % (name, threads(roots)), file=sys.stderr)
    if "memory" in PARTS:
        r["pss_per_idle"] = idle_memory(tool, roots, fronts["echo_ec"])
        time.sleep(1)

    for prefix, sink, source in (("", "sink", "source"), ("tt_", "tt_sink", "tt_source")):
        if sink not in fronts or "throughput" not in PARTS:
            continue
        up, cpu = cpu_around(roots, lambda: run_load(tool, "send", fronts[sink], "--bytes", BYTES, "--tls"))
        r[prefix + "up_mbs"] = up["bytes"] / up["seconds"] / 1e6
        r[prefix + "up_cpu_gb"] = cpu / (up["bytes"] / 1e9)
        down, cpu = cpu_around(roots, lambda: run_load(tool, "receive", fronts[source], "--bytes", BYTES, "--tls"))
        r[prefix + "down_mbs"] = down["bytes"] / down["seconds"] / 1e6
        r[prefix + "down_cpu_gb"] = cpu / (down["bytes"] / 1e9)

    cases = [("ec", "echo_ec", 1), ("ec", "echo_ec", 8), ("rsa", "echo_rsa", 1), ("rsa", "echo_rsa", 8)]
    if "tt_echo" in fronts:
        cases.append(("tt", "tt_echo", 8))
    if "handshakes" not in PARTS:
        cases = []
    for kind, route, clients in cases:
        hs, cpu = cpu_around(roots, lambda: run_load(tool, "handshakes", fronts[route], "--clients", clients,
                                                     "--seconds", SECONDS))
        if hs["failed"]:
            print("bench: %s: %d failed handshakes on %s" % (name, hs["failed"], route), file=sys.stderr)
        key = "hs_%s_%d" % (kind, clients)
        r[key] = hs["handshakes"] / hs["seconds"]
        r[key + "_cpu_us"] = cpu / max(hs["handshakes"], 1) * 1e6
    if "syscalls" in PARTS:
        r["hs_ec_8_syscalls"] = syscalls_per_handshake(tool, roots, fronts["echo_ec"], work)

    for p in procs:
        stop(p)
    return r


def aes_limit():
    """AES-256-GCM on one core (MB/s), on a relay processor in the pinned mode."""
    pin = ["taskset", "-c", str(RELAY_CPUS[0])] if RELAY_CPUS else []
    out = subprocess.run(pin + ["openssl", "speed", "-seconds", "3", "-bytes", "16384", "-evp", "aes-256-gcm"],
                         capture_output=True, text=True).stdout
    return float(re.search(r"^AES-256-GCM\s+([\d.]+)k", out, re.M).group(1)) * 1000 / 1e6


# key, label, higher is better, target as a factor of the best peer (None: no target), and for the
# throughput rows the share of the AES-256-GCM limit of one core that bounds them: a connection lives on
# one core, and with TLS on both sides every byte is decrypted and encrypted again.
METRICS = [
    ("up_mbs", "termination up, 1 connection (MB/s)", True, 1.2, 1.0),
    ("down_mbs", "termination down, 1 connection (MB/s)", True, 1.2, 1.0),
    ("up_cpu_gb", "relay CPU per GB, up (s)", False, None, None),
    ("down_cpu_gb", "relay CPU per GB, down (s)", False, None, None),
    ("hs_ec_1", "handshakes ECDSA, 1 client (/s)", True, 1.0, None),
    ("hs_ec_8", "handshakes ECDSA, 8 clients (/s)", True, 1.0, None),
    ("hs_ec_8_cpu_us", "relay CPU per handshake ECDSA, 8 (us)", False, 0.85, None),
    ("hs_ec_8_syscalls", "system calls per handshake ECDSA, 8", False, None, None),
    ("hs_rsa_1", "handshakes RSA-2048, 1 client (/s)", True, 1.0, None),
    ("hs_rsa_8", "handshakes RSA-2048, 8 clients (/s)", True, 1.0, None),
    ("hs_rsa_8_cpu_us", "relay CPU per handshake RSA, 8 (us)", False, 0.85, None),
    ("tt_up_mbs", "TLS-TLS up, 1 connection (MB/s)", True, None, 0.5),
    ("tt_down_mbs", "TLS-TLS down, 1 connection (MB/s)", True, None, 0.5),
    ("tt_up_cpu_gb", "TLS-TLS relay CPU per GB, up (s)", False, None, None),
    ("hs_tt_8", "TLS-TLS new connections, 8 clients (/s)", True, None, None),
    ("hs_tt_8_cpu_us", "TLS-TLS relay CPU per connection (us)", False, None, None),
    ("pss_per_idle", "memory per idle TLS connection (KiB)", False, 1.0, None),
]


def fmt(v):
    return "-" if v is None else ("%.3g" % v if abs(v) < 100 else "%.0f" % v)


def spread(v):
    return "" if v is None else "%.0f%%" % (v * 100)


def table(rounds, limit):
    """One row per metric: the median over the rounds of every relay, velquarto's ratio to the best
    peer and to the physical limit, the target, and how far the rounds of velquarto and of the best
    peer spread."""
    peers = [n for n, _ in RELAYS if n != "velquarto"]
    names = ["velquarto"] + peers
    head = ("%-40s" % "metric" + "".join("%10s" % n for n in names) +
            "%8s%10s%9s%8s%5s%8s%8s" % ("vq/best", "best", "vq/limit", "target", "met", "vq spr", "bst spr"))
    lines = ["TLS, %s" % mode(), head, "-" * len(head)]
    for key, label, higher, target, share in METRICS:
        stats = {n: median_and_spread([r.get(key) for r in rounds[n]]) for n in names}
        row = "%-40s" % label + "".join("%10s" % fmt(stats[n][0]) for n in names)
        vq = stats["velquarto"][0]
        values = {n: stats[n][0] for n in peers if stats[n][0] is not None}
        if vq is None or not values:
            lines.append(row)
            continue
        best = (max if higher else min)(values, key=values.get)
        ratio = vq / values[best] if values[best] else float("inf")
        met = "" if target is None else ("yes" if (ratio >= target if higher else ratio <= target) else "NO")
        goal = "" if target is None else "%s%.2f" % (">=" if higher else "<=", target)
        of_limit = "" if share is None else "%.2f" % (vq / (limit * share))
        row += "%8.2f%10s%9s%8s%5s%8s%8s" % (ratio, best, of_limit, goal, met, spread(stats["velquarto"][1]),
                                              spread(stats[best][1]))
        lines.append(row)
    lines.append("limit: AES-256-GCM on one core, %.0f MB/s (openssl speed, 16 KiB blocks); TLS-TLS rows: half of it"
                 % limit)
    return "\n".join(lines)


def main():
    binary, tool = sys.argv[1], sys.argv[2]
    require(("openssl", "stunnel4", "haproxy", "hitch", "nginx", "strace", "taskset"))
    raise_file_limit()
    pin_load()
    work = tempfile.mkdtemp(prefix="vq-tls-bench-")
    os.chmod(work, 0o755)  # nginx workers run as nobody
    try:
        certs = make_certs(work)
        for _, _, combined in certs.values():
            os.chmod(combined, 0o644)
        backends = start_backends(tool, certs)
        print("bench: %d s per handshake run, %.1f GB per transfer, %d idle connections, %d rounds, %d CPUs, load %s" %
              (SECONDS, BYTES / 1e9, IDLE, ROUNDS, cpus(), load_average()), file=sys.stderr)
        limit = aes_limit()
        chosen = os.environ.get("BENCH_RELAYS", ",".join(n for n, _ in RELAYS)).split(",")
        rounds = {name: [] for name, _ in RELAYS}
        # Each round measures every relay anew, in an order that rotates from round to round.
        for round in range(ROUNDS):
            for name, make in rotated([r for r in RELAYS if r[0] in chosen], round):
                rounds[name].append(measure(name, make, work, tool, certs, backends, binary))
            print("bench: round %d of %d done, load %s" % (round + 1, ROUNDS, load_average()), file=sys.stderr)
        print(table(rounds, limit))
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
