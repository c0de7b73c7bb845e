// The page as a user sees it, without running a full speed test: layout, texts, themes, sound,
// history view, modal, filters, chart, escaping, URL parameters and the pure helpers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { HOST_NAME, PAGE_FILE, openBrowser, postResult, screenshot, sleep, startServer } from './support.mjs';

const CLIENT_KEYS = ['os', 'browser', 'platform', 'mobile', 'cores', 'memory_gb', 'screen', 'dpr', 'viewport', 'color_depth',
  'languages', 'timezone', 'tz_offset_min', 'conn_type', 'conn_effective', 'conn_downlink_mbps', 'conn_rtt_ms', 'touch',
  'hostname', 'ua'];

let server;
before(async () => { server = await startServer(); });
after(async () => { if (server) await server.stop(); });

async function clearHistory() {
  const r = await fetch(server.base + '/api/history', { method: 'DELETE' });
  assert.equal(r.status, 204);
}
async function openPage(b, query = '') {
  const page = await b.page();
  await page.goto(server.base + '/' + query);
  await page.waitForFunction(() => document.querySelector('#ifaces').children.length > 0 ||
    document.querySelector('#ifaces').textContent !== '');
  await page.waitForFunction(() => document.querySelector('#histBody').children.length > 0);
  return page;
}

describe('idle page', () => {
  let b, page;
  before(async () => {
    await clearHistory();
    b = await openBrowser();
    page = await openPage(b);
  });
  after(async () => { await b.close(); });

  test('is served byte for byte and is self-contained', async () => {
    const served = Buffer.from(await (await fetch(server.base + '/')).arrayBuffer());
    assert.ok(served.equals(fs.readFileSync(PAGE_FILE)), 'GET / differs from src/web/index.html');
    const html = served.toString('utf8');
    assert.doesNotMatch(html, /<(script|img|link|iframe)[^>]+(src|href)="(?!data:)/i, 'no external scripts, images or styles');
    const css = html.match(/<style>([\s\S]*?)<\/style>/)[1];
    assert.doesNotMatch(css, /@import|url\(/i);
    assert.doesNotMatch(html, /https?:\/\/[a-z0-9]/i, 'no absolute outside addresses');
  });

  test('loads with no console errors and no outside requests', async () => {
    await sleep(500);
    assert.deepEqual(b.log.errors, []);
    const outside = b.log.requests.filter((u) => !u.startsWith('http://127.0.0.1:') && !u.startsWith('blob:') &&
      !u.startsWith('data:'));
    assert.deepEqual(outside, []);
    for (const p of ['/api/info', '/api/whoami', '/api/history']) {
      assert.ok(b.log.requests.some((u) => u.startsWith(server.base + p)), 'the page asked ' + p);
    }
  });

  test('shows every element with its text', async () => {
    const t = await page.evaluate(() => {
      const txt = (s) => document.querySelector(s)?.textContent.trim();
      const attr = (s, a) => document.querySelector(s)?.getAttribute(a);
      return {
        lang: document.documentElement.lang, title: document.title,
        viewport: attr('meta[name=viewport]', 'content'),
        gval: txt('#gval'), gphase: txt('#gphase'), start: txt('#startBtn'), series: txt('#seriesBtn'),
        seriesN: [attr('#seriesN', 'min'), attr('#seriesN', 'max'), document.querySelector('#seriesN').value, attr('#seriesN', 'title')],
        cells: ['#m_dl', '#m_ul', '#m_ping', '#m_jit', '#m_loss'].map((s) => document.querySelector(s).innerHTML),
        labels: [...document.querySelectorAll('.metric .lbl')].map((e) => e.textContent),
        bloat: txt('#bloat'),
        placeholders: [attr('#device', 'placeholder'), attr('#segment', 'placeholder')],
        arc: [attr('#arc', 'r'), attr('#arc', 'stroke-dasharray'), attr('#track', 'r'), attr('#track', 'stroke-width')],
        heads: [...document.querySelectorAll('thead th')].map((e) => e.textContent),
        empty: txt('#histBody td.empty'), emptySpan: attr('#histBody td.empty', 'colspan'), histCount: txt('#histCount'),
        csv: attr('#csvBtn', 'href'), exe: document.querySelector('a[href="/lanmetrica.exe"]')?.hasAttribute('download'),
        certBtn: [attr('#certBtn', 'href'), document.querySelector('#certBtn').hidden],
        certHint: document.querySelector('#certHint').hidden, certHintText: document.querySelector('#certHint').textContent,
        httpsbar: document.querySelector('#httpsbar').hidden, httpsLink: attr('#httpsLink', 'href'),
        mp: document.querySelector('#mpNotice').hidden,
        host: txt('#host'), ver: txt('#ver'), ifaces: txt('#ifaces'),
        footer: txt('footer'), sound: txt('#soundBtn'), theme: txt('#themeBtn'),
        device: document.querySelector('#device').value,
        chartInfo: txt('#chartInfo'), modalOpen: document.querySelector('#modal').classList.contains('open'),
      };
    });
    assert.equal(t.lang, 'ru');
    assert.equal(t.title, 'Lanmetrica');
    assert.equal(t.viewport, 'width=device-width, initial-scale=1');
    assert.equal(t.gval, '0.0');
    assert.equal(t.gphase, 'готов');
    assert.equal(t.start, '▶ СТАРТ');
    assert.equal(t.series, '▶▶ Серия');
    assert.deepEqual(t.seriesN, ['2', '50', '5', 'Число прогонов в серии']);
    assert.deepEqual(t.cells, ['—<span class="u"> Мбит/с</span>', '—<span class="u"> Мбит/с</span>',
      '—<span class="u"> мс</span>', '—<span class="u"> мс</span>', '—<span class="u"> %</span>']);
    assert.deepEqual(t.labels, ['Download', 'Upload', 'Ping', 'Jitter', 'Loss']);
    assert.equal(t.bloat, 'Задержка под нагрузкой измеряется во время теста');
    assert.deepEqual(t.placeholders, ['Устройство (напр. Ноутбук-Мира)', 'Сегмент сети (напр. Wi-Fi 5ГГц / VLAN20)']);
    assert.deepEqual(t.arc, ['112', '703', '112', '5']);
    assert.deepEqual(t.heads, ['Время', 'Устройство', 'Сегмент', 'IP', 'ОС', 'Браузер', 'DL', 'UL', 'Ping', 'Jitter', 'Loss',
      'Bloat', 'Метод', '']);
    assert.equal(t.empty, 'Пока нет тестов. Нажмите СТАРТ.');
    assert.equal(t.emptySpan, '14');
    assert.equal(t.histCount, '');
    assert.equal(t.csv, '/api/history.csv');
    assert.equal(t.exe, true);
    assert.deepEqual(t.certBtn, ['/lanmetrica-ca.crt', false], 'HTTPS is on, so the certificate button shows');
    assert.equal(t.certHint, false);
    assert.equal(t.certHintText, 'Чтобы HTTPS открывался без предупреждений: скачайте сертификат на телефоне и установите как доверенный.' +
      'iOS: Настройки → Профиль загружен → Установить, затем Настройки → Основные → Об этом устройстве → Доверие сертификатам → включить. ' +
      'Android: Настройки → Безопасность → Установить сертификат → Сертификат ЦС.');
    assert.equal(t.httpsbar, false, 'an http: page offers HTTPS');
    assert.equal(t.httpsLink, 'https://127.0.0.1:' + server.info.https_port + '/');
    assert.equal(t.mp, true);
    assert.equal(t.host, '127.0.0.1:' + server.port);
    assert.equal(t.ver, 'v0.1.0 · linux · 4 порта');
    assert.notEqual(t.ifaces, 'не удалось получить адреса');
    assert.equal(t.footer, 'Lanmetrica — self-hosted. Download/Upload/Ping/Jitter/Loss измеряются в браузере через ваш сервер.');
    assert.equal(t.sound, '🔊');
    assert.equal(t.theme, '🌙');
    assert.equal(t.device, HOST_NAME, 'the device name comes from /api/whoami');
    assert.equal(t.chartInfo, '');
    assert.equal(t.modalOpen, false);
  });

  test('lists the server addresses as links to the main port', async () => {
    const boxes = await page.$$eval('#ifaces .iface', (els) => els.map((e) => ({
      href: e.querySelector('a').getAttribute('href'), text: e.querySelector('a').textContent,
      target: e.querySelector('a').target, name: e.querySelector('.dim').textContent,
    })));
    const nonLoop = server.info.interfaces.filter((i) => !i.loopback);
    const expected = (nonLoop.length ? nonLoop : server.info.interfaces);
    assert.equal(boxes.length, expected.length);
    expected.forEach((i, k) => {
      assert.equal(boxes[k].href, 'http://' + i.ip + ':' + server.port);
      assert.equal(boxes[k].text, i.ip + ':' + server.port);
      assert.equal(boxes[k].target, '_blank');
      assert.equal(boxes[k].name, i.name + (i.loopback ? ' · localhost' : ''));
    });
  });

  test('pure helpers follow their rules', async () => {
    const r = await page.evaluate(() => {
      const S = (pairs) => pairs.map(([t, b]) => [t, b]);
      // 20 interval rates 1..20 Mbit/s in shuffled order, 125000 bytes per Mbit over one second each
      // after the zero sample, 21 samples in the steady region give 20 interval rates
      const twenty = [[0, 0], [3000, 1e6]];
      const order = [7, 3, 20, 1, 15, 9, 12, 2, 18, 5, 11, 14, 4, 19, 6, 16, 8, 13, 10, 17];
      order.forEach((m, i) => twenty.push([(i + 4) * 1000, twenty[i + 1][1] + m * 125000]));
      return {
        fmt: [0, 5, 9.94, 9.96, 99.94, 99.96, 100, 123.456, 2500].map(fmt),
        esc: [esc('<a href="x">&</a>'), esc(null), esc(undefined), esc(5)],
        grade: [0, 29.9, 30, 59.9, 60, 99.9, 100, 199.9, 200, 1000].map((x) => bloatGrade(x).grade + bloatGrade(x).cls),
        streams: [[2, 8], [1, 4], [4, 16], [4, 4], [1, 0], [1, 8], [4, 8]].map(([n, c]) => streamCount(n, c)),
        series: ['1', '80', '', '0', 'abc', '3', '50', '-4'].map(seriesCount),
        scale: [0, 10, 11, 99, 101, 2600, 10000, 20000].map(scaleFor),
        tp: {
          // three samples at or after 2.5 s: the steady region; 2 rates of 8 and 16 Mbit/s
          steady: throughputMbps(S([[0, 0], [1000, 10e6], [3000, 10e6], [4000, 11e6], [5000, 13e6]])),
          // fewer than three steady samples: all samples, zero sample included; rates 8, 8
          few: throughputMbps(S([[0, 0], [1000, 1e6], [2000, 2e6], [3000, 3e6]])),
          twenty: throughputMbps(twenty),
          three: throughputMbps(S([[0, 0], [1000, 125000], [2000, 375000], [3000, 750000]])),
          zeroDt: throughputMbps(S([[0, 0], [0, 5]])),
          // progress reports once a second, sampled every 120 ms: repeated reports keep their time and
          // add no interval, so the figure is the true 100 Mbit/s and not a trimmed run of zeros
          lagging: throughputMbps([[0, 0], ...Array.from({ length: 64 }, (_, i) => {
            const k = Math.floor(i / 8) + 1;
            return [k * 1000, k * 12.5e6];
          })]),
          empty: throughputMbps([]),
        },
        os: [
          'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0.0.0 Safari/537.36',
          'Mozilla/5.0 (Windows NT 6.3; Win64; x64)', 'Mozilla/5.0 (Windows NT 6.1)',
          'Mozilla/5.0 (Linux; Android 13.0.1; Pixel 7) Chrome/120.0 Mobile Safari/537.36',
          'Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) Version/17.1 Mobile/15E148 Safari/604.1',
          'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Version/17.1 Safari/605.1.15',
          'Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0', 'curl/8.0',
        ].map(parseOS),
        browser: [
          'Mozilla/5.0 Chrome/120.0.6099.71 Safari/537.36 Edg/120.0.2210.61',
          'Mozilla/5.0 Chrome/119.0.0.0 Safari/537.36 OPR/105.0.0.0',
          'Mozilla/5.0 Chrome/118.0.0.0 YaBrowser/23.11.1.822 Safari/537.36',
          'Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0',
          'Mozilla/5.0 AppleWebKit/537.36 Chrome/120.0.6099.71 Safari/537.36',
          'Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 Version/17.1 Safari/605.1.15',
          'curl/8.0',
        ].map(parseBrowser),
        ping: {
          // 24 round trips (the first of 25 failed): the first is dropped, the median of 23 is index 11
          skipFirst: pingStats([50, ...Array.from({ length: 23 }, (_, i) => i + 1)]),
          one: pingStats([7]),
          none: pingStats([]),
          even: pingStats([100, 4, 1, 3, 2]),
        },
        info: clientInfo(),
        series2: seriesSummaryHtml([{ dl: 100, ul: 50, ping: 1, jitter: 0.5, loss: null, bloat: 2 },
          { dl: 300, ul: 150, ping: 3, jitter: 1.5, loss: 1, bloat: null }]),
        seriesNoLoss: seriesSummaryHtml([{ dl: 10, ul: 5, ping: 1, jitter: 0, loss: null, bloat: null }]),
      };
    });
    assert.deepEqual(r.fmt, ['0.0', '5.0', '9.9', '10.0', '99.9', '100.0', '100', '123', '2500']);
    assert.deepEqual(r.esc, ['&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;', '', '', '5']);
    assert.deepEqual(r.grade, ['AgA', 'AgA', 'BgB', 'BgB', 'CgC', 'CgC', 'DgD', 'DgD', 'FgF', 'FgF']);
    assert.deepEqual(r.streams, [16, 6, 32, 16, 6, 8, 32]);
    assert.deepEqual(r.series, [2, 50, 5, 5, 5, 3, 50, 2]);
    assert.deepEqual(r.scale, [10, 10, 25, 100, 250, 5000, 10000, 10000]);
    assert.equal(r.tp.steady, 12);
    assert.equal(r.tp.few, 8);
    assert.equal(r.tp.twenty, (4 + 17) / 2, 'ranks 4..17 of 1..20 are kept');
    assert.equal(r.tp.three, (1 + 2 + 3) / 3, 'three rates are not trimmed');
    assert.equal(r.tp.zeroDt, 0);
    assert.equal(r.tp.lagging, 100);
    assert.equal(r.tp.empty, 0);
    assert.deepEqual(r.os, ['Windows 10/11', 'Windows 8.1', 'Windows', 'Android 13.0.1', 'iOS', 'macOS 10.15.7', 'Linux', '—']);
    assert.deepEqual(r.browser, ['Edge 120.0.2210.61', 'Opera 105.0.0.0', 'Yandex 23.11.1.822', 'Firefox 121.0',
      'Chrome 120.0.6099.71', 'Safari 17.1', '—']);
    assert.deepEqual(r.ping.skipFirst, { ping: 12, jitter: 1 });
    assert.deepEqual(r.ping.one, { ping: 7, jitter: 0 });
    assert.deepEqual(r.ping.none, { ping: 0, jitter: 0 });
    assert.deepEqual(r.ping.even, { ping: 3, jitter: (3 + 2 + 1) / 3 }, 'upper median of 1,2,3,4');
    assert.deepEqual(Object.keys(r.info), CLIENT_KEYS);
    assert.equal(r.info.os, 'Linux');
    assert.match(r.info.browser, /^Chrome \d/);
    assert.match(r.info.screen, /^\d+×\d+$/);
    assert.equal(r.info.viewport, '1100×900');
    assert.equal(r.info.hostname, HOST_NAME);
    assert.ok(Array.isArray(r.info.languages) && r.info.languages.length > 0);
    assert.equal(r.series2, 'Серия <b>2</b> прогонов · среднее: ↓ <b>200</b> · ↑ <b>100</b> Мбит/с · ping <b>2.0</b> · ' +
      'jitter <b>1.0</b> · loss <b>1.0%</b> · bloat <b>+2.0</b> мс');
    assert.match(r.seriesNoLoss, /loss <b>—<\/b> · bloat <b>\+0\.0<\/b> мс$/);
  });

  test('the sampler dates each sample by the moment its count was taken', async () => {
    const r = await page.evaluate(async () => {
      const base = performance.now();
      const smp = mkSampler(() => 42, () => base + 1234);
      await sleep(400);
      smp.stop();
      return { samples: smp.samples, offset: smp.samples[1][0] };
    });
    assert.ok(r.samples.length >= 3, 'ticks and the final sample');
    assert.deepEqual(r.samples[0], [0, 0]);
    assert.ok(r.offset > 1200 && r.offset <= 1234, 'dated by the count, not by the tick: ' + r.offset);
    for (const s of r.samples.slice(1)) assert.deepEqual(s, [r.offset, 42]);
  });

  test('the gauge eases to its target, picks its scale and snaps at the end', async () => {
    const r = await page.evaluate(async () => {
      const wait = (f) => new Promise((res) => { const t = () => (f() ? res() : requestAnimationFrame(t)); t(); });
      setGauge(40);
      await wait(() => gaugeShown === 40);
      const at40 = [document.querySelector('#gval').textContent, document.querySelector('#arc').getAttribute('stroke-dashoffset'),
        gaugePeak];
      setGauge(20000);
      await wait(() => gaugeShown === 20000 && Math.abs(gaugeScaleShown - 10000) < 0.5);
      await new Promise((res) => setTimeout(res, 300));
      const full = [document.querySelector('#gval').textContent, document.querySelector('#arc').getAttribute('stroke-dashoffset')];
      gaugeReset();
      setGauge(0);
      await wait(() => gaugeShown === 0);
      const zero = [document.querySelector('#gval').textContent, gaugePeak];
      setGauge(null);
      return { at40, full, zero, nullTarget: gaugeTarget };
    });
    // 40 Mbit/s against the 50 scale: 703 * (1 - 0.8) once the scale has glided there
    assert.equal(r.at40[0], '40.0');
    assert.equal(r.at40[2], 40);
    assert.equal(r.full[0], '20000');
    assert.equal(r.full[1], '0.0', 'above 10000 the scale stays at 10000 and the ring is closed');
    assert.deepEqual(r.zero, ['0.0', 10]);
    assert.equal(r.nullTarget, 0);
  });

  test('count-up ends on the exact figure with its unit', async () => {
    const html = await page.evaluate(async () => {
      const el = document.querySelector('#m_ping');
      const before = el.innerHTML;
      countUp('#m_ping', 12.345, 'мс', 1);
      countUp('#nothing', 5, 'мс', 1);
      countUp('#m_jit', null, 'мс', 1);
      await new Promise((res) => setTimeout(res, 1100));
      const out = [el.innerHTML, document.querySelector('#m_jit').innerHTML];
      el.innerHTML = before;
      countUp('#m_dl', 250.4, 'Мбит/с', 1);
      await new Promise((res) => setTimeout(res, 1100));
      out.push(document.querySelector('#m_dl').innerHTML);
      document.querySelector('#m_dl').innerHTML = '—<span class="u"> Мбит/с</span>';
      return out;
    });
    assert.deepEqual(html, ['12.3<span class="u"> мс</span>', '—<span class="u"> мс</span>', '250<span class="u"> Мбит/с</span>']);
  });

  test('screenshots of the idle page in both themes', async () => {
    await screenshot(page, 'idle-dark');
    await page.click('#themeBtn');
    await sleep(400);
    await screenshot(page, 'idle-light');
    await page.click('#themeBtn');
  });
});

describe('switches and stored settings', () => {
  let b, page;
  before(async () => {
    b = await openBrowser({ colorScheme: 'dark' });
    page = await openPage(b);
  });
  after(async () => { await b.close(); });

  const state = () => page.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    face: document.querySelector('#themeBtn').textContent,
    bg: getComputedStyle(document.body).backgroundColor,
    accent: getComputedStyle(document.querySelector('#startBtn')).backgroundColor,
    stored: localStorage.getItem('theme'),
    sound: document.querySelector('#soundBtn').textContent,
    storedSound: localStorage.getItem('sound'),
    seriesN: document.querySelector('#seriesN').value,
  }));

  test('theme follows the system at first, then the button, and is kept', async () => {
    await sleep(400); // the colour transition
    let s = await state();
    assert.deepEqual([s.theme, s.face, s.stored, s.bg, s.accent], ['dark', '🌙', 'dark', 'rgb(13, 15, 19)', 'rgb(92, 194, 214)']);
    await page.click('#themeBtn');
    await sleep(400);
    s = await state();
    assert.deepEqual([s.theme, s.face, s.stored, s.bg, s.accent], ['light', '☀️', 'light', 'rgb(246, 247, 249)', 'rgb(24, 147, 173)']);
    await page.reload();
    await sleep(400);
    s = await state();
    assert.deepEqual([s.theme, s.face], ['light', '☀️'], 'the stored theme wins over the system preference');
  });

  test('sound switch shows its face and is kept', async () => {
    let s = await state();
    assert.deepEqual([s.sound, s.storedSound], ['🔊', 'on']);
    await page.click('#soundBtn');
    s = await state();
    assert.deepEqual([s.sound, s.storedSound], ['🔇', 'off']);
    await page.reload();
    s = await state();
    assert.deepEqual([s.sound, s.storedSound], ['🔇', 'off']);
    await page.click('#soundBtn');
    assert.equal((await state()).sound, '🔊');
  });

  test('series count, device and segment are kept', async () => {
    await page.fill('#seriesN', '7');
    await page.fill('#device', '  Ноутбук ');
    await page.evaluate(() => { localStorage.setItem('device', '  Ноутбук '); localStorage.setItem('segment', 'VLAN20'); });
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#histBody').children.length > 0);
    await sleep(300);
    const v = await page.evaluate(() => [document.querySelector('#seriesN').value, document.querySelector('#device').value,
      document.querySelector('#segment').value]);
    assert.deepEqual(v, ['7', '  Ноутбук ', 'VLAN20'], 'a stored device name is not replaced by the detected one');
  });

  test('closing the HTTPS bar hides it for good', async () => {
    assert.equal(await page.isVisible('#httpsbar'), true);
    await page.click('#httpsClose');
    assert.equal(await page.isVisible('#httpsbar'), false);
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#ver').textContent !== '');
    assert.equal(await page.isVisible('#httpsbar'), false);
    assert.equal(await page.isVisible('#certBtn'), true, 'the certificate button stays');
    assert.equal(await page.evaluate(() => localStorage.getItem('hidehttps')), '1');
  });
});

describe('history view', () => {
  let b, page;
  const HOSTILE = '<img src=x onerror="window.__pwned=1">"&';
  before(async () => {
    await clearHistory();
    await postResult(server.base, {
      device: HOSTILE, segment: 'VLAN<b>20</b>', download_mbps: 0, upload_mbps: 93.456, ping_ms: 2.25, jitter_ms: 0.45,
      loss_pct: 0.333, dl_loaded_ms: null, ul_loaded_ms: 8.04, bufferbloat_ms: 12.6,
      client: { os: 'Linux', browser: 'Chrome 1', platform: 'Linux x86_64', mobile: false, cores: 8, memory_gb: 0.5,
        screen: '1920×1080', dpr: 2, viewport: '800×600', color_depth: 24, languages: ['ru-RU', 'en'],
        timezone: 'Asia/Kolkata', tz_offset_min: -330, conn_type: null, conn_effective: '4g', conn_downlink_mbps: 10,
        conn_rtt_ms: 50, touch: true, hostname: null, ua: 'x' },
    });
    await postResult(server.base, { device: 'laptop', segment: '', download_mbps: 250, ping_ms: 4, method: 'udp',
      loss_pct: null, bufferbloat_ms: null,
      client: { os: 'Windows 10/11', wifi_ssid: 'Office<5G>', wifi_signal_pct: 87, tz_offset_min: 180, timezone: 'Europe/Moscow' } });
    await postResult(server.base, { device: 'laptop', segment: 'Wi-Fi', download_mbps: 150, ping_ms: 6 });
    b = await openBrowser();
    page = await openPage(b);
  });
  after(async () => { await b.close(); });

  test('rows show the records newest first, escaped', async () => {
    const rows = await page.$$eval('#histBody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.equal(rows.length, 3);
    assert.equal(await page.textContent('#histCount'), '(3)');
    const [third, second, first] = rows;
    assert.deepEqual(third.slice(1, 3), ['laptop', 'Wi-Fi']);
    assert.deepEqual(second.slice(1, 13), ['laptop', '—', '127.0.0.1', 'Windows 10/11', '—', '250', '50.0', '4.0', '0.2', '—', '—',
      'udp']);
    assert.deepEqual(first.slice(1, 13), [HOSTILE, 'VLAN<b>20</b>', '127.0.0.1', 'Linux', 'Chrome 1', '—', '93.5', '2.3', '0.5',
      '0.3%', '+13', 'web']);
    assert.equal(first[13], 'ℹ');
    assert.equal(await page.$$eval('#histBody img, #histBody b', (e) => e.length), 0, 'no markup from the server gets through');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const tags = await page.$$eval('#histBody .tag', (e) => e.map((x) => x.className));
    assert.deepEqual(tags, ['tag web', 'tag udp', 'tag web']);
    const numFont = await page.$eval('#histBody td.num', (td) => getComputedStyle(td).fontVariantNumeric);
    assert.equal(numFont, 'tabular-nums');
  });

  test('details modal lists every row and the record as JSON', async () => {
    await page.click('#histBody tr:nth-child(3) button.info');
    assert.equal(await page.isVisible('#modal'), true);
    const kv = await page.$$eval('#modalKv > div', (d) => d.map((x) => x.textContent));
    const pairs = Object.fromEntries(Array.from({ length: kv.length / 2 }, (_, i) => [kv[2 * i], kv[2 * i + 1]]));
    assert.deepEqual(Object.keys(pairs), ['Время', 'Устройство', 'Сегмент', 'IP', 'Download', 'Upload', 'Ping (покой)', 'Jitter',
      'Packet loss', 'Latency ↓ (под нагр.)', 'Latency ↑ (под нагр.)', 'Bufferbloat', 'ОС', 'Браузер', 'Платформа', 'Мобильный',
      'CPU ядра', 'Память', 'Экран', 'Окно', 'Глубина цвета', 'Язык', 'Часовой пояс', 'Тип сети', 'Сеть downlink', 'Wi-Fi SSID',
      'Wi-Fi сигнал', 'Сенсорный']);
    assert.equal(pairs['Устройство'], HOSTILE);
    assert.equal(pairs.Download, '—');
    assert.equal(pairs.Upload, '93.5 Мбит/с');
    assert.equal(pairs['Ping (покой)'], '2.3 мс');
    assert.equal(pairs['Packet loss'], '0.33 %');
    assert.equal(pairs['Latency ↓ (под нагр.)'], '—');
    assert.equal(pairs['Latency ↑ (под нагр.)'], '8.0 мс');
    assert.equal(pairs.Bufferbloat, '+12.6 мс');
    assert.equal(pairs['Мобильный'], 'нет');
    assert.equal(pairs['Память'], '0.5 ГБ');
    assert.equal(pairs['Экран'], '1920×1080 @2x');
    assert.equal(pairs['Глубина цвета'], '24 bit');
    assert.equal(pairs['Язык'], 'ru-RU, en');
    assert.equal(pairs['Часовой пояс'], 'Asia/Kolkata (UTC-5.5)');
    assert.equal(pairs['Тип сети'], '4g');
    assert.equal(pairs['Сеть downlink'], '10 Мбит/с');
    assert.equal(pairs['Wi-Fi SSID'], '—');
    assert.equal(pairs['Сенсорный'], 'да');
    const json = JSON.parse(await page.textContent('#modalJson'));
    assert.equal(json.device, HOSTILE);
    assert.match(await page.textContent('#modalJson'), /\n {2}"id": 1,/);
    assert.equal(await page.$$eval('#modal img', (e) => e.length), 0);
    await screenshot(page, 'modal', false);
    await page.click('#modalClose');
    assert.equal(await page.isVisible('#modal'), false);

    await page.click('#histBody tr:nth-child(2) button.info');
    const kv2 = await page.$$eval('#modalKv > div', (d) => d.map((x) => x.textContent));
    const p2 = Object.fromEntries(Array.from({ length: kv2.length / 2 }, (_, i) => [kv2[2 * i], kv2[2 * i + 1]]));
    assert.equal(p2['Wi-Fi SSID'], 'Office<5G>');
    assert.equal(p2['Wi-Fi сигнал'], '87 %');
    assert.equal(p2['Часовой пояс'], 'Europe/Moscow (UTC+3)');
    assert.equal(p2['Мобильный'], '—');
    assert.equal(p2['Packet loss'], '—');
    assert.equal(p2.Bufferbloat, '—');
    // a click on the dimmed overlay outside the box closes it
    await page.mouse.click(5, 5);
    assert.equal(await page.isVisible('#modal'), false);
  });

  test('filters offer the distinct values, filter the chart and are kept', async () => {
    const opts = await page.evaluate(() => ['#fDevice', '#fSegment', '#fIP', '#fMetric'].map((s) =>
      [...document.querySelector(s).options].map((o) => [o.value, o.textContent])));
    assert.deepEqual(opts[0], [['*', 'Все'], [HOSTILE, HOSTILE], ['laptop', 'laptop']], 'code-unit order: "<" before "l"');
    assert.deepEqual(opts[1], [['*', 'Все'], ['VLAN<b>20</b>', 'VLAN<b>20</b>'], ['Wi-Fi', 'Wi-Fi']]);
    assert.deepEqual(opts[2], [['*', 'Все'], ['127.0.0.1', '127.0.0.1']]);
    assert.deepEqual(opts[3].map((o) => o[1]), ['Download', 'Upload', 'Ping', 'Jitter', 'Bufferbloat', 'Packet loss']);
    assert.deepEqual(opts[3].map((o) => o[0]), ['download_mbps', 'upload_mbps', 'ping_ms', 'jitter_ms', 'bufferbloat_ms', 'loss_pct']);

    assert.equal(await page.textContent('#chartInfo'), 'Download: точек 3 · мин 0.0 · сред 133.3 · макс 250.0 Мбит/с');
    await page.selectOption('#fDevice', 'laptop');
    assert.equal(await page.textContent('#chartInfo'), 'Download: точек 2 · мин 150.0 · сред 200.0 · макс 250.0 Мбит/с');
    await page.selectOption('#fMetric', 'loss_pct');
    assert.equal(await page.textContent('#chartInfo'), 'Packet loss: точек 1 · мин 0.0 · сред 0.0 · макс 0.0 %');
    await page.selectOption('#fSegment', 'VLAN<b>20</b>');
    assert.equal(await page.textContent('#chartInfo'), '', 'no data for these filters');
    const stored = await page.evaluate(() => ['fDevice', 'fSegment', 'fIP', 'fMetric'].map((k) => localStorage.getItem(k)));
    assert.deepEqual(stored, ['laptop', 'VLAN<b>20</b>', null, 'loss_pct']);
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#fDevice').options.length > 1);
    const sel = await page.evaluate(() => ['#fDevice', '#fSegment', '#fMetric'].map((s) => document.querySelector(s).value));
    assert.deepEqual(sel, ['laptop', 'VLAN<b>20</b>', 'loss_pct']);
    // a stored value that no longer occurs is ignored
    await page.evaluate(() => { localStorage.setItem('fDevice', 'gone'); localStorage.setItem('fSegment', '*'); });
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#fDevice').options.length > 1);
    assert.equal(await page.$eval('#fDevice', (s) => s.value), '*');
    await page.selectOption('#fMetric', 'download_mbps');
  });

  test('chart draws the line over the grid', async () => {
    const px = await page.evaluate(() => {
      const c = document.querySelector('#chart');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let painted = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) painted++;
      return { painted, w: c.width, cw: c.clientWidth, h: c.height, dpr: devicePixelRatio };
    });
    assert.equal(px.w, Math.round(px.cw * px.dpr));
    assert.equal(px.h, Math.round(240 * px.dpr));
    assert.ok(px.painted > 2000, 'the chart has ink: ' + px.painted);
    await screenshot(page, 'history');
  });

  test('clearing asks first and empties the table', async () => {
    page.once('dialog', (d) => { assert.equal(d.message(), 'Очистить всю историю тестов?'); d.dismiss(); });
    await page.click('#clearBtn');
    await sleep(300);
    assert.equal((await (await fetch(server.base + '/api/history')).json()).length, 3);
    page.once('dialog', (d) => d.accept());
    await page.click('#clearBtn');
    await page.waitForSelector('#histBody td.empty');
    assert.equal(await page.textContent('#histCount'), '');
    assert.equal((await (await fetch(server.base + '/api/history')).json()).length, 0);
    await postResult(server.base, { device: 'after' });
    await page.click('#refreshBtn');
    await page.waitForFunction(() => document.querySelector('#histCount').textContent === '(1)');
    assert.deepEqual(b.log.errors, []);
  });
});

describe('narrow screens and start-up parameters', () => {
  test('a phone-sized viewport has no horizontal scrolling outside the table', async () => {
    await postResult(server.base, { device: 'a-rather-long-device-name-without-spaces-to-stretch-the-table' });
    const b = await openBrowser({ viewport: { width: 360, height: 740 } });
    try {
      const page = await openPage(b);
      await sleep(300);
      const w = await page.evaluate(() => ({
        doc: document.documentElement.scrollWidth, view: document.documentElement.clientWidth,
        table: document.querySelector('.tblwrap').scrollWidth > document.querySelector('.tblwrap').clientWidth,
        metricsCols: getComputedStyle(document.querySelector('.metrics')).gridTemplateColumns.split(' ').length,
      }));
      assert.ok(w.doc <= w.view, `page is ${w.doc}px wide in a ${w.view}px viewport`);
      assert.equal(w.table, true, 'the table scrolls inside its own box');
      assert.equal(w.metricsCols, 2);
      await screenshot(page, 'phone');
    } finally {
      await b.close();
    }
  });

  test('autostart with device and segment parameters starts a run at once', async () => {
    const b = await openBrowser();
    try {
      const page = await b.page();
      await page.goto(server.base + '/?device=Dev%201&segment=VLAN%2030&autostart=1');
      await page.waitForFunction(() => document.body.classList.contains('testing'));
      const s = await page.evaluate(() => ({
        device: document.querySelector('#device').value, segment: document.querySelector('#segment').value,
        start: document.querySelector('#startBtn').textContent, disabled: document.querySelector('#startBtn').disabled,
        series: document.querySelector('#seriesBtn').disabled, phase: document.querySelector('#gphase').textContent,
        controlsHidden: getComputedStyle(document.querySelector('.controls')).display === 'none',
      }));
      assert.equal(s.device, 'Dev 1');
      assert.equal(s.segment, 'VLAN 30');
      assert.equal(s.start, 'ТЕСТ ИДЁТ…');
      assert.equal(s.disabled, true);
      assert.equal(s.series, true);
      assert.notEqual(s.phase, 'готов');
      assert.equal(s.controlsHidden, true, 'immersive mode hides the controls');
      // a second start while running is ignored
      assert.equal(await page.evaluate(() => runTest(false)), undefined);
    } finally {
      await b.close();
    }
  });

  test('an empty URL parameter keeps the stored value; a failing /api/info is reported in the card', async () => {
    const b = await openBrowser();
    try {
      const page = await b.page();
      await page.goto(server.base + '/');
      await page.evaluate(() => localStorage.setItem('segment', 'kept'));
      await page.route('**/api/info', (route) => route.fulfill({ status: 200, body: 'not json' }));
      await page.goto(server.base + '/?segment=&device=');
      await page.waitForFunction(() => document.querySelector('#ifaces').textContent !== '');
      assert.equal(await page.inputValue('#segment'), 'kept');
      assert.equal(await page.textContent('#ifaces'), 'не удалось получить адреса');
      assert.equal(await page.isVisible('#certBtn'), false);
    } finally {
      await b.close();
    }
  });
});
