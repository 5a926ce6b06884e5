// Drives Debian's chromium through the web terminal pages the program
// serves, and prints one "PASS <name>" or "FAIL <name>: <why>" line per
// check. Called by the web terminal's browser test with a JSON config:
//   node terminal_pages.js '{"chromium":"/usr/bin/chromium","userDataDir":"/tmp/x",
//     "agentAddress":"tcp://...","local":URL,"resize":URL,"logs":URL,"logLines":[...],
//     "origin":URL,"unknown":URL,"launch":FILE_URL,"logsAsLocal":URL}'
'use strict';
const http = require('http');
const pages = require('./pages');

const cfg = JSON.parse(process.argv[2]);
const timeout = 20000;
const { check, screen, waitForText, openTerminal, run } = pages(timeout);

// A page of another origin (a server of its own on loopback) that tries the
// terminal's websocket with a key its page load minted.
function foreignServer() {
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!DOCTYPE html><title>elsewhere</title>');
    });
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

function fetchText(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

run(cfg, async (browser) => {
  await check('local-shell-sees-agent', async () => {
    const page = await openTerminal(browser, cfg.local);
    await page.keyboard.type('echo "VH=$VELKOR_HOST"\n');
    await waitForText(page, 'VH=' + cfg.agentAddress);
    const title = await page.title();
    if (!/^Quorvane Desktop Terminal \(\d+\)$/.test(title)) throw new Error(`title ${JSON.stringify(title)}`);
    await page.close();
  });

  await check('resize-reaches-pty', async () => {
    const page = await openTerminal(browser, cfg.resize);
    for (const [w, h] of [[1000, 600], [640, 360]]) {
      const before = await page.evaluate(() => window.qxdTerminal.cols);
      await page.setViewport({ width: w, height: h });
      if (w !== 1000) {
        await page.waitForFunction((c) => window.qxdTerminal.cols !== c, { timeout }, before);
      }
      const size = await page.evaluate(() => [window.qxdTerminal.rows, window.qxdTerminal.cols]);
      const marker = `SZ${w}`;
      await page.keyboard.type(`echo ${marker} $(stty size)\n`);
      await waitForText(page, `${marker} ${size[0]} ${size[1]}`);
    }
    await page.close();
  });

  await check('container-logs-shown', async () => {
    const page = await openTerminal(browser, cfg.logs);
    for (const line of cfg.logLines) await waitForText(page, line);
    await waitForText(page, 'Container logs for container:');
    await page.close();
  });

  await check('launch-page-opens-terminal', async () => {
    // What the desktop hands the browser: a local file that sends it on.
    const page = await browser.newPage();
    await page.setViewport({ width: 1000, height: 600 });
    await page.goto(cfg.launch, { waitUntil: 'load', timeout });
    await page.waitForFunction(() => window.qxdOpen === true, { timeout });
    if (!page.url().startsWith('http://localhost:')) throw new Error(`ended at ${page.url()}`);
    for (const line of cfg.logLines) await waitForText(page, line);
    await page.close();
  });

  await check('url-cannot-change-the-kind', async () => {
    // A logs terminal's URL rewritten to ask for a local shell still
    // shows the container's logs, and no shell reads what is typed.
    const page = await openTerminal(browser, cfg.logsAsLocal);
    await waitForText(page, 'Container logs for container:');
    await page.keyboard.type('echo "SH=$((6*7))"\n');
    await new Promise((r) => setTimeout(r, 500));
    const text = await screen(page);
    if (text.includes('SH=42')) throw new Error('a shell answered');
    await page.close();
  });

  await check('foreign-origin-refused', async () => {
    // The page itself, as the browser gets it after the redirect to the
    // path with its trailing slash: its load mints the key.
    const u = new URL(cfg.origin);
    const got = await fetchText(`http://${u.host}${u.pathname}/${u.search}`);
    const m = /name="qxd-key" content="([0-9a-f]+)"/.exec(got.body);
    if (got.status !== 200 || !m) throw new Error(`no page key (status ${got.status})`);
    const wsURL = `ws://${u.host}${u.pathname}/ws/${m[1]}${u.search}`;
    const srv = await foreignServer();
    try {
      const page = await browser.newPage();
      await page.goto(`http://127.0.0.1:${srv.address().port}/`, { timeout });
      const outcome = await page.evaluate((url) => new Promise((resolve) => {
        const ws = new WebSocket(url);
        ws.onopen = () => resolve('open');
        ws.onerror = () => resolve('refused');
        setTimeout(() => resolve('timeout'), 10000);
      }), wsURL);
      if (outcome !== 'refused') throw new Error(`websocket from another origin: ${outcome}`);
      await page.close();
    } finally {
      srv.close();
    }
  });

  await check('unknown-id-404', async () => {
    const page = await browser.newPage();
    const resp = await page.goto(cfg.unknown, { timeout });
    if (!resp || resp.status() !== 404) throw new Error(`answered ${resp && resp.status()}`);
    await page.close();
  });
});
