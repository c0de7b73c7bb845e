// A whole speed test through the page against the real server: START, the figures, the loss probe over
// WebRTC, the stored result; then a short series and the HTTPS port spreading.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { HOST_NAME, openBrowser, screenshot, sleep, startServer } from './support.mjs';

const CLIENT_KEYS = ['os', 'browser', 'platform', 'mobile', 'cores', 'memory_gb', 'screen', 'dpr', 'viewport', 'color_depth',
  'languages', 'timezone', 'tz_offset_min', 'conn_type', 'conn_effective', 'conn_downlink_mbps', 'conn_rtt_ms', 'touch',
  'hostname', 'ua'];
const RUN_LIMIT_MS = 100000; // the page's phases take about 30 s on loopback; its own caps end a run well inside this

let server, b, page;
before(async () => {
  server = await startServer();
  b = await openBrowser();
  page = await b.page();
  await page.goto(server.base + '/');
  await page.waitForFunction(() => document.querySelector('#histBody td.empty'));
  // Record every phase text with whether the page was in immersive mode at that moment.
  await page.evaluate(() => {
    window.__phases = [];
    const g = document.querySelector('#gphase');
    new MutationObserver(() => window.__phases.push([g.textContent, document.body.classList.contains('testing')]))
      .observe(g, { childList: true, characterData: true, subtree: true });
  });
});
after(async () => {
  if (b) await b.close();
  if (server) await server.stop();
});

const history = async () => (await fetch(server.base + '/api/history')).json();
const num = (text) => Number.parseFloat(text);
const waitIdle = () => page.waitForFunction(() => document.querySelector('#startBtn').textContent === '▶ СТАРТ' &&
  !document.body.classList.contains('testing') && !document.querySelector('#startBtn').disabled, null, { timeout: RUN_LIMIT_MS });

describe('a run through the page', () => {
  test('START measures everything, shows it and stores it', { timeout: RUN_LIMIT_MS + 30000 }, async () => {
    let posted = null;
    page.on('request', (q) => { if (q.url().endsWith('/api/result')) posted = JSON.parse(q.postData()); });
    await page.fill('#device', 'e2e-run');
    await page.fill('#segment', ' loopback ');
    await page.click('#startBtn');
    assert.equal(await page.textContent('#startBtn'), 'ТЕСТ ИДЁТ…');
    assert.equal(await page.isDisabled('#seriesBtn'), true);
    await page.waitForFunction(() => document.querySelector('#gphase').textContent === 'download', null, { timeout: 30000 });
    await sleep(3000);
    await screenshot(page, 'running-gauge');
    await waitIdle();
    await sleep(1800); // count-up and reveal

    const phases = (await page.evaluate(() => window.__phases)).map(([t]) => t);
    const firsts = [...new Set(phases)];
    const order = ['ping', 'ping 1/25', 'ping 25/25', 'download', 'upload', 'loss', 'loss 1/300', 'loss 251/300', 'bufferbloat ↓',
      'bufferbloat ↑', 'готово'];
    for (const p of order) assert.ok(firsts.includes(p), 'phase "' + p + '" was shown; saw: ' + firsts.join(' | '));
    const idx = order.map((p) => firsts.indexOf(p));
    assert.deepEqual(idx, [...idx].sort((x, y) => x - y), 'phases in run order');
    assert.ok(!firsts.includes('ошибка'));

    const cells = await page.evaluate(() => ['#m_dl', '#m_ul', '#m_ping', '#m_jit', '#m_loss'].map((s) =>
      document.querySelector(s).textContent));
    assert.match(cells[0], /^\d+(\.\d)? Мбит\/с$/);
    assert.match(cells[1], /^\d+(\.\d)? Мбит\/с$/);
    assert.match(cells[2], /^\d+\.\d мс$/);
    assert.match(cells[3], /^\d+\.\d мс$/);
    assert.match(cells[4], /^\d+\.\d %$/, 'loss was measured over WebRTC, not "н/д": ' + cells[4]);
    assert.ok(num(cells[0]) > 0 && num(cells[1]) > 0);
    assert.match(await page.textContent('#bloat'),
      /^Задержка под нагрузкой: покой \d+\.\d · ↓ \d+\.\d · ↑ \d+\.\d мс · Bufferbloat \+\d+\.\d мс [ABCDF]$/);
    assert.match(await page.getAttribute('#bloat .grade', 'class'), /^grade g[ABCDF]$/);

    const recs = await history();
    assert.equal(recs.length, 1);
    const r = recs[0];
    assert.equal(r.device, 'e2e-run');
    assert.equal(r.segment, 'loopback', 'posted trimmed');
    assert.equal(r.method, 'web');
    assert.equal(r.ip, '127.0.0.1');
    assert.match(r.user_agent, /Chrome\//);
    for (const k of ['download_mbps', 'upload_mbps', 'ping_ms', 'jitter_ms', 'loss_pct', 'dl_loaded_ms', 'ul_loaded_ms',
      'bufferbloat_ms']) {
      assert.equal(typeof r[k], 'number', k + ' is a number');
    }
    assert.ok(r.download_mbps > 0 && r.upload_mbps > 0);
    assert.ok(r.loss_pct >= 0 && r.loss_pct <= 100);
    assert.equal(r.bufferbloat_ms, Math.max(0, Math.max(r.dl_loaded_ms, r.ul_loaded_ms) - r.ping_ms));
    assert.equal(cells[4], r.loss_pct.toFixed(1) + ' %');
    // the page sends the device object's keys in its fixed order; the server stores them sorted by name
    assert.deepEqual(Object.keys(posted.client), CLIENT_KEYS);
    assert.deepEqual(Object.keys(posted), ['device', 'segment', 'download_mbps', 'upload_mbps', 'ping_ms', 'jitter_ms', 'loss_pct',
      'dl_loaded_ms', 'ul_loaded_ms', 'bufferbloat_ms', 'method', 'user_agent', 'client']);
    assert.deepEqual(Object.keys(r.client).sort(), [...CLIENT_KEYS].sort());
    assert.equal(r.client.hostname, HOST_NAME);
    assert.equal(r.client.os, 'Linux');

    assert.equal(await page.textContent('#histCount'), '(1)');
    const row = await page.$$eval('#histBody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.equal(row.length, 1);
    assert.deepEqual(row[0].slice(1, 4), ['e2e-run', 'loopback', '127.0.0.1']);
    assert.match(await page.textContent('#chartInfo'), /^Download: точек 1 · мин /);
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('device'), localStorage.getItem('segment')]),
      ['e2e-run', ' loopback ']);

    const ports = new Set(b.log.requests.filter((u) => u.includes('/download?bytes=2147483648&ts=')).map((u) => new URL(u).port));
    if (ports.size) assert.deepEqual([...ports].sort(), server.info.data_ports.map(String).sort(), 'download spread over the data ports');
    assert.deepEqual(b.log.errors, []);
    await screenshot(page, 'results');
    await page.click('#themeBtn');
    await sleep(400);
    await screenshot(page, 'results-light');
    await page.click('#themeBtn');
  });

  test('a series of two runs shows its averages', { timeout: 90000 }, async () => {
    // The throughput phases were measured for real above; here they return fixed figures so that the
    // series stays short, while ping, loss, posting and the history refresh are real.
    await page.evaluate(() => {
      const DL = [400, 200], UL = [100, 300];
      let k = 0;
      window.measureDownload = async (dur) => { await sleep(300); return dur === 8000 ? DL[k] : 1; };
      window.measureUpload = async (dur) => { await sleep(300); return dur === 8000 ? UL[k++] : 1; };
      window.__phases = [];
      window.__summaries = [];
      const s = document.querySelector('#seriesSummary');
      new MutationObserver(() => window.__summaries.push(s.textContent)).observe(s, { childList: true, subtree: true });
    });
    await page.fill('#seriesN', '2');
    await page.click('#seriesBtn');
    assert.equal(await page.isDisabled('#startBtn'), true);
    await page.waitForFunction(() => /^Серия \d|^Серия не/.test(document.querySelector('#seriesSummary').textContent), null,
      { timeout: 80000 });
    const summary = await page.textContent('#seriesSummary');
    assert.match(summary, /^Серия 2 прогонов · среднее: ↓ 300 · ↑ 200 Мбит\/с · ping \d+\.\d · jitter \d+\.\d · loss \d+\.\d% · bloat \+\d+\.\d мс$/);
    const seen = await page.evaluate(() => ({ phases: window.__phases, summaries: window.__summaries }));
    assert.ok(seen.summaries.includes('Серия: прогон 1/2…') && seen.summaries.includes('Серия: прогон 2/2…'));
    const texts = seen.phases.map(([t]) => t);
    assert.ok(texts.includes('серия 1/2 · download') && texts.includes('серия 2/2 · готово'), texts.join(' | '));
    assert.ok(seen.phases.every(([t, testing]) => t.startsWith('серия ') && testing), 'immersive through the whole series');
    assert.equal(await page.isDisabled('#startBtn'), false);
    assert.equal(await page.evaluate(() => document.body.classList.contains('testing')), false);
    const recs = await history();
    assert.equal(recs.length, 3, 'every run of a series is stored');
    assert.deepEqual(recs.slice(0, 2).map((x) => [x.download_mbps, x.upload_mbps]), [[200, 300], [400, 100]]);
    assert.equal(await page.textContent('#histCount'), '(3)');
    assert.deepEqual(b.log.errors, []);
  });
});

describe('HTTPS page', () => {
  test('spreads its streams over the HTTPS ports', { timeout: 60000 }, async () => {
    assert.ok(server.httpsBase, 'the server has HTTPS');
    const p = await b.context.newPage();
    try {
      await p.goto(server.httpsBase + '/');
      await p.waitForFunction(() => document.querySelector('#ver').textContent !== '');
      const r = await p.evaluate(async () => {
        await probeLivePorts();
        return {
          cores: navigator.hardwareConcurrency || 0, live: HTTPS_LIVE, liveHttp: LIVE_PORTS === undefined, bases: [0, 1, 2, 3, 4].map(dataBase), ns: streamCount(),
          dl: await measureDownload(2000, 4), ul: await measureUpload(2000, 2),
          bar: document.querySelector('#httpsbar').hidden, mp: document.querySelector('#mpNotice').hidden,
          cert: document.querySelector('#certBtn').hidden,
        };
      });
      const ports = server.info.https_ports;
      assert.deepEqual(r.live, ports);
      assert.equal(r.liveHttp, true);
      assert.deepEqual(r.bases, [0, 1, 2, 3, 4].map((i) => 'https://127.0.0.1:' + ports[i % ports.length]));
      assert.equal(r.ns, Math.max(6, Math.min(32, ports.length * (r.cores >= 8 ? 8 : 4))));
      assert.ok(r.dl > 0, 'download over HTTPS: ' + r.dl);
      assert.ok(r.ul > 0, 'upload over HTTPS: ' + r.ul);
      assert.equal(r.bar, true, 'no HTTPS offer on an https: page');
      assert.equal(r.mp, true, 'every HTTPS port answered, so no multi-port notice');
      assert.equal(r.cert, false);
    } finally {
      await p.close();
    }
  });
});
