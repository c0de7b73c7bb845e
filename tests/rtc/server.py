"""Runs the real lanmetrica binary on free ports for the WebRTC tests."""

import os
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


def _tcp_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def udp_port_free(port):
    """True when nothing is bound to this UDP port (so a peer's socket is closed)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def free_base_port(count):
    """A base port P with P..P+count-1 free for TCP and P free for UDP."""
    for _ in range(200):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("0.0.0.0", 0))
            base = s.getsockname()[1]
        if base + count > 65000:
            continue
        if all(_tcp_free(base + i) for i in range(count)) and udp_port_free(base):
            return base
    raise RuntimeError("no free port block")


def free_udp_range(size):
    """A range of `size` consecutive free UDP ports."""
    for _ in range(200):
        base = free_base_port(1)
        if base + size < 65000 and all(udp_port_free(base + i) for i in range(size)):
            return base, base + size - 1
    raise RuntimeError("no free UDP range")


class Server:
    """lanmetrica --port P --https-port H <args> in a temporary folder."""

    def __init__(self, binary, args=(), env=None):
        self.dir = tempfile.TemporaryDirectory(prefix="lm-rtc-")
        self.port = free_base_port(4)
        https = free_base_port(4)
        self.stdout_path = os.path.join(self.dir.name, "stdout.txt")
        self.stderr_path = os.path.join(self.dir.name, "stderr.txt")
        full_env = dict(os.environ)
        full_env.update(env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [binary, "--port", str(self.port), "--https-port", str(https), *args],
                cwd=self.dir.name,
                stdout=out,
                stderr=err,
                env=full_env,
            )
        self._wait_ready()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def _wait_ready(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited: {self.stderr()}")
            try:
                urllib.request.urlopen(self.base + "/ping", timeout=2).read()
                return
            except (urllib.error.URLError, ConnectionError, OSError):
                time.sleep(0.1)
        raise RuntimeError("server did not answer /ping")

    def post_offer(self, sdp):
        """(status, content type, body) of POST /api/rtc/offer."""
        req = urllib.request.Request(
            self.base + "/api/rtc/offer",
            data=sdp.encode() if isinstance(sdp, str) else sdp,
            headers={"Content-Type": "text/plain"},
            method="POST",
        )
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.headers.get("Content-Type"), r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type"), e.read().decode(errors="replace")

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
