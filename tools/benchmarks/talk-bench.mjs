#!/usr/bin/env node
// Benchmark of a whole talk (not a test; prints figures only): what the page
// costs while the camera sees no raised hand, and how soon a raised hand
// still sends its key.
//
//   REVAZOV_EXE=build/native/revazov REVAZOV_KEYLOG=build/native/tests/fixtures/x11/keylog \
//     node tools/benchmarks/talk-bench.mjs [--before dir] [--quick] [--parts floor,cpu,latency]
//       [--kinds empty,person,held,talk] [--lights lit,dimmed] [--two] [--save results.json]
//
// The real host, page, library and model, chromium's fake camera at 30
// frames/s playing real scenes (../shared/scenes) with a sensor's grain new
// on every frame, lit or dimmed (tests/lib/dim.mjs):
//   empty   a bare wall (the plain grey frame);
//   person  a scene with its hand painted out: a person, no hand raised;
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
// included), the hand raised after 5 s of a still room, the scene as shot
// (near) or shrunk whole to a palm of 18 px (far), lit and dimmed. And the
// floor: the page with every detector call answered "no hand" at once.
//
// --before dir: another build of the page's modules (today's assets/, e.g.
// from git archive) run beside the host's own, each condition one after the
// other in the same run. --two: chromium on two processors only.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromiumPath } from '../../tests/lib/browser.mjs';
import { installProbe, readProbe } from '../../tests/lib/detector-probe.mjs';
import { dimFrames } from '../../tests/lib/dim.mjs';
import { FPS, greyFrame, makeVideo } from '../../tests/lib/frames.mjs';
import { chromiumCpu, cpuBetween } from '../../tests/lib/proc.mjs';
import {
  epochNow, noteControlTimes, startProduct, startRecognition, text,
} from '../../tests/lib/product.mjs';
import { frameScene, litGrains, readLabels } from '../../tests/lib/scenes.mjs';
import { startXvfb } from '../../tests/lib/xvfb.mjs';

const usage = 'usage: talk-bench.mjs [--before dir] [--quick] [--parts cpu,latency,floor] [--kinds empty,person,held,talk] [--lights lit,dimmed] [--two] [--save results.json]';

function parseArgs(argv) {
  const opts = {
    before: null, quick: false, two: false, parts: ['floor', 'cpu', 'latency'], save: null, kinds: ['empty', 'person', 'held', 'talk'], lights: ['lit', 'dimmed'],
  };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--before') opts.before = argv[++i];
    else if (argv[i] === '--quick') opts.quick = true;
    else if (argv[i] === '--two') opts.two = true;
    else if (argv[i] === '--parts') opts.parts = argv[++i].split(',');
    else if (argv[i] === '--save') opts.save = argv[++i];
    else if (argv[i] === '--kinds') opts.kinds = argv[++i].split(',');
    else if (argv[i] === '--lights') opts.lights = argv[++i].split(',');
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

// A run's video: { video, plan: [{ word, from, to }], end }, video seconds.
async function videoOf(kind, dim) {
  const [first, second] = scenes(2);
  if (kind === 'empty' || kind === 'floor') {
    return { segments: shown(await grainsOf(greyFrame(), dim, 'grey'), 1), plan: [] };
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
  // latency-near, latency-far
  const width = kind === 'latency-far' ? 18 : null;
  const segments = [];
  const plan = [];
  let at = 0;
  for (const scene of scenes(latencyPoses)) {
    const { room, hand } = await sceneShots(scene, width, dim);
    segments.push(...shown(room, latencyGap), ...shown(hand, poseSeconds));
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
    if (floor) {
      await page.route('**/vision_bundle.mjs', async (route) => {
        const response = await route.fetch();
        const headers = { ...response.headers() };
        delete headers['content-length'];
        await route.fulfill({ status: response.status(), headers, body: Buffer.concat([await response.body(), Buffer.from(floorTail)]) });
      });
    }
  };
  const saved = process.env.REVAZOV_CHROMIUM;
  if (cores) process.env.REVAZOV_CHROMIUM = pinned(cores);
  let product;
  try {
    product = await startProduct({ video, prepare, display });
  } finally {
    if (saved === undefined) delete process.env.REVAZOV_CHROMIUM;
    else process.env.REVAZOV_CHROMIUM = saved;
  }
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
    };
  } finally {
    await product.close();
  }
}

// After a pose, the page examines every frame for a while by design (the
// hand lost, the picture changed where it was): up to this long.
const afterPose = 1.2;

// The talk's calls while only the room is in view (away from each pose and
// its afterPose), a second, and the hands they found there: a hand found
// in a room with none brings every frame back for a while (found: when, in
// video seconds, and its landmarks; poses: each pose's calls while held and
// in the afterPose after it). null when not a talk.
function roomCalls(calls, clock, plan) {
  if (clock.length < 2 || !plan.length) return null;
  const at = (now) => {
    let i = clock.findIndex((c) => c.now >= now);
    if (i <= 0) i = i === 0 ? 1 : clock.length - 1;
    const [a, b] = [clock[i - 1], clock[i]];
    return a.at + ((now - a.now) * (b.at - a.at)) / (b.now - a.now || 1);
  };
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
      out.push('', `| hand raised after ${latencyGap} s of a still room | ${builds.map(([b]) => `${b}: median ms first frame → request | keys`).join(' | ')} |`,
        `|---|${builds.map(() => '---:|---:').join('|')}|`);
      for (const kind of ['latency-near', 'latency-far']) {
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
          const cells = runs.map((r, i) => {
            const { ms, missed, stray } = poseTimes(r);
            results.push({
              part: 'latency', kind, dim, build: builds[i][0], ms, missed, stray,
            });
            return `${f0(median(ms))} | ${ms.length}/${plan.length}${stray ? `, ${stray} other` : ''}`;
          });
          out.push(`| ${kind.slice(8)}, ${dim ? 'dimmed' : 'lit'} | ${cells.join(' | ')} |`);
          console.error(`talk-bench: ${kind} ${dim ? 'dimmed' : 'lit'} done, ${((Date.now() - began) / 1000).toFixed(0)} s`);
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
