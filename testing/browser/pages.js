// What the page scripts share: one "PASS <name>" or "FAIL <name>: <why>"
// line per check, the terminal's screen read back, and chromium launched
// headless. timeout bounds each wait on a page, in ms.
'use strict';
const puppeteer = require('puppeteer-core');

module.exports = function pages(timeout) {
  const results = [];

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

  // The terminal's whole buffer as text lines.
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

  function launch(cfg) {
    return puppeteer.launch({
      executablePath: cfg.chromium,
      userDataDir: cfg.userDataDir,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  }

  // Runs main(browser) and exits 0 only when every check passed.
  function run(cfg, main) {
    (async () => {
      const browser = await launch(cfg);
      try {
        await main(browser);
      } finally {
        await browser.close();
      }
    })().then(
      () => process.exit(results.every((l) => l.startsWith('PASS')) ? 0 : 1),
      (err) => {
        console.log(`FAIL browser: ${err.stack || err}`);
        process.exit(1);
      });
  }

  return { check, screen, waitForText, openTerminal, run };
};
