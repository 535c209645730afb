#!/usr/bin/env python3
"""Relay benchmark on loopback: velquarto against socat, haproxy (TCP mode), nginx (stream module)
and the direct path, all in one run. Prints one table: the measured values and the ratios
velquarto / direct and velquarto / best peer; then velquarto's short connections with the PROXY
protocol v2 written to the backend against the same without it."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from common import (NGINX_STREAM, cpu_seconds, cpus, free_port, load_average, mode, pin_load, pss_kib, raise_file_limit,
                    require, rotated, start, start_relay_process, stop, stop_all, wait_listening, workers)

SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
IDLE_CONNECTIONS = int(os.environ.get("BENCH_IDLE", "1000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "2"))
STREAMS = 8
REST_TUNNELS = (8, 4)  # plain, TLS: the configuration whose memory at rest is measured


# ---- Backends ------------------------------------------------------------------------------------

class IdleBackend:
    """Accepts connections and holds them open without a byte either way."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(conn)

    def count(self):
        with self.lock:
            return len(self.held)

    def drop_all(self):
        with self.lock:
            for c in self.held:
                c.close()
            self.held = []


def start_nginx_http(work, port, proxied_port):
    """The HTTP backend of the short connections; on proxied_port it expects a PROXY protocol header
    first and refuses connections without a valid one."""
    conf = os.path.join(work, "http.conf")
    with open(conf, "w") as f:
        f.write("""
worker_processes 4;
pid %(w)s/http.pid;
error_log %(w)s/http-error.log;
events { worker_connections 8192; }
http {
    access_log off;
    client_body_temp_path %(w)s/tmp; proxy_temp_path %(w)s/tmp; fastcgi_temp_path %(w)s/tmp;
    uwsgi_temp_path %(w)s/tmp; scgi_temp_path %(w)s/tmp;
    server {
        listen 127.0.0.1:%(port)d backlog=4096;
        listen 127.0.0.1:%(proxied)d backlog=4096 proxy_protocol;
        keepalive_timeout 0;
        location / { return 200 "ok\\n"; }
    }
}
""" % {"w": work, "port": port, "proxied": proxied_port})
    return start(["nginx", "-p", work, "-c", conf, "-g", "daemon off;"])


# ---- The relays under test -----------------------------------------------------------------------

# A route is (front port, back port, cert): cert is None for plain TCP, or the Cert the front serves
# TLS with; the backend side is always plain.

class Cert:
    """A self-signed ECDSA P-256 certificate for localhost: certificate and key apart, and both in one
    PEM file for socat and haproxy."""

    def __init__(self, work):
        self.cert, self.key, self.pem = (os.path.join(work, "ec." + x) for x in ("crt", "key", "pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        with open(self.pem, "w") as f:
            f.write(open(self.cert).read() + open(self.key).read())
        os.chmod(self.pem, 0o644)
        os.chmod(self.key, 0o644)  # nginx workers run as nobody


def velquarto_config(work, routes, connect_extra=None):
    tunnels = []
    for front, back, cert in routes:
        listen = {"address": "127.0.0.1", "port": front}
        if cert:
            listen["certs"] = [{"cert": cert.cert, "key": cert.key}]
        connect = {"address": "127.0.0.1", "port": back, "timeout": 5, **(connect_extra or {})}
        tunnels.append({"listen": listen, "connect": connect})
    conf = os.path.join(work, "velquarto-%d.json" % routes[0][0])
    with open(conf, "w") as f:
        f.write(json.dumps({"tunnels": tunnels}) + "\n")
    return conf


def velquarto(work, routes, binary, connect_extra=None):
    conf = velquarto_config(work, routes, connect_extra)
    return [start_relay_process([binary, "--foreground", "--mono", "--config", conf])]


def socat(work, routes, _):
    procs = []
    for front, back, cert in routes:
        listen = "TCP-LISTEN:%d,bind=127.0.0.1,fork,reuseaddr,backlog=4096" % front
        if cert:
            listen = "OPENSSL-LISTEN:%d,bind=127.0.0.1,fork,reuseaddr,backlog=4096,cert=%s,verify=0" % (front, cert.pem)
        procs.append(start_relay_process(["socat", listen, "TCP:127.0.0.1:%d" % back]))
    return procs


def haproxy(work, routes, _):
    conf = os.path.join(work, "haproxy.cfg")
    with open(conf, "w") as f:
        f.write("global\n    maxconn 8000\n    nbthread %d\n\ndefaults\n    mode tcp\n    timeout connect 5s\n"
                "    timeout client 1h\n    timeout server 1h\n\n" % workers())
        for i, (front, back, cert) in enumerate(routes):
            f.write("listen relay%d\n    bind 127.0.0.1:%d%s\n    server backend 127.0.0.1:%d\n\n" %
                    (i, front, " ssl crt " + cert.pem if cert else "", back))
    return [start_relay_process(["haproxy", "-f", conf, "-db"])]


def nginx_stream(work, routes, _):
    conf = os.path.join(work, "stream.conf")
    servers = ""
    for front, back, cert in routes:
        tls = (" ssl; ssl_protocols TLSv1.2 TLSv1.3; ssl_certificate %s; ssl_certificate_key %s" % (cert.cert, cert.key)
               if cert else "")
        servers += "    server { listen 127.0.0.1:%d backlog=4096%s; proxy_pass 127.0.0.1:%d; }\n" % (front, tls, back)
    with open(conf, "w") as f:
        f.write("""
load_module %(mod)s;
worker_processes %(workers)d;
worker_rlimit_nofile 19000;
pid %(w)s/stream.pid;
error_log %(w)s/stream-error.log;
events { worker_connections 9000; }
stream {
%(servers)s}
""" % {"mod": NGINX_STREAM, "w": work, "servers": servers, "workers": workers()})
    return [start_relay_process(["nginx", "-p", work, "-c", conf, "-g", "daemon off;"])]


RELAYS = [("velquarto", velquarto), ("socat", socat), ("haproxy", haproxy), ("nginx", nginx_stream)]


# ---- Load generators -----------------------------------------------------------------------------

def iperf(ports):
    """One iperf3 client per port, all at once (iperf3 runs every stream of one test on one thread, so
    parallel streams come from parallel processes); the total rate and bytes received."""
    clients = [subprocess.Popen(["iperf3", "-c", "127.0.0.1", "-p", str(p), "-t", str(SECONDS), "-J"],
                                stdout=subprocess.PIPE, text=True) for p in ports]
    gbps, moved = 0.0, 0
    for c in clients:
        out, _ = c.communicate(timeout=SECONDS + 30)
        result = json.loads(out)
        if "error" in result:
            sys.exit("bench: iperf3: " + result["error"])
        received = result["end"]["sum_received"]
        gbps += received["bits_per_second"] / 1e9
        moved += received["bytes"]
    return gbps, moved


def wrk(port, connections):
    threads = min(connections, 4)
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % SECONDS, "-H",
                          "Connection: close", "http://127.0.0.1:%d/" % port],
                         capture_output=True, text=True, timeout=SECONDS + 30).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    if errors:
        print("bench: wrk through port %d: %s" % (port, errors.group(0)), file=sys.stderr)
    return rate, total


def hold_idle(port, backend, count):
    """Opens `count` connections through the relay and waits until the backend holds them all."""
    clients = []
    for _ in range(count):
        s = socket.socket()
        s.connect(("127.0.0.1", port))
        clients.append(s)
    deadline = time.time() + 30
    while backend.count() < count and time.time() < deadline:
        time.sleep(0.05)
    if backend.count() < count:
        sys.exit("bench: only %d of %d idle connections reached the backend" % (backend.count(), count))
    time.sleep(0.5)  # let the relay settle after the burst
    return clients


# ---- The run -------------------------------------------------------------------------------------

class Subject:
    """A relay under test, or the direct path (no processes of its own)."""

    def __init__(self, name, roots, iperf_fronts, http_front, idle_front=None):
        self.name, self.roots = name, roots
        self.iperf_fronts, self.http_front, self.idle_front = iperf_fronts, http_front, idle_front
        self.results = {}

    def keep(self, key, value, higher):
        old = self.results.get(key)
        if old is None or (value > old if higher else value < old):
            self.results[key] = value


def start_relay(name, make, work, backends, binary):
    iperf_ports, http_port, idle = backends
    backs = iperf_ports + [http_port, idle.port]
    fronts = [free_port() for _ in backs]
    procs = make(work, [(front, back, None) for front, back in zip(fronts, backs)], binary)
    wait_listening(fronts, name)
    return Subject(name, [p.pid for p in procs], fronts[:STREAMS], fronts[STREAMS], fronts[STREAMS + 1])


def rest_memory(name, make, work, cert, binary):
    """PSS at rest with REST_TUNNELS, measured while no other copy of the program runs (a copy would
    share the program's pages and halve them in both)."""
    plain, tls = REST_TUNNELS
    routes = [(free_port(), free_port(), cert if i >= plain else None) for i in range(plain + tls)]
    procs = make(work, routes, binary)
    wait_listening([r[0] for r in routes], name)
    time.sleep(1)
    pss = pss_kib([p.pid for p in procs])
    for p in procs:
        stop(p)
    return pss


def proxy_protocol_known(work, binary):
    """Whether this velquarto takes "proxy-protocol" in connect: a key the daemon knows is shown by
    --showcfg; an unknown one is dropped, or refused."""
    conf = velquarto_config(work, [(free_port(), free_port(), None)], {"proxy-protocol": "v2"})
    shown = subprocess.run([binary, "--showcfg", "--mono", "--config", conf], capture_output=True, text=True)
    return shown.returncode == 0 and '"proxy-protocol"' in shown.stdout


def measure_memory(subject, idle):
    subject.results["pss_idle"] = pss_kib(subject.roots)
    clients = hold_idle(subject.idle_front, idle, IDLE_CONNECTIONS)
    subject.results["pss_per_idle"] = (pss_kib(subject.roots) - subject.results["pss_idle"]) / IDLE_CONNECTIONS
    for c in clients:
        c.close()
    idle.drop_all()
    time.sleep(1)


def one_stream(s):
    cpu = cpu_seconds(s.roots)
    gbps, moved = iperf(s.iperf_fronts[:1])
    s.keep("gbps_1", gbps, True)
    if s.roots:
        time.sleep(0.3)
        s.keep("cpu_per_gb", (cpu_seconds(s.roots) - cpu) / (moved / 1e9), False)


def eight_streams(s):
    s.keep("gbps_8", iperf(s.iperf_fronts)[0], True)


def one_connection(s):
    s.keep("rate_1", wrk(s.http_front, 1)[0], True)


def sixteen_connections(s):
    cpu = cpu_seconds(s.roots)
    rate, done = wrk(s.http_front, 16)
    if not done:
        print("bench: %s: no request got through" % s.name, file=sys.stderr)
        return
    s.keep("rate_16", rate, True)
    if s.roots:
        time.sleep(0.3)
        s.keep("cpu_per_conn_us", (cpu_seconds(s.roots) - cpu) / done * 1e6, False)


TESTS = [one_stream, eight_streams, one_connection, sixteen_connections]


METRICS = [  # key, label, higher is better
    ("gbps_1", "throughput, 1 stream (Gbit/s)", True),
    ("gbps_8", "throughput, 8 streams (Gbit/s)", True),
    ("rate_1", "short connections, 1 at a time (req/s)", True),
    ("rate_16", "short connections, 16 at a time (req/s)", True),
    ("cpu_per_gb", "relay CPU per GB, 1 stream (s)", False),
    ("cpu_per_conn_us", "relay CPU per connection (us)", False),
    ("pss_idle", "memory idle, PSS (KiB)", False),
    ("pss_rest_12", "memory at rest, 8 plain + 4 TLS (KiB)", False),
    ("pss_per_idle", "memory per idle connection, PSS (KiB)", False),
]


def table(results):
    peers = [n for n, _ in RELAYS if n != "velquarto"]
    names = ["velquarto", "direct"] + peers
    head = "%-42s" % "metric" + "".join("%11s" % n for n in names) + "%10s%10s%11s" % ("vq/direct", "vq/best", "best peer")
    lines = ["Plain relay, %s" % mode(), head, "-" * len(head)]
    for key, label, higher in METRICS:
        row = "%-42s" % label
        for n in names:
            v = results[n].get(key)
            row += "%11s" % ("-" if v is None else ("%.3g" % v if v < 100 else "%.0f" % v))
        vq = results["velquarto"][key]
        direct = results["direct"].get(key)
        peer_values = {n: results[n][key] for n in peers}
        best = (max if higher else min)(peer_values, key=peer_values.get)
        row += "%10s" % ("%.2f" % (vq / direct) if direct else "-")
        row += "%10s" % ("%.2f" % (vq / peer_values[best]) if peer_values[best] else "-")
        row += "%11s" % best
        lines.append(row)
    lines.append("socat's memory at rest: the sum of %d processes, one per tunnel" % sum(REST_TUNNELS))
    return "\n".join(lines)


def proxy_table(without, with_v2):
    """velquarto's short connections with the PROXY protocol v2 header written to the backend, against
    the same without it; None when this velquarto does not know the key."""
    title = "\nPROXY protocol v2 to the backend, velquarto, %s" % mode()
    if with_v2 is None:
        return title + "\nskipped: this velquarto does not take \"proxy-protocol\" in connect (not shown by --showcfg)"
    head = "%-42s%11s%11s%14s" % ("metric", "without", "with v2", "with/without")
    lines = [title, head, "-" * len(head)]
    for key in ("rate_16", "cpu_per_conn_us"):
        label = next(m[1] for m in METRICS if m[0] == key)
        a, b = without.get(key), with_v2.get(key)
        ratio = "%.2f" % (b / a) if a and b else "-"
        lines.append("%-42s%11s%11s%14s" % (label, "-" if a is None else "%.0f" % a, "-" if b is None else "%.0f" % b,
                                             ratio))
    return "\n".join(lines)


def main():
    binary = sys.argv[1]
    require(("iperf3", "wrk", "socat", "haproxy", "nginx", "openssl", "taskset"))
    raise_file_limit()
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)

    pin_load()
    work = tempfile.mkdtemp(prefix="vq-bench-")
    os.chmod(work, 0o755)  # nginx workers run as nobody
    os.makedirs(os.path.join(work, "tmp"))
    try:
        cert = Cert(work)
        rest = {name: rest_memory(name, make, work, cert, binary) for name, make in RELAYS}
        iperf_ports, http_port, proxied_port = [free_port() for _ in range(STREAMS)], free_port(), free_port()
        for p in iperf_ports:
            start(["iperf3", "-s", "-p", str(p)])
        start_nginx_http(work, http_port, proxied_port)
        wait_listening(iperf_ports + [http_port, proxied_port], "the backends")
        backends = (iperf_ports, http_port, IdleBackend())

        print("bench: %d s per measurement, %d rounds, %d idle connections, %d CPUs, load %s" %
              (SECONDS, ROUNDS, IDLE_CONNECTIONS, cpus(), load_average()), file=sys.stderr)
        subjects = [Subject("direct", [], iperf_ports, http_port)]
        for name, make in RELAYS:
            subjects.append(start_relay(name, make, work, backends, binary))
            subjects[-1].results["pss_rest_12"] = rest[name]
        # The PROXY protocol pair: the plain velquarto's tunnel to the same backend without the header
        # against a velquarto that writes it, measured alike in turn.
        plain, proxied = None, None
        if proxy_protocol_known(work, binary):
            vq = subjects[1]
            plain = Subject(vq.name, vq.roots, [], vq.http_front)
            front = free_port()
            procs = velquarto(work, [(front, proxied_port, None)], binary, {"proxy-protocol": "v2"})
            wait_listening([front], "velquarto with the PROXY protocol")
            proxied = Subject("velquarto+v2", [p.pid for p in procs], [], front)
        time.sleep(0.5)
        for subject in subjects[1:]:
            measure_memory(subject, backends[2])
        # Every test runs for every subject in turn, ROUNDS times in a rotating order, and keeps the
        # best result: the machine's other load then weighs on all of them alike.
        for round in range(ROUNDS):
            for test in TESTS:
                for subject in rotated(subjects, round):
                    test(subject)
            if proxied:
                for subject in rotated([plain, proxied], round):
                    sixteen_connections(subject)
            print("bench: round %d of %d done, load %s" % (round + 1, ROUNDS, load_average()), file=sys.stderr)
        results = {s.name: s.results for s in subjects}
        print(table(results))
        print(proxy_table(plain and plain.results, proxied and proxied.results))
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
