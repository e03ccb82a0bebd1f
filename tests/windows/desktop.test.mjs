// The Windows executable under Wine and Xvfb: key injection into real Win32
// windows, Escape and exit, the shell's browser launch, console output and
// the listener's exclusive port.
//
// REVAZOV_EXE: build/windows/revazov.exe; REVAZOV_WIN32_FIXTURE: the fixture
// program built beside it; REVAZOV_VERSION: the project version.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { runProgram, wineBinary, wineCommand, winePrefix, windowsPath } from '../lib/wine.mjs';
import {
  bringToFront, control, fixturePath, keysSince, pastCooldown, runFixture, startWindow,
} from '../lib/win32-desktop.mjs';

process.env.REVAZOV_LAUNCH ??= 'wine';
const { hostExecutable, launchMode, startHost } = await import('../lib/host.mjs');
assert.equal(launchMode, 'wine', 'these tests run the Windows executable under Wine');

const banner = 'DUVA Revazov 内测版。按 Esc 可停止控制并退出。\n';
const noBrowser = '无法打开默认浏览器。\n';
const slow = { timeout: 180_000 };

// Drops what a terminal adds: control sequences and carriage returns.
function plainTerminalText(text) {
  return text.replace(/\x1b\][^\x07]*\x07/g, '').replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '').replace(/\r/g, '');
}

// The host started by hand, for what startHost does not cover: another
// prefix, or a pseudo-terminal in between. Its browser opener records URLs.
// Ends a started host with "exit": 204, status 0, and the banner alone as
// the bytes it printed through the pipe.
async function exitsAfterBanner(h) {
  const host = await h.launchUrl();
  assert.equal((await control(host, 'exit')).status, 204);
  assert.equal((await h.exited).code, 0);
  assert.deepEqual(h.output(), Buffer.from(banner, 'utf8'));
}

async function startHostBy({ browser, terminal = false, env = {}, exe = hostExecutable() } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'revazov-win-host-'));
  const urlFile = join(dir, 'opened-url');
  writeFileSync(join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${urlFile}'\nexit 0\n`);
  chmodSync(join(dir, 'xdg-open'), 0o755);
  const wine = await wineCommand(exe, { browser });
  const childEnv = { ...process.env, ...wine.env, PATH: `${dir}:${process.env.PATH}`, ...env };
  const quoted = [wine.command, ...wine.args].map((a) => `'${a.replace(/'/g, `'\\''`)}'`).join(' ');
  const proc = terminal
    ? spawn('script', ['-qec', quoted, '/dev/null'], { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] })
    : spawn(wine.command, wine.args, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = [];
  proc.stdout.on('data', (d) => out.push(d));
  proc.stderr.on('data', () => {});
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const opened = () => (existsSync(urlFile) ? readFileSync(urlFile, 'utf8') : '');
  return {
    proc,
    exited,
    opened,
    output: () => Buffer.concat(out),
    async launchUrl(timeout = 60_000) {
      const deadline = Date.now() + timeout;
      while (!opened().includes('\n')) {
        if (proc.exitCode !== null || Date.now() > deadline) throw new Error('the host opened no URL');
        await sleep(20);
      }
      const url = opened().split('\n')[0];
      const m = /^http:\/\/(127\.0\.0\.1:(\d+))\/#([0-9a-f]{64})$/.exec(url);
      assert.ok(m, url);
      return { origin: `http://${m[1]}`, host: m[1], port: Number(m[2]), token: m[3] };
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await exited;
      proc.stdin?.destroy();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe('the executable file', () => {
  test('is a console program importing only Windows system DLLs', async () => {
    const dump = await runProgram('x86_64-w64-mingw32-objdump', ['-p', hostExecutable()], process.env);
    assert.equal(dump.code, 0, dump.stderr);
    assert.match(dump.stdout, /Subsystem\s+00000003\s+\(Windows CUI\)/);
    const dlls = [...dump.stdout.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toLowerCase());
    assert.ok(dlls.includes('kernel32.dll'), dlls.join(' '));
    const system = new Set(['kernel32.dll', 'user32.dll', 'shell32.dll', 'ole32.dll', 'bcrypt.dll', 'ws2_32.dll',
      'mswsock.dll', 'msvcrt.dll', 'advapi32.dll', 'gdi32.dll']);
    assert.deepEqual(dlls.filter((d) => !system.has(d)), [], `imports: ${dlls.join(' ')}`);
  });

  test('carries a version resource and an icon', slow, async () => {
    const r = await runFixture(['resources', windowsPath(hostExecutable())]);
    assert.equal(r.code, 0, r.stdout + r.stderr);
    const lines = r.stdout.split(/\r?\n/);
    const version = process.env.REVAZOV_VERSION;
    if (version) {
      assert.ok(lines.includes(`version ${version}.0`), r.stdout);
      assert.ok(lines.includes(`ProductVersion ${version}`), r.stdout);
    }
    assert.ok(lines.includes('ProductName DUVA Revazov'), r.stdout);
    assert.ok(lines.includes('OriginalFilename revazov.exe'), r.stdout);
    assert.ok(lines.includes('icons 1'), r.stdout);
    assert.ok(lines.includes('icon 32x32'), r.stdout);
  });
});

describe('one host and three fixture windows', () => {
  let h;
  let slideshow;
  let other;
  let upper;
  before(async () => {
    slideshow = await startWindow('screenClass', 0, 0);
    other = await startWindow('otherClass', 400, 0);
    upper = await startWindow('SCREENCLASS', 800, 0);
    h = await startHost();
  }, slow);
  after(async () => {
    await h?.stop();
    await Promise.all([slideshow, other, upper].map((w) => w?.stop()));
  });

  test('next and previous arrive as Right and Left while the slideshow is in front', slow, async () => {
    await bringToFront(slideshow);
    const from = slideshow.lines.length;
    assert.equal((await control(h, 'next')).status, 204);
    await slideshow.waitFor(/^up 0x27$/, { from });
    await sleep(pastCooldown);
    assert.equal((await control(h, 'previous')).status, 204);
    await slideshow.waitFor(/^up 0x25$/, { from });
    assert.deepEqual(keysSince(slideshow, from), ['down 0x27', 'up 0x27', 'down 0x25', 'up 0x25']);
    await sleep(pastCooldown);
  });

  test('the class name is compared without regard to case', slow, async () => {
    await bringToFront(upper);
    const from = upper.lines.length;
    assert.equal((await control(h, 'next')).status, 204);
    await upper.waitFor(/^up 0x27$/, { from });
    assert.deepEqual(keysSince(upper, from), ['down 0x27', 'up 0x27']);
    await sleep(pastCooldown);
  });

  test('with another window in front next is refused and nothing arrives', slow, async () => {
    await bringToFront(other);
    const marks = [slideshow, other, upper].map((w) => w.lines.length);
    const r = await control(h, 'next');
    assert.equal(r.status, 409);
    assert.equal(r.body, 'PowerPoint slideshow must be foreground\n');
    // The refusal starts no cooldown: a media key goes through at once, and
    // is the first key the window in front sees.
    assert.equal((await control(h, 'play')).status, 204);
    await other.waitFor(/^up 0xB3$/, { from: marks[1] });
    assert.deepEqual(keysSince(other, marks[1]), ['down 0xB3', 'up 0xB3']);
    assert.deepEqual(keysSince(slideshow, marks[0]), []);
    assert.deepEqual(keysSince(upper, marks[2]), []);
    await sleep(pastCooldown);
  });

  test('play, up and down are injected whatever is in front', slow, async () => {
    for (const [window, word, key] of [[other, 'up', '0xAF'], [other, 'down', '0xAE'], [slideshow, 'play', '0xB3'],
      [slideshow, 'up', '0xAF'], [slideshow, 'down', '0xAE']]) {
      await bringToFront(window);
      const from = window.lines.length;
      assert.equal((await control(h, word)).status, 204, word);
      await window.waitFor(new RegExp(`^up ${key}$`), { from });
      assert.deepEqual(keysSince(window, from), [`down ${key}`, `up ${key}`], word);
      await sleep(pastCooldown);
    }
  });

  test('no other process can bind the port while the host runs', slow, async () => {
    const plain = await runFixture(['bind', String(h.port)]);
    assert.equal(plain.code, 1, plain.stdout);
    assert.match(plain.stdout, /^refused \d+/);
    const reuse = await runFixture(['bind', String(h.port), 'reuse']);
    assert.equal(reuse.code, 1, reuse.stdout);
    assert.match(reuse.stdout, /^refused \d+/);
    const linux = await new Promise((resolve) => {
      const server = net.createServer();
      server.once('error', (e) => resolve(e.code));
      server.listen(h.port, '127.0.0.1', () => server.close(() => resolve('bound')));
    });
    assert.equal(linux, 'EADDRINUSE');
    assert.equal((await control(h, 'zzz')).status, 400, 'the host still serves');
  });

  test('the listener guard sets exclusive use on a socket', slow, async () => {
    const r = await runFixture(['guard']);
    assert.equal(r.code, 0, r.stdout);
    assert.equal(r.stdout.trim(), 'exclusive 1');
  });

  test('exit is answered 204, then the host ends with status 0', slow, async () => {
    const r = await control(h, 'exit');
    assert.equal(r.status, 204);
    assert.equal((await h.exited).code, 0);
    assert.equal(h.output(), banner);
  });
});

// With a second screen PowerPoint shows the slide there and its Presenter
// View in front on the first; the editor is never a slideshow.
describe('PowerPoint\'s Presenter View and editor in front', () => {
  const cases = [
    { windowClass: 'PodiumParent', slideshow: true },
    { windowClass: 'podiumparent', slideshow: true },
    { windowClass: 'PPTFrameClass', slideshow: false },
  ];
  let h;
  const windows = [];
  before(async () => {
    for (const [i, { windowClass }] of cases.entries()) windows.push(await startWindow(windowClass, 400 * i, 250));
    h = await startHost();
  }, slow);
  after(async () => {
    await h?.stop();
    await Promise.all(windows.map((w) => w.stop()));
  });

  for (const [i, { windowClass, slideshow }] of cases.entries()) {
    test(`next with a window of class ${windowClass} in front: ${slideshow ? '204 and Right' : '409 and no key'}`, slow, async () => {
      const window = windows[i];
      await bringToFront(window);
      const marks = windows.map((w) => w.lines.length);
      const r = await control(h, 'next');
      if (slideshow) {
        assert.equal(r.status, 204, r.body);
        await window.waitFor(/^up 0x27$/, { from: marks[i] });
        assert.deepEqual(keysSince(window, marks[i]), ['down 0x27', 'up 0x27']);
      } else {
        assert.equal(r.status, 409);
        assert.equal(r.body, 'PowerPoint slideshow must be foreground\n');
        // The window does take keys: a media key is the first it sees.
        assert.equal((await control(h, 'play')).status, 204);
        await window.waitFor(/^up 0xB3$/, { from: marks[i] });
        assert.deepEqual(keysSince(window, marks[i]), ['down 0xB3', 'up 0xB3']);
      }
      windows.forEach((w, n) => {
        if (n !== i) assert.deepEqual(keysSince(w, marks[n]), [], w.windowClass);
      });
      await sleep(pastCooldown);
    });
  }
});

test('Escape held by another program ends the host with status 0', slow, async () => {
  const h = await startHost();
  try {
    const held = await runFixture(['escape', '300']);
    assert.equal(held.code, 0, held.stdout);
    assert.equal((await h.exited).code, 0);
    assert.equal(h.output(), banner);
  } finally {
    await h.stop();
  }
});

test('Escape held on the X keyboard while a Wine window has the focus ends the host', slow, async () => {
  const window = await startWindow('otherClass', 0, 300);
  const h = await startHost();
  const { display } = await winePrefix();
  const x = { ...process.env, DISPLAY: display };
  try {
    await bringToFront(window);
    assert.equal((await runProgram('xdotool', ['keydown', 'Escape'], x)).code, 0);
    assert.equal((await h.exited).code, 0);
  } finally {
    await runProgram('xdotool', ['keyup', 'Escape'], x);
    await h.stop();
    await window.stop();
  }
});

test('with no http handler registered the host says so, ends 0 and opens nothing', slow, async () => {
  const h = await startHostBy({ browser: 'fail' });
  try {
    const { code } = await h.exited;
    assert.equal(code, 0);
    assert.equal(h.output().toString('utf8'), noBrowser);
    assert.equal(h.opened(), '');
  } finally {
    await h.stop();
  }
});

test('console lines reach a pipe as the UTF-8 bytes unchanged', slow, async () => {
  const h = await startHostBy();
  try {
    await exitsAfterBanner(h);
  } finally {
    await h.stop();
  }
});

describe('on a terminal', () => {
  const utf8 = { LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' };
  const hex = Buffer.from(banner, 'utf8').toString('hex');

  // The fixture under a pseudo-terminal: { code, stdout, stderr }.
  async function fixtureOnTerminal(args) {
    const command = [wineBinary, fixturePath(), ...args].map((a) => `'${a}'`).join(' ');
    return runProgram('script', ['-qec', command, '/dev/null'], { ...process.env, ...(await winePrefix()).env, ...utf8 });
  }

  test('the same bytes written unchanged would be garbled there', slow, async () => {
    // The contrast that makes the next test mean something: the console's
    // code page is not UTF-8, so only the wide-character path keeps the text.
    const raw = await fixtureOnTerminal(['rawwrite', hex]);
    assert.equal(raw.code, 0, raw.stderr);
    assert.ok(!plainTerminalText(raw.stdout).includes('内测版'), JSON.stringify(raw.stdout));
    const wide = await fixtureOnTerminal(['write', hex]);
    assert.equal(wide.code, 0, wide.stderr);
    assert.ok(plainTerminalText(wide.stdout).includes(banner), JSON.stringify(wide.stdout));
  });

  test('the host writes its banner through the console intact', slow, async () => {
    const h = await startHostBy({ terminal: true, env: utf8 });
    try {
      const host = await h.launchUrl();
      const deadline = Date.now() + 30_000;
      while (!plainTerminalText(h.output().toString('utf8')).includes(banner) && Date.now() < deadline) await sleep(20);
      assert.equal((await control(host, 'exit')).status, 204);
      assert.equal((await h.exited).code, 0);
      assert.ok(plainTerminalText(h.output().toString('utf8')).includes(banner), JSON.stringify(h.output().toString('utf8')));
    } finally {
      await h.stop();
    }
  });
});

test('the release archive holds the exe, the presenters\' README and the licence texts', slow, async () => {
  const build = process.env.REVAZOV_WINDOWS_BUILD ?? dirname(hostExecutable());
  const out = mkdtempSync(join(tmpdir(), 'revazov-release-'));
  try {
    const script = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools', 'package-release.sh');
    const packed = await runProgram(script, ['--build-dir', build, '--out', out, '--no-build'], process.env, { timeout: 300_000 });
    assert.equal(packed.code, 0, packed.stderr);
    const archive = packed.stdout.trim().split('\n').at(-1);
    assert.match(archive, /revazov-\d+\.\d+\.\d+-windows-x64\.zip$/);
    const listed = await runProgram('unzip', ['-Z1', archive], process.env);
    const names = listed.stdout.trim().split('\n').map((n) => n.replace(/^[^/]+\//, '')).filter((n) => n && !n.endsWith('/'));
    assert.deepEqual(names.filter((n) => !n.startsWith('licenses/')).sort(), ['README.txt', 'revazov.exe']);
    assert.ok(!names.some((n) => /\.(jpe?g|png|webp)$/i.test(n)), names.join(' '));

    const unpacked = join(out, 'unpacked');
    assert.equal((await runProgram('unzip', ['-q', archive, '-d', unpacked], process.env)).code, 0);
    const [top] = readdirSync(unpacked);
    const readme = readFileSync(join(unpacked, top, 'README.txt'));
    assert.deepEqual([...readme.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const text = readme.toString('utf8');
    for (const needle of ['revazov.exe', 'Esc', '允许', 'Edge', 'Chrome', 'Windows 10 / 11']) assert.ok(text.includes(needle), needle);
    assert.ok(text.includes('\r\n') && !/[^\r]\n/.test(text), 'CRLF line ends');

    const licences = readdirSync(join(unpacked, top, 'licenses'));
    const licence = (re) => licences.filter((f) => re.test(f)).map((f) => readFileSync(join(unpacked, top, 'licenses', f), 'utf8'));
    for (const re of [/^mediapipe-tasks-vision-/, /^mediapipe-hands-/]) {
      assert.equal(licence(re).length, 1, `${re} in ${licences.join(' ')}`);
      assert.match(licence(re)[0], /Apache License\s+Version 2\.0/);
    }
    assert.match(licence(/^boost-/)[0], /Boost Software License - Version 1\.0/);
    assert.match(licence(/^mingw-w64-runtime-/)[0], /winpthreads/);
    assert.match(licence(/^gcc-runtime-/)[0], /GCC RUNTIME LIBRARY EXCEPTION/i);

    // The packed exe itself starts and serves.
    const h = await startHostBy({ exe: join(unpacked, top, 'revazov.exe') });
    try {
      await exitsAfterBanner(h);
    } finally {
      await h.stop();
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
