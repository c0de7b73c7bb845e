"""The WebRTC service against an independent peer (aiortc), on loopback.

Run as: /usr/bin/python3 tests/rtc/test_rtc.py <path to lanmetrica>
"""

import asyncio
import binascii
import hashlib
import hmac
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peer import LOSS_CHANNEL, Peer, candidates, media_port, post_offer, probe  # noqa: E402
from server import Server, free_udp_range, udp_port_free  # noqa: E402

BINARY = None
# Short liveness timers so that the removal tests take seconds (the real
# values are 10 s without checks and 10 s to connect).
FAST_TIMERS = {"LM_RTC_SILENCE_MS": "1500", "LM_RTC_CONNECT_MS": "1500"}


def stun_request(username, password):
    """A Binding request with USERNAME, MESSAGE-INTEGRITY and FINGERPRINT."""
    user = username.encode()
    attrs = struct.pack(">HH", 0x0006, len(user)) + user + bytes(-len(user) % 4)
    txid = os.urandom(12)

    def header(length):
        return struct.pack(">HHI", 0x0001, length, 0x2112A442) + txid

    mac = hmac.new(password, header(len(attrs) + 24) + attrs, hashlib.sha1).digest()
    body = attrs + struct.pack(">HH", 0x0008, 20) + mac
    crc = binascii.crc32(header(len(body) + 8) + body) ^ 0x5354554E
    return header(len(body) + 8) + body + struct.pack(">HHI", 0x8028, 4, crc)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


class EchoTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(BINARY, env=FAST_TIMERS)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_300_probes_come_back_unchanged(self):
        async def go():
            p = Peer(self.server.base)
            await p.connect()
            self.assertEqual(p.content_type, "text/plain")
            for seq in range(300):
                p.channels[0].send(probe(seq))
            got = await p.wait_for("loss", 300)
            await p.close()
            return got

        got = run(go())
        self.assertEqual(len(got), 300)
        self.assertTrue(all(isinstance(m, bytes) for m in got))
        self.assertEqual(sorted(got), sorted(probe(s) for s in range(300)))

    def test_empty_text_and_short_messages(self):
        async def go():
            p = Peer(self.server.base)
            await p.connect()
            dc = p.channels[0]
            for m in ["abc", b"", b"\x07", ""]:
                dc.send(m)
            got = await p.wait_for("loss", 4)
            await p.close()
            return got

        got = run(go())
        # Unordered channel: compare as a multiset; everything comes back binary.
        self.assertEqual(sorted(got), sorted([b"abc", b"", b"\x07", b""]))
        self.assertTrue(all(isinstance(m, bytes) for m in got))

    def test_two_channels_echo_independently(self):
        async def go():
            p = Peer(self.server.base, channels=(("loss", LOSS_CHANNEL), ("other", {"ordered": True})))
            await p.connect()
            for i in range(20):
                p.channels[0].send(b"L" + bytes([i]))
                p.channels[1].send(b"O" + bytes([i]))
            a = await p.wait_for("loss", 20)
            b = await p.wait_for("other", 20)
            await p.close()
            return a, b

        a, b = run(go())
        self.assertEqual(sorted(a), sorted(b"L" + bytes([i]) for i in range(20)))
        # The reliable ordered channel keeps its order.
        self.assertEqual(b, [b"O" + bytes([i]) for i in range(20)])

    def test_stray_datagrams_do_not_disturb_a_peer(self):
        async def go():
            p = Peer(self.server.base)
            await p.connect()
            stray = [
                b"",
                b"\x00\x01\x00\x00" + bytes(16),  # STUN header without the magic cookie
                os.urandom(100),
                bytes([22, 254, 253]) + os.urandom(60),  # looks like DTLS, from an unchecked address
                bytes([23, 254, 253]) + os.urandom(60),
            ]
            # A well-formed Binding request with a wrong password.
            ufrag = re.search(r"a=ice-ufrag:(\S+)", p.answer).group(1)
            stray.append(stun_request(ufrag + ":x", b"wrong password"))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(0.3)
                for d in stray:
                    s.sendto(d, ("127.0.0.1", p.port))
                answered = True
                try:
                    s.recvfrom(2048)
                except socket.timeout:
                    answered = False
                # Control: the same request with the right password is answered.
                pwd = re.search(r"a=ice-pwd:(\S+)", p.answer).group(1).encode()
                s.sendto(stun_request(ufrag + ":x", pwd), ("127.0.0.1", p.port))
                reply = s.recvfrom(2048)[0]
            for seq in range(50):
                p.channels[0].send(probe(seq))
            got = await p.wait_for("loss", 50)
            await p.close()
            return answered, reply, got

        answered, reply, got = run(go())
        self.assertFalse(answered)
        self.assertEqual(reply[:2], b"\x01\x01")  # Binding success
        self.assertEqual(sorted(got), sorted(probe(s) for s in range(50)))

    def test_garbage_offers_answer_500(self):
        cases = [
            "",
            "hello",
            '{"type":"offer"}',
            "v=0\r\nnot sdp at all\r\n",
            "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\n",
        ]
        for body in cases:
            status, ctype, text = post_offer(self.server.base, body)
            self.assertEqual(status, 500, body)
            self.assertEqual(ctype, "text/plain; charset=utf-8")
            self.assertTrue(text.startswith("rtc error: "), text)
            self.assertGreater(len(text), len("rtc error: "))
            self.assertTrue(wait_until(lambda: text + "\n" in self.server.stderr(), 5), text)

    def test_port_closes_after_pc_close(self):
        async def go():
            p = Peer(self.server.base)
            await p.connect()
            p.channels[0].send(probe(1))
            await p.wait_for("loss", 1)
            port = p.port
            self.assertFalse(udp_port_free(port))
            await p.close()
            return port

        port = run(go())
        self.assertTrue(wait_until(lambda: udp_port_free(port), 10))

    def test_port_closes_when_the_peer_goes_silent(self):
        # A separate process connects, then is killed: it sends nothing more.
        child = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--connect-and-wait", self.server.base],
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            line = child.stdout.readline()
            self.assertTrue(line.startswith("port "), line)
            port = int(line.split()[1])
            self.assertFalse(udp_port_free(port))
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        self.assertTrue(wait_until(lambda: udp_port_free(port), 15))

    def test_port_closes_when_the_peer_never_connects(self):
        async def go():
            p = Peer(self.server.base)
            p.pc.createDataChannel("loss", **LOSS_CHANNEL)
            await p.pc.setLocalDescription(await p.pc.createOffer())
            loop = asyncio.get_running_loop()
            status, _, answer = await loop.run_in_executor(None, post_offer, self.server.base, p.pc.localDescription.sdp)
            await p.close()
            return status, answer

        status, answer = run(go())
        self.assertEqual(status, 200)
        port = media_port(answer)
        self.assertTrue(wait_until(lambda: udp_port_free(port), 15))

    def test_50_concurrent_offers_get_distinct_peers(self):
        async def go():
            pcs = []
            offers = []
            for _ in range(50):
                pc = Peer(self.server.base).pc
                pc.createDataChannel("loss", **LOSS_CHANNEL)
                await pc.setLocalDescription(await pc.createOffer())
                pcs.append(pc)
                offers.append(pc.localDescription.sdp)
            loop = asyncio.get_running_loop()
            results = await asyncio.gather(
                *(loop.run_in_executor(None, post_offer, self.server.base, o) for o in offers)
            )
            for pc in pcs:
                await pc.close()
            return results

        from concurrent.futures import ThreadPoolExecutor

        async def with_pool():
            asyncio.get_running_loop().set_default_executor(ThreadPoolExecutor(50))
            return await go()

        results = run(with_pool())
        self.assertTrue(all(r[0] == 200 for r in results), [r for r in results if r[0] != 200][:1])
        ports = {media_port(r[2]) for r in results}
        ufrags = {re.search(r"a=ice-ufrag:(\S+)", r[2]).group(1) for r in results}
        self.assertEqual(len(ports), 50)
        self.assertEqual(len(ufrags), 50)


class OptionTests(unittest.TestCase):
    def test_candidate_ports_stay_inside_the_range(self):
        lo, hi = free_udp_range(8)
        with Server(BINARY, ["--rtc-ports", f"{lo}-{hi}"]) as server:
            async def go():
                peers = [Peer(server.base) for _ in range(3)]
                for p in peers:
                    await p.connect()
                peers[0].channels[0].send(probe(7))
                got = await peers[0].wait_for("loss", 1)
                answers = [p.answer for p in peers]
                for p in peers:
                    await p.close()
                return answers, got

            answers, got = run(go())
        self.assertEqual(got, [probe(7)])
        for a in answers:
            ports = [media_port(a)] + [c[1] for c in candidates(a)]
            self.assertTrue(all(lo <= port <= hi for port in ports), (lo, hi, ports))
        self.assertEqual(len({media_port(a) for a in answers}), 3)

    def test_srflx_candidate_alone_connects(self):
        with Server(BINARY, ["--public-ip", "127.0.0.1"]) as server:
            async def go():
                p = Peer(server.base, keep=lambda ip, typ: typ == "srflx")
                await p.connect()
                for seq in range(10):
                    p.channels[0].send(probe(seq))
                got = await p.wait_for("loss", 10)
                answer = p.answer
                await p.close()
                return answer, got

            answer, got = run(go())
        srflx = [c for c in candidates(answer) if c[2] == "srflx"]
        self.assertEqual(len(srflx), 1)
        self.assertEqual(srflx[0][:2], ("127.0.0.1", media_port(answer)))
        self.assertRegex(answer, r"typ srflx raddr \S+ rport %d\r\n" % media_port(answer))
        self.assertTrue(any(c[2] == "host" for c in candidates(answer)))
        self.assertEqual(sorted(got), sorted(probe(s) for s in range(10)))


class FingerprintTests(unittest.TestCase):
    def test_wrong_certificate_fingerprint_ends_the_peer(self):
        # Default timers: the peer must go because of the check, not a time-out.
        with Server(BINARY) as server:
            async def go():
                p = Peer(server.base)
                dc = p.pc.createDataChannel("loss", **LOSS_CHANNEL)
                opened = asyncio.Event()
                dc.on("open", opened.set)
                await p.pc.setLocalDescription(await p.pc.createOffer())
                # Announce a certificate hash that is not aiortc's.
                offer = re.sub(r"(a=fingerprint:sha-256 )([0-9A-F]{2})",
                               lambda m: m.group(1) + ("00" if m.group(2) != "00" else "11"),
                               p.pc.localDescription.sdp)
                loop = asyncio.get_running_loop()
                status, _, answer = await loop.run_in_executor(None, post_offer, server.base, offer)
                self.assertEqual(status, 200)
                from peer import keep_candidates, loopback_only
                from aiortc import RTCSessionDescription
                await p.pc.setRemoteDescription(
                    RTCSessionDescription(sdp=keep_candidates(answer, loopback_only), type="answer"))
                port = media_port(answer)
                closed = await asyncio.get_running_loop().run_in_executor(
                    None, wait_until, lambda: udp_port_free(port), 6)
                was_open = opened.is_set()
                await p.close()
                return closed, was_open

            closed, was_open = run(go())
        self.assertTrue(closed)
        self.assertFalse(was_open)


def connect_and_wait(base):
    """Child mode: connect, echo once, print the port, then wait to be killed."""

    async def go():
        p = Peer(base)
        await p.connect()
        p.channels[0].send(probe(0))
        await p.wait_for("loss", 1)
        print("port", p.port, flush=True)
        await asyncio.sleep(120)

    asyncio.run(go())


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--connect-and-wait":
        connect_and_wait(sys.argv[2])
        sys.exit(0)
    if len(sys.argv) < 2:
        sys.exit("usage: test_rtc.py <lanmetrica binary>")
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
