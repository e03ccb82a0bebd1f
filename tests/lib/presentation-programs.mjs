// Real presentation programs on a test X server: openbox as the window
// manager, LibreOffice Impress driven and read through UNO (impress.py),
// evince, a deck written at test time, and what is in front or on screen.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { run } from './x11-desktop.mjs';

const here = dirname(fileURLToPath(import.meta.url));
// Debian's interpreter: python3-uno is built for it alone.
const python = process.env.REVAZOV_PYTHON ?? '/usr/bin/python3';

// Each slide is one colour, so a pixel tells which one is shown.
export const slideColours = [[255, 0, 0], [0, 255, 0], [0, 0, 255]];

// Polls probe until it returns something truthy; throws after timeout ms
// with what the last probe gave.
export async function waitFor(probe, what, timeout = 30_000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`${what} within ${timeout} ms (last: ${JSON.stringify(last)})`);
    await sleep(50);
  }
}

// A process of our own in a process group of its own, so that stop() ends
// whatever it started too (soffice runs its real program as a child).
function startGroup(command, args, env) {
  const proc = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let errors = '';
  proc.stderr.on('data', (d) => { errors += d; });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  return {
    proc,
    errors: () => errors,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        try { process.kill(-proc.pid, 'SIGKILL'); } catch { /* already gone */ }
      }
      await exited;
    },
  };
}

export async function startOpenbox(display) {
  const wm = startGroup('openbox', ['--sm-disable'], { DISPLAY: display });
  await waitFor(async () => (await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { DISPLAY: display })).stdout.includes('window id'),
    'openbox to manage the screen', 10_000);
  return wm;
}

// The window _NET_ACTIVE_WINDOW names, as xprop shows it: { id, instance,
// windowClass, name, fullScreen }, or null without one.
export async function frontWindow(display) {
  const root = await run('xprop', ['-root', '_NET_ACTIVE_WINDOW'], { DISPLAY: display });
  const id = /window id # (0x[0-9a-f]+)/.exec(root.stdout)?.[1];
  if (!id || id === '0x0') return null;
  const props = await run('xprop', ['-id', id, 'WM_CLASS', '_NET_WM_NAME', '_NET_WM_STATE'], { DISPLAY: display });
  const wmClass = /WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"/.exec(props.stdout);
  return {
    id,
    instance: wmClass?.[1] ?? null,
    windowClass: wmClass?.[2] ?? null,
    name: /_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(props.stdout)?.[1] ?? null,
    fullScreen: /_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_FULLSCREEN/.test(props.stdout),
  };
}

// Asks the window manager to show window id full screen (or no longer), as
// a user's shortcut for it would.
export async function makeFullScreen(display, id, on = true) {
  const r = await run('wmctrl', ['-i', '-r', id, '-b', `${on ? 'add' : 'remove'},fullscreen`], { DISPLAY: display });
  if (r.code !== 0) throw new Error(`wmctrl: ${r.stderr}`);
}

export async function activate(display, id) {
  const r = await run('wmctrl', ['-i', '-a', id], { DISPLAY: display });
  if (r.code !== 0) throw new Error(`wmctrl: ${r.stderr}`);
}

export async function pressKey(display, key) {
  const r = await run('xdotool', ['key', key], { DISPLAY: display });
  if (r.code !== 0) throw new Error(`xdotool: ${r.stderr}`);
}

// The colour of one pixel on screen, as [r, g, b].
export async function pixel(display, x, y) {
  const r = await new Promise((resolve, reject) => {
    const proc = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'x11grab', '-video_size', '1x1',
      '-i', `${display}+${x},${y}`, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    let errors = '';
    proc.stdout.on('data', (d) => out.push(d));
    proc.stderr.on('data', (d) => { errors += d; });
    proc.on('error', reject);
    proc.on('close', (code) => (code === 0 ? resolve(Buffer.concat(out)) : reject(new Error(`ffmpeg x11grab: ${errors}`))));
  });
  return [...r.subarray(0, 3)];
}

// Which of slideColours a pixel shows; -1 for none of them.
export function slideOfColour(rgb) {
  return slideColours.findIndex((c) => c.every((v, i) => Math.abs(v - rgb[i]) < 16));
}

// A flat ODP deck of three slides, one colour each, in a new folder.
// Returns { dir, file, cleanup() }.
export function writeDeck() {
  const dir = mkdtempSync(join(tmpdir(), 'revazov-deck-'));
  const hex = ([r, g, b]) => `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
  const styles = slideColours.map((c, i) => `<style:style style:name="slide${i}" style:family="drawing-page">`
    + `<style:drawing-page-properties draw:fill="solid" draw:fill-color="${hex(c)}"/></style:style>`).join('\n');
  const pages = slideColours.map((_, i) => `<draw:page draw:name="slide${i + 1}" draw:style-name="slide${i}" draw:master-page-name="plain">`
    + `<draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Slide ${i + 1}</text:p></draw:text-box></draw:frame>`
    + '</draw:page>').join('\n');
  const file = join(dir, 'deck.fodp');
  writeFileSync(file, `<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:automatic-styles>
${styles}
</office:automatic-styles>
<office:master-styles><style:master-page style:name="plain"/></office:master-styles>
<office:body><office:presentation>
${pages}
</office:presentation></office:body>
</office:document>
`);
  return { dir, file, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// A LibreOffice profile of this run's own: nothing of a user's, and no
// other running office picks up our documents.
export function officeProfile() {
  const dir = mkdtempSync(join(tmpdir(), 'revazov-office-'));
  return { dir, arg: `-env:UserInstallation=${pathToFileURL(dir).href}`, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// Converts file to format ("pdf", "odp") beside it; resolves the new path.
export async function convert(file, format, profile) {
  const r = await run('soffice', [profile.arg, '--headless', '--convert-to', format, '--outdir', dirname(file), file]);
  const out = file.replace(/\.[^.]+$/, `.${format}`);
  if (r.code !== 0 || !/convert .* -> /.test(r.stdout)) throw new Error(`soffice --convert-to ${format}: ${r.stdout} ${r.stderr}`);
  return out;
}

// LibreOffice under the GTK3 backend with deck open in its editor (in
// front, maximised). Returns { ask(command), showIndex(), editorIndex(),
// stop() }; see impress.py for the commands. On a busy machine the deck's
// load over UNO was once seen never to answer: a start that has not opened
// the deck in time is ended and made again.
export async function startImpress({ display, deck, profile, attempts = 2, openWithin = 90_000 }) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startImpressOnce({ display, deck, profile, openWithin });
    } catch (e) {
      if (attempt >= attempts || !e.notOpened) throw e;
      process.stderr.write(`${e.message}; starting Impress again\n`);
      // The ended office's lock on its profile would hold the next one back.
      rmSync(join(profile.dir, '.lock'), { force: true });
    }
  }
}

async function startImpressOnce({ display, deck, profile, openWithin }) {
  const pipe = `revazov-${process.pid}-${Date.now()}`;
  const office = startGroup('soffice', [profile.arg, '--norestore', '--nologo', '--nodefault', `--accept=pipe,name=${pipe};urp;`],
    { DISPLAY: display, SAL_USE_VCLPLUGIN: 'gtk3' });
  const helper = spawn(python, [join(here, 'impress.py'), pipe], { stdio: ['pipe', 'pipe', 'pipe'] });
  let helperErrors = '';
  helper.stderr.on('data', (d) => { helperErrors += d; });
  const helperExited = new Promise((resolve) => helper.once('exit', resolve));
  const lines = createInterface({ input: helper.stdout })[Symbol.asyncIterator]();
  // One command at a time: answers come back in order.
  let queue = Promise.resolve();
  const ask = (command) => {
    const answer = queue.then(async () => {
      helper.stdin.write(`${command}\n`);
      const { value, done } = await lines.next();
      if (done) throw new Error(`impress.py ended on ${command}: ${helperErrors} ${office.errors()}`);
      if (value.startsWith('error:')) throw new Error(`impress.py ${command}: ${value}`);
      return value;
    });
    queue = answer.catch(() => {});
    return answer;
  };
  const impress = {
    ask,
    showIndex: async () => Number(await ask('index')),
    editorIndex: async () => Number(await ask('editor')),
    async stop() {
      helper.stdin.end();
      if (helper.exitCode === null) helper.kill('SIGKILL');
      await helperExited;
      await office.stop();
    },
  };
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      const e = new Error(`Impress did not open the deck within ${openWithin} ms`);
      e.notOpened = true;
      reject(e);
    }, openWithin);
  });
  try {
    await Promise.race([ask(`open ${pathToFileURL(deck).href}`), late]);
    return impress;
  } catch (e) {
    await impress.stop();
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

// F5 in the editor, as a presenter starts the show; resolves with the
// show's window once it is in front.
export async function startShow(display, impress) {
  const editor = await waitFor(async () => {
    const w = await frontWindow(display);
    return w?.windowClass === 'libreoffice-impress' && w;
  }, 'the Impress editor in front');
  await pressKey(display, 'F5');
  await waitFor(async () => (await impress.showIndex()) === 0, 'the show on its first slide');
  const show = await waitFor(async () => {
    const w = await frontWindow(display);
    return w && w.id !== editor.id && w.fullScreen && w;
  }, 'the show window in front');
  return { editor, show };
}
