"""What the benchmarks share: processes started in groups of their own and stopped with them, free
ports and the wait until something listens, the CPU time and PSS of process trees, and the statistics
of repeated rounds."""

import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
NGINX_STREAM = "/usr/lib/nginx/modules/ngx_stream_module.so"

started = []  # Popen objects, each the leader of its own process group


def start(argv, **kw):
    p = subprocess.Popen(argv, start_new_session=True, stdout=kw.pop("stdout", subprocess.DEVNULL),
                         stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
    started.append(p)
    return p


def stop(p):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(timeout=5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
    if p in started:
        started.remove(p)


def stop_all():
    for p in list(started):
        stop(p)


def cpus():
    """The CPUs this process may run on (the benchmarks are meant to run pinned with taskset); the
    relays started from here get the same ones."""
    return len(os.sched_getaffinity(0))


# ---- Pinned mode ---------------------------------------------------------------------------------
# VQ_BENCH_PIN=N puts every relay on the same N processors (the last N this process may use) and the
# load generators and backends on the others, and gives each peer N workers: a ratio then does not
# depend on how many threads each program starts or on whose load shares its processors.

def _pin_sets():
    value = os.environ.get("VQ_BENCH_PIN", "")
    allowed = sorted(os.sched_getaffinity(0))
    if not value:
        return None, allowed
    if not value.isdigit() or not 0 < int(value) < len(allowed):
        sys.exit("bench: VQ_BENCH_PIN=%s: give a number of processors below %d" % (value, len(allowed)))
    n = int(value)
    return allowed[-n:], allowed[:-n]


RELAY_CPUS, LOAD_CPUS = _pin_sets()


def cpu_list(ids):
    """The processors as taskset reads them, runs of neighbours as ranges: 0-3,8."""
    runs = []
    for i in ids:
        if runs and runs[-1][1] == i - 1:
            runs[-1][1] = i
        else:
            runs.append([i, i])
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in runs)


def pin_load():
    """In the pinned mode, moves this process, and so everything it starts but the relays, onto the
    load processors."""
    if RELAY_CPUS:
        os.sched_setaffinity(0, LOAD_CPUS)


def workers():
    """The workers or threads a peer is configured with: one per relay processor when pinned, one per
    processor otherwise (what the peers choose for themselves)."""
    return len(RELAY_CPUS) if RELAY_CPUS else len(LOAD_CPUS)


def mode():
    """The run's mode, for the table headings."""
    if RELAY_CPUS:
        return ("pinned: every relay on CPUs %s, peers with %d workers; load generators and backends on CPUs %s" %
                (cpu_list(RELAY_CPUS), len(RELAY_CPUS), cpu_list(LOAD_CPUS)))
    return "unpinned: every program on all %d CPUs, peers with %d workers" % (len(LOAD_CPUS), len(LOAD_CPUS))


def start_relay_process(argv, **kw):
    """Starts a relay under test: on the relay processors in the pinned mode."""
    if RELAY_CPUS:
        argv = ["taskset", "-c", cpu_list(RELAY_CPUS)] + argv
    return start(argv, **kw)


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def raise_file_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def require(tools):
    for tool in tools:
        if not shutil.which(tool):
            sys.exit("bench: %s is missing" % tool)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    hexport = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[1].endswith(hexport):
                    return True
    return False


def wait_listening(ports, what, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if all(listening(p) for p in ports):
            return
        time.sleep(0.02)
    sys.exit("bench: %s did not start listening on %s" % (what, ports))


# ---- Process accounting ---------------------------------------------------------------------------

def tree(root):
    """The pids of root and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def over_trees(roots, read):
    """The sum of read(pid) over the process trees; processes that end meanwhile count nothing."""
    total = 0
    for root in roots:
        for pid in tree(root):
            try:
                total += read(pid)
            except OSError:
                pass
    return total


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15])  # utime, stime and those of reaped children


def pss_of(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        m = re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M)
    return int(m.group(1)) if m else 0


def cpu_seconds(roots):
    return over_trees(roots, cpu_of) / CLK_TCK


def pss_kib(roots):
    return over_trees(roots, pss_of)


def threads(roots):
    def count(pid):
        with open("/proc/%d/status" % pid) as f:
            return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
    return over_trees(roots, count)


# ---- Repeated rounds -----------------------------------------------------------------------------

def rotated(items, round):
    """The items in the order of one round: each round starts one further along, so that the machine's
    other load weighs on all of them alike."""
    k = round % len(items)
    return items[k:] + items[:k]


def median_and_spread(values):
    """The median of the rounds' values and their spread, (max - min) / median; None without values."""
    values = [v for v in values if v is not None]
    if not values:
        return None, None
    mid = statistics.median(values)
    return mid, (max(values) - min(values)) / mid if mid else 0.0
