// Drives Debian's chromium through the web terminal pages of a container:
// a shell in it (a command typed in the page, its output read back, the
// page closed) and its followed logs. Prints one "PASS <name>" or
// "FAIL <name>: <why>" line per check. Called with a JSON config:
//   node container_pages.js '{"chromium":"/usr/bin/chromium","userDataDir":"/tmp/x",
//     "shell":URL,"logs":URL,"logLines":[...]}'
'use strict';
const puppeteer = require('puppeteer-core');

const cfg = JSON.parse(process.argv[2]);
const results = [];
const timeout = 30000;

function report(name, err) {
  const line = err ? `FAIL ${name}: ${err.message || err}` : `PASS ${name}`;
  results.push(line);
  console.log(line);
}

async function check(name, fn) {
  try {
    await fn();
    report(name);
  } catch (err) {
    report(name, err);
  }
}

async function screen(page) {
  return page.evaluate(() => {
    const t = window.qxdTerminal;
    if (!t) return '';
    const b = t.buffer.active;
    const lines = [];
    for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
    return lines.join('\n');
  });
}

async function waitForText(page, text) {
  const until = Date.now() + timeout;
  let last = '';
  while (Date.now() < until) {
    last = await screen(page);
    if (last.includes(text)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`"${text}" not shown; screen was:\n${last}`);
}

async function openTerminal(browser, url) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 600 });
  const resp = await page.goto(url, { waitUntil: 'load', timeout });
  if (!resp || resp.status() !== 200) throw new Error(`page answered ${resp && resp.status()}`);
  await page.waitForFunction(() => window.qxdOpen === true, { timeout });
  return page;
}

async function main() {
  const browser = await puppeteer.launch({
    executablePath: cfg.chromium,
    userDataDir: cfg.userDataDir,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    await check('container-shell-answers', async () => {
      const page = await openTerminal(browser, cfg.shell);
      await waitForText(page, 'Welcome to the QXD Terminal.');
      // The answer is computed in the container: the typed line alone
      // does not hold it.
      await page.keyboard.type('echo "R=$((6*7))" "H=$(hostname)"\n');
      await waitForText(page, 'R=42 H=');
      if ((await screen(page)).includes('[connection closed]')) throw new Error('the connection closed');
      await page.close();
    });

    await check('container-logs-shown', async () => {
      const page = await openTerminal(browser, cfg.logs);
      await waitForText(page, 'Container logs for container:');
      for (const line of cfg.logLines) await waitForText(page, line);
      await page.close();
    });
  } finally {
    await browser.close();
  }
}

main().then(
  () => process.exit(results.every((l) => l.startsWith('PASS')) ? 0 : 1),
  (err) => {
    console.log(`FAIL browser: ${err.stack || err}`);
    process.exit(1);
  });
