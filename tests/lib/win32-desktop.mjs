// The Windows desktop under Wine as the suites drive it: the Win32 fixture
// program (tests/fixtures/win32/fixture.cc) that records the keys it gets,
// X clicks, and control requests.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { runProgram, wineBinary, winePrefix } from './wine.mjs';

// The host refuses a second injection within 800 ms of the last one.
export const pastCooldown = 850;

export function fixturePath() {
  const path = process.env.REVAZOV_WIN32_FIXTURE;
  if (!path || !existsSync(path)) throw new Error('set REVAZOV_WIN32_FIXTURE to the built win32 fixture (fixture.exe)');
  return path;
}

// A fixture process whose output is read line by line as it comes.
export async function startFixture(args, { env = {} } = {}) {
  const prefix = await winePrefix();
  const proc = spawn(wineBinary, [fixturePath(), ...args], {
    env: { ...process.env, ...prefix.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const lines = [];
  let partial = '';
  let stderr = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (d) => {
    partial += d;
    const parts = partial.split(/\r?\n/);
    partial = parts.pop();
    lines.push(...parts);
  });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    proc,
    lines,
    exited,
    stderr: () => stderr,
    // Waits for a line matching re at index from or later; returns its index.
    async waitFor(re, { from = 0, timeout = 30_000 } = {}) {
      const deadline = Date.now() + timeout;
      for (;;) {
        const i = lines.findIndex((l, n) => n >= from && re.test(l));
        if (i >= 0) return i;
        if (proc.exitCode !== null || Date.now() > deadline) {
          throw new Error(`fixture ${args.join(' ')}: no line like ${re} (exit ${proc.exitCode}): ${lines.join(' | ')} ${stderr}`);
        }
        await sleep(20);
      }
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await exited;
    },
  };
}

// Runs the fixture in one of its one-shot roles: { code, stdout, stderr }.
export async function runFixture(args, env = {}) {
  const prefix = await winePrefix();
  return runProgram(wineBinary, [fixturePath(), ...args], { ...process.env, ...prefix.env, ...env });
}

// A 320×200 window of the given class with its top-left corner at x,y, in
// front once this resolves. Start windows one after the other: Wine keeps
// the active window per process, and windows of processes started together
// may each think they are active, after which a click no longer brings one
// of them to the front.
export async function startWindow(windowClass, x, y) {
  const f = await startFixture(['window', windowClass, String(x), String(y)]);
  await f.waitFor(/^ready$/);
  const window = Object.assign(f, { x, y, windowClass });
  await bringToFront(window);
  return window;
}

// Without a window manager only a click changes which Wine window is in
// front; resolves once the window has both the keyboard focus and the
// foreground, as the host sees it.
export async function bringToFront(window) {
  const { display } = await winePrefix();
  const click = await runProgram('xdotool', ['mousemove', String(window.x + 160), String(window.y + 100), 'click', '1'],
    { ...process.env, DISPLAY: display });
  if (click.code !== 0) throw new Error(`xdotool click failed: ${click.stderr}`);
  const deadline = Date.now() + 30_000;
  const last = (a, b) => window.lines.filter((l) => l === a || l === b).at(-1);
  while (last('active', 'inactive') !== 'active' || last('front', 'back') !== 'front') {
    if (window.proc.exitCode !== null || Date.now() > deadline) {
      throw new Error(`${window.windowClass} did not come to the front: ${window.lines.join(' | ')}`);
    }
    await sleep(20);
  }
}

// Key messages the window logged since index from, as "down 0x27" lines.
export function keysSince(window, from) {
  return window.lines.slice(from).filter((l) => /^(down|up) /.test(l));
}

// One request with the headers the page's own origin sends.
export function control(host, word) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1',
      port: host.port,
      method: 'POST',
      path: '/control',
      agent: false,
      headers: {
        Host: host.host,
        Origin: host.origin,
        'X-Revazov-Session': host.token,
        'Content-Type': 'text/plain;charset=UTF-8',
        'Content-Length': String(Buffer.byteLength(word)),
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.setTimeout(10_000, () => req.destroy(new Error(`control ${word}: no reply`)));
    req.end(word);
  });
}
