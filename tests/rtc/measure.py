"""Measures the WebRTC service with aiortc on loopback (not a pass/fail test):
offer answer time, echo round-trip time, and the loss the page's formula
reports when a UDP relay drops a known share of the probe datagrams.

Run as: /usr/bin/python3 tests/rtc/measure.py <path to lanmetrica> [drop share, e.g. 0.1]
"""

import asyncio
import os
import random
import re
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peer import LOSS_CHANNEL, Peer, post_offer, probe  # noqa: E402
from server import Server  # noqa: E402

PROBES = 300
WAIT_S = float(os.environ.get("LM_WAIT_S", "1.5"))  # the page waits 1.5 s after its burst


class Relay(asyncio.DatagramProtocol):
    """Sits between aiortc and the server's peer port. Drops the given share
    of the DTLS application-data datagrams (probes or echoes; STUN and the
    handshake pass) going up to the server or down to the client."""

    def __init__(self, server_addr, drop, seed=1, direction="up"):
        self.server_addr = server_addr
        self.drop = drop
        self.direction = direction
        self.rng = random.Random(seed)
        self.client_addr = None
        self.sent = self.dropped = 0

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if addr == self.server_addr:
            if self.client_addr and not self._dropped(data, "down"):
                self.transport.sendto(data, self.client_addr)
            return
        self.client_addr = addr
        if not self._dropped(data, "up"):
            self.transport.sendto(data, self.server_addr)

    def _dropped(self, data, direction):
        if direction == self.direction and data and data[0] == 23:  # DTLS application data
            self.sent += 1
            if self.rng.random() < self.drop:
                self.dropped += 1
                return True
        return False


async def answer_times(base, n=20):
    from aiortc import RTCPeerConnection

    times = []
    for _ in range(n):
        pc = RTCPeerConnection()
        pc.createDataChannel("loss", **LOSS_CHANNEL)
        await pc.setLocalDescription(await pc.createOffer())
        loop = asyncio.get_running_loop()
        t0 = time.perf_counter()
        status, _, _ = await loop.run_in_executor(None, post_offer, base, pc.localDescription.sdp)
        times.append((time.perf_counter() - t0) * 1000)
        assert status == 200
        await pc.close()
    return times


async def echo_rtts(base, n=200):
    p = Peer(base)
    await p.connect()
    dc = p.channels[0]
    rtts = []
    for seq in range(n):
        got = asyncio.Event()
        dc.on("message", lambda m: got.set())
        t0 = time.perf_counter()
        dc.send(probe(seq))
        await asyncio.wait_for(got.wait(), 2)
        rtts.append((time.perf_counter() - t0) * 1000)
        dc.remove_all_listeners("message")
    await p.close()
    return rtts


async def loss_through_relay(base, drop, seed, direction):
    loop = asyncio.get_running_loop()
    holder = {}

    def rewrite(answer):
        port = int(re.search(r"^m=application (\d+) ", answer, re.M).group(1))
        holder["server"] = ("127.0.0.1", port)
        return answer.replace(f" {port} typ host", f" {holder['relay_port']} typ host")

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    holder["relay_port"] = sock.getsockname()[1]
    relay = Relay(None, drop, seed, direction)
    transport, _ = await loop.create_datagram_endpoint(lambda: relay, sock=sock)

    class RelayPeer(Peer):
        async def connect(self, timeout=15):
            orig = self.rewrite

            def rw(text):
                out = orig(text)
                relay.server_addr = holder["server"]
                return out

            self.rewrite = rw
            await super().connect(timeout)

    p = RelayPeer(base, rewrite=rewrite)
    await p.connect()
    for seq in range(PROBES):
        p.channels[0].send(probe(seq))
    await asyncio.sleep(WAIT_S)
    seen = {int.from_bytes(m[:4], "big") for m in p.received["loss"] if len(m) >= 4}
    await p.close()
    transport.close()
    loss = max(0.0, (PROBES - len(seen)) / PROBES * 100)
    share = relay.dropped / relay.sent * 100 if relay.sent else 0
    return loss, share


async def main(binary, drop):
    with Server(binary) as server:
        t = await answer_times(server.base)
        print(f"offer answer time: median {statistics.median(t):.2f} ms, max {max(t):.2f} ms ({len(t)} offers)")
        r = await echo_rtts(server.base)
        print(f"echo RTT (one probe at a time): median {statistics.median(r):.3f} ms, "
              f"p95 {sorted(r)[int(len(r) * 0.95)]:.3f} ms ({len(r)} probes)")
        runs = int(os.environ.get("LM_RUNS", "20"))
        for direction in ("up", "down"):
            results = [await loss_through_relay(server.base, drop, seed, direction) for seed in range(1, runs + 1)]
            losses = [r[0] for r in results]
            shares = [r[1] for r in results]
            # One datagram carries many bundled probes, so single runs scatter;
            # the mean over runs is what should match the dropped share.
            print(f"{direction}: relay dropped {statistics.mean(shares):.1f}% of the datagrams, "
                  f"reported loss mean {statistics.mean(losses):.1f}% "
                  f"(min {min(losses):.1f}, max {max(losses):.1f}, {runs} runs of {PROBES} probes)")


if __name__ == "__main__":
    asyncio.run(main(os.path.abspath(sys.argv[1]), float(sys.argv[2]) if len(sys.argv) > 2 else 0.1))
