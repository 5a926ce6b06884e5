// Drives Debian's chromium through the web terminal pages of a container:
// a shell in it (a command typed in the page, its output read back, the
// page closed) and its followed logs. Prints one "PASS <name>" or
// "FAIL <name>: <why>" line per check. Called with a JSON config:
//   node container_pages.js '{"chromium":"/usr/bin/chromium","userDataDir":"/tmp/x",
//     "shell":URL,"logs":URL,"logLines":[...]}'
'use strict';
const pages = require('./pages');

const cfg = JSON.parse(process.argv[2]);
const timeout = 30000;
const { check, screen, waitForText, openTerminal, run } = pages(timeout);

run(cfg, async (browser) => {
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
});
