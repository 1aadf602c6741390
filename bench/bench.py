#!/usr/bin/env python3
"""The service's speed beside its peers, measured in one run.

Started by bench/run inside a network namespace of its own (the service uses
its fixed port). Every figure is a ratio against a peer measured in the same
run: the median of several interleaved rounds, with the rounds' min and max
beside it. All files live in one temporary directory, removed at the end.
"""

import argparse
import ctypes
import hashlib
import os
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

SERVICE_PORT = 55569
MINIMAL_PORT = 55570
HTTP_PORT = 8000
MIB = 1 << 20

# inotify(7) event bits.
IN_CREATE = 0x100
GROWTH_PARTS = 8
IN_DELETE = 0x200


def log(text=""):
    print(text, flush=True)


def spread(values):
    """'median (min–max)' of a list of numbers."""
    return statistics.median(values), min(values), max(values)


def ratio_text(values, unit="x"):
    median, low, high = spread(values)
    return f"{median:.2f}{unit} ({low:.2f}–{high:.2f})"


# ---------------------------------------------------------------- packages


INCOMPRESSIBLE = False


def payload_block(seed, incompressible=None):
    """1 MiB of bytes from a 64-letter alphabet: deflate shrinks it to about
    three quarters, so inflating it is real Huffman decoding, not a copy.
    With --incompressible, random bytes that deflate stores as they are."""
    generator = hashlib.shake_256(f"vornick bench {seed}".encode())
    if INCOMPRESSIBLE if incompressible is None else incompressible:
        return generator.digest(MIB)
    alphabet = bytes(range(0x30, 0x70))
    table = bytes(alphabet[i % 64] for i in range(256))
    return generator.digest(MIB).translate(table)


def write_zip(path, entries):
    """Writes a zip archive of deflated entries, each `mib` copies of one
    1 MiB block. The block is deflated once with a full flush, which resets
    the compressor, so its output repeated is a valid stream of the whole
    entry; the data stays larger than deflate's 32 KiB window, so nothing
    matches across copies and every byte is inflated for real. Returns the
    archive's SHA-1 and the uncompressed size."""
    digest = hashlib.sha1()
    offset = 0
    central = []
    total = 0
    with open(path, "wb") as out:

        def put(data):
            nonlocal offset
            out.write(data)
            digest.update(data)
            offset += len(data)

        for index, entry in enumerate(entries):
            name, mib = entry[0], entry[1]
            stored = len(entry) > 2 and entry[2]
            block = payload_block(index, True if stored else None)
            if stored:
                # Random bytes kept as they are (method 0), as a packer does
                # with data that does not shrink.
                piece, final, method = block, b"", 0
            else:
                compressor = zlib.compressobj(1, zlib.DEFLATED, -15)
                piece = compressor.compress(block) + compressor.flush(zlib.Z_FULL_FLUSH)
                final = b"\x03\x00"  # a last, empty block with fixed codes
                method = 8
            crc = 0
            for _ in range(mib):
                crc = zlib.crc32(block, crc)
            size = mib * MIB
            packed = len(piece) * mib + len(final)
            encoded = name.encode()
            header_offset = offset
            put(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x5821,
                            crc, packed, size, len(encoded), 0) + encoded)
            for _ in range(mib):
                put(piece)
            put(final)
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 20, 0, method, 0,
                                       0x5821, crc, packed, size, len(encoded), 0, 0, 0, 0,
                                       0o100644 << 16, header_offset) + encoded)
            total += size
        start = offset
        for record in central:
            put(record)
        put(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(central), len(central),
                        offset - start, start, 0))
    return digest.hexdigest(), total


def make_package(directory, mib, parts=None, mixed=False):
    """A package of `mib` MiB of content in entries of at most 50 MiB, or in
    `parts` entries of equal size (so that packages of different sizes are
    extracted by the same number of workers). `mixed`: every other entry is
    random bytes, stored."""
    entries = []
    if parts is not None:
        for index in range(parts):
            take = mib // parts + (1 if index < mib % parts else 0)
            entries.append((f"model-{index:02d}.bin", take))
    left = 0 if parts is not None else mib
    while left > 0:
        take = min(50, left)
        entries.append((f"model-{len(entries):02d}.bin", take))
        left -= take
    if mixed:
        entries = [(n, m, i % 2 == 1) for i, (n, m) in enumerate(entries)]
    name = f"pkg-{mib}{'-mixed' if mixed else ''}.zip"
    sha1, _ = write_zip(os.path.join(directory, name), entries)
    return {"name": name, "sha1": sha1, "mib": mib,
            "zip_mib": os.path.getsize(os.path.join(directory, name)) / MIB}


# ---------------------------------------------------------------- processes


def wait_port(port, process, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"the process for port {port} ended with {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


class Service:
    """The real service binary in a directory of its own beside its own
    configuration; no managed processes."""

    def __init__(self, binary, root):
        self.root = root
        self.downloads = os.path.join(root, "downloads")
        self.models = os.path.join(root, "models")
        os.makedirs(self.downloads)
        os.makedirs(self.models)
        self.binary = os.path.join(root, "vornick-controller.bin")
        shutil.copy2(binary, self.binary)
        with open(os.path.join(root, "version.txt"), "w") as f:
            f.write("1.0.0\n")
        with open(os.path.join(root, "VornickServices.cfg"), "w") as f:
            f.write("[Settings]\nServiceName=VornickController\n"
                    "[Process0]\nCommandLine=\nWorkingDir=\n"
                    "[Process1]\nCommandLine=\nWorkingDir=\n"
                    f"[Controller]\nspeechEngineVersionFilePath={root}/version.txt\n"
                    f"[Downloader]\nspeechModelDownloadPath={self.downloads}/\n"
                    f"speechModelExtractPath={self.models}/\n")
        self.process = None

    def start(self):
        environment = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
        self.output = open(os.path.join(self.root, "stdout.txt"), "wb")
        self.process = subprocess.Popen([self.binary], cwd=self.root, env=environment,
                                        stdout=self.output, stderr=subprocess.STDOUT)
        wait_port(SERVICE_PORT, self.process)

    def stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait()
            self.output.close()
        self.process = None

    def peak_rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmHWM")


def clear_directory(path):
    for name in os.listdir(path):
        full = os.path.join(path, name)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.unlink(full)


class Watch:
    """inotify on the extraction and download directories: the moments the
    service makes and removes its staging directory (the extraction's start
    and end) and deletes the package."""

    def __init__(self, models, downloads):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.models = self.libc.inotify_add_watch(self.fd, models.encode(),
                                                  IN_CREATE | IN_DELETE)
        self.downloads = self.libc.inotify_add_watch(self.fd, downloads.encode(), IN_DELETE)

    def events(self):
        """(watch, mask, name) of every event waiting now."""
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        found = []
        position = 0
        while position < len(data):
            wd, mask, _, length = struct.unpack_from("iIII", data, position)
            name = data[position + 16:position + 16 + length].rstrip(b"\0").decode()
            found.append((wd, mask, name))
            position += 16 + length
        return found

    def close(self):
        os.close(self.fd)


def service_download(service, watch, package, url):
    """One download command to COMPLETE; the phases from the service's own
    progress lines and from what it does to the two directories."""
    request = (f"download\r\nurl={url}\r\ncompression=zip\r\nsha1={package['sha1']}"
               "\r\n\r\n").encode()
    marks = {}
    watch.events()
    with socket.create_connection(("127.0.0.1", SERVICE_PORT), timeout=600) as connection:
        start = time.perf_counter()
        connection.sendall(request)
        reply = b""
        open_ = True
        while open_:
            ready, _, _ = select.select([connection, watch.fd], [], [], 600)
            now = time.perf_counter()
            if not ready:
                raise RuntimeError("the service went silent")
            if watch.fd in ready:
                for wd, mask, name in watch.events():
                    # The extraction writes into a staging directory of its
                    # own inside the model directory and removes it once
                    # every file is in place: its life is the extraction.
                    staging = name.startswith(".vornick-staging-")
                    if wd == watch.models and mask & IN_CREATE and staging:
                        marks.setdefault("first entry", now)
                    elif wd == watch.models and mask & IN_DELETE and staging:
                        marks["last entry"] = now
                    # The package keeps its temporary name until it is deleted.
                    elif (wd == watch.downloads and mask & IN_DELETE
                          and name.startswith(".vornick-download-")):
                        marks["deleted"] = now
            if connection in ready:
                data = connection.recv(65536)
                if not data:
                    open_ = False
                reply += data
                if b"DOWNLOAD: 1.000000\r\n" in reply:
                    marks.setdefault("received", now)
                if reply.endswith(b"COMPLETE\r\n"):
                    marks.setdefault("complete", now)
    if "complete" not in marks:
        raise RuntimeError(f"the download did not complete: {reply[-300:]!r}")
    # The service deletes the package after it has closed the reply.
    deadline = time.monotonic() + 60
    while "deleted" not in marks:
        if not select.select([watch.fd], [], [], max(0, deadline - time.monotonic()))[0]:
            raise RuntimeError("the package was not deleted")
        for wd, mask, name in watch.events():
            if (wd == watch.downloads and mask & IN_DELETE
                    and name.startswith(".vornick-download-")):
                marks["deleted"] = time.perf_counter()
    # The name goes first, the kernel frees the blocks within the unlink
    # call: a pause keeps that out of whatever is timed next.
    time.sleep(0.5)
    return {
        "transfer": marks["received"] - start,
        "digest": marks["first entry"] - marks["received"],
        "extraction": marks["last entry"] - marks["first entry"],
        "clean-up": marks["deleted"] - marks["last entry"],
        "total": marks["complete"] - start,
    }


def pipeline_download(work, package, url):
    """The same through curl -o, sha1sum, unzip -o and rm."""
    target = os.path.join(work, "pipeline", package["name"])
    out = os.path.join(work, "pipeline-out")
    clear_directory(out)
    times = {}
    start = time.perf_counter()
    subprocess.run(["curl", "-s", "-S", "-o", target, url], check=True)
    t1 = time.perf_counter()
    digest = subprocess.run(["sha1sum", target], check=True, capture_output=True).stdout.split()[0]
    t2 = time.perf_counter()
    if digest.decode() != package["sha1"]:
        raise RuntimeError("sha1sum disagrees with the package's digest")
    subprocess.run(["unzip", "-o", "-q", target, "-d", out], check=True)
    t3 = time.perf_counter()
    os.unlink(target)
    t4 = time.perf_counter()
    times.update({"transfer": t1 - start, "digest": t2 - t1, "extraction": t3 - t2,
                  "clean-up": t4 - t3, "total": t4 - start})
    return times


# ---------------------------------------------------------------- the package server


NGINX_CONFIG = """\
daemon off;
worker_processes 2;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path {root}/body;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {served};{limit}
    }}
}}
"""


def start_package_server(work, served):
    """nginx on a loopback port with a configuration of its own in the work
    directory when it is installed, else python3 -m http.server. Returns
    the process and the server's name."""
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if nginx is not None:
        root = os.path.join(work, "nginx")
        os.makedirs(root)
        config = os.path.join(root, "nginx.conf")
        with open(config, "w") as f:
            f.write(NGINX_CONFIG.format(root=root, port=HTTP_PORT, served=served, limit=""))
        # Run as root, nginx's workers drop to an unprivileged user: the
        # packages must be readable by it.
        for path in (work, served):
            os.chmod(path, 0o755)
        process = subprocess.Popen([nginx, "-p", root, "-c", config, "-e", os.path.join(root, "error.log")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(HTTP_PORT, process)
        version = subprocess.run([nginx, "-v"], capture_output=True, text=True).stderr.strip()
        return process, version.replace("nginx version: ", "")
    process = subprocess.Popen([sys.executable, "-m", "http.server", str(HTTP_PORT),
                                "--bind", "127.0.0.1", "--directory", served],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(HTTP_PORT, process)
    return process, "python3 -m http.server (nginx is not installed: apt install nginx-light)"


# ---------------------------------------------------------------- figures


def timed(command, environment=None):
    start = time.perf_counter()
    result = subprocess.run(command, check=True, capture_output=True, env=environment)
    return time.perf_counter() - start, result.stdout


def figure_sha1(args, work, results):
    log("== SHA-1 of a page-cached 256 MiB file (throughput ratio, >1 = ours faster)")
    path = os.path.join(work, "sha1-256.bin")
    expected = hashlib.sha1()
    with open(path, "wb") as f:
        for i in range(256):
            block = hashlib.shake_256(f"sha1 {i}".encode()).digest(MIB)
            expected.update(block)
            f.write(block)
    expected = expected.hexdigest()
    ours = [os.path.join(args.build, "bench", "sha1_file"), path]
    openssl = ["openssl", "sha1", "-r", path]
    portable = dict(os.environ, VORNICK_SHA1_PORTABLE="1")
    no_sha = dict(os.environ, OPENSSL_ia32cap=":~0x20000000")
    runs = {"ours": (ours, None), "openssl": (openssl, None),
            "ours portable": (ours, portable), "openssl no-SHA": (openssl, no_sha)}
    for command, environment in runs.values():  # warm-up, and a check of every digest
        _, output = timed(command, environment)
        if output.split()[0].decode() != expected:
            raise RuntimeError(f"{command[0]} gives a wrong digest")
    times = {name: [] for name in runs}
    for _ in range(args.rounds):
        for name, (command, environment) in runs.items():
            times[name].append(timed(command, environment)[0])
    for name in runs:
        median, low, high = spread(times[name])
        log(f"  {name:15s} {256 / median:7.0f} MiB/s   {median * 1000:6.1f} ms "
            f"({low * 1000:.1f}–{high * 1000:.1f})")
    fast = [o / s for s, o in zip(times["ours"], times["openssl"])]
    slow = [o / s for s, o in zip(times["ours portable"], times["openssl no-SHA"])]
    log(f"  ours / openssl (SHA extensions):   {ratio_text(fast)}   goal >= 1.0")
    log(f"  portable / openssl without SHA:    {ratio_text(slow)}")
    results["sha1"] = statistics.median(fast)
    results["sha1 portable"] = statistics.median(slow)
    os.unlink(path)


def figure_round_trip(args, service, results):
    log("== get_engine_version round trip (time ratio, <1 = service faster)")
    minimal = subprocess.Popen([os.path.join(args.build, "bench", "minimal_server"),
                                str(MINIMAL_PORT), "1.0.0"], stdout=subprocess.DEVNULL)
    try:
        wait_port(MINIMAL_PORT, minimal)
        client = os.path.join(args.build, "bench", "rtt_client")
        rows = {"service": [], "minimal": []}
        for _ in range(args.rounds):
            for name, port in (("service", SERVICE_PORT), ("minimal", MINIMAL_PORT)):
                output = subprocess.run([client, str(port), "get_engine_version",
                                         str(args.round_trips), "5"], check=True,
                                        capture_output=True, text=True).stdout.split()
                rows[name].append((float(output[0]), float(output[1]), int(output[2])))
    finally:
        minimal.kill()
        minimal.wait()
    for name, row in rows.items():
        p50 = spread([r[0] for r in row])
        p99 = spread([r[1] for r in row])
        log(f"  {name:8s} p50 {p50[0]:7.1f} us ({p50[1]:.1f}–{p50[2]:.1f})   "
            f"p99 {p99[0]:7.1f} us ({p99[1]:.1f}–{p99[2]:.1f})   {row[0][2]} per round")
    p50 = [s[0] / m[0] for s, m in zip(rows["service"], rows["minimal"])]
    p99 = [s[1] / m[1] for s, m in zip(rows["service"], rows["minimal"])]
    log(f"  service / minimal p50: {ratio_text(p50)}   goal <= 1.3")
    log(f"  service / minimal p99: {ratio_text(p99)}")
    results["rtt p50"] = statistics.median(p50)
    results["rtt p99"] = statistics.median(p99)


PHASES = ("transfer", "digest", "extraction", "clean-up", "total")


def curl_to(target, url):
    start = time.perf_counter()
    subprocess.run(["curl", "-s", "-S", "-o", target, url], check=True)
    return time.perf_counter() - start


def figure_large(args, work, service, served, results):
    """Request to COMPLETE for a package of about 1 GiB beside the bare
    transfer to a file and to /dev/null from the same server; and the
    version round trip while such a download runs."""
    # As a real model package: half its entries text that deflates, half
    # random bytes stored as they are.
    package = make_package(served, args.large_mib, parts=args.large_parts, mixed=True)
    url = f"http://127.0.0.1:{HTTP_PORT}/{package['name']}"
    log(f"== {package['mib']} MiB package ({package['zip_mib']:.0f} MiB zip) request to COMPLETE "
        "beside curl from the same server (time ratio)")
    watch = Watch(service.models, service.downloads)
    target = os.path.join(work, "curl-" + package["name"])
    rows = {"service": [], "curl -o file": [], "curl -o /dev/null": []}
    try:
        clear_directory(service.models)
        service_download(service, watch, package, url)  # warm-up
        curl_to(target, url)
        os.unlink(target)
        for _ in range(args.large_rounds):
            clear_directory(service.models)
            rows["service"].append(service_download(service, watch, package, url))
            rows["curl -o file"].append(curl_to(target, url))
            os.unlink(target)
            rows["curl -o /dev/null"].append(curl_to("/dev/null", url))
        log("  seconds, median (min–max)   " + "  ".join(f"{p:>20s}" for p in PHASES))
        cells = []
        for phase in PHASES:
            median, low, high = spread([r[phase] for r in rows["service"]])
            cells.append(f"{median:6.3f} ({low:.3f}–{high:.3f})")
        log(f"  {'service':27s} " + "  ".join(f"{c:>20s}" for c in cells))
        for name in ("curl -o file", "curl -o /dev/null"):
            median, low, high = spread(rows[name])
            log(f"  {name:27s} {'':20s}  {'':20s}  {'':20s}  {'':20s}  "
                f"{median:6.3f} ({low:.3f}–{high:.3f})")
        to_file = [s["total"] / c for s, c in zip(rows["service"], rows["curl -o file"])]
        to_null = [s["total"] / c for s, c in zip(rows["service"], rows["curl -o /dev/null"])]
        log(f"  service / curl -o file:      {ratio_text(to_file)}   goal <= 1.4")
        log(f"  service / curl -o /dev/null: {ratio_text(to_null)}")
        results["large file"] = statistics.median(to_file)
        results["large null"] = statistics.median(to_null)
        figure_busy_round_trip(args, service, watch, package, url, results)
    finally:
        watch.close()
        clear_directory(service.models)
        os.unlink(os.path.join(served, package["name"]))


def figure_busy_round_trip(args, service, watch, package, url, results):
    """get_engine_version's p50 while the large package downloads, against
    its p50 when the service is idle, in interleaved rounds."""
    log("== get_engine_version round trip while a large download runs (time ratio to idle)")
    client = os.path.join(args.build, "bench", "rtt_client")

    def round_trips(seconds, warmup):
        output = subprocess.run([client, str(SERVICE_PORT), "get_engine_version", "100000",
                                 str(seconds), str(warmup)], check=True, capture_output=True,
                                text=True).stdout.split()
        return float(output[0]), int(output[2])

    # The round trips must fall inside the download: they start after a
    # tenth of the download's last duration and last a third of it (at most
    # one second), so that none is timed against an idle service.
    clear_directory(service.models)
    duration = service_download(service, watch, package, url)["total"]
    idle, busy = [], []
    for _ in range(args.large_rounds):
        window = min(1.0, duration / 3)
        idle.append(round_trips(window, 50))
        clear_directory(service.models)
        done = {}
        download = threading.Thread(
            target=lambda: done.update(service_download(service, watch, package, url)))
        download.start()
        time.sleep(duration / 10)
        busy.append(round_trips(window, 0))
        download.join()
        duration = done["total"]
    idle_p50 = spread([r[0] for r in idle])
    busy_p50 = spread([r[0] for r in busy])
    log(f"  idle p50 {idle_p50[0]:10.1f} us ({idle_p50[1]:.1f}–{idle_p50[2]:.1f})   "
        f"{idle[0][1]} round trips in the first round")
    log(f"  busy p50 {busy_p50[0]:10.1f} us ({busy_p50[1]:.1f}–{busy_p50[2]:.1f})   "
        f"{busy[0][1]} round trips in the first round")
    ratios = [b[0] / i[0] for b, i in zip(busy, idle)]
    log(f"  busy / idle p50: {ratio_text(ratios)}   goal <= 2.0")
    results["busy rtt"] = statistics.median(ratios)


def figure_download(args, work, service, served, results):
    package = make_package(served, args.package_mib)
    url = f"http://127.0.0.1:{HTTP_PORT}/{package['name']}"
    log(f"== {package['mib']} MiB package ({package['zip_mib']:.0f} MiB zip) request to COMPLETE "
        "(time ratio, <1 = service faster)")
    watch = Watch(service.models, service.downloads)
    os.makedirs(os.path.join(work, "pipeline"))
    os.makedirs(os.path.join(work, "pipeline-out"))
    try:
        rows = {"service": [], "pipeline": []}
        clear_directory(service.models)
        service_download(service, watch, package, url)  # warm-up
        pipeline_download(work, package, url)
        for _ in range(args.rounds):
            clear_directory(service.models)
            rows["service"].append(service_download(service, watch, package, url))
            rows["pipeline"].append(pipeline_download(work, package, url))
    finally:
        watch.close()
    log("  seconds, median (min–max)   " + "  ".join(f"{p:>20s}" for p in PHASES))
    for name, row in rows.items():
        cells = []
        for phase in PHASES:
            median, low, high = spread([r[phase] for r in row])
            cells.append(f"{median:6.3f} ({low:.3f}–{high:.3f})")
        log(f"  {name:27s} " + "  ".join(f"{c:>20s}" for c in cells))
    ratios = [s["total"] / p["total"] for s, p in zip(rows["service"], rows["pipeline"])]
    log(f"  service / curl+sha1sum+unzip+rm: {ratio_text(ratios)}   goal <= 0.5")
    results["download"] = statistics.median(ratios)
    clear_directory(service.models)
    clear_directory(os.path.join(work, "pipeline-out"))
    os.unlink(os.path.join(served, package["name"]))


def figure_growth(args, work, served, results):
    sizes = args.growth_mib
    log(f"== Request to COMPLETE for {', '.join(map(str, sizes))} MiB packages, "
        "and the service's peak RSS (VmHWM)")
    # The same number of entries at every size: the extraction's workers are
    # then the same, and only the size varies.
    packages = [make_package(served, mib, GROWTH_PARTS) for mib in sizes]
    times = {p["mib"]: [] for p in packages}
    peaks = {p["mib"]: [] for p in packages}
    idle = []
    for round_ in range(args.growth_rounds):
        # A fresh service each round: its peak after each package is the
        # peak of everything it has done so far.
        service = Service(args.service, os.path.join(work, f"growth-{round_}"))
        service.start()
        watch = Watch(service.models, service.downloads)
        try:
            idle.append(service.peak_rss_kib())
            for package in packages:
                url = f"http://127.0.0.1:{HTTP_PORT}/{package['name']}"
                clear_directory(service.models)
                times[package["mib"]].append(service_download(service, watch, package, url)["total"])
                peaks[package["mib"]].append(service.peak_rss_kib())
        finally:
            watch.close()
            service.stop()
            shutil.rmtree(service.root)
    log("  package   zip        seconds (min–max)         s per 100 MiB   peak RSS after it")
    per_mib = {}
    for package in packages:
        mib = package["mib"]
        median, low, high = spread(times[mib])
        per_mib[mib] = median / mib
        log(f"  {mib:5d} MiB {package['zip_mib']:5.0f} MiB  {median:7.3f} ({low:.3f}–{high:.3f})"
            f"   {100 * median / mib:8.3f}       {statistics.median(peaks[mib]) / 1024:5.1f} MiB "
            f"({min(peaks[mib]) / 1024:.1f}–{max(peaks[mib]) / 1024:.1f})")
    log(f"  peak RSS right after start: {statistics.median(idle) / 1024:.1f} MiB")
    largest, middle, smallest = sizes[-1], sizes[len(sizes) // 2], sizes[0]
    linear = per_mib[largest] / per_mib[middle]
    log(f"  time per MiB, {largest} MiB / {middle} MiB: {linear:.2f}   goal: 1.0 (linear), "
        f"{middle} MiB / {smallest} MiB: {per_mib[middle] / per_mib[smallest]:.2f} "
        "(small packages carry the fixed cost)")
    results["rss small"] = statistics.median(peaks[smallest]) / 1024
    results["rss large"] = statistics.median(peaks[largest]) / 1024
    results["growth"] = linear
    for package in packages:
        os.unlink(os.path.join(served, package["name"]))


# Holders for the pressure figure, run as another user: each keeps a
# connection to the service without a byte sent, and connects again when
# the service closes it or, staggered, after about 2 s of its own (about
# 500 new connections a second in all).
HOLDER_SCRIPT = r"""
import random, select, socket, sys, time
count, port, stop_after = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
def connect():
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except (BlockingIOError, OSError):
        pass
    return s, time.monotonic() + random.uniform(1, 3)
held = [connect() for _ in range(count)]
reconnects = 0
end = time.monotonic() + stop_after
try:
    while time.monotonic() < end:
        by_fd = {s.fileno(): i for i, (s, _) in enumerate(held)}
        poller = select.poll()
        for fd in by_fd:
            poller.register(fd, select.POLLIN)
        closed = {by_fd[fd] for fd, _ in poller.poll(50)}
        now = time.monotonic()
        for i, (s, until) in enumerate(held):
            if i in closed or now >= until:
                s.close()
                held[i] = connect()
                reconnects += 1
except KeyboardInterrupt:
    pass
print(reconnects)
"""


def trickle_server():
    """An HTTP server on loopback that answers every request with a header
    announcing 100 MB and then 2 KiB a second: a transfer that holds the
    download worker (above the low-speed limit) for as long as it runs."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def serve(connection):
        try:
            connection.recv(65536)
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n")
            while True:
                connection.sendall(b"t" * 2048)
                time.sleep(1)
        except OSError:
            connection.close()

    def accept():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=serve, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def download_request(url):
    return (f"download\r\nurl={url}\r\ncompression=zip\r\nsha1={'0' * 40}\r\n\r\n").encode()


def figure_pressure(args, work, results):
    """get_engine_version's p99 while 1,000 downloads are refused or wait and
    1,000 holders of another user reconnect, against its p99 on the same
    idle service; the service's RSS all the while."""
    log("== get_engine_version p99 beside 1,000 refused or waiting downloads and 1,000 holders "
        "of another user (time ratio to idle)")
    client = os.path.join(args.build, "bench", "rtt_client")
    service = Service(args.service, os.path.join(work, "pressure"))
    service.start()

    def p99(rounds):
        values = []
        for _ in range(rounds):
            output = subprocess.run([client, str(SERVICE_PORT), "get_engine_version",
                                     str(args.round_trips), "5"], check=True,
                                    capture_output=True, text=True).stdout.split()
            values.append(float(output[1]))
        return values

    def rss_mib():
        with open(f"/proc/{service.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    waiting = []
    holders = None
    stop = threading.Event()
    refused = [0]
    samples = []
    try:
        idle = p99(args.rounds)
        port = trickle_server()
        base = f"http://127.0.0.1:{port}/"
        # One transfer holds the worker, 16 wait their turn (each with a
        # 1 KiB url), 1,000 more are refused before the round trips start,
        # and more, about 200 a second, for as long as they run.
        for i in range(17):
            connection = socket.create_connection(("127.0.0.1", SERVICE_PORT))
            connection.sendall(download_request(base + f"w{i}-" + "u" * 1024))
            waiting.append(connection)
            time.sleep(0.05 if i == 0 else 0)

        def refuse():
            i = 0
            while not stop.is_set():
                with socket.create_connection(("127.0.0.1", SERVICE_PORT)) as connection:
                    connection.sendall(download_request(base + f"r{i}-" + "u" * 1024))
                    while connection.recv(4096):
                        pass
                i += 1
                refused[0] = i
                if i >= 1000:
                    time.sleep(0.005)

        def sample():
            while not stop.is_set():
                samples.append(rss_mib())
                time.sleep(0.1)

        # The system's python: another user may not reach the one running this.
        nobody = 65534
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        holders = subprocess.Popen(
            [python, "-c", HOLDER_SCRIPT, "1000", str(SERVICE_PORT), "600"],
            stdout=subprocess.PIPE, text=True,
            preexec_fn=lambda: (os.setgid(nobody), os.setuid(nobody)))
        threads = [threading.Thread(target=refuse, daemon=True),
                   threading.Thread(target=sample, daemon=True)]
        for thread in threads:
            thread.start()
        while refused[0] < 1000:
            time.sleep(0.1)
        time.sleep(1)
        busy = p99(args.rounds)
        stop.set()
        for thread in threads:
            thread.join()
        holders.send_signal(signal.SIGINT)
        reconnects = holders.communicate()[0].strip()
        peak = service.peak_rss_kib() / 1024
    finally:
        stop.set()
        if holders is not None and holders.poll() is None:
            holders.kill()
            holders.wait()
        for connection in waiting:
            connection.close()
        service.stop()
    idle_p99 = spread(idle)
    busy_p99 = spread(busy)
    log(f"  idle p99   {idle_p99[0]:9.1f} us ({idle_p99[1]:.1f}–{idle_p99[2]:.1f})")
    log(f"  busy p99   {busy_p99[0]:9.1f} us ({busy_p99[1]:.1f}–{busy_p99[2]:.1f})   "
        f"{refused[0]} downloads refused, holders' reconnects {reconnects or 'not told'}")
    ratios = [b / i for b, i in zip(busy, idle)]
    log(f"  busy / idle p99: {ratio_text(ratios)}   goal <= 2.0")
    log(f"  RSS meanwhile: at most {max(samples, default=0):.1f} MiB, peak (VmHWM) {peak:.1f} MiB"
        f"   goal <= 32")
    results["pressure p99"] = statistics.median(ratios)
    results["pressure rss"] = max(peak, max(samples, default=0))


# ---------------------------------------------------------------- ranges

THROTTLED_PORT = 8001
# nginx's own per-connection cap, as CDNs and shared origins set one.
THROTTLE = "25m"


def start_throttled_server(work, served):
    """A second nginx that serves the same directory with each connection
    held to 25 MB/s; None without nginx."""
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if nginx is None:
        return None
    root = os.path.join(work, "nginx-throttled")
    os.makedirs(root)
    config = os.path.join(root, "nginx.conf")
    with open(config, "w") as f:
        f.write(NGINX_CONFIG.format(root=root, port=THROTTLED_PORT, served=served,
                                    limit=f"\n        limit_rate {THROTTLE};"))
    process = subprocess.Popen([nginx, "-p", root, "-c", config, "-e", os.path.join(root, "error.log")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(THROTTLED_PORT, process)
    return process


def stop_process(process):
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def aria2c_to(directory, name, url):
    """aria2c with four connections and four ranges, as users run it for
    large files."""
    start = time.perf_counter()
    subprocess.run(["aria2c", "-x4", "-s4", "-q", "--allow-overwrite=true",
                    "--auto-file-renaming=false", "-d", directory, "-o", name, url], check=True)
    return time.perf_counter() - start


def ranges_service(args, work, name, connections=None):
    """A fresh service for the ranges figure, with `connections` set in its
    configuration when given (else the shipped default)."""
    service = Service(args.service, os.path.join(work, name))
    if connections is not None:
        with open(os.path.join(service.root, "VornickServices.cfg"), "a") as f:
            f.write(f"downloadConnections={connections}\n")
    service.start()
    return service


def figure_ranges(args, work, served, results):
    """A stored zip of 512 MiB, request to COMPLETE: from nginx as fast as
    it goes beside curl -o file, and from nginx with limit_rate 25m beside
    curl -o file (one connection) and aria2c -x4 -s4 (four ranges at once),
    in the same run; then the service's peak RSS with 16 connections."""
    throttled = start_throttled_server(work, served)
    if throttled is None:
        log("== ranges: skipped, nginx is not installed (apt install nginx-light)")
        return
    if shutil.which("aria2c") is None:
        stop_process(throttled)
        log("== ranges: skipped, aria2c is not installed (apt install aria2)")
        return
    parts = max(1, args.ranges_mib // 32)
    name = f"pkg-{args.ranges_mib}-stored.zip"
    path = os.path.join(served, name)
    sha1, _ = write_zip(path, [(f"model-{i:02d}.bin", args.ranges_mib // parts, True)
                               for i in range(parts)])
    package = {"name": name, "sha1": sha1}
    zip_mib = os.path.getsize(path) / MIB
    fast_url = f"http://127.0.0.1:{HTTP_PORT}/{name}"
    slow_url = f"http://127.0.0.1:{THROTTLED_PORT}/{name}"
    target = os.path.join(work, "peer-" + name)
    service = None
    watch = None
    try:
        service = ranges_service(args, work, "service-ranges")
        watch = Watch(service.models, service.downloads)
        log(f"== {zip_mib:.0f} MiB stored zip request to COMPLETE, nginx as fast as it goes "
            "(time ratio, <1 = service faster)")
        clear_directory(service.models)
        service_download(service, watch, package, fast_url)  # warm-up
        curl_to(target, fast_url)
        os.unlink(target)
        fast = {"service": [], "curl -o file": []}
        for _ in range(args.rounds):
            clear_directory(service.models)
            fast["service"].append(service_download(service, watch, package, fast_url)["total"])
            fast["curl -o file"].append(curl_to(target, fast_url))
            os.unlink(target)
        for row, values in fast.items():
            median, low, high = spread(values)
            log(f"  {row:27s} {median:6.3f} s ({low:.3f}–{high:.3f})")
        unthrottled = [s / c for s, c in zip(fast["service"], fast["curl -o file"])]
        log(f"  service / curl -o file: {ratio_text(unthrottled)}   goal <= 1.05")
        results["ranges fast"] = statistics.median(unthrottled)

        log(f"== the same from nginx with limit_rate {THROTTLE} per connection (time ratio)")
        slow = {"service": [], "curl -o file": [], "aria2c -x4 -s4": []}
        for _ in range(args.ranges_rounds):
            clear_directory(service.models)
            slow["service"].append(service_download(service, watch, package, slow_url)["total"])
            slow["curl -o file"].append(curl_to(target, slow_url))
            os.unlink(target)
            slow["aria2c -x4 -s4"].append(aria2c_to(work, "peer-" + name, slow_url))
            os.unlink(target)
        for row, values in slow.items():
            median, low, high = spread(values)
            log(f"  {row:27s} {median:6.3f} s ({low:.3f}–{high:.3f})")
        to_curl = [s / c for s, c in zip(slow["service"], slow["curl -o file"])]
        to_aria = [s / a for s, a in zip(slow["service"], slow["aria2c -x4 -s4"])]
        log(f"  service / curl -o file:   {ratio_text(to_curl)}   goal <= 0.3")
        log(f"  service / aria2c -x4 -s4: {ratio_text(to_aria)}   goal <= 1.1")
        results["ranges curl"] = statistics.median(to_curl)
        results["ranges aria2c"] = statistics.median(to_aria)
        log(f"  service's peak RSS, 4 connections: {service.peak_rss_kib() / 1024:.1f} MiB")
        watch.close()
        watch = None
        service.stop()

        # The most connections the setting allows, for the memory bound.
        service = ranges_service(args, work, "service-ranges-16", connections=16)
        watch = Watch(service.models, service.downloads)
        seconds = service_download(service, watch, package, slow_url)["total"]
        peak = service.peak_rss_kib() / 1024
        log(f"  16 connections: {seconds:.3f} s, service's peak RSS {peak:.1f} MiB   goal <= 24")
        results["ranges rss"] = peak
    finally:
        if watch is not None:
            watch.close()
        if service is not None:
            service.stop()
        stop_process(throttled)
        if os.path.exists(target):
            os.unlink(target)
        os.unlink(path)


def ranges_summary(results):
    if "ranges curl" not in results:
        return " | ranges: skipped"
    return (f" | 512 MiB unthrottled {results['ranges fast']:.2f}x curl -o file (<=1.05), "
            f"limit_rate {THROTTLE} {results['ranges curl']:.2f}x curl -o file (<=0.3), "
            f"{results['ranges aria2c']:.2f}x aria2c -x4 -s4 (<=1.1), "
            f"peak RSS with 16 connections {results['ranges rss']:.1f} MiB (<=24)")


def machine():
    model = "unknown CPU"
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    sha = "sha_ni" in open("/proc/cpuinfo").read()
    openssl = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.strip()
    return (f"{model}, {os.cpu_count()} CPUs, SHA extensions {'yes' if sha else 'no'}; "
            f"{os.uname().sysname} {os.uname().release}; {openssl}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the release build directory")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--round-trips", type=int, default=2000)
    parser.add_argument("--package-mib", type=int, default=200)
    parser.add_argument("--growth-mib", type=int, nargs="+", default=[10, 100, 1000])
    parser.add_argument("--growth-rounds", type=int, default=3)
    parser.add_argument("--large-mib", type=int, default=1008,
                        help="content of the large package (1008 MiB in 21 entries, half of them "
                        "stored, make a zip of about 900 MiB)")
    parser.add_argument("--large-parts", type=int, default=21)
    parser.add_argument("--large-rounds", type=int, default=3)
    parser.add_argument("--ranges-mib", type=int, default=512,
                        help="size of the stored zip of the ranges figure")
    parser.add_argument("--ranges-rounds", type=int, default=3,
                        help="rounds of the throttled ranges figure (about 30 s each)")
    parser.add_argument("--quick", action="store_true",
                        help="fewer rounds and smaller packages: a check that every figure runs")
    parser.add_argument("--incompressible", action="store_true",
                        help="package entries of random bytes, stored rather than deflated")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.growth_rounds, args.large_rounds = 2, 1, 1
        args.package_mib, args.growth_mib, args.large_mib = 50, [10, 50, 100], 252
        args.ranges_mib, args.ranges_rounds = 128, 1
    global INCOMPRESSIBLE
    INCOMPRESSIBLE = args.incompressible
    args.build = os.path.abspath(args.build)
    args.service = os.path.join(args.build, "vornick-controller.bin")

    log(f"machine: {machine()}")
    log(f"packages: entries of {'random bytes' if args.incompressible else 'bytes from a 64-letter alphabet'}, "
        f"{args.rounds} rounds per figure ({args.growth_rounds} for the growth)")
    base = "/var/tmp" if os.path.isdir("/var/tmp") else None
    work = tempfile.mkdtemp(prefix="vornick-bench-", dir=base)
    served = os.path.join(work, "served")
    os.makedirs(served)
    results = {}
    http = None
    service = None
    # A kill of the run still removes the files and the processes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        figure_sha1(args, work, results)
        http, server_name = start_package_server(work, served)
        log(f"package server: {server_name}")
        service = Service(args.service, os.path.join(work, "service"))
        service.start()
        figure_round_trip(args, service, results)
        figure_download(args, work, service, served, results)
        figure_large(args, work, service, served, results)
        service.stop()
        figure_growth(args, work, served, results)
        figure_pressure(args, work, results)
        figure_ranges(args, work, served, results)
    finally:
        if service is not None:
            service.stop()
        if http is not None:
            # SIGTERM: nginx's master then ends its workers too.
            stop_process(http)
        shutil.rmtree(work, ignore_errors=True)

    log("SUMMARY: "
        f"sha1 {results['sha1']:.2f}x openssl (>=1.0), portable {results['sha1 portable']:.2f}x "
        f"openssl-no-SHA | download {results['download']:.2f}x pipeline (<=0.5) | "
        f"rtt p50 {results['rtt p50']:.2f}x p99 {results['rtt p99']:.2f}x minimal (p50<=1.3) | "
        f"~1 GiB {results['large file']:.2f}x curl -o file (<=1.4), "
        f"{results['large null']:.2f}x curl -o /dev/null | "
        f"rtt p50 during a download {results['busy rtt']:.2f}x idle (<=2.0) | "
        f"peak RSS {results['rss small']:.1f} -> {results['rss large']:.1f} MiB (<=16, flat) | "
        f"time/MiB {args.growth_mib[-1]} vs {args.growth_mib[len(args.growth_mib) // 2]} MiB "
        f"{results['growth']:.2f} (1.0 = linear) | "
        f"rtt p99 under pressure {results['pressure p99']:.2f}x idle (<=2.0), "
        f"RSS {results['pressure rss']:.1f} MiB (<=32)" + ranges_summary(results))


if __name__ == "__main__":
    main()
