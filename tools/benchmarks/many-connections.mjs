// Benchmark (prints figures, asserts nothing): the host, or the bare server
// of its shape (bare-server.cc), under many connections on loopback:
//   idle     N connections opened and left silent, then ten GET /alive on
//            fresh connections, each given 3 s;
//   busy     1000 keep-alive connections asking /alive twice, three rounds,
//            with a heartbeat on fresh connections every 200 ms beside them;
//   storm    5000 connect-and-reset cycles, 50 at a time, and the accept
//            failures the server printed meanwhile.
//
//   node tools/benchmarks/many-connections.mjs --server host|bare --exe FILE [--wine] [--idle N]
//        [--only idle,busy,storm] [--threads N --accepts N --backoff MS (the bare server's)]
// --wine runs a Windows executable under Wine in a fresh prefix (see
// tests/lib/wine.mjs; TMPDIR decides where it goes).
import { spawn } from 'node:child_process';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const { values: opt } = parseArgs({
  options: {
    server: { type: 'string', default: 'host' },
    exe: { type: 'string' },
    wine: { type: 'boolean', default: false },
    threads: { type: 'string', default: '4' },
    accepts: { type: 'string', default: '1' },
    backoff: { type: 'string', default: '5' },
    idle: { type: 'string', default: '3000' },
    only: { type: 'string', default: 'idle,busy,storm' },
  },
});
if (!opt.exe) throw new Error('--exe is required');
process.env.REVAZOV_EXE = opt.exe;
if (opt.wine) process.env.REVAZOV_LAUNCH = 'wine';
// After the settings above: the helpers read them as they load.
const { exchange, request } = await import('../../tests/lib/raw.mjs');
const { awaitReplies, open } = await import('../../tests/lib/raw-connections.mjs');

// { host, port, errors(), stop() }
async function startServer() {
  if (opt.server === 'host') {
    const { startHost } = await import('../../tests/lib/host.mjs');
    return startHost();
  }
  let command = opt.exe;
  let args = [opt.threads, opt.accepts, opt.backoff];
  let env = process.env;
  if (opt.wine) {
    const { wineCommand } = await import('../../tests/lib/wine.mjs');
    const wine = await wineCommand(opt.exe);
    command = wine.command;
    args = [...wine.args, ...args];
    env = { ...process.env, ...wine.env };
  }
  const proc = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const err = [];
  proc.stderr.on('data', (d) => err.push(d));
  const port = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(Number(text.trim().split(/\s+/)[0]));
    });
    proc.once('exit', (code) => reject(new Error(`bare server ended (${code}): ${Buffer.concat(err)}`)));
  });
  const exited = new Promise((r) => proc.once('exit', r));
  return {
    host: `127.0.0.1:${port}`,
    port,
    errors: () => Buffer.concat(err).toString('utf8'),
    stop: async () => {
      if (proc.exitCode === null) proc.kill('SIGKILL');
      await exited;
    },
  };
}

function summary(values) {
  const s = [...values].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `n=${s.length} median=${at(0.5)} p95=${at(0.95)} max=${s.at(-1)}`;
}

async function alive(s, idle) {
  const started = Date.now();
  const r = await exchange(s.port, request(s.host, { path: '/alive' }), { idle }).catch((e) => ({ text: '', error: e }));
  const ok = /^HTTP\/1\.1 204 /.test(r.text);
  return { ms: Date.now() - started, ok };
}

async function idle(s, count) {
  const started = Date.now();
  const conns = [];
  for (let i = 0; i < count; i += 100) {
    conns.push(...await Promise.all(Array.from({ length: Math.min(100, count - i) }, () => open(s.port))));
  }
  const opening = Date.now() - started;
  const polls = [];
  for (let i = 0; i < 10; i++) polls.push(await alive(s, 3000));
  const shown = polls.map((p) => (p.ok ? `${p.ms}` : `timeout(${p.ms})`)).join(' ');
  console.log(`idle ${count}: opened in ${opening} ms; /alive ms: ${shown}`);
  for (const c of conns) c.socket.destroy();
  await sleep(3500);
  // The same again, with one /alive given all the time it needs: how long
  // the server takes to reach a connection behind the silent ones.
  const again = [];
  for (let i = 0; i < count; i += 100) {
    again.push(...await Promise.all(Array.from({ length: Math.min(100, count - i) }, () => open(s.port))));
  }
  const behind = await alive(s, 30_000);
  console.log(`idle ${count}: a /alive behind them answered after ${behind.ok ? behind.ms : 'no reply in'} ms`);
  for (const c of again) c.socket.destroy();
  await sleep(3500);
}

async function busy(s) {
  const one = request(s.host, { path: '/alive' });
  let running = true;
  const beats = (async () => {
    const seen = [];
    while (running) {
      seen.push(await alive(s, 5000));
      await sleep(200);
    }
    return seen;
  })();
  for (let round = 0; round < 3; round++) {
    const started = Date.now();
    const conns = await Promise.all(Array.from({ length: 1000 }, () => open(s.port)));
    for (const c of conns) c.send(one);
    await Promise.all(conns.map((c) => awaitReplies(c, 1, 30_000)));
    for (const c of conns) c.send(one);
    const replies = await Promise.all(conns.map((c) => awaitReplies(c, 2, 30_000)));
    for (const c of conns) c.socket.destroy();
    const served = replies.filter((r) => r.length === 2 && r.every((x) => x.status === 204)).length;
    console.log(`busy round ${round + 1}: ${served} of 1000 served twice in ${Date.now() - started} ms`);
    await sleep(500);
  }
  running = false;
  const seen = await beats;
  console.log(`busy heartbeat ms: ${summary(seen.map((b) => b.ms))}, failed ${seen.filter((b) => !b.ok).length}`);
}

async function storm(s) {
  const before = s.errors().split(/\r?\n/).filter((l) => /Accept error/.test(l)).length;
  const head = request(s.host, { path: '/alive' });
  const endings = [
    (c) => c.socket.resetAndDestroy(),
    (c) => { c.send(head.slice(0, 20)); c.socket.resetAndDestroy(); },
    (c) => { c.send(head); c.socket.resetAndDestroy(); },
    (c) => c.socket.end(),
  ];
  const started = Date.now();
  let next = 0;
  let refused = 0;
  await Promise.all(Array.from({ length: 50 }, async () => {
    while (next < 5000) {
      const i = next++;
      try {
        const c = await open(s.port);
        endings[i % endings.length](c);
        await c.closed;
      } catch {
        refused++;
      }
    }
  }));
  const took = Date.now() - started;
  await sleep(1500);
  const lines = s.errors().split(/\r?\n/).filter((l) => /Accept error/.test(l)).slice(before);
  // A line tells one failure, and those it says were held back.
  let failures = 0;
  for (const l of lines) {
    const held = /(\d+) more since the last line/.exec(l);
    failures += (held ? Number(held[1]) : 0) + (/; accepting again$/.test(l) ? 0 : 1);
  }
  const kinds = [...new Set(lines.map((l) => l.replace(/^.*Accept error: /, '').replace(/;.*$/, '')))];
  const after = await alive(s, 3000);
  console.log(`storm: 5000 cycles in ${took} ms, ${refused} refused, ${lines.length} accept-error lines `
    + `telling of ${failures} failures ${JSON.stringify(kinds)}; /alive after: ${after.ok ? `${after.ms} ms` : 'failed'}`);
}

const s = await startServer();
try {
  console.log(`${opt.server} ${opt.wine ? 'under Wine' : 'native'} (${opt.exe})`);
  const only = opt.only.split(',');
  if (only.includes('idle')) await idle(s, Number(opt.idle));
  if (only.includes('busy')) await busy(s);
  if (only.includes('storm')) await storm(s);
} finally {
  await s.stop();
}
process.exit(0);
