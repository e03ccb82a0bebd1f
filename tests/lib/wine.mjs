// Runs Windows programs under Wine for the tests: one fresh 64-bit prefix
// per test process, made on first use (wineboot takes about ten seconds)
// and removed, with its wineserver, when the process ends. For debugging,
// a WINEDEBUG of the user's own replaces the default "-all", and
// REVAZOV_KEEP=1 (see host.mjs) keeps the prefix, its path printed at exit.
//
// A second prefix without a registered http handler is made only when a
// test asks for a browser that cannot be opened: with it removed the shell
// reports failure, whereas a failing browser program would not be noticed.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { keepAfterRun, keptAtExit } from './host.mjs';
import { sharedXvfb } from './xvfb.mjs';

const httpHandler = 'HKCR\\http\\shell\\open\\command';

// winedbg is disabled so that a crashing program ends instead of waiting
// for a debugger nobody will attach. Wine's own messages are off unless the
// user asks for some: they would bury the tests' output.
export const wineSettings = {
  WINEARCH: 'win64',
  WINEDEBUG: process.env.WINEDEBUG ?? '-all',
  WINEDLLOVERRIDES: 'mscoree,mshtml=;winedbg.exe=d',
};

function which(program) {
  const found = spawnSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' });
  const path = found.stdout.trim();
  if (found.status !== 0 || !path) throw new Error(`${program} is not installed (apt install wine wine64)`);
  return path;
}

export const wineBinary = which('wine');
const wineserverBinary = which('wineserver');

const prefixes = new Map();
const live = new Set();

function cleanUp() {
  for (const prefix of live) {
    spawnSync(wineserverBinary, ['-k'], { env: { ...process.env, ...wineSettings, WINEPREFIX: prefix }, stdio: 'ignore' });
    if (!keepAfterRun) rmSync(prefix, { recursive: true, force: true });
  }
  live.clear();
}

let hooked = false;
function hookExit() {
  if (hooked) return;
  hooked = true;
  process.once('exit', cleanUp);
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(signal, () => {
      cleanUp();
      process.exit(128 + ({ SIGHUP: 1, SIGINT: 2, SIGTERM: 15 })[signal]);
    });
  }
}

// Runs a program to its end: { code, signal, stdout, stderr }.
export function runProgram(command, args, env, { timeout = 120_000 } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    proc.stdout.on('data', (d) => out.push(d));
    proc.stderr.on('data', (d) => err.push(d));
    const timer = setTimeout(() => proc.kill('SIGKILL'), timeout);
    proc.on('error', reject);
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout: Buffer.concat(out).toString('utf8'), stderr: Buffer.concat(err).toString('utf8') });
    });
  });
}

// A new prefix, booted. wineboot under load once failed to find its own
// rundll32 in a fresh prefix (c0000135) and boots a second new one: so a
// failed boot is tried once more, in another new prefix.
async function bootedPrefix(kind, display) {
  let failed = null;
  for (let attempt = 0; attempt < 2; attempt++) {
    const prefix = mkdtempSync(join(tmpdir(), 'revazov-wine-'));
    live.add(prefix);
    if (keepAfterRun) keptAtExit(`the Wine prefix (${kind})`, prefix);
    const env = { ...process.env, DISPLAY: display, ...wineSettings, WINEPREFIX: prefix };
    const boot = await runProgram(which('wineboot'), ['-i'], env);
    if (boot.code === 0) return { prefix, env };
    failed = `wineboot -i failed (${boot.code}): ${boot.stderr}`;
    process.stderr.write(`${failed}\n`);
  }
  throw new Error(failed);
}

async function makePrefix(kind) {
  hookExit();
  const { display } = await sharedXvfb();
  const { prefix, env } = await bootedPrefix(kind, display);
  if (kind === 'no-browser') {
    const removed = await runProgram(wineBinary, ['reg', 'delete', httpHandler, '/f'], env);
    if (removed.code !== 0) throw new Error(`cannot remove ${httpHandler}: ${removed.stderr}`);
  }
  return { prefix, display, env: { DISPLAY: display, ...wineSettings, WINEPREFIX: prefix } };
}

// The prefix of this test process: { prefix, display, env }, where env holds
// the variables a Wine program needs (merge it over process.env).
// kind "no-browser" is the prefix without an http handler.
export function winePrefix(kind = 'default') {
  if (!prefixes.has(kind)) prefixes.set(kind, makePrefix(kind));
  return prefixes.get(kind);
}

// How to start a Windows executable: { command, args, env }. browser "fail"
// selects the prefix in which the shell cannot open a browser.
export async function wineCommand(exe, { browser } = {}) {
  const { env } = await winePrefix(browser === 'fail' ? 'no-browser' : 'default');
  return { command: wineBinary, args: [exe], env };
}

// A path as Windows programs under Wine see it (the Linux root is drive Z:).
export function windowsPath(path) {
  return `Z:${path.replace(/\//g, '\\')}`;
}
