"""An aiortc peer for the WebRTC tests: offer, answer, open channels, echo probes.

Every connection stays on loopback: aiortc gathers only 127.0.0.1, and the
server's answer is cut down to its 127.0.0.1 candidates (or its srflx one).
"""

import asyncio
import re
import struct
import urllib.error
import urllib.request

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

LOSS_CHANNEL = {"ordered": False, "maxRetransmits": 0}  # what the page opens
PROBE_SIZE = 48


def post_offer(base, sdp, timeout=30):
    req = urllib.request.Request(
        base + "/api/rtc/offer", data=sdp.encode(), headers={"Content-Type": "text/plain"}, method="POST"
    )
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode(errors="replace")


def candidates(answer):
    """(ip, port, type) of every a=candidate line."""
    out = []
    for m in re.finditer(r"^a=candidate:\S+ \d+ udp \d+ (\S+) (\d+) typ (\w+)", answer, re.M):
        out.append((m.group(1), int(m.group(2)), m.group(3)))
    return out


def media_port(answer):
    return int(re.search(r"^m=application (\d+) ", answer, re.M).group(1))


def keep_candidates(answer, keep):
    """The answer with only the candidate lines for which keep(ip, type) holds."""
    lines = []
    for line in answer.splitlines():
        m = re.match(r"a=candidate:\S+ \d+ udp \d+ (\S+) \d+ typ (\w+)", line)
        if m and not keep(m.group(1), m.group(2)):
            continue
        lines.append(line)
    return "\r\n".join(lines) + "\r\n"


def loopback_only(ip, typ):
    return ip.startswith("127.")


def probe(seq):
    return struct.pack(">I", seq) + bytes(PROBE_SIZE - 4)


class Peer:
    """One aiortc connection to the server with the given channels."""

    def __init__(self, base, channels=(("loss", LOSS_CHANNEL),), keep=loopback_only, rewrite=None):
        self.base = base
        self.channel_specs = channels
        self.keep = keep
        self.rewrite = rewrite  # optional function applied to the answer text
        self.pc = RTCPeerConnection()
        self.channels = []
        self.received = {}  # label -> list of messages
        self.answer = None

    async def connect(self, timeout=15):
        opened = []
        for label, opts in self.channel_specs:
            dc = self.pc.createDataChannel(label, **opts)
            self.received[label] = []
            ev = asyncio.Event()
            dc.on("open", ev.set)
            dc.on("message", lambda m, label=label: self.received[label].append(m))
            self.channels.append(dc)
            opened.append(ev)
        await self.pc.setLocalDescription(await self.pc.createOffer())
        loop = asyncio.get_running_loop()
        status, ctype, body = await loop.run_in_executor(None, post_offer, self.base, self.pc.localDescription.sdp)
        if status != 200:
            raise RuntimeError(f"offer answered {status}: {body}")
        self.answer = body
        self.content_type = ctype
        text = keep_candidates(body, self.keep)
        if self.rewrite:
            text = self.rewrite(text)
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=text, type="answer"))
        await asyncio.wait_for(asyncio.gather(*(e.wait() for e in opened)), timeout)

    @property
    def port(self):
        return media_port(self.answer)

    async def wait_for(self, label, count, timeout=5):
        deadline = asyncio.get_running_loop().time() + timeout
        while len(self.received[label]) < count and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.02)
        return self.received[label]

    async def close(self):
        await self.pc.close()
