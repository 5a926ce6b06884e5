#!/usr/bin/node
// One scenario of dockerode against an engine address:
//
//   nodeclient.js HOST TAG IMAGE
//
// Prints one JSON line per step: {"step", "ms", "result"}, as pyclient.py
// does; the driver compares two runs. TAG keeps their objects apart.
'use strict';
const path = require('path');
const Docker = require(path.join(__dirname, '..', 'node_modules', 'dockerode'));

const [host, tag, image] = process.argv.slice(2);
const name = `e2e-${tag}-node`;
const side = `e2e-${tag}-side`;
const ours = 'cloud.quorvane.'; // the program's own labels, a documented rewrite

function client() {
  if (host.startsWith('unix://')) return new Docker({socketPath: host.slice('unix://'.length)});
  const u = new URL(host.replace(/^tcp:/, 'http:'));
  return new Docker({host: u.hostname, port: Number(u.port), protocol: 'http'});
}

function emit(step, ms, result) {
  const keys = (v) => (v && typeof v === 'object' && !Array.isArray(v)
    ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, keys(v[k])])) : v);
  console.log(JSON.stringify({ms: Math.round(ms * 10) / 10, result: keys(result) ?? null, step}));
}

async function timed(step, fn, shape = (r) => r) {
  const t = performance.now();
  let out;
  try {
    out = shape(await fn());
  } catch (e) {
    out = {error: e.json ? e.json.message : String(e.message), status: e.statusCode};
  }
  emit(step, performance.now() - t, out);
  return out;
}

function demux(raw) {
  const out = {1: [], 2: []};
  let i = 0;
  while (i + 8 <= raw.length) {
    const kind = raw[i]; const size = raw.readUInt32BE(i + 4);
    (out[kind] || (out[kind] = [])).push(raw.subarray(i + 8, i + 8 + size));
    i += 8 + size;
  }
  return {rest: raw.length - i, stderr: Buffer.concat(out[2]).toString(), stdout: Buffer.concat(out[1]).toString()};
}

async function main() {
  const d = client();
  await timed('ping', () => d.ping(), (r) => r.toString());
  await timed('version', () => d.version(), (v) => ({
    ApiVersion: v.ApiVersion, Arch: v.Arch, KernelVersion: v.KernelVersion, MinAPIVersion: v.MinAPIVersion,
    Os: v.Os, Version: v.Version}));

  // The event stream of this run's objects, from before the create to the destroy.
  const events = [];
  let endedAt = 0;
  const stream = await d.getEvents({filters: {label: [`e2e.side=${side}`]}});
  const ended = new Promise((resolve) => {
    let buf = '';
    stream.on('data', (chunk) => {
      buf += chunk.toString();
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl); buf = buf.slice(nl + 1);
        if (!line.trim()) continue;
        const e = JSON.parse(line);
        if (e.Type !== 'container') continue;
        events.push(e.Action || e.status);
        if (e.Action === 'destroy' || e.Action === 'remove') {
          endedAt = performance.now();
          resolve(true);
        }
      }
    });
    stream.on('end', () => resolve(false));
    setTimeout(() => resolve(false), 30000);
  });

  await timed('create', () => d.createContainer({
    Image: image, name, Cmd: ['sh', '-c', 'read x; echo got $x; echo err >&2; exit 4'], OpenStdin: true,
    StdinOnce: true, AttachStdin: true, AttachStdout: true, AttachStderr: true, Labels: {'e2e.side': side}}),
  () => 'created');
  const c = d.getContainer(name);

  let t = performance.now();
  const att = await c.attach({stream: true, stdin: true, stdout: true, stderr: true, hijack: true});
  emit('attach', performance.now() - t, 'attached');
  const chunks = [];
  const attached = new Promise((resolve) => {
    att.on('data', (b) => chunks.push(b));
    att.on('end', resolve);
    att.on('close', resolve);
  });

  await timed('start', () => c.start(), () => null);
  att.write('hi\n');
  await attached;
  emit('attach output', 0, demux(Buffer.concat(chunks)));

  await timed('wait', () => c.wait(), (r) => ({StatusCode: r.StatusCode}));
  await timed('logs', () => c.logs({stdout: true, stderr: true}), (b) => {
    const o = demux(Buffer.from(b));
    return o.stdout + o.stderr;
  });
  await timed('inspect', () => c.inspect(), (i) => ({
    Cmd: i.Config.Cmd, ExitCode: i.State.ExitCode, Image: i.Config.Image, Name: i.Name, OpenStdin: i.Config.OpenStdin,
    Status: i.State.Status,
    Labels: Object.fromEntries(Object.entries(i.Config.Labels || {}).filter(([k]) => !k.startsWith(ours)))}));
  const removedAt = performance.now();
  await timed('remove', () => c.remove(), () => null);
  const got = await ended;
  emit('events', got ? Math.max(0, endedAt - removedAt) : 30000, events);
  stream.destroy();

  await timed('missing container', () => d.getContainer('e2e-missing').inspect());
  await timed('missing image', () => d.createContainer({Image: 'localhost/e2e-missing:1', Cmd: ['true']}));
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
