// Shared set-up of the browser tests: the real server on free ports in a temporary folder,
// and Debian's Chromium driven by playwright-core with a fresh profile.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '..', '..');
export const ARTIFACTS = path.join(here, 'artifacts');
export const PAGE_FILE = path.join(REPO, 'src', 'web', 'index.html');

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const SERVER_START_MS = 20000;
export const HOST_NAME = 'e2e-host';

export const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

function tcpFree(port) {
  return new Promise((res) => {
    const s = net.createServer();
    s.once('error', () => res(false));
    s.listen(port, '0.0.0.0', () => s.close(() => res(true)));
  });
}
function udpFree(port) {
  return new Promise((res) => {
    const s = dgram.createSocket('udp4');
    s.once('error', () => { s.close(); res(false); });
    s.bind(port, '0.0.0.0', () => s.close(() => res(true)));
  });
}
// A main port P with P+1..P+3 free for TCP and P free for UDP, and four free HTTPS ports above them.
async function pickPorts() {
  for (let attempt = 0; attempt < 100; attempt++) {
    const base = 20000 + Math.floor(Math.random() * 3500) * 10;
    const https = base + 5;
    const tcp = [base, base + 1, base + 2, base + 3, https, https + 1, https + 2, https + 3];
    const ok = (await Promise.all(tcp.map(tcpFree))).every(Boolean) && (await udpFree(base));
    if (ok) return { port: base, httpsPort: https };
  }
  throw new Error('no free ports found');
}

export function serverBinary() {
  return process.env.LM_BINARY || path.join(REPO, 'build', 'lanmetrica');
}

export async function startServer() {
  const binary = serverBinary();
  if (!fs.existsSync(binary)) throw new Error('server binary not found: ' + binary + ' (set LM_BINARY)');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lm-e2e-'));
  const { port, httpsPort } = await pickPorts();
  const env = { ...process.env, HOSTNAME: HOST_NAME };
  delete env.COMPUTERNAME;
  const args = ['--port', String(port), '--https-port', String(httpsPort), '--data', path.join(dir, 'history.json'),
    '--public-ip', '127.0.0.1'];
  const child = spawn(binary, args, { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((res) => child.once('exit', res));
  const base = 'http://127.0.0.1:' + port;
  const until = Date.now() + SERVER_START_MS;
  for (;;) {
    if (child.exitCode !== null) throw new Error('server exited at start-up:\n' + output);
    try {
      const r = await fetch(base + '/ping');
      if (r.ok) break;
    } catch (e) { /* not yet listening */ }
    if (Date.now() > until) { child.kill('SIGKILL'); throw new Error('server did not answer /ping:\n' + output); }
    await sleep(100);
  }
  const info = await (await fetch(base + '/api/info')).json();
  return {
    port, base, info, dir,
    httpsBase: info.https_port ? 'https://127.0.0.1:' + info.https_port : null,
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(t);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A browser context on a fresh profile; every console error, page error and request is recorded.
export async function openBrowser(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lm-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    ignoreHTTPSErrors: true,
    viewport: { width: 1100, height: 900 },
    colorScheme: 'dark',
    ...options,
  });
  const log = { errors: [], requests: [] };
  context.on('request', (r) => log.requests.push(r.url()));
  const watch = (page) => {
    page.on('console', (m) => { if (m.type() === 'error') log.errors.push(m.text()); });
    page.on('pageerror', (e) => log.errors.push(String(e)));
  };
  context.pages().forEach(watch);
  context.on('page', watch);
  return {
    context, log,
    async page() { return context.pages()[0] || context.newPage(); },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name, fullPage = true) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png'), fullPage });
}

// Posts a result the way a client does; fields given override a plain web result.
export async function postResult(base, fields) {
  const body = {
    device: 'dev', segment: 'seg', download_mbps: 100, upload_mbps: 50, ping_ms: 1.5, jitter_ms: 0.2,
    loss_pct: 0, dl_loaded_ms: 2, ul_loaded_ms: 3, bufferbloat_ms: 1.5, method: 'web', user_agent: 'test', client: null,
    ...fields,
  };
  const r = await fetch(base + '/api/result', {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
  });
  if (!r.ok) throw new Error('POST /api/result answered ' + r.status + ': ' + (await r.text()));
  return r.json();
}
