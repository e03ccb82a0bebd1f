#!/usr/bin/env node
// Benchmark of a whole talk (not a test; prints figures only): what the page
// costs while the camera sees no raised hand, and how soon a raised hand
// still sends its key.
//
//   REVAZOV_EXE=build/native/revazov REVAZOV_KEYLOG=build/native/tests/fixtures/x11/keylog \
//     node tools/benchmarks/talk-bench.mjs [--before dir] [--quick] [--parts floor,cpu,latency]
//       [--kinds empty,person,held,talk] [--lights lit,dimmed] [--two] [--save results.json]
//       [--minutes 5] [--rooms still,moving] [--trace]
//
// The real host, page, library and model, chromium's fake camera at 30
// frames/s playing real scenes (../shared/scenes) with a sensor's grain new
// on every frame, lit or dimmed (tests/lib/dim.mjs):
//   empty   a bare wall (the plain grey frame);
//   person  a scene with its hand painted out: a person, no hand raised;
//   moving  (not run unless asked for) the person moving as in the latency
//           part's moving rooms, over and over;
//   held    the scene as shot: a hand held up the whole time;
//   talk    a person with no hand raised, a pose (the same scene, the hand
//           up) every 20–30 s for 1.5 s, the scene cut to another between;
// chromium's CPU (all its processes, from /proc) as a share of one core,
// with chromium pinned to two of this process's processors and to all of
// them; the detector calls a second and the median ms a call, from a probe
// installed from outside (tests/lib/detector-probe.mjs); for the talk also
// the calls a second while only the room is in view, and the hands found
// there (none is: each brings every frame back for a while). Then the time from
// a raised hand's first frame to its request (video time; the 800 ms hold
// included), the hand raised after 5 s of a still room, or of the person
// moving over where it comes up (the room's own moving part by then, see
// movingShots), the scene as shot (near) or shrunk whole to a palm of 18 px
// (far), lit and dimmed; --trace prints, for each pose, when the frames
// around it were examined and the hand first found. And the
// floor: the page with every detector call answered "no hand" at once.
// The memory part (not run unless asked for): the talk looped by the
// camera for --minutes on two processors, each light: the renderer's and
// all of chromium's resident and proportional memory from /proc, and the
// page's JS heap (V8's own count, then again after a forced collection),
// every 30 s.
//
// --before dir: another build of the page's modules (today's assets/, e.g.
// from git archive) run beside the host's own, each condition one after the
// other in the same run. --two: chromium on two processors only.
import {
  existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import os from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromiumPath } from '../../tests/lib/browser.mjs';
import { appendToBundle, installProbe, readProbe } from '../../tests/lib/detector-probe.mjs';
import { dimFrames } from '../../tests/lib/dim.mjs';
import {
  FPS, HEIGHT, WIDTH, greyFrame, makeVideo,
} from '../../tests/lib/frames.mjs';
import { chromiumCpu, cpuBetween } from '../../tests/lib/proc.mjs';
import {
  epochNow, noteControlTimes, startProduct, startRecognition, text,
} from '../../tests/lib/product.mjs';
import {
  frameScene, litEach, litGrains, readLabels,
} from '../../tests/lib/scenes.mjs';
import { startXvfb } from '../../tests/lib/xvfb.mjs';

const usage = 'usage: talk-bench.mjs [--before dir] [--quick] [--parts cpu,latency,floor,memory] [--kinds empty,person,held,talk] [--lights lit,dimmed] [--two] [--save results.json] [--minutes 5] [--rooms still,moving] [--trace]';

function parseArgs(argv) {
  const opts = {
    before: null, quick: false, two: false, parts: ['floor', 'cpu', 'latency'], save: null, kinds: ['empty', 'person', 'held', 'talk'], lights: ['lit', 'dimmed'], minutes: 5, rooms: ['still', 'moving'], trace: false,
  };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--before') opts.before = argv[++i];
    else if (argv[i] === '--quick') opts.quick = true;
    else if (argv[i] === '--two') opts.two = true;
    else if (argv[i] === '--parts') opts.parts = argv[++i].split(',');
    else if (argv[i] === '--save') opts.save = argv[++i];
    else if (argv[i] === '--kinds') opts.kinds = argv[++i].split(',');
    else if (argv[i] === '--lights') opts.lights = argv[++i].split(',');
    else if (argv[i] === '--minutes') opts.minutes = Number(argv[++i]);
    else if (argv[i] === '--rooms') opts.rooms = argv[++i].split(',');
    else if (argv[i] === '--trace') opts.trace = true;
    else throw new Error(`unknown argument ${argv[i]} (${usage})`);
  }
  if (opts.before && !existsSync(join(opts.before, 'app.mjs'))) throw new Error(`--before ${opts.before}: no app.mjs there`);
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const windowSeconds = opts.quick ? 8 : 15;
// After the status line says recognition is on, before measuring: the
// library's first calls, and the page's first moments at the full rate.
const settleSeconds = 3;
// The talk: seconds of no hand raised before each pose.
const talkGaps = opts.quick ? [20] : [22, 26];
const tailSeconds = 4;
const poseSeconds = 1.5;
const latencyGap = 5;
const latencyPoses = opts.quick ? 3 : 6;
const grains = 8;
const words = { 1: 'previous', 2: 'next' };

// This process's processors: chromium gets the first two, or all.
const allowed = (() => {
  const m = /^Cpus_allowed_list:\s*(\S+)$/m.exec(readFileSync('/proc/self/status', 'utf8'));
  return m[1].split(',').flatMap((part) => {
    const [a, b = a] = part.split('-').map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
})();
const coreSets = opts.quick || opts.two ? [allowed.slice(0, 2)] : [allowed, allowed.slice(0, 2)];

// A chromium that runs pinned to cores: a wrapper for REVAZOV_CHROMIUM.
const tmp = mkdtempSync(join(os.tmpdir(), 'revazov-talk-'));
const browserPath = chromiumPath();
function pinned(cores) {
  const file = join(tmp, `chromium-${cores.join('-')}`);
  writeFileSync(file, `#!/bin/sh\nexec taskset -c ${cores.join(',')} ${browserPath} "$@"\n`, { mode: 0o755 });
  return file;
}

// startProduct(options) with chromium on cores (null: on all).
async function startPinned(cores, options) {
  const saved = process.env.REVAZOV_CHROMIUM;
  if (cores) process.env.REVAZOV_CHROMIUM = pinned(cores);
  try {
    return await startProduct(options);
  } finally {
    if (saved === undefined) delete process.env.REVAZOV_CHROMIUM;
    else process.env.REVAZOV_CHROMIUM = saved;
  }
}

// frame's grains for the light (seed: the dimmed room's amounts).
const grainsOf = (frame, dim, seed) => (dim ? Promise.resolve(dimFrames(frame, seed, grains, { first: 1 })) : litGrains(frame, grains));

// seconds of the grains in turn, as video segments.
const shown = (shots, seconds) => Array.from({ length: Math.round(seconds * FPS) }, (_, i) => ({ frame: shots[i % shots.length], seconds: 1 / FPS }));

// The scenes, chosen by truth and palm alone: 1 and 2 fingers in turn, the
// palm wide enough to shrink to 18 px.
function scenes(k) {
  const usable = readLabels().filter((s) => s.palm !== null && s.palm >= 18);
  const one = usable.filter((s) => s.truth === 1);
  const two = usable.filter((s) => s.truth === 2);
    return Array.from({ length: k }, (_, i) => {
    const list = i % 2 ? one : two;
    return list[(Math.floor(i / 2) * 7) % list.length];
  });
}

// A room with the scene's hand painted out, and the scene itself (the hand
// raised), as grains of the light, at a palm of width (null: as shot).
async function sceneShots(scene, width, dim) {
  const seed = `${scene.file} ${width}`;
  const room = await grainsOf(await frameScene(scene, width, { paint: true }), dim, seed);
  const hand = await grainsOf(await frameScene(scene, width), dim, seed);
  return { room, hand };
}

// The person moving while talking: the arm and hand, blurred by their
// motion so the detector sees no hand in them, sway over the part of the
// frame where the scene's hand is later raised, on a figure of eight of
// movingFrames frames, the room's own moving part (rate.mjs) by the time
// the hand comes up there.
const movingFrames = 40;

// Where the painted room and the scene differ: the hand's box in the frame.
function paintedBox(room, hand) {
  let [x0, y0, x1, y1] = [WIDTH, HEIGHT, -1, -1];
  for (let y = 0; y < HEIGHT; y++) {
    for (let x = 0; x < WIDTH; x++) {
      const o = (y * WIDTH + x) * 3;
      if (room.rgb[o] === hand.rgb[o] && room.rgb[o + 1] === hand.rgb[o + 1] && room.rgb[o + 2] === hand.rgb[o + 2]) continue;
      x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
    }
  }
  return { x: x0, y: y0, w: x1 + 1 - x0, h: y1 + 1 - y0 };
}

// The box of rgb (WIDTH wide) blurred by three box passes of radius r each way.
function blurredPatch(rgb, box, r) {
  let p = new Float32Array(box.w * box.h * 3);
  for (let y = 0; y < box.h; y++) {
    for (let x = 0; x < box.w; x++) {
      for (let c = 0; c < 3; c++) p[(y * box.w + x) * 3 + c] = rgb[((box.y + y) * WIDTH + box.x + x) * 3 + c];
    }
  }
  const pass = (src, dx, dy) => {
    const out = new Float32Array(src.length);
    for (let y = 0; y < box.h; y++) {
      for (let x = 0; x < box.w; x++) {
        for (let c = 0; c < 3; c++) {
          let sum = 0;
          for (let k = -r; k <= r; k++) {
            const xx = Math.min(box.w - 1, Math.max(0, x + k * dx));
            const yy = Math.min(box.h - 1, Math.max(0, y + k * dy));
            sum += src[(yy * box.w + xx) * 3 + c];
          }
          out[(y * box.w + x) * 3 + c] = sum / (2 * r + 1);
        }
      }
    }
    return out;
  };
  for (let i = 0; i < 3; i++) p = pass(pass(p, 1, 0), 0, 1);
  return p;
}

// movingFrames clean frames of the room with the blurred arm over it.
function movingShots(room, hand) {
  const box = paintedBox(room, hand);
  const patch = blurredPatch(hand.rgb, box, Math.max(2, Math.round(box.w / 9)));
  return Array.from({ length: movingFrames }, (_, i) => {
    const phase = (2 * Math.PI * i) / movingFrames;
    const dx = Math.round(0.3 * box.w * Math.sin(phase));
    const dy = Math.round(0.15 * box.h * Math.sin(2 * phase));
    const rgb = Buffer.from(room.rgb);
    for (let y = 0; y < box.h; y++) {
      for (let x = 0; x < box.w; x++) {
        const tx = box.x + x + dx;
        const ty = box.y + y + dy;
        if (tx < 0 || ty < 0 || tx >= WIDTH || ty >= HEIGHT) continue;
        // An ellipse over the box, its edge soft.
        const d = Math.hypot((x + 0.5) / box.w - 0.5, (y + 0.5) / box.h - 0.5) * 2;
        const a = Math.max(0, Math.min(1, (1.15 - d) / 0.3));
        if (!a) continue;
        const o = (ty * WIDTH + tx) * 3;
        for (let c = 0; c < 3; c++) rgb[o + c] = Math.round((1 - a) * rgb[o + c] + a * patch[(y * box.w + x) * 3 + c]);
      }
    }
    return { width: WIDTH, height: HEIGHT, rgb };
  });
}

// The moving room's frames in the light (grain k + 1 on frame k, as grainsOf).
async function movingRoom(scene, width, dim) {
  const seed = `${scene.file} ${width}`;
  const clean = movingShots(await frameScene(scene, width, { paint: true }), await frameScene(scene, width));
  return dim ? clean.map((f, k) => dimFrames(f, seed, 1, { first: 1 + (k % grains) })[0]) : litEach(clean);
}

// A run's video: { video, plan: [{ word, from, to }], end }, video seconds.
async function videoOf(kind, dim) {
  const [first, second] = scenes(2);
  if (kind === 'empty' || kind === 'floor') {
    return { segments: shown(await grainsOf(greyFrame(), dim, 'grey'), 1), plan: [] };
  }
  if (kind === 'moving') {
    return { segments: shown(await movingRoom(first, null, dim), movingFrames / FPS), plan: [] };
  }
  if (kind === 'person' || kind === 'held') {
    const { room, hand } = await sceneShots(first, null, dim);
    return { segments: shown(kind === 'held' ? hand : room, 1), plan: [] };
  }
  if (kind === 'talk') {
    const segments = [];
    const plan = [];
    let at = 0;
    for (const [i, gap] of talkGaps.entries()) {
      const scene = i % 2 ? second : first;
      const { room, hand } = await sceneShots(scene, null, dim);
      segments.push(...shown(room, gap), ...shown(hand, poseSeconds));
      plan.push({ word: words[scene.truth], from: at + gap, to: at + gap + poseSeconds });
      at += gap + poseSeconds;
    }
    segments.push(...shown((await sceneShots(first, null, dim)).room, tailSeconds));
    return { segments, plan, end: at + tailSeconds };
  }
  // latency-near, latency-far; latency-moving-near, latency-moving-far: the
  // person moving over where the hand comes up for the whole gap.
  const width = kind.endsWith('-far') ? 18 : null;
  const moving = kind.startsWith('latency-moving');
  const segments = [];
  const plan = [];
  let at = 0;
  for (const scene of scenes(latencyPoses)) {
    const { room, hand } = await sceneShots(scene, width, dim);
    segments.push(...shown(moving ? await movingRoom(scene, width, dim) : room, latencyGap), ...shown(hand, poseSeconds));
    plan.push({ word: words[scene.truth], from: at + latencyGap, to: at + latencyGap + poseSeconds });
    at += latencyGap + poseSeconds;
  }
  segments.push(...shown((await sceneShots(scenes(1)[0], width, dim)).room, tailSeconds));
  return { segments, plan, end: at + tailSeconds };
}

// Every detector call answered "no hand" at once: what the page costs
// without the detector.
const floorTail = `
;import { HandLandmarker as floorHands } from './vision_bundle.mjs';
floorHands.prototype.detectForVideo = () => ({ landmarks: [], worldLandmarks: [], handedness: [], handednesses: [] });
`;

// The page's modules from dir instead of the host's (null: the host's).
async function useAssets(page, dir) {
  if (!dir) return;
  await page.route((url) => /^\/[a-z_]+\.mjs$/.test(url.pathname), async (route) => {
    const name = new URL(route.request().url()).pathname.slice(1);
    if (name === 'vision_bundle.mjs') return route.fallback();
    if (!existsSync(join(dir, name))) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: readFileSync(join(dir, name)) });
  });
}

const videoTime = (page) => page.evaluate(() => document.querySelector('video').currentTime);
const pageNow = (page) => page.evaluate(() => performance.now());

// One product run. Returns { cpu, calls, ms, sent, plan }.
async function runOnce({
  kind, assets, cores, video, plan, end, display,
}) {
  const floor = kind === 'floor';
  const prepare = async (page) => {
    await useAssets(page, assets);
    await installProbe(page, { readyText: text.ready, frames: false });
    await noteControlTimes(page);
    if (floor) await appendToBundle(page, floorTail);
  };
  const product = await startPinned(cores, { video, prepare, display });
  try {
    const { page } = product;
    await startRecognition(page);
    let cpu = NaN;
    // Page time → video time, for the talk's calls.
    const clock = [];
    let from;
    let to;
    if (end === undefined) {
      await sleep(settleSeconds * 1000);
      from = await pageNow(page);
      const cpuFrom = chromiumCpu();
      const wallFrom = epochNow();
      await sleep(windowSeconds * 1000);
      cpu = cpuBetween(cpuFrom, chromiumCpu()) / ((epochNow() - wallFrom) / 1000);
      to = await pageNow(page);
    } else {
      // The whole talk from the moment recognition is on.
      from = await pageNow(page);
      const cpuFrom = chromiumCpu();
      const wallFrom = epochNow();
      const deadline = Date.now() + (end + 30) * 1000;
      for (;;) {
        const [now, at] = await page.evaluate(() => [performance.now(), document.querySelector('video').currentTime]);
        clock.push({ now, at });
        if (at >= end || Date.now() >= deadline) break;
        await sleep(100);
      }
      cpu = cpuBetween(cpuFrom, chromiumCpu()) / ((epochNow() - wallFrom) / 1000);
      to = await pageNow(page);
    }
    const probe = await readProbe(page);
    const sent = await page.evaluate(() => window.controlTimes);
    const inWindow = probe.detections.filter((d) => d.start >= from && d.start < to);
    return {
      cpu: cpu * 100, calls: (inWindow.length * 1000) / (to - from), ms: median(inWindow.map((d) => d.ms)), sent, plan, room: roomCalls(inWindow, clock, plan),
      examined: clock.length > 1 ? inWindow.map((d) => ({ at: videoAt(clock)(d.start), hand: Boolean(d.hand) })) : null,
    };
  } finally {
    await product.close();
  }
}

// After a pose, the page examines every frame for a while by design (the
// hand lost, the picture changed where it was): up to this long.
const afterPose = 1.2;

// Page time → video time, from the clock's samples.
const videoAt = (clock) => (now) => {
  let i = clock.findIndex((c) => c.now >= now);
  if (i <= 0) i = i === 0 ? 1 : clock.length - 1;
  const [a, b] = [clock[i - 1], clock[i]];
  return a.at + ((now - a.now) * (b.at - a.at)) / (b.now - a.now || 1);
};

// The talk's calls while only the room is in view (away from each pose and
// its afterPose), a second, and the hands they found there: a hand found
// in a room with none brings every frame back for a while (found: when, in
// video seconds, and its landmarks; poses: each pose's calls while held and
// in the afterPose after it). null when not a talk.
function roomCalls(calls, clock, plan) {
  if (clock.length < 2 || !plan.length) return null;
  const at = videoAt(clock);
  const first = clock[0].at;
  const last = clock.at(-1).at;
  // The video's time read in the page trails the frame shown a little.
  const from = (p) => p.from - 0.1;
  const away = (t) => t >= first && t < last && !plan.some((p) => t >= from(p) && t < p.to + afterPose);
  const seconds = (last - first) - plan.reduce((sum, p) => sum + Math.max(0, Math.min(last, p.to + afterPose) - Math.max(first, from(p))), 0);
  const mine = calls.filter((d) => away(at(d.start)));
  const found = mine.filter((d) => d.hand);
  // Each pose's calls from its first frame to its end, and in the afterPose after it.
  const during = (a, b) => calls.filter((d) => at(d.start) >= a && at(d.start) < b).length;
  const poses = plan.map((p) => ({ held: during(from(p), p.to), after: during(p.to, p.to + afterPose) }));
  return {
    perSecond: mine.length / seconds, hands: found.length, found: found.map((d) => ({ at: at(d.start), hand: d.hand })), poses,
  };
}

const median = (values) => {
  if (!values.length) return NaN;
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// ms from each pose's first frame to its one right request, and the poses
// that sent nothing right or something else.
function poseTimes({ plan, sent }) {
  const ms = [];
  let missed = 0;
  let stray = 0;
  for (const p of plan) {
    const mine = sent.filter((r) => r.at >= p.from && r.at <= p.to + 0.2);
    const right = mine.filter((r) => r.word === p.word);
    if (right.length === 1) ms.push(1000 * (right[0].at - p.from));
    else missed += 1;
    stray += mine.length - right.length;
  }
  stray += sent.filter((r) => !plan.some((p) => r.at >= p.from && r.at <= p.to + 0.2)).length;
  return { ms, missed, stray };
}

// For each pose, from the detector's calls (examined: { at, hand } in video
// seconds): gap, the median ms between the calls in the 2 s before the
// hand; first, ms from the hand's first frame to the first call after it;
// hand, to the first call that found a hand; stray, hands found in the
// room before it; key, to its request (null: none).
function poseTraces({ plan, sent, examined }) {
  if (!examined) return [];
  // The video's time read in the page trails the frame shown a little.
  const slack = 0.05;
  return plan.map((p) => {
    const before = examined.filter((d) => d.at >= p.from - 2 && d.at < p.from - slack).map((d) => d.at);
    const gaps = before.slice(1).map((t, i) => 1000 * (t - before[i]));
    const after = examined.filter((d) => d.at >= p.from - slack && d.at < p.to);
    const hand = after.find((d) => d.hand);
    const key = sent.find((r) => r.word === p.word && r.at >= p.from && r.at <= p.to + 0.2);
    return {
      gap: median(gaps),
      first: after.length ? 1000 * (after[0].at - p.from) : NaN,
      hand: hand ? 1000 * (hand.at - p.from) : NaN,
      stray: examined.filter((d) => d.hand && d.at >= p.from - latencyGap + 0.5 && d.at < p.from - slack).length,
      key: key ? 1000 * (key.at - p.from) : NaN,
    };
  });
}

// Resident and proportional memory (KiB) of chromium's processes by their
// type (renderer; gpu-process; utility: the camera's capture, the network;
// browser), all of them, and page: the largest renderer, the page's (the
// others are chromium's own, about 0.3 GiB between them).
function chromiumMemory() {
  const zero = () => ({
    rss: 0, pss: 0, anon: 0, shmem: 0,
  });
  const sum = { all: zero() };
  for (const pid of chromiumCpu().keys()) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? 0);
      const pss = Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
      // Chromium rewrites its children's command lines as one string.
      const type = /--type=(\S+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8'))?.[1] ?? 'browser';
      const mine = {
        rss: field('VmRSS'), pss, anon: field('RssAnon'), shmem: field('RssShmem'),
      };
      for (const k of [type, 'all']) {
        sum[k] ??= zero();
        for (const f of Object.keys(mine)) sum[k][f] += mine[f];
      }
      if (type === 'renderer' && mine.rss > (sum.page?.rss ?? 0)) {
        // And how many shared memory regions it has mapped.
        const regions = readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n').filter((l) => l.includes('shared-memory-region')).length;
        sum.page = { ...mine, regions };
      }
    } catch {
      // ended meanwhile
    }
  }
  return sum;
}

// The detector's calls counted, nothing kept: the probe's records would
// grow the heap being measured.
const countTail = `
;import { HandLandmarker as countedHands } from './vision_bundle.mjs';
{
  const detect = countedHands.prototype.detectForVideo;
  globalThis.revazovCalls = 0;
  countedHands.prototype.detectForVideo = function countedDetect(...args) {
    globalThis.revazovCalls += 1;
    return detect.apply(this, args);
  };
}
`;

// The talk looped for minutes: memory every 30 s. Returns { samples, sent, calls }.
async function memoryRun({ video, cores, minutes }) {
  const product = await startPinned(cores, {
    video,
    prepare: async (page) => {
      await noteControlTimes(page);
      await appendToBundle(page, countTail);
    },
  });
  try {
    const { page } = product;
    const cdp = await page.context().newCDPSession(page);
    await startRecognition(page);
    const began = Date.now();
    const samples = [];
    for (let step = 0; step <= minutes * 2; step++) {
      await sleep(Math.max(0, began + step * 30_000 - Date.now()));
      const heap = await cdp.send('Runtime.getHeapUsage');
      const memory = chromiumMemory();
      await cdp.send('HeapProfiler.collectGarbage');
      const collected = await cdp.send('Runtime.getHeapUsage');
      samples.push({
        seconds: (Date.now() - began) / 1000, heap: heap.usedSize, heapTotal: heap.totalSize, heapAfterGc: collected.usedSize, ...memory,
      });
      console.error(`talk-bench: memory ${samples.at(-1).seconds.toFixed(0)} s: ${Object.entries(memory).map(([k, v]) => `${k} ${(v.rss / 1024).toFixed(0)}/${(v.pss / 1024).toFixed(0)}`).join(', ')} MiB, heap ${(heap.usedSize / 2 ** 20).toFixed(1)} MiB`);
    }
    const sent = await page.evaluate(() => window.controlTimes);
    return { samples, sent, calls: await page.evaluate(() => globalThis.revazovCalls) };
  } finally {
    await product.close();
  }
}

const builds = opts.before ? [['today', opts.before], ['new', null]] : [['this', null]];
const f0 = (v) => (Number.isNaN(v) ? '-' : v.toFixed(0));
const f1 = (v) => (Number.isNaN(v) ? '-' : v.toFixed(1));

async function main() {
  const began = Date.now();
  const results = [];
  const out = [
    `talk: ${process.env.REVAZOV_EXE ?? 'host'}, fake camera at ${FPS} frames/s, chromium on processors ${coreSets.map((c) => c.join(',')).join(' / ')} `
      + `of ${os.availableParallelism()}, ${os.cpus()[0]?.model ?? '?'}; CPU over ${windowSeconds} s (the talk: its whole length)`,
  ];
  const videos = new Map();
  const videoFor = async (kind, dim) => {
    const key = `${kind} ${dim}`;
    if (!videos.has(key)) {
      const made = await videoOf(kind, dim);
      videos.set(key, { ...made, video: await makeVideo(made.segments) });
    }
    return videos.get(key);
  };
  try {
    if (opts.parts.includes('floor')) {
      out.push('', `| floor: no detector call | processors | ${builds.map(([b]) => `${b}: chromium % of one core`).join(' | ')} |`, `|---|---|${builds.map(() => '---:').join('|')}|`);
      for (const dim of opts.lights.map((l) => l === 'dimmed')) {
        for (const cores of coreSets) {
          const { video } = await videoFor('floor', dim);
          const cells = [];
          for (const [build, assets] of builds) {
            const r = await runOnce({
              kind: 'floor', assets, cores, video,
            });
            results.push({
              part: 'floor', dim, cores, build, ...r,
            });
            cells.push(f0(r.cpu));
          }
          out.push(`| ${dim ? 'dimmed' : 'lit'} bare wall | ${cores.length} | ${cells.join(' | ')} |`);
        }
      }
    }
    if (opts.parts.includes('cpu')) {
      out.push('', `| the camera sees | light | processors | ${builds.map(([b]) => `${b}: % core | calls/s | ms a call`).join(' | ')} |`,
        `|---|---|---:|${builds.map(() => '---:|---:|---:').join('|')}|`);
      for (const kind of opts.kinds) {
        for (const dim of opts.lights.map((l) => l === 'dimmed')) {
          for (const cores of coreSets) {
            const { video, plan, end } = await videoFor(kind, dim);
            const cells = [];
            for (const [build, assets] of builds) {
              const r = await runOnce({
                kind, assets, cores, video, plan, end,
              });
              results.push({
                part: 'cpu', kind, dim, cores, build, ...r,
              });
              const poses = kind === 'talk' ? ` (${poseTimes(r).ms.length}/${plan.length} keys; room ${f1(r.room?.perSecond ?? NaN)} calls/s, ${r.room?.hands ?? '-'} hands)` : '';
              cells.push(`${f0(r.cpu)}${poses} | ${f1(r.calls)} | ${f1(r.ms)}`);
            }
            out.push(`| ${kind} | ${dim ? 'dimmed' : 'lit'} | ${cores.length} | ${cells.join(' | ')} |`);
            console.error(`talk-bench: ${kind} ${dim ? 'dimmed' : 'lit'} on ${cores.length} done, ${((Date.now() - began) / 1000).toFixed(0)} s`);
          }
        }
      }
    }
    if (opts.parts.includes('latency')) {
      out.push('', `| hand raised after ${latencyGap} s of the room | ${builds.map(([b]) => `${b}: median (least–most) ms first frame → request | keys`).join(' | ')} |`,
        `|---|${builds.map(() => '---:|---:').join('|')}|`);
      const traces = [];
      const rooms = { still: 'latency', moving: 'latency-moving' };
      for (const room of opts.rooms) {
        for (const far of [false, true]) {
          const kind = `${rooms[room]}-${far ? 'far' : 'near'}`;
          for (const dim of opts.lights.map((l) => l === 'dimmed')) {
            const { video, plan, end } = await videoFor(kind, dim);
            // Two at once, each on its own display and two processors.
            const runs = await Promise.all(builds.map(async ([build, assets], i) => {
              const x = await startXvfb();
              try {
                return await runOnce({
                  kind, assets, cores: allowed.slice(2 * i, 2 * i + 2), video, plan, end, display: x.display,
                });
              } finally {
                await x.stop();
              }
            }));
            const name = `${far ? 'far' : 'near'}, ${dim ? 'dimmed' : 'lit'}, ${room === 'still' ? 'a still room' : 'a person moving there'}`;
            const cells = runs.map((r, i) => {
              const { ms, missed, stray } = poseTimes(r);
              const trace = poseTraces(r);
              results.push({
                part: 'latency', kind, dim, build: builds[i][0], ms, missed, stray, trace,
              });
              traces.push(`${name}, ${builds[i][0]}: ${trace.map((t) => `[gap ${f0(t.gap)}, first ${f0(t.first)}, hand ${f0(t.hand)}, key ${f0(t.key)}${t.stray ? `, ${t.stray} found before` : ''}]`).join(' ')}`);
              return `${f0(median(ms))} (${ms.length ? `${f0(Math.min(...ms))}–${f0(Math.max(...ms))}` : '-'}) | ${ms.length}/${plan.length}${stray ? `, ${stray} other` : ''}`;
            });
            out.push(`| ${name} | ${cells.join(' | ')} |`);
            console.error(`talk-bench: ${kind} ${dim ? 'dimmed' : 'lit'} done, ${((Date.now() - began) / 1000).toFixed(0)} s`);
          }
        }
      }
      if (opts.trace) {
        out.push('', 'each pose: ms between calls in the 2 s before it, from its first frame to the first call after it, to the first hand found, to its request; hands found in the room before it', ...traces);
      }
    }
    if (opts.parts.includes('memory')) {
      const mib = (kib) => (kib / 1024).toFixed(0);
      const heapMib = (bytes) => (bytes / 2 ** 20).toFixed(1);
      for (const dim of opts.lights.map((l) => l === 'dimmed')) {
        const { video, plan } = await videoFor('talk', dim);
        const r = await memoryRun({ video, cores: allowed.slice(0, 2), minutes: opts.minutes });
        results.push({
          part: 'memory', dim, ...r,
        });
        out.push('', `memory, the ${dim ? 'dimmed' : 'lit'} talk looped ${opts.minutes} min, 2 processors: ${r.calls} detector calls, ${r.sent.length} keys (${plan.length} poses a loop)`,
          '| s | the page\'s renderer: RSS MiB | its anonymous / shared memory MiB (regions) | its PSS MiB | gpu PSS MiB | all chromium RSS / PSS MiB | JS heap used MiB | heap total MiB | used after a collection MiB |',
          '|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
        for (const m of r.samples) {
          const of = (type) => m[type] ?? { rss: NaN, pss: NaN };
          out.push(`| ${m.seconds.toFixed(0)} | ${mib(of('page').rss)} | ${mib(of('page').anon)} / ${mib(of('page').shmem)} (${of('page').regions}) | ${mib(of('page').pss)} | ${mib(of('gpu-process').pss)} | ${mib(m.all.rss)} / ${mib(m.all.pss)} | ${heapMib(m.heap)} | ${heapMib(m.heapTotal)} | ${heapMib(m.heapAfterGc)} |`);
        }
      }
    }
  } finally {
    for (const { video } of videos.values()) video.cleanup();
    rmSync(tmp, { recursive: true, force: true });
  }
  if (opts.save) writeFileSync(opts.save, JSON.stringify(results, null, 1));
  out.push('', `(${((Date.now() - began) / 1000).toFixed(0)} s)`);
  console.log(out.join('\n'));
}

main().catch((e) => {
  console.error(`talk-bench: ${e.stack ?? e}`);
  process.exit(1);
});
