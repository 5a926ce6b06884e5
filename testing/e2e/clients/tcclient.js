#!/usr/bin/node
// One scenario of testcontainers against the engine of DOCKER_HOST:
//
//   tcclient.js TAG IMAGE FOLDER
//
// A web container with an exposed port and an HTTP wait, FOLDER bound on
// /data, an exec, its logs and its stop. Prints one JSON line per step as
// nodeclient.js does; exits 1 on the first step that throws.
'use strict';
const path = require('path');
const {GenericContainer, Wait} = require(path.join(__dirname, '..', 'node_modules', 'testcontainers'));

const [tag, image, folder] = process.argv.slice(2);

function emit(step, ms, result) {
  console.log(JSON.stringify({ms: Math.round(ms * 10) / 10, result: result ?? null, step}));
}

async function timed(step, fn, shape = (r) => r) {
  const t = performance.now();
  const r = await fn();
  emit(step, performance.now() - t, shape(r));
  return r;
}

async function main() {
  const started = await timed('start', async () => {
    const c = await new GenericContainer(image)
      .withName(`e2e-${tag}-tc`)
      .withCommand(['sh', '-c', 'echo serving; exec httpd -f -p 80 -h /www'])
      .withExposedPorts(80)
      .withBindMounts([{source: folder, target: '/data', mode: 'rw'}])
      .withWaitStrategy(Wait.forHttp('/index.html', 80).forStatusCode(200))
      .withStartupTimeout(60000)
      .start();
    return c;
  }, (c) => ({name: c.getName(), mapped: Number.isInteger(c.getMappedPort(80))}));
  await timed('page', async () => {
    const r = await fetch(`http://${started.getHost()}:${started.getMappedPort(80)}/index.html`);
    return {status: r.status, body: await r.text()};
  });
  await timed('exec', async () => {
    const r = await started.exec(['sh', '-c', 'cat /data/in.txt; echo from-exec > /data/out.txt; echo err >&2; exit 3']);
    return {exitCode: r.exitCode, stdout: r.stdout, stderr: r.stderr};
  });
  await timed('logs', async () => {
    const stream = await started.logs();
    return await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error('no log line in 30 s')), 30000);
      stream.on('data', (line) => {
        text += line;
        if (text.includes('serving')) {
          clearTimeout(timer);
          stream.destroy();
          resolve(text.trim());
        }
      }).on('error', reject);
    });
  });
  await timed('stop', async () => {
    const stopped = await started.stop({timeout: 1});
    return stopped.getId() === started.getId();
  });
}

main().then(() => process.exit(0), (e) => {
  console.log(JSON.stringify({step: 'error', ms: 0, result: String(e && e.stack || e)}));
  process.exit(1);
});
