#!/usr/bin/env python3
"""A loopback client of the service's plain-text protocol for the Wine tests.

    protocol_client.py wait PORT TIMEOUT_S
        until a TCP connection to 127.0.0.1:PORT succeeds
    protocol_client.py closed PORT TIMEOUT_S
        until a TCP connection to 127.0.0.1:PORT is refused
    protocol_client.py exchange PORT REQUEST EXPECTED [TIMEOUT_S]
        sends REQUEST, reads until the server closes, and compares the whole
        reply with EXPECTED; both are written with Python escapes (\\r\\n)
    protocol_client.py exchange-from SOURCE PORT REQUEST EXPECTED [TIMEOUT_S]
        the same from the local address SOURCE (127.0.0.2, say)
    protocol_client.py download PORT URL SHA1 FINAL_LINE [TIMEOUT_S]
        sends a download request for a zip package and expects zero or more
        "DOWNLOAD: <fraction>" lines and then FINAL_LINE (escapes allowed,
        without its CR LF) as the last line of the reply
    protocol_client.py hold PORT SECONDS
        listens on 0.0.0.0:PORT, so that nobody else can bind it, prints
        "held" once it does, and exits after SECONDS (or when killed)
    protocol_client.py make-package OUT
        writes a zip package holding ENG/version.txt ("2.0.0\\n") and
        ENG/data/model.bin, and prints its SHA-1

Exit status 0 when the expectation holds, 1 with a message on standard
error when it does not, 2 on a usage error.
"""

import codecs
import hashlib
import re
import socket
import sys
import time
import zipfile

HOST = "127.0.0.1"
PROGRESS_LINE = re.compile(rb"DOWNLOAD: [0-9]+\.[0-9]{6}")


def unescape(text):
    return codecs.decode(text.encode("latin-1"), "unicode_escape").encode("latin-1")


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def wait_listening(port, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((HOST, port), timeout=1.0):
                return
        except OSError as error:
            if time.monotonic() >= deadline:
                fail(f"nothing listens on {HOST}:{port} after {timeout} s ({error})")
            time.sleep(0.1)


def wait_closed(port, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((HOST, port), timeout=1.0):
                pass
        except ConnectionRefusedError:
            return
        except OSError:
            pass
        if time.monotonic() >= deadline:
            fail(f"{HOST}:{port} still accepts connections after {timeout} s")
        time.sleep(0.1)


def exchange(port, request, timeout, source=None):
    """Sends one request and returns every byte until the server closes. A
    request that is not complete (no empty line at its end) is followed by
    the close of the client's sending side, as a client that gave up."""
    deadline = time.monotonic() + timeout
    reply = bytearray()
    try:
        address = (source, 0) if source else None
        with socket.create_connection((HOST, port), timeout=timeout,
                                      source_address=address) as connection:
            connection.sendall(request)
            if not request.endswith(b"\r\n\r\n"):
                connection.shutdown(socket.SHUT_WR)
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    fail(f"no close within {timeout} s after {request!r}; got {bytes(reply)!r}")
                connection.settimeout(left)
                chunk = connection.recv(65536)
                if not chunk:
                    return bytes(reply)
                reply += chunk
    except socket.timeout:
        fail(f"no close within {timeout} s after {request!r}; got {bytes(reply)!r}")
    except ConnectionResetError:
        # A server that closes without reading the request resets the
        # connection: what it sent before (if anything) is the reply.
        return bytes(reply)
    except OSError as error:
        fail(f"{request!r} to {HOST}:{port}: {error}; got {bytes(reply)!r}")


def expect_exchange(port, request, expected, timeout, source=None):
    reply = exchange(port, request, timeout, source)
    if reply != expected:
        fail(f"{request!r} got {reply!r}, expected {expected!r}")


def expect_download(port, url, sha1, final_line, timeout):
    request = (f"download\r\nurl={url}\r\ncompression=zip\r\nsha1={sha1}\r\n\r\n").encode()
    reply = exchange(port, request, timeout)
    if not reply.endswith(b"\r\n"):
        fail(f"download reply does not end in CR LF: {reply!r}")
    lines = reply[:-2].split(b"\r\n")
    for line in lines[:-1]:
        if not PROGRESS_LINE.fullmatch(line):
            fail(f"download reply has {line!r} before its last line: {reply!r}")
    if lines[-1] != final_line:
        fail(f"download reply ends in {lines[-1]!r}, expected {final_line!r}: {reply!r}")


def make_package(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("ENG/", b"")
        archive.writestr("ENG/version.txt", b"2.0.0\n")
        archive.writestr("ENG/data/model.bin", bytes(range(256)) * 64)
    with open(path, "rb") as package:
        print(hashlib.sha1(package.read()).hexdigest())


def hold(port, seconds):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        # Past connections' TIME_WAIT does not stop this bind; a listener
        # stops any other, whatever its options.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", port))
        holder.listen(1)
        print("held", flush=True)
        time.sleep(seconds)


def main(argv):
    try:
        command = argv[1]
        if command == "wait" and len(argv) == 4:
            wait_listening(int(argv[2]), float(argv[3]))
        elif command == "closed" and len(argv) == 4:
            wait_closed(int(argv[2]), float(argv[3]))
        elif command == "exchange" and len(argv) in (5, 6):
            timeout = float(argv[5]) if len(argv) == 6 else 30.0
            expect_exchange(int(argv[2]), unescape(argv[3]), unescape(argv[4]), timeout)
        elif command == "exchange-from" and len(argv) in (6, 7):
            timeout = float(argv[6]) if len(argv) == 7 else 30.0
            expect_exchange(int(argv[3]), unescape(argv[4]), unescape(argv[5]), timeout, argv[2])
        elif command == "download" and len(argv) in (6, 7):
            timeout = float(argv[6]) if len(argv) == 7 else 60.0
            expect_download(int(argv[2]), argv[3], argv[4], unescape(argv[5]), timeout)
        elif command == "hold" and len(argv) == 4:
            hold(int(argv[2]), float(argv[3]))
        elif command == "make-package" and len(argv) == 3:
            make_package(argv[2])
        else:
            raise ValueError(command)
    except (IndexError, ValueError):
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
