#!/usr/bin/env node
// Benchmark of held poses from the back of a room and in a dimmed one, end
// to end (not a test; prints figures only).
//
//   REVAZOV_EXE=build/native/revazov REVAZOV_KEYLOG=build/native/tests/fixtures/x11/keylog \
//     node tools/benchmarks/held-bench.mjs [--rows full,24,18,14,dim-full,dim-24,dim-18,grain-full,grain-24,grain-18,mild-24,mild-18,noisy-24,noisy-18,noisy-frozen-18,still-full,still-18] [--runs 3] [--parallel 2] [--save results.json] [--trace]
//
// The far-scenes test's setup (tests/e2e/reach.test.mjs), many times over:
// the real host, page, library and model, and chromium's fake camera playing
// real scenes (../shared/scenes), each held 1.5 s between 1.5 s of the plain
// grey frame, 16 to a product run. Per row, --runs such runs, each its own
// product:
//   full, 24, 18, 14   the scenes with 1 or 2 fingers (slides mode:
//                      "previous", "next") as shot, or shrunk whole so the
//                      palm is that many px wide (tests/lib/scenes.mjs);
//   dim-full, dim-24, dim-18  the same as a dimmed room gives them (tests/lib/dim.mjs,
//                      its default ranges), the grey frame dimmed too, one
//                      frame of it held;
//   grain-full, grain-24, grain-18  the same, its grain new on every frame as a
//                      sensor's is (8 frames of it in turn);
//   mild-24, mild-18   a room dimmed less, noisier, the grain mostly in
//                      each colour channel as a webcam at high gain gives it
//                      (mildRoom), new on every frame;
//   noisy-24, noisy-18, noisy-frozen-18  dimmed less again and noisier
//                      (noisyRoom), where the plain frame still shows most
//                      far hands; its grain new on every frame, or one
//                      frame of it held;
//   still-full, still-18  scenes with 0, 3 or 4 fingers, which send nothing.
// Printed per row: the poses that sent their word exactly once while held
// (or within 0.2 s after), every other request (a wrong word, a second one,
// one in the grey stretches), and the median time from a scene's first
// frame to its right request, in video time. Every request is also checked
// to have become its key in the row's own slideshow window.
//
// --trace keeps, with --save, what the page's frame step gave on every
// frame (traceSteps below), to see why a pose sent nothing.
//
// REVAZOV_EXE picks the host, and with it the page (the page is built into
// the host): two page builds are compared by running this with each.
import { writeFileSync } from 'node:fs';
import os from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { dimFrame, dimFrames, dimRanges } from '../../tests/lib/dim.mjs';
import { FPS, greyFrame, makeVideo } from '../../tests/lib/frames.mjs';
import { hostExecutable, launchMode } from '../../tests/lib/host.mjs';
import {
  leadIn, noteControlTimes, pressesOf, startProduct, startRecognition,
} from '../../tests/lib/product.mjs';
import { frameScene, readLabels } from '../../tests/lib/scenes.mjs';
import { startXvfb } from '../../tests/lib/xvfb.mjs';

const rowsKnown = {
  full: { width: null },
  24: { width: 24 },
  18: { width: 18 },
  14: { width: 14 },
  'dim-full': { width: null, dim: true },
  'dim-24': { width: 24, dim: true },
  'dim-18': { width: 18, dim: true },
  'grain-full': { width: null, dim: true, grains: 8 },
  'grain-24': { width: 24, dim: true, grains: 8 },
  'grain-18': { width: 18, dim: true, grains: 8 },
  'mild-24': { width: 24, dim: true, grains: 8, ranges: 'mild' },
  'mild-18': { width: 18, dim: true, grains: 8, ranges: 'mild' },
  'noisy-24': { width: 24, dim: true, grains: 8, ranges: 'noisy' },
  'noisy-18': { width: 18, dim: true, grains: 8, ranges: 'noisy' },
  'noisy-frozen-18': { width: 18, dim: true, grains: 1, ranges: 'noisy' },
  'still-full': { width: null, still: true },
  'still-18': { width: 18, still: true },
};
// In this order (an object would put the numeric names first).
const rowOrder = ['full', '24', '18', '14', 'dim-full', 'dim-24', 'dim-18', 'grain-full', 'grain-24', 'grain-18', 'mild-24', 'mild-18', 'noisy-24', 'noisy-18', 'noisy-frozen-18', 'still-full', 'still-18'];
// Less dark than dimRanges and noisier, the grain per channel.
const mildRoom = {
  ...dimRanges, exposure: [0.4, 0.6], noise: [6, 10], own: [0.9, 0.9],
};
const noisyRoom = {
  ...dimRanges, exposure: [0.5, 0.7], noise: [8, 12], own: [0.9, 0.9],
};
const roomsNamed = { mild: mildRoom, noisy: noisyRoom };
const perRun = 16;
const heldSeconds = 1.5;
const gapSeconds = 1.5;
// A request this long after a hold ends still belongs to it (as the test).
const lateSeconds = 0.2;
const words = { 1: 'previous', 2: 'next' };
const keyOf = { previous: 'Left', next: 'Right', play: 'Play' };

function parseArgs(argv) {
  const opts = {
    rows: rowOrder, runs: 3, parallel: 2, save: null, trace: false,
  };
  const usage = 'usage: held-bench.mjs [--rows full,24,18,14,dim-full,dim-24,dim-18,grain-full,grain-24,grain-18,mild-24,mild-18,noisy-24,noisy-18,noisy-frozen-18,still-full,still-18] [--runs 3] [--parallel 2] [--save results.json] [--trace]';
  for (let i = 0; i < argv.length; i += 2) {
    if (argv[i] === '--rows') opts.rows = argv[i + 1].split(',');
    else if (argv[i] === '--runs') opts.runs = Number(argv[i + 1]);
    else if (argv[i] === '--parallel') opts.parallel = Number(argv[i + 1]);
    else if (argv[i] === '--save') opts.save = argv[i + 1];
    else if (argv[i] === '--trace') {
      opts.trace = true;
      i -= 1;
    }
    else throw new Error(`unknown argument ${argv[i]} (${usage})`);
  }
  for (const r of opts.rows) if (!rowsKnown[r]) throw new Error(`unknown row ${r} (${usage})`);
  for (const k of ['runs', 'parallel']) {
    if (!(Number.isInteger(opts[k]) && opts[k] >= 1 && opts[k] <= 8)) throw new Error(`--${k} needs a whole number 1–8`);
  }
  // Wine's fixture window sits on one desktop: its products cannot share it.
  if (launchMode === 'wine') opts.parallel = 1;
  return opts;
}

// k scenes of list, spread evenly over it in labels order (each once while
// there are enough, else round again).
function spread(list, k) {
  if (!list.length) throw new Error('no scenes to hold');
  return Array.from({ length: k }, (_, i) => (k <= list.length ? list[Math.floor((i * list.length) / k)] : list[i % list.length]));
}

// The scenes of each run of a row, chosen by truth and palm alone, never by
// how they fare; the same scenes for every width, so rows differ in size
// and light only. Action runs alternate one and two fingers.
function scenesOf(row, runs) {
  const { width, still } = rowsKnown[row];
  const usable = readLabels().filter((s) => s.palm !== null && (width === null || s.palm >= width));
  const n = runs * perRun;
  if (still) {
    const quiet = spread(usable.filter((s) => [0, 3, 4].includes(s.truth)), n);
    return Array.from({ length: runs }, (_, r) => quiet.slice(r * perRun, (r + 1) * perRun));
  }
  const one = spread(usable.filter((s) => s.truth === 1), n / 2);
  const two = spread(usable.filter((s) => s.truth === 2), n / 2);
  return Array.from({ length: runs }, (_, r) => Array.from({ length: perRun }, (_, i) => (i % 2 ? two : one)[r * (perRun / 2) + Math.floor(i / 2)]));
}

// What runs in progress leave (X servers, hosts, videos), undone should
// this process be stopped midway; chromium ends with it by itself.
const live = new Set();
process.once('exit', () => {
  for (const undo of live) {
    try { undo(); } catch { /* already gone */ }
  }
});
const killer = (pid) => () => process.kill(pid, 'SIGKILL');
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(1));

// --trace: the page's step.mjs as the host serves it, its frameStep
// wrapped so that every frame's outcome is noted in window.stepTrace (video
// time, examined, the count or -1, treated, the view, the misses, the
// grain's level and the hand's landmarks), to see per pose what the hold rule was given.
const traceSteps = (page) => page.route('**/step.mjs', async (route) => {
  const served = await route.fetch();
  const source = (await served.text()).replace('export function frameStep(', 'function untracedStep(');
  const body = `import { fingers as tracedFingers } from './pose.mjs';
${source}
export function frameStep(...args) {
  const seen = untracedStep(...args);
  (window.stepTrace ??= []).push({
    at: document.querySelector('video').currentTime, now: args[3], examined: seen.examined,
    count: seen.hand ? tracedFingers(seen.hand) : -1, dark: seen.dark, grain: Boolean(seen.state.grain),
    view: seen.view ? 'cell' : 'whole', by: seen.by, rect: seen.view, placed: seen.state.views.placed?.length, misses: seen.state.misses, level: seen.state.grain?.level ?? null,
    hand: seen.hand?.map((p) => [Math.round(p.x * 1e4) / 1e4, Math.round(p.y * 1e4) / 1e4]) ?? null,
  });
  return seen;
}`;
  await route.fulfill({ response: served, body });
});

const videoTime = (page) => page.evaluate(() => document.querySelector('video').currentTime);

// One product run: its own X display (so its keys go to its own window),
// host, chromium and video. Returns what the page sent and when.
async function runOnce({
  row, run, scenes, trace,
}) {
  const {
    width, dim, grains, ranges: named,
  } = rowsKnown[row];
  const ranges = roomsNamed[named] ?? dimRanges;
  // seconds of frame, or of its grains in turn (a segment a video frame).
  const held = (frame, seconds, seed) => {
    if (!grains) return [{ frame, seconds }];
    const shots = dimFrames(frame, seed, grains, { first: 1, ranges });
    // One frame of grain held: one segment, not a frame of the video each.
    if (grains === 1) return [{ frame: shots[0], seconds }];
    return Array.from({ length: Math.round(seconds * FPS) }, (_, i) => ({ frame: shots[i % grains], seconds: 1 / FPS }));
  };
  const grey = dim && !grains ? dimFrame(greyFrame(), 'grey') : greyFrame();
  const gap = (seconds) => held(grey, seconds, 'grey');
  const segments = [...gap(leadIn)];
  const plan = [];
  let at = leadIn;
  for (const scene of scenes) {
    // The seed frameScene dims the scene with.
    const frame = await frameScene(scene, width, { dim: dim && !grains });
    plan.push({ file: scene.file, truth: scene.truth, word: words[scene.truth] ?? '', from: at, to: at + heldSeconds });
    segments.push(...held(frame, heldSeconds, `${scene.file} ${width}`), ...gap(gapSeconds));
    at += heldSeconds + gapSeconds;
  }
  // The fake camera starts over at the end: stopped long before that.
  segments.push(...gap(8));
  const video = await makeVideo(segments);
  live.add(video.cleanup);
  let x;
  let xGone;
  let hostGone;
  let product;
  try {
    x = await startXvfb();
    live.add(xGone = killer(x.pid));
    const prepare = (page) => Promise.all([noteControlTimes(page), trace && traceSteps(page)]);
    product = await startProduct({ video, prepare, display: x.display });
    live.add(hostGone = killer(product.host.proc.pid));
    const { page, slideshow, controls } = product;
    const began = await startRecognition(page);
    const deadline = Date.now() + (at + 30) * 1000;
    while ((await videoTime(page)) < at && Date.now() < deadline) await sleep(100);
    const ended = await videoTime(page);
    await page.click('#stop');
    await sleep(500);
    const sent = await page.evaluate(() => window.controlTimes);
    const steps = trace ? await page.evaluate(() => window.stepTrace ?? []) : undefined;
    // Each request answered and turned into its key, in order, nothing else.
    const expected = sent.flatMap((r) => [`down ${keyOf[r.word] ?? r.word}`, `up ${keyOf[r.word] ?? r.word}`]);
    const keysMatch = JSON.stringify(pressesOf(slideshow.keys)) === JSON.stringify(expected)
      && controls.every((c) => c.status === 204) && controls.length === sent.length;
    return {
      row, run, began, ended, plan, sent, keysMatch, keys: pressesOf(slideshow.keys), statuses: controls.map((c) => c.status), steps,
    };
  } finally {
    await product?.close();
    live.delete(hostGone);
    await x?.stop();
    live.delete(xGone);
    video.cleanup();
    live.delete(video.cleanup);
  }
}

// A run's poses judged: { poses, right, wrong, stray, ms[] }.
function judge({ plan, sent }, still) {
  const owner = (t) => plan.find((p) => t >= p.from && t <= p.to + lateSeconds);
  const got = new Map(plan.map((p) => [p, []]));
  const stray = [];
  for (const r of sent) {
    const p = owner(r.at);
    if (p) got.get(p).push(r);
    else stray.push(r);
  }
  let right = 0;
  let wrong = stray.length;
  const ms = [];
  for (const p of plan) {
    const rs = got.get(p);
    if (still) {
      wrong += rs.length;
      continue;
    }
    const mine = rs.filter((r) => r.word === p.word);
    if (mine.length === 1) {
      right += 1;
      ms.push(1000 * (mine[0].at - p.from));
    }
    wrong += rs.length - Math.min(1, mine.length);
  }
  return { poses: plan.length, right, wrong, stray, ms };
}

const median = (values) => {
  if (!values.length) return NaN;
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function table(rows, results) {
  const lines = [
    '| row | n poses | right key | wrong/extra keys | median ms scene start → request |',
    '|---|---:|---:|---:|---:|',
  ];
  const odd = [];
  for (const row of rows) {
    const { still } = rowsKnown[row];
    for (const r of results.filter((x) => x.row === row && x.error)) odd.push(`${row} run ${r.run}: failed, not counted: ${r.error}`);
    const runs = results.filter((r) => r.row === row && !r.error);
    const js = runs.map((r) => judge(r, still));
    const sum = (k) => js.reduce((s, j) => s + j[k], 0);
    const poses = sum('poses');
    const right = sum('right');
    const ms = median(js.flatMap((j) => j.ms));
    const name = still ? `${row} (0, 3, 4 fingers)` : row;
    lines.push(`| ${name} | ${poses} | ${still ? '-' : `${right} (${((100 * right) / poses).toFixed(0)} %)`} | ${sum('wrong')} | ${Number.isNaN(ms) ? '-' : ms.toFixed(0)} |`);
    for (const [i, r] of runs.entries()) {
      if (!r.keysMatch) odd.push(`${row} run ${r.run}: keys ${JSON.stringify(r.keys)} for requests ${JSON.stringify(r.sent.map((s) => s.word))} (status ${r.statuses.join(',')})`);
      if (r.began > leadIn - 1) odd.push(`${row} run ${r.run}: recognition began ${r.began.toFixed(2)} s into the video, near the first scene`);
      if (r.ended < r.plan.at(-1).to + gapSeconds - 0.2) odd.push(`${row} run ${r.run}: the video stood at ${r.ended.toFixed(1)} s when stopped`);
      for (const s of js[i].stray) odd.push(`${row} run ${r.run}: "${s.word}" at ${s.at.toFixed(2)} s, outside every hold`);
    }
  }
  return { lines, odd };
}

async function main() {
  const {
    rows, runs, parallel, save, trace,
  } = parseArgs(process.argv.slice(2));
  const exe = hostExecutable();
  const queue = rows.flatMap((row) => scenesOf(row, runs).map((scenes, run) => ({
    row, run, scenes, trace,
  })));
  const total = queue.length;
  const results = [];
  const began = Date.now();
  await Promise.all(Array.from({ length: Math.min(parallel, total) }, async () => {
    for (let job = queue.shift(); job; job = queue.shift()) {
      const t0 = Date.now();
      // A run that fails is reported, not let end the others midway.
      results.push(await runOnce(job).catch((e) => ({ row: job.row, run: job.run, error: String(e.stack ?? e) })));
      console.error(`held-bench: ${job.row} run ${job.run + 1}/${runs} done in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
    }
  }));
  if (save) writeFileSync(save, JSON.stringify({ exe, runs, parallel, results }, null, 1));
  const { lines, odd } = table(rows, results);
  console.log([
    `held: ${exe}, ${total} product runs of ${perRun} poses held ${heldSeconds} s, ${parallel} at once, `
      + `${os.availableParallelism()} processors, ${os.cpus()[0]?.model ?? '?'}, ${((Date.now() - began) / 1000).toFixed(0)} s`,
    '',
    ...lines,
    ...(odd.length ? ['', ...odd] : []),
  ].join('\n'));
}

main().catch((e) => {
  console.error(`held-bench: ${e.stack ?? e}`);
  process.exit(1);
});
