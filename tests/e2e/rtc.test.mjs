// Chromium against the server's WebRTC echo: the exact data channel the page opens
// ({ordered:false, maxRetransmits:0}, binary) gets all 300 numbered probes back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser } from './support.mjs';

const PROBES = 300;
const PROBE_BYTES = 48;

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test('300 probes over the loss channel all come back unchanged', async () => {
  const page = await browser.page();
  await page.goto(server.base + '/ping');  // same origin as the offer route
  const result = await page.evaluate(async ({ PROBES, PROBE_BYTES }) => {
    const pc = new RTCPeerConnection();
    const dc = pc.createDataChannel('loss', { ordered: false, maxRetransmits: 0 });
    dc.binaryType = 'arraybuffer';
    await pc.setLocalDescription(await pc.createOffer());
    const r = await fetch('/api/rtc/offer', {
      method: 'POST', headers: { 'content-type': 'text/plain' }, body: pc.localDescription.sdp,
    });
    const answer = await r.text();
    const contentType = r.headers.get('content-type');
    // Keep the connection on loopback: only the 127.0.0.1 candidates stay.
    const sdp = answer.split('\r\n')
      .filter((l) => !l.startsWith('a=candidate:') || l.split(' ')[4].startsWith('127.'))
      .join('\r\n');
    await pc.setRemoteDescription({ type: 'answer', sdp });
    await new Promise((res, rej) => {
      dc.onopen = res;
      setTimeout(() => rej(new Error('channel did not open; ICE ' + pc.iceConnectionState)), 15000);
    });
    const seen = new Set();
    let wrong = 0;
    let binary = true;
    dc.onmessage = (e) => {
      if (!(e.data instanceof ArrayBuffer)) { binary = false; return; }
      const bytes = new Uint8Array(e.data);
      if (bytes.length !== PROBE_BYTES || bytes.slice(4).some((b) => b !== 0)) wrong++;
      seen.add(new DataView(e.data).getUint32(0));
    };
    for (let seq = 0; seq < PROBES; seq++) {
      const probe = new ArrayBuffer(PROBE_BYTES);
      new DataView(probe).setUint32(0, seq);
      dc.send(probe);
    }
    const until = Date.now() + 5000;
    while (seen.size < PROBES && Date.now() < until) await new Promise((res) => setTimeout(res, 20));
    pc.close();
    return { status: r.status, contentType, received: seen.size, wrong, binary,
      maxSeq: Math.max(...seen) };
  }, { PROBES, PROBE_BYTES });
  assert.equal(result.status, 200);
  assert.equal(result.contentType, 'text/plain');
  assert.equal(result.received, PROBES);
  assert.equal(result.maxSeq, PROBES - 1);
  assert.equal(result.wrong, 0);
  assert.ok(result.binary);
});
