// Starts the real host binary the way a user's desktop would, and learns its
// launch URL from a stand-in browser opener placed first on PATH.
//
// REVAZOV_EXE names the binary; REVAZOV_LAUNCH is "native" (default) or
// "wine" (the Windows executable under Wine, see wine.mjs). REVAZOV_KEEP=1
// keeps, for debugging, what a run would remove: each host's folder with
// what it printed (stdout.txt, stderr.txt) and the Wine prefix; where they
// are is printed to stderr at exit.
import { spawn } from 'node:child_process';
import {
  chmodSync, closeSync, existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { sharedXvfb } from './xvfb.mjs';

export const launchMode = process.env.REVAZOV_LAUNCH ?? 'native';

export const keepAfterRun = (process.env.REVAZOV_KEEP ?? '') !== '' && process.env.REVAZOV_KEEP !== '0';

const kept = [];
// Records a folder left behind for REVAZOV_KEEP, to be named at exit.
export function keptAtExit(what, path) {
  if (kept.length === 0) {
    process.once('exit', () => {
      for (const line of kept) writeSync(2, `REVAZOV_KEEP kept ${line}\n`);
    });
  }
  kept.push(`${what}: ${path}`);
}

export function hostExecutable() {
  const exe = process.env.REVAZOV_EXE;
  if (!exe || !existsSync(exe)) throw new Error('set REVAZOV_EXE to the built host binary');
  return exe;
}

// The environment for a host on a test X server rather than on this
// session's desktop: a Wayland session's variables, inherited from a
// developer's desktop, would make the native host refuse to start.
export function testDesktopEnv(env) {
  const out = { ...env };
  delete out.WAYLAND_DISPLAY;
  delete out.XDG_SESSION_TYPE;
  return out;
}

// browser: "record" (opener succeeds and records the URL) or "fail" (opener
// exits 1, so the desktop reports that no browser could be opened).
// Returns { url, origin, host, port, token, proc, output(), errors(), exited, stop() }.
export async function startHost({ browser = 'record', env = {}, display } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'revazov-host-'));
  const urlFile = join(dir, 'opened-url');
  const opener = join(dir, 'xdg-open');
  writeFileSync(opener, browser === 'fail'
    ? '#!/bin/sh\nexit 1\n'
    : `#!/bin/sh\nprintf '%s\\n' "$1" >> '${urlFile}'\nexit 0\n`);
  chmodSync(opener, 0o755);

  const x = display ? { display } : await sharedXvfb();
  const childEnv = { ...testDesktopEnv(process.env), PATH: `${dir}:${process.env.PATH}`, DISPLAY: x.display, ...env };
  let command = hostExecutable();
  let args = [];
  if (launchMode === 'wine') {
    const { wineCommand } = await import('./wine.mjs');
    const wine = await wineCommand(command, { browser });
    ({ command, args } = wine);
    Object.assign(childEnv, wine.env);
  }
  if (keepAfterRun) keptAtExit(`the host's output (${launchMode}; stdout.txt, stderr.txt)`, dir);
  const launch = () => {
    const proc = spawn(command, args, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    // Written as it comes, so that a host the test never stopped has left
    // its output as well; a retried launch appends to the first one's.
    const logs = keepAfterRun
      ? { stdout: openSync(join(dir, 'stdout.txt'), 'a'), stderr: openSync(join(dir, 'stderr.txt'), 'a') }
      : null;
    proc.stdout.on('data', (d) => {
      out.push(d);
      if (logs) writeSync(logs.stdout, d);
    });
    proc.stderr.on('data', (d) => {
      err.push(d);
      if (logs) writeSync(logs.stderr, d);
    });
    if (logs) {
      proc.once('close', () => {
        closeSync(logs.stdout);
        closeSync(logs.stderr);
      });
    }
    const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    const closed = new Promise((resolve) => proc.once('close', resolve));
    const output = () => Buffer.concat(out).toString('utf8').replace(/\r\n/g, '\n');
    const errors = () => Buffer.concat(err).toString('utf8');
    const stop = async () => {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await exited;
      if (!keepAfterRun) rmSync(dir, { recursive: true, force: true });
    };
    return { proc, output, errors, exited, stop, closed, startedAt: Date.now() };
  };
  let handle = launch();
  if (browser === 'fail') return handle;
  const deadline = Date.now() + 60_000;
  let retried = false;
  while (!existsSync(urlFile) || !readFileSync(urlFile, 'utf8').includes('\n')) {
    const { proc } = handle;
    // Wine's own server, started with the first program of a prefix, ends
    // with its last one; a program started while it is ending exits 1 at
    // once, before any of its code runs. The host never ends silently: every
    // exit of its own says why first.
    if (launchMode === 'wine' && proc.exitCode === 1 && !retried && Date.now() - handle.startedAt < 2000) {
      await handle.closed;  // all it printed is in
      if (handle.output() === '' && handle.errors() === '') {
        retried = true;
        handle = launch();
        continue;
      }
    }
    if (proc.exitCode !== null || Date.now() > deadline) {
      await handle.stop();
      throw new Error(`host did not open a URL (exit ${proc.exitCode}): ${handle.errors()}`);
    }
    await sleep(20);
  }
  const { proc, output, errors, stop } = handle;
  // The banner follows the browser's opening: wait for it too.
  while (!output().includes('\n')) {
    if (proc.exitCode !== null || Date.now() > deadline) {
      await stop();
      throw new Error(`host printed no banner (exit ${proc.exitCode}): ${errors()}`);
    }
    await sleep(20);
  }
  const url = readFileSync(urlFile, 'utf8').split('\n')[0];
  const m = /^http:\/\/(127\.0\.0\.1:(\d+))\/#([0-9a-f]{64})$/.exec(url);
  if (!m) {
    await stop();
    throw new Error(`unexpected launch URL ${JSON.stringify(url)}`);
  }
  return Object.assign(handle, { url, origin: `http://${m[1]}`, host: m[1], port: Number(m[2]), token: m[3] });
}

// Settles as promise does, or fails once ms have passed.
export async function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} within ${ms} ms`)), ms); });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}
