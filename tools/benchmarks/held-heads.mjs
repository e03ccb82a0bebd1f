// Benchmark (prints figures, asserts nothing): the host's memory per
// connection while it writes a reply that its client never reads, for
// several kinds of request head asking for the largest file:
//   plain    the request line and Host;
//   long     one field as long as the header block limit allows;
//   fields   as many empty fields ("a:") as the header block limit allows;
//   bound    as many fields as the host accepts, all empty but Host;
//   ranges   as many one-byte ranges as the header block limit allows.
// Each kind runs on a fresh host: N connections send their head, take the
// first bytes of the reply (its status line) and read no more, so the
// host's write waits on a full socket. The figure is the host's resident
// memory with them all open, less what it was before, over N.
//
//   node tools/benchmarks/held-heads.mjs --exe FILE [--wine] [--count N] [--only plain,long,fields,bound,ranges]
// --wine runs a Windows executable under Wine (the figure is then that of
// the Wine process that runs it).
import { readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { basename } from 'node:path';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const { values: opt } = parseArgs({
  options: {
    exe: { type: 'string' },
    wine: { type: 'boolean', default: false },
    count: { type: 'string', default: '2000' },
    fields: { type: 'string', default: '100' },  // the host's bound on header fields
    only: { type: 'string', default: 'plain,long,fields,bound,ranges' },
  },
});
if (!opt.exe) throw new Error('--exe is required');
process.env.REVAZOV_EXE = opt.exe;
if (opt.wine) process.env.REVAZOV_LAUNCH = 'wine';
const { startHost } = await import('../../tests/lib/host.mjs');

const blockLimit = 8192 + 4096;
const path = '/wasm/vision_wasm_internal.wasm';

// The head of each kind, at most blockLimit bytes.
const heads = {
  plain: (H) => `GET ${path} HTTP/1.1\r\nHost: ${H}\r\n\r\n`,
  long: (H) => {
    const base = `GET ${path} HTTP/1.1\r\nHost: ${H}\r\nX-Pad: `;
    return `${base}${'a'.repeat(blockLimit - base.length - 4)}\r\n\r\n`;
  },
  fields: (H) => {
    const base = `GET ${path} HTTP/1.1\r\nHost: ${H}\r\n`;
    return `${base}${'a:\r\n'.repeat(Math.floor((blockLimit - base.length - 2) / 4))}\r\n`;
  },
  bound: (H) => `GET ${path} HTTP/1.1\r\nHost: ${H}\r\n${'a:\r\n'.repeat(Number(opt.fields) - 1)}\r\n`,
  ranges: (H) => {
    const base = `GET ${path} HTTP/1.1\r\nHost: ${H}\r\nRange: bytes=0-0`;
    let ranges = '';
    for (let at = 2; base.length + ranges.length + `,${at}-${at}`.length + 4 <= blockLimit; at += 2) {
      ranges += `,${at}-${at}`;
    }
    return `${base}${ranges}\r\n\r\n`;
  },
};

function rssOf(pid) {
  const m = /^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) * 1024 : 0;
}

// The process that runs the host: natively the one started; under Wine the
// one whose command line names the executable (the launcher hands over to it).
function hostPid(h) {
  if (!opt.wine) return h.proc.pid;
  const name = basename(opt.exe).toLowerCase();
  let best;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = readFileSync(`/proc/${entry}/cmdline`, 'utf8').toLowerCase();
      if (!cmd.includes(name)) continue;
      const env = readFileSync(`/proc/${entry}/environ`, 'utf8');
      if (!env.includes(h.winePrefixTag)) continue;
      const rss = rssOf(entry);
      if (!best || rss > best.rss) best = { pid: entry, rss };
    } catch {
      // gone, or not ours
    }
  }
  if (!best) throw new Error('no Wine process runs the host');
  return best.pid;
}

// A connection that takes the reply's first bytes and then reads no more.
function holdOpen(port, bytes) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    const conn = { socket, status: 'none', closed: false };
    socket.once('data', (d) => {
      conn.status = d.toString('latin1', 9, 12);
      socket.pause();
    });
    socket.on('close', () => { conn.closed = true; });
    socket.on('error', () => { conn.closed = true; });
    socket.once('connect', () => {
      socket.write(bytes);
      resolve(conn);
    });
  });
}

function tally(conns) {
  const seen = new Map();
  for (const c of conns) {
    const key = `${c.status}${c.closed ? ' closed' : ''}`;
    seen.set(key, (seen.get(key) ?? 0) + 1);
  }
  return [...seen].map(([k, n]) => `${k}: ${n}`).join(', ');
}

async function measure(kind, count) {
  const h = await startHost();
  if (opt.wine) h.winePrefixTag = `WINEPREFIX=${(await import('../../tests/lib/wine.mjs').then((w) => w.winePrefix())).prefix}`;
  const conns = [];
  try {
    const pid = hostPid(h);
    const head = heads[kind](h.host);
    // A few first, so what every connection's first use sets up (thread
    // arenas, the file's pages) is in the baseline, not in the figure.
    const warm = await Promise.all(Array.from({ length: 20 }, () => holdOpen(h.port, head)));
    await sleep(1000);
    for (const c of warm) c.socket.destroy();
    await sleep(2000);
    const before = rssOf(pid);
    const started = Date.now();
    for (let i = 0; i < count; i += 100) {
      conns.push(...await Promise.all(Array.from({ length: Math.min(100, count - i) }, () => holdOpen(h.port, head))));
    }
    const opening = Date.now() - started;
    // Until each has its reply under way (or was closed), within the write
    // limit of the first.
    while (conns.some((c) => c.status === 'none' && !c.closed) && Date.now() - started < 30_000) await sleep(100);
    const answering = Date.now() - started;
    await sleep(1000);
    const held = rssOf(pid);
    const per = (held - before) / count;
    console.log(`${kind.padEnd(6)} head ${String(Buffer.byteLength(head)).padStart(5)} B: ${count} connections `
      + `(opened in ${opening} ms, answered in ${answering} ms) +${((held - before) / 1048576).toFixed(1)} MB, `
      + `${(per / 1024).toFixed(1)} KB per connection; replies ${tally(conns)}`);
  } finally {
    for (const c of conns) c.socket.destroy();
    await h.stop();
  }
}

console.log(`host ${opt.wine ? 'under Wine' : 'native'} (${opt.exe})`);
for (const kind of opt.only.split(',')) await measure(kind, Number(opt.count));
process.exit(0);
