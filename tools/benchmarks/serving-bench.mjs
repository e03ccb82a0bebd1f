#!/usr/bin/env node
// The host beside Debian's nginx, serving the same tree with the same reply
// headers, both pinned to the same two cores and measured in alternating
// runs (not a test: prints a table). Started by tools/bench, which builds
// what it names:
//
//   node tools/benchmarks/serving-bench.mjs --exe build/release/revazov
//     --tree assets --tree build/release/generated-assets
//     --clock build/release/bench/startup-clock [--windows-exe F] [--quick]
//     [--only 'TEXT|TEXT']   only the serving rows whose label holds one of
//                            the texts (no tree, start-up or memory figures)
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import {
  chmodSync, closeSync, fsyncSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, readSync, rmSync,
  realpathSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import { dirname, join, relative, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { startHost, testDesktopEnv } from '../../tests/lib/host.mjs';
import { startXvfb } from '../../tests/lib/xvfb.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const wrkScript = join(here, 'wrk-report.lua');
const clockTick = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

// The gate's protective headers; nginx repeats them on every reply.
const protective = [
  ['Cache-Control', 'no-store'],
  ['Referrer-Policy', 'no-referrer'],
  ['X-Frame-Options', 'DENY'],
  ['Permissions-Policy', 'camera=(self), microphone=()'],
  ['Content-Security-Policy', "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; "
    + "img-src 'self' data:; connect-src 'self'; media-src 'self' blob:; worker-src 'self' blob:; "
    + "frame-ancestors 'none'; base-uri 'none'"],
];

function parseArgs(argv) {
  const opts = { trees: [], quick: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--quick') opts.quick = true;
    else if (a === '--exe') opts.exe = realpathSync(argv[++i]);
    else if (a === '--tree') opts.trees.push(resolve(argv[++i]));
    else if (a === '--clock') opts.clock = resolve(argv[++i]);
    else if (a === '--windows-exe') opts.windowsExe = resolve(argv[++i]);
    else if (a === '--only') opts.only = argv[++i];
    else throw new Error(`unknown argument ${a}`);
  }
  if (!opts.exe || !opts.trees.length || !opts.clock) throw new Error('needs --exe, --tree and --clock');
  return opts;
}

// --- cores -----------------------------------------------------------------

function allowedCores() {
  const list = /Cpus_allowed_list:\s*(\S+)/.exec(readFileSync('/proc/self/status', 'utf8'))[1];
  return list.split(',').flatMap((part) => {
    const [a, b = a] = part.split('-').map(Number);
    return Array.from({ length: b - a + 1 }, (_, k) => a + k);
  });
}

// Two cores for the servers; the clients get up to four others, or share
// the servers' when there are none.
function placeCores() {
  const cores = allowedCores();
  const servers = cores.slice(0, 2);
  const rest = cores.slice(2, 6);
  return {
    servers: servers.join(','),
    clients: (rest.length ? rest : cores).join(','),
    clientCount: rest.length || cores.length,
    shared: rest.length === 0,
    total: cores.length,
  };
}

// --- processes ---------------------------------------------------------------

function run(command, args, { env = process.env, input } = {}) {
  return new Promise((resolveRun, reject) => {
    const proc = spawn(command, args, { env, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    proc.stdout.on('data', (d) => out.push(d));
    proc.stderr.on('data', (d) => err.push(d));
    proc.on('error', reject);
    proc.on('close', (code) => {
      const stdout = Buffer.concat(out).toString('utf8');
      const stderr = Buffer.concat(err).toString('utf8');
      if (code !== 0) reject(new Error(`${command} ${args.join(' ')} ended ${code}: ${stderr}`));
      else resolveRun({ stdout, stderr });
    });
    if (input !== undefined) proc.stdin.end(input);
  });
}

// utime + stime of a process, all its threads, in seconds.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / clockTick;
}

function childrenOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

function statusField(pid, name) {
  const m = new RegExp(`^${name}:\\s*(\\d+)`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

// --- the tree ----------------------------------------------------------------

function listFiles(root, dir = root) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    return e.isDirectory() ? listFiles(root, p) : [relative(root, p)];
  });
}

// One folder with the tree as the host carries it: the page's own files and
// the generated ones, linked.
function mergeTree(trees, into) {
  const files = [];
  for (const root of trees) {
    for (const f of listFiles(root)) {
      mkdirSync(dirname(join(into, f)), { recursive: true });
      symlinkSync(join(root, f), join(into, f));
      files.push({ path: f, size: statSync(join(root, f)).size });
    }
  }
  return files.sort((a, b) => a.path.localeCompare(b.path));
}

const urlPath = (f) => (f === 'index.html' ? '/' : `/${f}`);

// --- nginx ---------------------------------------------------------------------

function nginxConf({ dir, root, port }) {
  const quote = (v) => `"${v.replace(/"/g, '\\"')}"`;
  const headers = (extra = []) => [...protective, ...extra]
    .map(([k, v]) => `      add_header ${k} ${quote(v)} always;`).join('\n');
  // Run as whoever runs the benchmark; root's workers would otherwise drop to nobody.
  const user = process.getuid() === 0 ? `user ${os.userInfo().username};\n` : '';
  return `${user}daemon off;
master_process on;
worker_processes 2;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 20s;
  keepalive_requests 100000000;
  # A Range of a thousand parts is a head of about 9 KB, which the host takes.
  large_client_header_buffers 4 16k;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  types {
    "text/html; charset=utf-8" html;
    "text/css; charset=utf-8" css;
    "text/javascript; charset=utf-8" mjs js;
    image/png png;
    application/wasm wasm;
  }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:${port};
    root ${root};
    location / {
${headers()}
    }
    location = /alive {
${headers()}
      return 204;
    }
    location = /control {
      default_type "text/plain; charset=utf-8";
${headers([['X-Content-Type-Options', 'nosniff']])}
      return 429 "cooldown\\n";
    }
  }
}
`;
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolvePort(port));
    });
  });
}

function get(port, host, path, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolveGet, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, method, agent: false, headers: { Host: host, ...headers } }, (res) => {
      let size = 0;
      res.on('data', (d) => { size += d.length; });
      res.on('end', () => resolveGet({ status: res.statusCode, headers: res.headers, size }));
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error(`${path}: no reply`)));
    req.end(body);
  });
}

async function startNginx({ dir, root, cores }) {
  const port = await freePort();
  const conf = join(dir, 'nginx.conf');
  writeFileSync(conf, nginxConf({ dir, root, port }));
  const proc = spawn('taskset', ['-c', cores, 'nginx', '-p', `${dir}/`, '-e', `${dir}/error.log`, '-c', conf],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  proc.stderr.on('data', (d) => { errors += d; });
  const exited = new Promise((r) => proc.once('exit', r));
  const host = `127.0.0.1:${port}`;
  const deadline = Date.now() + 10_000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`nginx ended: ${errors}${readFileSync(join(dir, 'error.log'), 'utf8')}`);
    const reply = await get(port, host, '/alive').catch(() => null);
    if (reply?.status === 204) break;
    if (Date.now() > deadline) throw new Error('nginx did not answer within 10 s');
    await sleep(20);
  }
  return {
    name: 'nginx',
    port,
    host,
    origin: `http://${host}`,
    token: '0'.repeat(64),
    pids: () => [proc.pid, ...childrenOf(proc.pid)],
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
}

// The host, pinned, on its own display, its launch URL learnt from the
// stand-in opener. The wrapper execs, so its pid is the host's.
async function startPinnedHost({ exe, dir, cores, display }) {
  const wrapper = join(dir, 'pinned-host');
  writeFileSync(wrapper, `#!/bin/sh\nexec taskset -c ${cores} '${exe}'\n`);
  chmodSync(wrapper, 0o755);
  process.env.REVAZOV_EXE = wrapper;
  const host = await startHost({ display });
  return { name: 'host', ...host, pids: () => [host.proc.pid] };
}

// --- clients -------------------------------------------------------------------

const controlHeaders = (server) => ({
  Origin: server.origin,
  'X-Revazov-Session': server.token,
  'Content-Type': 'text/plain;charset=UTF-8',
});

async function wrk(server, cores, { path, connections, seconds, method = 'GET', body = '', headers = {}, pipeline = 1 }) {
  const threads = Math.min(connections, cores.clientCount);
  const cpuBefore = server.pids().reduce((s, pid) => s + cpuSeconds(pid), 0);
  const { stdout } = await run('taskset', ['-c', cores.clients, 'wrk', '-t', String(threads), '-c', String(connections),
    '-d', `${seconds}s`, '--timeout', '5s', '-s', wrkScript, `http://${server.host}${path}`], {
    env: {
      ...process.env,
      BENCH_METHOD: method,
      BENCH_BODY: body,
      BENCH_HEADERS: Object.entries(headers).map(([k, v]) => `${k}: ${v}`).join('\n'),
      BENCH_PIPELINE: String(pipeline),
    },
  });
  const cpu = server.pids().reduce((s, pid) => s + cpuSeconds(pid), 0) - cpuBefore;
  const r = JSON.parse(stdout.trim().split('\n').pop());
  const secondsRun = r.durationUs / 1e6;
  return {
    rps: r.requests / secondsRun,
    p50: r.p50Us,
    p99: r.p99Us,
    cpu: (cpu * 1e6) / r.requests,
    mbps: r.bytes / secondsRun / 1e6,
    requests: r.requests,
    statusErrors: r.statusErrors,
    socketErrors: r.socketErrors,
  };
}

// Each client fetches the whole tree `times` times over one keep-alive
// connection; the figure is the slowest client's time per fetch, from
// curl's own transfer times (its start-up is left out).
async function fetchTree(server, cores, files, { clients, times }) {
  const args = ['-s', '--noproxy', '*', '-w', '%{http_code} %{size_download} %{time_total}\n'];
  for (let t = 0; t < times; t++) {
    for (const f of files) args.push('-o', '/dev/null', `http://${server.host}${urlPath(f.path)}`);
  }
  const results = await Promise.all(Array.from({ length: clients }, () => run('taskset', ['-c', cores.clients, 'curl', ...args])));
  const expected = files.reduce((s, f) => s + f.size, 0) * times;
  let slowest = 0;
  for (const { stdout } of results) {
    const lines = stdout.trim().split('\n').map((l) => l.split(' '));
    const bytes = lines.reduce((s, l) => s + Number(l[1]), 0);
    if (lines.some((l) => l[0] !== '200') || bytes !== expected) {
      throw new Error(`${server.name}: the tree came back wrong (${bytes} of ${expected} bytes)`);
    }
    slowest = Math.max(slowest, lines.reduce((s, l) => s + Number(l[2]), 0));
  }
  return { ms: (slowest * 1000) / times };
}

// --- figures -------------------------------------------------------------------

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function serveCases(largestWasm) {
  const start = Math.floor((largestWasm.size - 65536) / 2);
  const range = `bytes=${start}-${start + 65535}`;
  const alive = { path: '/alive' };
  const control = (server) => ({ path: '/control', method: 'POST', body: 'play', headers: controlHeaders(server) });
  return [
    { label: 'GET /alive, 1 connection', connections: 1, request: () => alive, show: ['rps', 'p50', 'p99', 'cpu'] },
    { label: 'GET /alive, 50 connections', connections: 50, request: () => alive, show: ['rps', 'p50', 'p99', 'cpu'] },
    { label: 'POST /control → 429, 1 connection', connections: 1, request: control, show: ['rps', 'p50', 'p99', 'cpu'], control: true },
    { label: 'POST /control → 429, 50 connections', connections: 50, request: control, show: ['rps', 'p50', 'p99', 'cpu'], control: true },
    { label: `64 KiB range mid ${largestWasm.path}, 50 connections`, connections: 50, request: () => ({ path: `/${largestWasm.path}`, headers: { Range: range } }), show: ['rps', 'p50', 'cpu'] },
    { label: '/vision_bundle.mjs, 50 connections', connections: 50, request: () => ({ path: '/vision_bundle.mjs' }), show: ['mbps', 'cpu'] },
    ...[1, 10, 100, 1000].map((n) => ({
      label: `${n} one-byte range${n > 1 ? 's' : ''} of ${largestWasm.path}, 50 connections`,
      connections: 50,
      request: () => ({ path: `/${largestWasm.path}`, headers: { Range: oneByteRanges(n) } }),
      show: ['rps', 'cpu'],
      // Past its bound of ranges the host answers 416.
      refusedBy: n > 100 ? ['host'] : [],
    })),
  ];
}

// n one-byte ranges, every other byte from the start: no two adjoin.
const oneByteRanges = (n) => `bytes=${Array.from({ length: n }, (_, i) => `${2 * i}-${2 * i}`).join(',')}`;

// The heartbeat's latency while `clients` connections each keep `pipeline`
// requests of n one-byte ranges in flight: one GET /alive on a fresh
// connection each 50 ms, as the page's heartbeat comes.
async function heartbeatUnderRanges(server, cores, largestWasm, { n, clients, pipeline, seconds }) {
  const load = wrk(server, cores, {
    path: `/${largestWasm.path}`, headers: { Range: oneByteRanges(n) }, connections: clients, seconds, pipeline,
  });
  const times = [];
  const until = Date.now() + seconds * 1000 - 200;
  await sleep(200);
  while (Date.now() < until) {
    const t0 = process.hrtime.bigint();
    const r = await get(server.port, server.host, '/alive');
    if (r.status !== 204) throw new Error(`${server.name}: /alive answered ${r.status} under load`);
    times.push(Number(process.hrtime.bigint() - t0) / 1e3);
    await sleep(50);
  }
  const m = await load;
  return { alive50: median(times), alive90: [...times].sort((a, b) => a - b)[Math.floor(times.length * 0.9)], rps: m.rps };
}

const units = {
  rps: ['requests/s', (v) => v.toFixed(0)],
  p50: ['p50 µs', (v) => v.toFixed(0)],
  p99: ['p99 µs', (v) => v.toFixed(0)],
  cpu: ['CPU µs/request', (v) => v.toFixed(2)],
  mbps: ['MB/s', (v) => v.toFixed(0)],
  ms: ['ms per fetch', (v) => v.toFixed(1)],
  alive50: ['GET /alive p50 µs', (v) => v.toFixed(0)],
  alive90: ['GET /alive p90 µs', (v) => v.toFixed(0)],
};

// Replies of both servers side by side, so the comparison is of like with like.
async function sameReplies(host, nginx, files) {
  const diffs = [];
  const probes = [
    { path: '/', opts: {} },
    { path: '/vision_bundle.mjs', opts: {} },
    { path: `/${files.find((f) => f.path.endsWith('.wasm')).path}`, opts: { headers: { Range: 'bytes=0-9' } } },
    { path: '/alive', opts: {} },
    { path: '/control', opts: (s) => ({ method: 'POST', body: 'play', headers: controlHeaders(s) }) },
  ];
  for (const { path, opts } of probes) {
    const a = await get(host.port, host.host, path, typeof opts === 'function' ? opts(host) : opts);
    const b = await get(nginx.port, nginx.host, path, typeof opts === 'function' ? opts(nginx) : opts);
    for (const name of ['content-type', 'content-length', ...protective.map(([k]) => k.toLowerCase())]) {
      if (a.headers[name] !== b.headers[name]) diffs.push(`${path} ${name}: host ${a.headers[name]} / nginx ${b.headers[name]}`);
    }
    if (a.status !== b.status || a.size !== b.size) diffs.push(`${path}: host ${a.status} ${a.size} B / nginx ${b.status} ${b.size} B`);
  }
  return diffs;
}

// Private memory of the host beyond the tree it carries: the pages of the
// tree it has touched are clean pages of its own executable file (the page
// cache's, dropped and re-read at will), counted as private only because no
// other process maps them. They are found through pagemap over the tree's
// address range and taken off.
function hostMemory(pid, exe) {
  const symbols = execFileSync('nm', ['--defined-only', exe], { encoding: 'utf8', maxBuffer: 64 << 20 })
    .split('\n').map((l) => l.split(' ')).filter((f) => /^revazov_served_tree_\d+(_end)?$/.test(f[2] ?? ''))
    .map((f) => BigInt(`0x${f[0]}`));
  const maps = readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n').filter((l) => l.endsWith(` ${exe}`));
  const base = BigInt(`0x${maps.find((l) => l.split(/\s+/)[2] === '00000000').split('-')[0]}`);
  const page = 4096n;
  const lo = (base + symbols.reduce((a, b) => (a < b ? a : b))) / page;
  const hi = (base + symbols.reduce((a, b) => (a > b ? a : b)) + page - 1n) / page;
  const count = Number(hi - lo);
  const entries = Buffer.alloc(count * 8);
  const fd = openSync(`/proc/${pid}/pagemap`, 'r');
  try {
    readSync(fd, entries, 0, entries.length, Number(lo * 8n));
  } finally {
    closeSync(fd);
  }
  let present = 0;
  for (let i = 0; i < count; i++) if (entries.readBigUInt64LE(i * 8) >> 63n) present++;
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s*(\\d+) kB`, 'm').exec(rollup)[1]);
  const treeKb = (present * 4096) / 1024;
  return {
    hwmKb: statusField(pid, 'VmHWM'),
    rssAnonKb: statusField(pid, 'RssAnon'),
    privateDirtyKb: kb('Private_Dirty'),
    privateCleanKb: kb('Private_Clean'),
    treeKb,
    beyondTreeKb: kb('Private_Dirty') + kb('Private_Clean') - treeKb,
    threads: statusField(pid, 'Threads'),
  };
}

async function startupTimes(opts, cores, display, dir, rounds) {
  const standin = join(dir, 'standin');
  mkdirSync(standin);
  const fifo = join(standin, 'url');
  execFileSync('mkfifo', [fifo]);
  const opener = join(standin, 'xdg-open');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" > '${fifo}'\n`);
  chmodSync(opener, 0o755);
  const env = { ...testDesktopEnv(process.env), PATH: `${standin}:${process.env.PATH}`, DISPLAY: display };
  const host = [];
  const floor = [];
  const per = 20 / rounds;
  const clock = async (args) => (await run('taskset', ['-c', cores.servers, opts.clock, fifo, String(per), ...args], { env }))
    .stdout.trim().split('\n').map((us) => Number(us) / 1000);
  for (let r = 0; r < rounds; r++) {
    host.push(...await clock([opts.exe]));
    floor.push(...await clock([opener, `http://127.0.0.1:1/#${'0'.repeat(64)}`]));
  }
  return { host: median(host), floor: median(floor) };
}

function exeSizes(opts, treeBytes, dir) {
  const rows = [];
  const stripped = join(dir, 'revazov.stripped');
  execFileSync('strip', ['-o', stripped, opts.exe]);
  rows.push(['native (release)', statSync(opts.exe).size]);
  rows.push(['native, stripped', statSync(stripped).size]);
  if (opts.windowsExe) {
    try {
      rows.push(['Windows revazov.exe', statSync(opts.windowsExe).size]);
    } catch {
      rows.push(['Windows revazov.exe', NaN]);
    }
  }
  return rows.map(([name, size]) => ({ name, size, without: size - treeBytes }));
}

// --- main ----------------------------------------------------------------------

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const cores = placeCores();
  const seconds = opts.quick ? 1 : 2;
  const rounds = opts.quick ? 1 : 3;
  const began = Date.now();
  const dir = mkdtempSync(join(os.tmpdir(), 'revazov-bench-'));
  const opened = [];
  try {
    const root = join(dir, 'tree');
    const files = mergeTree(opts.trees, root);
    const treeBytes = files.reduce((s, f) => s + f.size, 0);
    const largestWasm = files.filter((f) => f.path.endsWith('.wasm')).sort((a, b) => b.size - a.size)[0];

    const x = await startXvfb();
    opened.push(() => x.stop());
    const nginxDir = join(dir, 'nginx');
    mkdirSync(nginxDir);
    const nginx = await startNginx({ dir: nginxDir, root, cores: cores.servers });
    opened.push(() => nginx.stop());
    const host = await startPinnedHost({ exe: opts.exe, dir, cores: cores.servers, display: x.display });
    opened.push(() => host.stop());
    // One injected key, so the cooldown is on for the 429 path: the same
    // word keeps it on, one key each 800 ms.
    const first = await get(host.port, host.host, '/control', { method: 'POST', body: 'play', headers: controlHeaders(host) });
    if (first.status !== 204) throw new Error(`the first play was answered ${first.status}`);
    const diffs = await sameReplies(host, nginx, files);

    const servers = [host, nginx];
    const results = new Map();
    const note = (key, server, value) => {
      if (!results.has(key)) results.set(key, { host: [], nginx: [] });
      results.get(key)[server.name].push(value);
    };
    const chosen = (label) => !opts.only || opts.only.split('|').some((t) => label.includes(t));
    const cases = serveCases(largestWasm).filter((c) => chosen(c.label));
    const heartbeats = [100, 1000].map((n) => ({
      label: `GET /alive beside 64 connections pipelining 4 requests of ${n} one-byte ranges`, n,
    })).filter((c) => chosen(c.label));
    let injected = 0;
    for (let r = 0; r < rounds; r++) {
      const order = r % 2 ? [nginx, host] : [host, nginx];
      for (const clients of opts.only ? [] : [1, 4]) {
        for (const s of order) note(`tree${clients}`, s, await fetchTree(s, cores, files, { clients, times: 3 }));
      }
      for (const c of cases) {
        for (const s of order) {
          const m = await wrk(s, cores, { ...c.request(s), connections: c.connections, seconds });
          if (m.socketErrors) throw new Error(`${s.name}, ${c.label}: ${m.socketErrors} socket errors`);
          // 429 is an error reply to wrk. The host answers 204 (a key) once
          // each 800 ms, nginx never.
          let unexpected = c.control ? (s === host ? 0 : m.requests - m.statusErrors) : m.statusErrors;
          if (c.refusedBy?.includes(s.name)) unexpected = 0;
          if (unexpected) throw new Error(`${s.name}, ${c.label}: ${unexpected} unexpected replies`);
          if (c.control && s === host) injected += m.requests - m.statusErrors;
          note(c.label, s, m);
        }
      }
      for (const c of heartbeats) {
        for (const s of order) {
          note(c.label, s, await heartbeatUnderRanges(s, cores, largestWasm, { n: c.n, clients: 64, pipeline: 4, seconds: seconds * 2 }));
        }
      }
    }
    const afterRuns = { threads: statusField(host.proc.pid, 'Threads') };
    await host.stop();
    const ratio = (a, b) => (b ? (a / b).toFixed(2) : '-');
    const out = [];
    const serving = () => {
      for (const c of [...cases, ...heartbeats.map((h) => ({ ...h, show: ['alive50', 'alive90', 'rps'] }))]) {
        const r = results.get(c.label);
        for (const key of c.show) {
          const h = median(r.host.map((m) => m[key]));
          const n = median(r.nginx.map((m) => m[key]));
          out.push(`| ${c.label}: ${units[key][0]} | ${units[key][1](h)} | ${units[key][1](n)} | ${ratio(h, n)} |`);
        }
      }
    };
    if (opts.only) {
      out.push(`${rounds} alternating round(s), ${seconds} s per wrk run; medians`);
      out.push('| figure | host | nginx | host ÷ nginx |');
      out.push('|---|---:|---:|---:|');
      serving();
      console.log(out.join('\n'));
      return;
    }

    const startup = await startupTimes(opts, cores, x.display, dir, opts.quick ? 2 : 4);

    // Memory: a fresh host that has served the tree ten times. A freshly
    // linked executable's pages are dirty in the page cache until written
    // back; flush them so that dirty means the process's own.
    const exeFd = openSync(opts.exe, 'r');
    fsyncSync(exeFd);
    closeSync(exeFd);
    const fresh = await startPinnedHost({ exe: opts.exe, dir, cores: cores.servers, display: x.display });
    opened.push(() => fresh.stop());
    await fetchTree(fresh, cores, files, { clients: 1, times: 10 });
    const memory = hostMemory(fresh.proc.pid, opts.exe);
    await fresh.stop();

    // --- report ---
    const nginxVersion = spawnSync('nginx', ['-v'], { encoding: 'utf8' }).stderr.trim().replace(/^nginx version: /, '');
    out.push(`serving: host (release build) beside ${nginxVersion}`);
    const cpu = os.cpus()[0]?.model ?? '?';
    out.push(`machine: ${cpu}, ${cores.total} cores allowed; servers on cores ${cores.servers}, clients on ${cores.clients}`
      + `${cores.shared ? ' (SHARED with the servers: fewer than 3 cores, figures are the pair under contention)' : ''}`);
    out.push(`${rounds} alternating round(s), ${seconds} s per wrk run; medians; tree of ${files.length} files, ${(treeBytes / 1e6).toFixed(1)} MB`);
    if (diffs.length) out.push(`WARNING, replies differ: ${diffs.join('; ')}`);
    out.push('');
    out.push('| figure | host | nginx | host ÷ nginx |');
    out.push('|---|---:|---:|---:|');
    for (const clients of [1, 4]) {
      const r = results.get(`tree${clients}`);
      const h = median(r.host.map((m) => m.ms));
      const n = median(r.nginx.map((m) => m.ms));
      out.push(`| whole tree, ${clients} client${clients > 1 ? 's' : ''}: ms per fetch | ${units.ms[1](h)} | ${units.ms[1](n)} | ${ratio(h, n)} |`);
    }
    serving();
    out.push('');
    out.push('| host figure | value |');
    out.push('|---|---:|');
    out.push(`| start-up: exec → launch URL at the stand-in opener, median of 20 | ${startup.host.toFixed(2)} ms |`);
    out.push(`| floor: the stand-in opener's own exec → URL, median of 20 | ${startup.floor.toFixed(2)} ms |`);
    out.push(`| start-up above the floor | ${(startup.host - startup.floor).toFixed(2)} ms |`);
    out.push(`| peak RSS (VmHWM) after serving the tree ten times | ${(memory.hwmKb / 1024).toFixed(1)} MiB |`);
    out.push(`| private memory (Private_Dirty + Private_Clean) | ${((memory.privateDirtyKb + memory.privateCleanKb) / 1024).toFixed(1)} MiB |`);
    out.push(`| of which tree pages of the executable touched | ${(memory.treeKb / 1024).toFixed(1)} MiB |`);
    out.push(`| private memory beyond the mapped tree | ${(memory.beyondTreeKb / 1024).toFixed(2)} MiB (dirty ${(memory.privateDirtyKb / 1024).toFixed(2)}, anonymous RSS ${(memory.rssAnonKb / 1024).toFixed(2)}) |`);
    out.push(`| threads (on ${cores.servers.split(',').length} allowed cores) | ${afterRuns.threads} |`);
    out.push(`| keys injected during the 429 runs (one per 800 ms cooldown) | ${injected} |`);
    for (const e of exeSizes(opts, treeBytes, dir)) {
      out.push(`| exe size: ${e.name}, with / without the tree | ${(e.size / 1e6).toFixed(2)} / ${(e.without / 1e6).toFixed(2)} MB |`);
    }
    out.push('');
    out.push(`(serving benchmark: ${((Date.now() - began) / 1000).toFixed(0)} s)`);
    console.log(out.join('\n'));
  } finally {
    for (const stop of opened.reverse()) await stop().catch(() => {});
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`serving-bench: ${e.stack ?? e}`);
  process.exit(1);
});
