// Benchmark, not a test: the browser's own download and upload figures on loopback (headless Chromium,
// START pressed on the page) next to `lanmetrica test` against the same server in the same run, as ratios.
// Run: cd tests/e2e && LM_BINARY=../../build/lanmetrica node bench_browser.mjs
// The page is expected to reach at least half of the native figures.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { openBrowser, serverBinary, startServer } from './support.mjs';

const RUN_LIMIT_MS = 120000;

function parseNative(text) {
  const pick = (label) => {
    const m = text.match(new RegExp(label + ':\\s+([0-9.]+) Mbit/s'));
    if (!m) throw new Error('no ' + label + ' figure in the native output:\n' + text);
    return Number(m[1]);
  };
  return { dl: pick('Download'), ul: pick('Upload') };
}

async function nativeRun(server) {
  const { stdout } = await promisify(execFile)(serverBinary(), ['test', '--server', '127.0.0.1:' + server.port],
    { timeout: RUN_LIMIT_MS });
  return parseNative(stdout);
}

async function browserRun(server) {
  const b = await openBrowser();
  try {
    const page = await b.page();
    await page.goto(server.base + '/');
    await page.waitForFunction(() => document.querySelector('#histBody').children.length > 0);
    const before = (await (await fetch(server.base + '/api/history')).json()).length;
    await page.click('#startBtn');
    await page.waitForFunction(() => document.querySelector('#startBtn').textContent === '▶ СТАРТ' &&
      !document.querySelector('#startBtn').disabled, null, { timeout: RUN_LIMIT_MS });
    const recs = await (await fetch(server.base + '/api/history')).json();
    if (recs.length !== before + 1) throw new Error('the browser run stored no result');
    const streams = await page.evaluate(() => streamCount());
    return { dl: recs[0].download_mbps, ul: recs[0].upload_mbps, streams };
  } finally {
    await b.close();
  }
}

const server = await startServer();
try {
  const native = await nativeRun(server);
  const browser = await browserRun(server);
  const f = (v) => v.toFixed(1).padStart(10);
  console.log('                  download Mbit/s   upload Mbit/s');
  console.log('native test     ' + f(native.dl) + '      ' + f(native.ul));
  console.log('browser (' + String(browser.streams).padStart(2) + ' st)' + f(browser.dl) + '      ' + f(browser.ul));
  console.log('ratio browser/native: download ' + (browser.dl / native.dl).toFixed(3) + ', upload ' +
    (browser.ul / native.ul).toFixed(3) + ' (target >= 0.5)');
} finally {
  await server.stop();
}
