#!/usr/bin/env node
// A long session under a full-screen show, measured (not a test: prints
// figures only, asserts nothing, exits 0).
//
//   REVAZOV_EXE=build/release/revazov REVAZOV_KEYLOG=build/release/tests/fixtures/x11/keylog \
//     node tools/benchmarks/covered-bench.mjs [--minutes 10] [--visible-seconds 60]
//     node tools/benchmarks/covered-bench.mjs --rounds 4 [--seconds 30] [--dimmed]
//
// The covered-page test's setup (tests/lib/covered-product.mjs): the native host,
// chromium as a plain process under openbox with its fake camera raising
// two fingers for 2 s of every 6, and a full-screen slideshow window. First
// the page recognises visible, without the float; then the float is opened
// by a click, the show covers everything for the given minutes, and then the
// host is ended to see how long the page takes to notice. Printed:
//   - chromium's CPU (all its processes, utime + stime from /proc) as a share
//     of one core: visible without the float, and each minute covered;
//   - its memory at the start and end of the covered stretch: the sum of
//     VmRSS over its processes (shared pages counted in each) and of Pss;
//   - detector calls per camera frame, counted from the page's own calls of
//     detectForVideo: whole-frame calls, over the camera frames the track
//     delivered meanwhile (from the frames' timestamps at 30 frames/s);
//   - the time from the float's window opening to its first examined frame;
//   - after the host ends (just after a key, so no key is asked for in the
//     next 4 s), the time until the page's status line changes.
// With --rounds, only chromium's CPU and the detector calls per second,
// visible without the float and covered with it, in alternating rounds.
// --dimmed: the same video as a dimmed room gives it (tests/lib/dim.mjs),
// its grain new on every frame, so the dark frame's work is in both.
import { readdirSync, readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { run } from '../../tests/lib/x11-desktop.mjs';
import { epochNow } from '../../tests/lib/product.mjs';
import { sharedXvfb } from '../../tests/lib/xvfb.mjs';
import { waitFor } from '../../tests/lib/presentation-programs.mjs';
import {
  coverProof, hold, keylogCover, periodVideo, startCovered, status, uncover,
} from '../../tests/lib/covered-product.mjs';
import { dimFrames } from '../../tests/lib/dim.mjs';
import { FPS, framePhoto, greyFrame, makeVideo } from '../../tests/lib/frames.mjs';
import { photos } from '../../tests/lib/product.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const minutes = option('--minutes', 10);
const visibleSeconds = option('--visible-seconds', 60);
const dimmed = args.includes('--dimmed');
const ticks = Number((await run('getconf', ['CLK_TCK'])).stdout.trim()) || 100;

// The browser's process and all below it.
function tree(pid) {
  const out = [pid];
  for (let i = 0; i < out.length; i++) {
    try {
      for (const task of readdirSync(`/proc/${out[i]}/task`)) {
        out.push(...readFileSync(`/proc/${out[i]}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number));
      }
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

function usage(pid) {
  let cpu = 0;
  let rss = 0;
  let pss = 0;
  let count = 0;
  for (const p of tree(pid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      cpu += (Number(f[11]) + Number(f[12])) / ticks;
      rss += Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/status`, 'utf8'))?.[1] ?? 0);
      pss += Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
      count++;
    } catch {
      // ended meanwhile
    }
  }
  return { at: epochNow(), cpu, rss, pss, count };
}

const mib = (kib) => (kib / 1024).toFixed(0);
const share = (a, b) => `${((100 * (b.cpu - a.cpu)) / ((b.at - a.at) / 1000)).toFixed(0)} %`;

// Counters of the page's detector calls, kept in the page.
const countCalls = `(async () => {
  const { HandLandmarker } = await import('/vision_bundle.mjs');
  const c = (window.revazovCounts = { frame: 0, video: 0, other: 0, repeated: 0, firstT: null, lastT: null, firstFrameAt: null, enterAt: null });
  documentPictureInPicture.addEventListener('enter', () => { c.enterAt = performance.timeOrigin + performance.now(); });
  const detect = HandLandmarker.prototype.detectForVideo;
  HandLandmarker.prototype.detectForVideo = function (image, ...rest) {
    if (image instanceof VideoFrame) {
      c.frame++;
      if (image.timestamp === c.lastT) c.repeated++;
      c.firstT ??= image.timestamp;
      c.lastT = image.timestamp;
      c.firstFrameAt ??= performance.timeOrigin + performance.now();
    } else if (image?.tagName === 'VIDEO') c.video++;
    else c.other++;
    return detect.call(this, image, ...rest);
  };
  const s = new MutationObserver(() => { (c.statuses ??= []).push({ at: performance.timeOrigin + performance.now(), text: document.getElementById('status')?.textContent ?? documentPictureInPicture.window?.document.getElementById('status')?.textContent }); });
  c.observe = (el) => s.observe(el, { childList: true, characterData: true, subtree: true });
  c.observe(document.getElementById('status'));
  return true;
})()`;
const counts = (page) => page.evaluate(`(({ observe, ...c }) => c)(window.revazovCounts)`);

const { display } = await sharedXvfb();
// periodVideo's frames dimmed, 8 grains in turn.
async function dimmedPeriod() {
  const shots = async (frame, seed) => dimFrames(frame, seed, 8, { first: 1 });
  const seconds = [[await shots(greyFrame(), 'grey'), hold.none], [await shots(await framePhoto(photos.two), 'two'), hold.two]];
  return makeVideo(seconds.flatMap(([frames, s]) => Array.from({ length: Math.round(s * FPS) }, (_, i) => ({ frame: frames[i % frames.length], seconds: 1 / FPS }))));
}
const video = dimmed ? await dimmedPeriod() : await periodVideo();
console.log(`covered: ${dimmed ? 'dimmed, grain new each frame' : 'lit'}`);
const session = await startCovered({ display, video, cover: keylogCover });
const { page, browser, host } = session;
const rows = [];
const row = (figure, value) => {
  rows.push([figure, value]);
  console.log(`${figure}: ${value}`);
};
// Rounds of the page visible without the float, then the float open and
// covered, seconds each, so that both share what else the machine is doing.
async function compare(rounds, seconds) {
  const sample = async () => ({ use: usage(browser.pid), calls: await counts(page) });
  const rate = (a, b) => {
    const s = (b.use.at - a.use.at) / 1000;
    const whole = b.calls.frame + b.calls.video - a.calls.frame - a.calls.video;
    return { cpu: (100 * (b.use.cpu - a.use.cpu)) / s, whole: whole / s, cells: (b.calls.other - a.calls.other) / s };
  };
  const results = { visible: [], covered: [] };
  for (let round = 1; round <= rounds; round++) {
    await sleep(2000);
    let a = await sample();
    await sleep(seconds * 1000);
    const visible = rate(a, await sample());
    await page.click('#float');
    await waitFor(() => page.evaluate(`documentPictureInPicture.window?.document.querySelector('video') != null`), 'the float to open', 10_000);
    await session.cover.front();
    await coverProof(page);
    a = await sample();
    await sleep(seconds * 1000);
    const covered = rate(a, await sample());
    await page.evaluate('documentPictureInPicture.window.close()');
    await uncover(session);
    const line = ({ cpu, whole, cells }) => `CPU ${cpu.toFixed(0)} %, whole-frame calls ${whole.toFixed(1)}/s, cells ${cells.toFixed(1)}/s, CPU per whole-frame call ${(cpu / whole).toFixed(1)} %·s`;
    console.log(`round ${round}: visible, no float: ${line(visible)}; covered, float: ${line(covered)}`);
    results.visible.push(visible);
    results.covered.push(covered);
  }
  const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  for (const [name, list] of Object.entries(results)) {
    row(`${name === 'visible' ? 'visible, no float' : 'covered, float open'}: chromium CPU, % of one core, median of ${rounds}`, `${median(list.map((r) => r.cpu)).toFixed(0)} %`);
    row(`${name === 'visible' ? 'visible, no float' : 'covered, float open'}: whole-frame detector calls per second, median`, median(list.map((r) => r.whole)).toFixed(1));
  }
}

try {
  await page.evaluate(countCalls);
  const rounds = option('--rounds', 0);
  if (rounds) await compare(rounds, option('--seconds', 30));
  else await long();
} finally {
  await session.close();
  video.cleanup();
}
console.log('\n| figure | value |\n|---|---:|');
for (const [figure, value] of rows) console.log(`| ${figure} | ${value} |`);
process.exit(0);

// The float's long session, after a minute visible without it.
async function long() {
  // Visible, without the float: paced by animation frames.
  await sleep(3000);
  let a = usage(browser.pid);
  const c0 = await counts(page);
  await sleep(visibleSeconds * 1000);
  let b = usage(browser.pid);
  const c1 = await counts(page);
  row(`chromium CPU, visible, no float (${visibleSeconds} s), % of one core`, share(a, b));
  row('  detector calls on the preview per second', ((c1.video - c0.video) / ((b.at - a.at) / 1000)).toFixed(1));

  const clicked = epochNow();
  await page.click('#float');
  await waitFor(() => page.evaluate(`documentPictureInPicture.window?.document.querySelector('video') != null`), 'the float to open', 10_000);
  await waitFor(async () => (await counts(page)).firstFrameAt, 'a first examined camera frame', 10_000);
  const opened = await counts(page);
  row('click → float window open', `${(opened.enterAt - clicked).toFixed(0)} ms`);
  row('float window open → first examined camera frame', `${(opened.firstFrameAt - opened.enterAt).toFixed(0)} ms`);

  await session.cover.front();
  const proof = await coverProof(page);
  row('cover proven (states, animation frames in the page / the float in 1 s)', `${proof.hidden.join(', ')}; ${proof.frames.join(' / ')}`);
  const start = usage(browser.pid);
  const startCounts = await counts(page);
  row('chromium memory at the start, sum of RSS / sum of PSS', `${mib(start.rss)} / ${mib(start.pss)} MiB (${start.count} processes)`);
  a = start;
  let ca = startCounts;
  for (let minute = 1; minute <= minutes; minute++) {
    await sleep(60_000 - ((epochNow() - start.at) % 60_000));
    b = usage(browser.pid);
    const cb = await counts(page);
    const delivered = (cb.lastT - ca.lastT) / (1e6 / 30);
    console.log(`minute ${minute}: CPU ${share(a, b)}, RSS ${mib(b.rss)} MiB, PSS ${mib(b.pss)} MiB, whole-frame calls ${cb.frame - ca.frame} `
      + `of ${delivered.toFixed(0)} camera frames (${((cb.frame - ca.frame) / delivered).toFixed(2)} per frame), repeated ${cb.repeated - ca.repeated}, `
      + `cells ${cb.other - ca.other}, on the preview ${cb.video - ca.video}; page ${(await coverProof(page, { timeout: 0 })).hidden.join(', ')}`);
    a = b;
    ca = cb;
  }
  const end = b;
  const endCounts = ca;
  const delivered = (endCounts.lastT - startCounts.lastT) / (1e6 / 30);
  row(`chromium CPU, covered, float open (${minutes} min), % of one core`, share(start, end));
  row('chromium memory at the end, sum of RSS / sum of PSS', `${mib(end.rss)} / ${mib(end.pss)} MiB (${end.count} processes)`);
  row('whole-frame detector calls per camera frame, covered', `${(endCounts.frame - startCounts.frame) / delivered > 0 ? ((endCounts.frame - startCounts.frame) / delivered).toFixed(2) : 0} (${endCounts.frame - startCounts.frame} of ${delivered.toFixed(0)}; the same frame twice: ${endCounts.repeated - startCounts.repeated})`);
  row('keys the show received', session.cover.presses().filter((p) => p.startsWith('down')).length);

  // The host goes, just after a key, so that the page asks for no other
  // key for the next 4 s: what it notices first is the heartbeat.
  const pressed = session.cover.moves().length;
  await waitFor(() => session.cover.moves().length > pressed, 'a key', 20_000);
  await sleep(200);
  const before = (await counts(page)).statuses?.length ?? 0;
  const ended = epochNow();
  await host.stop();
  const noticed = await waitFor(async () => (await counts(page)).statuses?.slice(before)[0], 'the page to notice', 300_000).catch(() => null);
  row(`host ended after ${minutes} min hidden → status line changes`, noticed ? `${(noticed.at - ended).toFixed(0)} ms ("${noticed.text}")` : 'not within 5 min');
  await uncover(session).catch(() => {});
  row('status line then', JSON.stringify(await status(page).catch(() => '?')));
}
