#!/usr/bin/python3
"""Speaks the device wire protocol from scratch against a running smartcam-driverd.

Usage: driverd_wire_test.py PATH_TO_SMARTCAM_DRIVERD
"""
import os
import queue
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

OPEN, FRAME, CLOSE = 0x00222040, 0x0022204A, 0x00222050
FRAME_BUFFER_SIZE = 614450
FRAME_DATA_CAPACITY = FRAME_BUFFER_SIZE - 16
TYPE_YUY2, TYPE_MJPG = 1, 3
KIND_IOCTL, KIND_COMPLETE, KIND_SIGNAL = 1, 2, 3


def read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AssertionError("driver closed the connection")
        data += chunk
    return bytes(data)


def ioctl(sock, code, data, out_capacity):
    sock.sendall(struct.pack("<IIII", KIND_IOCTL, code, len(data), out_capacity) + data)
    while True:
        (kind,) = struct.unpack("<I", read_exact(sock, 4))
        if kind == KIND_SIGNAL:
            read_exact(sock, 12)
            continue
        assert kind == KIND_COMPLETE, "unexpected message kind %d" % kind
        success, error, out_len, returned = struct.unpack("<IIII", read_exact(sock, 16))
        assert out_len <= out_capacity, "output above the capacity"
        assert returned == out_len, "bytes returned %d, output length %d" % (returned, out_len)
        return success, error, read_exact(sock, out_len)


class Driver:
    def __init__(self, binary, args, run_dir):
        env = dict(os.environ, SMARTCAM_RUN_DIR=run_dir)
        self.socket_path = os.path.join(run_dir, "devices", "AICamerFilter.sock")
        self.proc = subprocess.Popen([binary] + args, env=env, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def connect(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.socket_path)
                s.settimeout(10.0)
                return s
            except OSError:
                s.close()
                assert self.proc.poll() is None, "driver exited with %s" % self.proc.returncode
                assert time.monotonic() < deadline, "driver socket never appeared"
                time.sleep(0.05)

    def stats_until(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if not line.startswith("stats "):
                continue
            fields = dict(kv.split("=", 1) for kv in line.split()[1:])
            assert set(fields) == {"in", "out", "fps", "rtt_ms"}, line
            if predicate(fields):
                return fields
        raise AssertionError("no stats line matched")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=15)
        assert code == 0, "exit code %d after SIGTERM" % code
        assert not os.path.exists(self.socket_path), "socket file left behind"


def check_frame(props, data, fmt, width, height):
    ftype, used, w, h = props
    assert (w, h) == (width, height), "size %dx%d" % (w, h)
    assert used == len(data) and 0 < used <= FRAME_DATA_CAPACITY, "dataUsed %d, %d bytes" % (used, len(data))
    if fmt == "mjpeg":
        assert ftype == TYPE_MJPG
        assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9", "not one whole JPEG stream"
    else:
        assert ftype == TYPE_YUY2
        assert used == width * height * 2


def exercise(binary, fmt, width, height):
    with tempfile.TemporaryDirectory(prefix="driverd-wire.") as run_dir:
        driver = Driver(binary, ["--format", fmt, "--size", "%dx%d" % (width, height), "--fps", "30"], run_dir)
        try:
            sock = driver.connect()
            mode = os.stat(driver.socket_path).st_mode & 0o777
            assert mode == 0o600, "socket mode %o" % mode

            # A frame before the stream is open is refused, not served.
            ok, err, out = ioctl(sock, FRAME, bytes(FRAME_BUFFER_SIZE), FRAME_BUFFER_SIZE)
            assert ok == 0 and err != 0 and out == b""

            ok, err, out = ioctl(sock, OPEN, struct.pack("<Q", 0x1234), 4)
            assert (ok, err, out) == (1, 0, struct.pack("<I", 1)), (ok, err, out)

            # First request: a whole, zeroed buffer; then hand each frame back.
            request = bytes(FRAME_BUFFER_SIZE)
            for _ in range(8):
                ok, err, out = ioctl(sock, FRAME, request, FRAME_BUFFER_SIZE)
                assert ok == 1 and err == 0, "frame request failed with %d" % err
                props = struct.unpack("<iIii", out[:16])
                data = out[16:]
                check_frame(props, data, fmt, width, height)
                request = out[:16] + data  # the "processed" frame is the raw one

            # A header alone returns nothing but still gets the next frame.
            ok, err, out = ioctl(sock, FRAME, request[:16], FRAME_BUFFER_SIZE)
            assert ok == 1
            check_frame(struct.unpack("<iIii", out[:16]), out[16:], fmt, width, height)

            # Wrong sizes are refused and the connection stays usable.
            ok, err, out = ioctl(sock, OPEN, b"\x00" * 3, 4)
            assert (ok, err) == (0, 87)
            ok, err, out = ioctl(sock, 0x00222044, b"", 0)
            assert (ok, err) == (0, 1)

            ok, err, out = ioctl(sock, CLOSE, b"", 0)
            assert (ok, err, out) == (1, 0, b"")
            sock.close()

            fields = driver.stats_until(lambda f: int(f["out"]) > 0)
            assert int(fields["in"]) >= 9
        finally:
            if driver.proc.poll() is None:
                driver.stop()
            else:
                raise AssertionError("driver died with %d" % driver.proc.returncode)


def main():
    binary = sys.argv[1]
    exercise(binary, "mjpeg", 1280, 720)
    exercise(binary, "yuy2", 640, 480)
    print("driverd wire protocol: ok")


if __name__ == "__main__":
    main()
