// The native desktop as the suites drive it: control requests as the page
// sends them, and the key-logging fixture window (tests/fixtures/x11/keylog.c)
// that records the keys the host injects.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { hostExecutable, testDesktopEnv } from './host.mjs';

// The host refuses a second injection within 800 ms of the last one.
export const pastCooldown = 850;

// One request with exactly the headers the page's own origin would send.
export function request(host, { method = 'GET', path = '/', body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1',
      port: host.port,
      method,
      path,
      agent: false,
      headers: { Host: host.host, ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.setTimeout(10_000, () => req.destroy(new Error(`${method} ${path}: no reply`)));
    req.end(body);
  });
}

export function control(host, word) {
  return request(host, {
    method: 'POST',
    path: '/control',
    body: word,
    headers: {
      Origin: host.origin,
      'X-Revazov-Session': host.token,
      'Content-Type': 'text/plain;charset=UTF-8',
      'Content-Length': String(Buffer.byteLength(word)),
    },
  });
}

export function keylogPath() {
  const path = process.env.REVAZOV_KEYLOG;
  if (!path || !existsSync(path)) throw new Error('set REVAZOV_KEYLOG to the built keylog fixture');
  return path;
}

// Runs a program to its end; resolves { code, signal, stdout, stderr }.
export function run(command, args, env = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('error', reject);
    proc.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}

// Keycodes that give keysym unshifted on display.
export async function keycodesOf(display, keysym) {
  const r = await run(keylogPath(), ['--keycodes', keysym], { DISPLAY: display });
  if (r.code !== 0) throw new Error(`keylog --keycodes failed: ${r.stderr}`);
  return r.stdout.split('\n').filter(Boolean).map(Number);
}

// A fixture window of class windowClass, resolved once it is in front the
// way `front` says ("both", "focus" or "active", see keylog.c); fullScreen
// records it as shown full screen.
export async function startKeylog(windowClass, { display, front = 'both', child = false, fullScreen = false, unbind = [] } = {}) {
  const args = ['--front', front];
  if (child) args.push('--child');
  if (fullScreen) args.push('--fullscreen');
  for (const keysym of unbind) args.push('--unbind', keysym);
  args.push(windowClass);
  const proc = spawn(keylogPath(), args, { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  let errors = '';
  proc.stdout.on('data', (d) => { text += d; });
  proc.stderr.on('data', (d) => { errors += d; });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  let taken = 0;
  const all = () => text.split('\n').filter(Boolean).slice(1);
  const log = {
    proc,
    // The keys received since the last take().
    take() {
      const lines = all();
      const fresh = lines.slice(taken);
      taken = lines.length;
      return fresh;
    },
    // Waits until count more keys have arrived (or 5 s passed) and takes them.
    async next(count) {
      const deadline = Date.now() + 5_000;
      while (all().length - taken < count && Date.now() < deadline) await sleep(10);
      return log.take();
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
  const deadline = Date.now() + 10_000;
  while (!text.startsWith('ready\n')) {
    if (proc.exitCode !== null || Date.now() > deadline) {
      await log.stop();
      throw new Error(`keylog ${windowClass} did not get ready: ${errors}`);
    }
    await sleep(10);
  }
  return log;
}

// The host with a browser opener of our own: opener is the body of a shell
// script in which $DIR names a scratch folder. env replaces the host's
// environment entries (undefined removes one). Returns { dir, proc,
// stdout(), stderr(), ended, cleanup() }; ended resolves { code, signal }.
export function spawnWithOpener(opener, env = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'revazov-opener-'));
  const script = join(dir, 'xdg-open');
  writeFileSync(script, `#!/bin/sh\nDIR='${dir}'\n${opener}\n`);
  chmodSync(script, 0o755);
  const childEnv = { ...testDesktopEnv(process.env), PATH: `${dir}:${process.env.PATH}` };
  for (const [name, value] of Object.entries(env)) {
    if (value === undefined) delete childEnv[name];
    else childEnv[name] = value;
  }
  const proc = spawn(hostExecutable(), [], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  const ended = new Promise((resolve) => proc.once('close', (code, signal) => resolve({ code, signal })));
  return {
    dir,
    proc,
    stdout: () => stdout,
    stderr: () => stderr,
    ended,
    async cleanup() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await ended;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export { within } from './host.mjs';
