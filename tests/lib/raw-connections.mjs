// Shared by the load and fault suites: raw connections held open, replies
// split out of a byte stream, and the checks every host must pass when it
// is stopped.
import assert from 'node:assert/strict';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { launchMode, startHost } from './host.mjs';
import { openDescriptors, sanitizerReports } from './proc.mjs';

export const sanitized = process.env.REVAZOV_SANITIZE === '1';

// Runs body(host) on a fresh host; afterwards the host must have written
// no sanitizer report and, unless it ended already, still be running.
export async function withHost(body, options) {
  const h = await startHost(options);
  try {
    await body(h);
    assert.deepEqual(sanitizerReports(h.errors()), [], h.errors());
  } finally {
    await h.stop();
  }
}

// A connection that gathers everything the server sends. Resolves once
// connected: { socket, text(), bytes(), closed (a promise of the time the
// server's end or reset arrived), send(bytes) }.
export function open(port, { host = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, host);
    const chunks = [];
    let endedAt;
    let markEnd;
    const closed = new Promise((r) => { markEnd = r; });
    const end = () => {
      endedAt ??= Date.now();
      markEnd(endedAt);
    };
    socket.on('data', (d) => chunks.push(d));
    socket.on('end', end);
    socket.on('close', end);
    socket.on('error', end);
    socket.once('connect', () => {
      socket.removeListener('error', reject);
      resolve({
        socket,
        closed,
        bytes: () => Buffer.concat(chunks),
        text: () => Buffer.concat(chunks).toString('latin1'),
        send: (bytes) => socket.write(bytes),
      });
    });
    socket.once('error', reject);
  });
}

// Waits until the connection has received `count` whole replies, or `ms`
// pass, or the server closes it.
export async function awaitReplies(conn, count, ms = 10_000) {
  const deadline = Date.now() + ms;
  let ended = false;
  conn.closed.then(() => { ended = true; });
  while (splitReplies(conn.text()).length < count && !ended && Date.now() < deadline) await sleep(5);
  return splitReplies(conn.text());
}

// Splits a byte stream into replies framed by Content-Length. A trailing
// partial reply is returned with partial: true.
export function splitReplies(text) {
  const out = [];
  let at = 0;
  while (at < text.length) {
    const end = text.indexOf('\r\n\r\n', at);
    if (end < 0) {
      out.push({ partial: true, raw: text.slice(at) });
      break;
    }
    const head = text.slice(at, end);
    const status = /^HTTP\/1\.1 (\d{3}) /.exec(head);
    const length = /\r\ncontent-length: *(\d+)/i.exec(head);
    const bodyLength = length ? Number(length[1]) : 0;
    const body = text.slice(end + 4, end + 4 + bodyLength);
    const reply = { status: status ? Number(status[1]) : NaN, head, body, raw: text.slice(at, end + 4 + bodyLength) };
    if (body.length < bodyLength) reply.partial = true;
    out.push(reply);
    at = end + 4 + bodyLength;
  }
  return out;
}

// The status lines a byte stream holds, wherever they are: a reply that
// ought not to exist shows up here even inside another reply's body.
export function statusLines(text) {
  return [...text.matchAll(/HTTP\/1\.[01] \d{3} /g)].length;
}

export function figures(name, values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  console.log(`${name}: n=${sorted.length} median=${at(0.5)} p95=${at(0.95)} max=${sorted.at(-1)}`);
}

export { within } from './host.mjs';

// The processes that hold a host's sockets: the host itself natively; under
// Wine also the prefix's wineserver, which owns every socket and accepts
// the connections.
export async function socketHolders(h) {
  if (launchMode !== 'wine') return [h.proc.pid];
  const { winePrefix } = await import('./wine.mjs');
  const { prefix } = await winePrefix();
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('wineserver')) continue;
      if (readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`WINEPREFIX=${prefix}`)) return [h.proc.pid, Number(pid)];
    } catch { /* gone, or not ours to read */ }
  }
  throw new Error(`no wineserver for ${prefix}`);
}

export function descriptorsOf(pids) {
  return pids.reduce((n, pid) => n + openDescriptors(pid), 0);
}

// The TCP sockets among them. Under Wine the other sockets, the Unix ones
// between its runtime's threads and the wineserver, come and go with those
// threads, whatever the connections do.
export function socketsOf(pids) {
  const tcp = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of readFileSync(table, 'utf8').split('\n').slice(1)) {
      const inode = line.trim().split(/\s+/)[9];
      if (inode && inode !== '0') tcp.add(inode);
    }
  }
  let n = 0;
  for (const pid of pids) {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m && tcp.has(m[1])) n++;
      } catch { /* closed meanwhile */ }
    }
  }
  return n;
}
