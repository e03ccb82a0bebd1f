#!/usr/bin/env node
// Benchmark of how far away a hand is still recognised (not a test; prints
// figures only).
//
//   REVAZOV_EXE=build/native/revazov node tools/benchmarks/reach-bench.mjs [--workers 4] [--sizes 24,18] [--limit N] [--save results.json]
//     [--kinds scene,dimmed,grainy,blurred,painted,grey,photo,grid] [--assets dir]
//     [--grid-scenes 6] [--cells e0.22,rgb] [--seed S] [--as-held]
//
// The real scenes of ../shared/scenes (a person holding up one hand, the
// room around), shrunk whole so the palm is 40 … 10 px wide at 640 × 480 and
// centred on a flat border, fed to the page's own code (views.mjs, pose.mjs)
// with the served library and model in Debian's chromium, on a page of the
// real host (reach-page.mjs). Each scene is shown on consecutive frames to
// today's scan (the whole frame, every frame) and to the scan with cells.
// Per palm width:
//   found: a hand on the last frame; right: the true count (1, 2 or 5) on
//   each of the last `steady` frames; false: on scenes with 0, 3 or 4
//   fingers, the same count of 1, 2 or 5 on each of them (a pose that would
//   act);
// then the same on frames as a camera would blur them, and on frames of a
// dimmed room (tests/lib/dim.mjs: underexposed, flat, grainy and soft, the
// amounts drawn per scene; then its grain new on each frame, as a sensor
// gives it), and false hands on empty frames: the plain grey
// frame and the scenes with the hand's box painted out; and the close-up
// photos of ../shared/photos, counted right. And the grid of rooms
// (tests/lib/dim.mjs's dimGrid, mild to harsh, and lit) at every distance,
// on --grid-scenes scenes spread over the labels: the page's frame step
// beside the same step with its treatment of dark frames switched off
// (untreated), on the same frames; --cells keeps the cells whose name holds
// every one of the given words, --seed draws the grain anew (the run-to-run
// spread), --as-held gives each room's frames as the held-poses bench does
// (heldShots below). Detector calls and milliseconds
// per examined frame, the latter on the empty frames, where the scan
// searches. --assets measures another build of the page's modules (a copy
// of an earlier assets/) on the same host and frames.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../../tests/lib/browser.mjs';
import { dimCell, dimFrames, dimGrid } from '../../tests/lib/dim.mjs';
import {
  FPS, framePhoto, greyFrame, listPhotos, run,
} from '../../tests/lib/frames.mjs';
import { startHost } from '../../tests/lib/host.mjs';
import {
  cameraFilter, dimShots, frameScene, readLabels, spreadScenes,
} from '../../tests/lib/scenes.mjs';
import { sharedXvfb } from '../../tests/lib/xvfb.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// null: the scene as shot (palm 30–90 px).
const sizes = [null, 40, 30, 24, 18, 14, 10];
const blurSizes = [24, 18, 14];
// A dimmed room (tests/lib/dim.mjs), beside the same scenes well lit.
const dimSizes = [null, 24, 18];
// The same, its grain drawn anew on each of this many frames, shown in
// turn, as a sensor gives it.
const grainSizes = [null, 24, 18];
const grainShots = 8;
const paintedSizes = [null, 18];
const gridSizes = [null, 24, 18, 14];
// The frames a scene is shown, to either scan: long enough for the scan with
// cells to go round its large and fine cells (one every other frame), settle
// on the hand and hold it steady; under the 1.5 s a presenter would hold a
// pose (45 camera frames). The same for every build of the page measured.
const steady = 8;
const shown = 40;
// Before a scene the scan with cells is shown this many frames of no hand
// (the plain grey frame), as the e2e suites and a real room show the
// moment a hand comes into view; --lead 0 shows the scene from its first
// frame, where nothing changes.
const lead = 4;
const frames = { today: shown, reach: shown, lead };
const acting = new Set([1, 2, 5]);

function parseArgs(argv) {
  const opts = {
    workers: Math.max(1, Math.min(4, Math.floor(os.availableParallelism() / 2))), limit: Infinity, save: null, sizes: null, gridScenes: 6, seed: '',
  };
  for (let i = 0; i < argv.length; i += 2) {
    if (argv[i] === '--workers') opts.workers = Number(argv[i + 1]);
    else if (argv[i] === '--limit') opts.limit = Number(argv[i + 1]);
    else if (argv[i] === '--save') opts.save = argv[i + 1];
    else if (argv[i] === '--sizes') opts.sizes = argv[i + 1].split(',').map((v) => (v === 'full' ? null : Number(v)));
    else if (argv[i] === '--files') opts.files = new Set(argv[i + 1].split(','));
    else if (argv[i] === '--kinds') opts.kinds = new Set(argv[i + 1].split(','));
    else if (argv[i] === '--assets') opts.assets = argv[i + 1];
    else if (argv[i] === '--lead') opts.lead = Number(argv[i + 1]);
    else if (argv[i] === '--grid-scenes') opts.gridScenes = Number(argv[i + 1]);
    else if (argv[i] === '--cells') opts.cells = argv[i + 1].split(',');
    else if (argv[i] === '--seed') opts.seed = argv[i + 1];
    else if (argv[i] === '--as-held') {
      opts.asHeld = true;
      i -= 1;
    } else throw new Error(`unknown argument ${argv[i]} (usage: reach-bench.mjs [--workers N] [--limit N] [--sizes 24,18] [--kinds scene,dimmed,grainy,blurred,painted,grey,photo,grid] [--files a.jpg,b.jpg] [--assets dir] [--lead N] [--grid-scenes N] [--cells word,word] [--seed S] [--as-held] [--save results.json])`);
  }
  if (!(Number.isInteger(opts.workers) && opts.workers >= 1)) throw new Error('--workers needs a positive whole number');
  if (opts.lead !== undefined && !(Number.isInteger(opts.lead) && opts.lead >= 0)) throw new Error('--lead needs a whole number');
  return opts;
}

// Every grid cell whose name holds all of words, at every width, on the
// grid's scenes; one scene's widths and cells together (their undimmed
// frames are made once).
function gridJobs(labels, n, words) {
  const cells = dimGrid.filter((c) => !words || words.every((w) => c.name.split(' ').includes(w) || c.name === w));
  return spreadScenes(labels, n, Math.max(...gridSizes.filter(Boolean))).flatMap((scene) => gridSizes.flatMap((size) => cells.map((cell) => ({
    kind: 'grid', size, scene, truth: scene.truth, cell,
  }))));
}

// only: palm widths to measure shrunk scenes at, and nothing else (a quick look).
function jobs(labels, limit, only) {
  const out = [];
  const some = labels.slice(0, limit);
  // Scenes whose palm the detector did not measure, or that are already
  // smaller than a width, cannot be shrunk to it.
  const at = (size) => some.filter((s) => s.palm !== null && (size === null || s.palm >= size));
  for (const size of only ?? sizes) {
    for (const s of at(size)) out.push({ kind: 'scene', size, scene: s, truth: s.truth });
  }
  if (only) return out;
  for (const size of blurSizes) {
    for (const s of at(size)) out.push({ kind: 'blurred', size, scene: s, truth: s.truth, camera: true });
  }
  for (const size of dimSizes) {
    for (const s of at(size)) out.push({ kind: 'dimmed', size, scene: s, truth: s.truth, dim: true });
  }
  for (const size of grainSizes) {
    for (const s of at(size)) out.push({ kind: 'grainy', size, scene: s, truth: s.truth, dim: true, shots: grainShots });
  }
  for (const size of paintedSizes) {
    for (const s of at(size)) out.push({ kind: 'painted', size, scene: s, truth: 0, paint: true });
  }
  out.push({ kind: 'grey', size: null, file: null, truth: 0 });
  // The close-up photos (../shared/photos), framed as the camera sees an
  // arm: the count each folder shows (its README).
  const raised = [0, 1, 2, 2, 4, 5, 3, 3, 3, 3];
  for (const name of listPhotos()) out.push({ kind: 'photo', size: null, photo: name, truth: raised[Number(name.split('/').at(-2))] });
  return out;
}

// assets: a folder whose page modules replace the host's (another build of
// the page, measured on the same host and frames), or null.
// The undimmed frames of the grid's scene at a width, made once for all its
// cells (the jobs of a scene come together).
const bases = new Map();
function baseFrame(scene, size) {
  const key = `${scene.file} ${size}`;
  if (!bases.has(key)) {
    if (bases.size > 32) bases.delete(bases.keys().next().value);
    bases.set(key, frameScene(scene, size));
  }
  return bases.get(key);
}

// --as-held: a grid room's frames as the held-poses bench gives them to the
// page (held-bench.mjs): the grey frame in the same room for heldSeconds
// before the scene, then the scene for as long, each frame through the
// 4:2:0 of the camera's video. Measured, the grid's frames alone find far
// hands in the mild rooms that the held bench's do not (the chroma's grain
// halved and smeared, the average settled on the grey); these give the
// held bench's counts frame by frame, in minutes.
const heldSeconds = 1.5;
async function heldShots(shots, cell) {
  const greys = cell.ranges ? dimFrames(greyFrame(), 'grey', cell.grains, { first: 1, ranges: cell.ranges }) : [greyFrame()];
  const unique = [...greys, ...shots];
  const { width, height } = unique[0];
  const out = await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', `${width}x${height}`, '-i', '-',
    '-vf', 'format=yuv420p', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-',
  ], Buffer.concat(unique.map((f) => f.rgb)));
  const size = width * height * 3;
  const carried = unique.map((_, k) => ({ width, height, rgb: out.subarray(k * size, (k + 1) * size) }));
  const n = Math.round(heldSeconds * FPS);
  const scene = carried.slice(greys.length);
  return [...Array.from({ length: n }, (_, i) => carried[i % greys.length]), ...Array.from({ length: n }, (_, i) => scene[i % scene.length])];
}

async function worker(host, queue, results, assets, seed, asHeld) {
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    const made = new Map();
    let id = 0;
    if (assets) {
      await page.route((url) => /^\/[a-z_]+\.mjs$/.test(url.pathname), async (route) => {
        const name = new URL(route.request().url()).pathname.slice(1);
        if (name === 'vision_bundle.mjs') return route.continue();
        if (!existsSync(join(assets, name))) return route.fulfill({ status: 404, body: '' });
        let body = readFileSync(join(assets, name), 'utf8');
        // A page from before the hint detector: the bench's page scans it without one.
        if (name === 'step.mjs' && !/export const hintConfidence\b/.test(body)) body += '\nexport const hintConfidence = null;\n';
        return route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body });
      });
    }
    await page.route('**/bench/**', async (route) => {
      const path = new URL(route.request().url()).pathname;
      if (path === '/bench/reach-page.mjs') {
        return route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: readFileSync(join(here, 'reach-page.mjs')) });
      }
      const m = /^\/bench\/frame\/(\d+)\/(\d+)$/.exec(path);
      const frame = m && made.get(Number(m[1]))?.[Number(m[2])];
      if (!frame) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({ status: 200, contentType: 'application/octet-stream', body: frame.rgb });
    });
    await page.goto(host.url);
    await page.evaluate(async () => {
      window.reachBench = await import('/bench/reach-page.mjs');
      await window.reachBench.setup();
    });
    for (let job = queue.shift(); job; job = queue.shift()) {
      id += 1;
      const grey = job.kind === 'grey';
      made.clear();
      let frame;
      if (job.kind === 'grid') frame = null;
      else if (grey) frame = greyFrame();
      else if (job.kind === 'photo') frame = await framePhoto(job.photo);
      else if (job.shots > 1) frame = null;
      else frame = await frameScene(job.scene, job.size, { paint: job.paint, camera: job.camera, dim: job.dim });
      let shots;
      if (job.kind === 'grid') shots = dimCell(await baseFrame(job.scene, job.size), job.cell, `${job.scene.file} ${job.size}${seed}`);
      else shots = frame ? [frame] : await dimShots(job.scene, job.size, job.shots);
      let n = grey ? { today: 100, reach: 100 } : { ...frames, shots: shots.length };
      if (job.kind === 'grid') n = { ...n, today: 0, plain: frames.reach };
      if (job.kind === 'grid' && asHeld) {
        shots = await heldShots(shots, job.cell);
        n = {
          today: 0, reach: shots.length, plain: shots.length, lead: 0, shots: shots.length,
        };
      }
      made.set(id, shots);
      const out = await page.evaluate(({ i, k }) => window.reachBench.runScene(i, k), { i: id, k: n });
      results.push({ job: { ...job, scene: job.scene?.file, cell: job.cell?.name }, ...out });
    }
  } finally {
    await browser.close();
  }
}

function percentile(values, p) {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil(p * sorted.length) - 1)];
}

function judge(recorded, truth) {
  const tail = recorded.slice(-steady);
  const found = recorded.at(-1).count !== null;
  const right = acting.has(truth) && tail.every((f) => f.count === truth);
  const first = tail[0].count;
  const falseAct = !acting.has(truth) && acting.has(first) && tail.every((f) => f.count === first);
  return { found, right, falseAct };
}

function table(results) {
  const pct = (n, d) => (d ? `${((100 * n) / d).toFixed(0)} %` : '-');
  const lines = [];
  const groups = [];
  const kindSizes = {
    scene: sizes, blurred: blurSizes, dimmed: dimSizes, grainy: grainSizes,
  };
  const kindName = {
    scene: 'shrunk', blurred: 'shrunk, camera-blurred', dimmed: 'dimmed room', grainy: 'dimmed room, grain new each frame',
  };
  for (const kind of Object.keys(kindSizes)) {
    for (const size of kindSizes[kind]) groups.push({ kind, size });
  }
  lines.push('| frames | palm | scenes 1/2/5 | found today | found reach | right today | right reach | scenes 0/3/4 | false today | false reach |');
  lines.push('|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const { kind, size } of groups) {
    const rs = results.filter((r) => r.job.kind === kind && r.job.size === size);
    if (!rs.length) continue;
    const act = rs.filter((r) => acting.has(r.job.truth));
    const still = rs.filter((r) => !acting.has(r.job.truth));
    const n = (list, scan, key) => list.filter((r) => judge(r[scan], r.job.truth)[key]).length;
    lines.push(`| ${kindName[kind]} | ${size === null ? 'as shot' : `${size} px`} | ${act.length} | ${pct(n(act, 'today', 'found'), act.length)} | ${pct(n(act, 'reach', 'found'), act.length)} | `
      + `${pct(n(act, 'today', 'right'), act.length)} | ${pct(n(act, 'reach', 'right'), act.length)} | ${still.length} | ${n(still, 'today', 'falseAct')} | ${n(still, 'reach', 'falseAct')} |`);
  }
  lines.push('');
  lines.push('| empty frames | n | a hand found today | a hand found reach | false action today | false action reach |');
  lines.push('|---|---:|---:|---:|---:|---:|');
  for (const size of paintedSizes) {
    const rs = results.filter((r) => r.job.kind === 'painted' && r.job.size === size);
    if (!rs.length) continue;
    const n = (scan, key) => rs.filter((r) => judge(r[scan], 0)[key]).length;
    lines.push(`| hand painted out, ${size === null ? 'as shot' : `shrunk to ${size} px palm`} | ${rs.length} | ${n('today', 'found')} | ${n('reach', 'found')} | ${n('today', 'falseAct')} | ${n('reach', 'falseAct')} |`);
  }
  const grey = results.find((r) => r.job.kind === 'grey');
  if (grey) {
    const seen = (scan) => grey[scan].filter((f) => f.count !== null).length;
    lines.push(`| plain grey, frames | ${grey.today.length} | ${seen('today')} | ${seen('reach')} | - | - |`);
  }
  lines.push('');
  const photos = results.filter((r) => r.job.kind === 'photo');
  if (photos.length) {
    const counted = (scan) => photos.filter((r) => r[scan].slice(-steady).every((f) => f.count === r.job.truth)).length;
    lines.push('| close-up photos (0–9) | n | counted right today | counted right reach |', '|---|---:|---:|---:|');
    lines.push(`| every judged frame the folder's count | ${photos.length} | ${counted('today')} | ${counted('reach')} |`, '');
  }
  // Searching: the empty frames, where no hand is there to find.
  const empty = results.filter((r) => r.job.kind === 'painted' || r.job.kind === 'grey');
  const all = (scan, list) => list.flatMap((r) => r[scan]);
  lines.push('| per examined frame | today | reach |');
  lines.push('|---|---:|---:|');
  const calls = (scan) => {
    const fs = all(scan, results);
    return `${Math.max(...fs.map((f) => f.calls))} max, ${(fs.reduce((s, f) => s + f.calls, 0) / fs.length).toFixed(2)} mean`;
  };
  lines.push(`| detector calls | ${calls('today')} | ${calls('reach')} |`);
  const ms = (scan, list, p) => (list.length ? percentile(all(scan, list).map((f) => f.ms), p).toFixed(1) : '-');
  lines.push(`| ms while searching (empty frames), median | ${ms('today', empty, 0.5)} | ${ms('reach', empty, 0.5)} |`);
  lines.push(`| ms while searching (empty frames), p95 | ${ms('today', empty, 0.95)} | ${ms('reach', empty, 0.95)} |`);
  const scenes = results.filter((r) => r.job.kind === 'scene');
  lines.push(`| ms on shrunk scenes, median | ${ms('today', scenes, 0.5)} | ${ms('reach', scenes, 0.5)} |`);
  return lines;
}

// The grid: per cell and width, right (found) of the scenes, the page's
// step treated / untreated; then per width the cell where treated is most
// below untreated, and the sums over the lit, the mild and the harsh cells.
function gridTable(results) {
  const rs = results.filter((r) => r.job.kind === 'grid');
  if (!rs.length) return [];
  const names = dimGrid.map((c) => c.name).filter((name) => rs.some((r) => r.job.cell === name));
  const widths = gridSizes.filter((size) => rs.some((r) => r.job.size === size));
  const label = (size) => (size === null ? 'full size' : `${size} px`);
  const score = (list, scan, key) => list.filter((r) => judge(r[scan], r.job.truth)[key]).length;
  const at = (name, size) => rs.filter((r) => r.job.cell === name && r.job.size === size);
  const lines = [`| room (grid cell) | n | ${widths.map((s) => `${label(s)}: treated / untreated`).join(' | ')} |`,
    `|---|---:|${widths.map(() => '---:').join('|')}|`];
  for (const name of names) {
    const cells = widths.map((size) => {
      const list = at(name, size);
      return `${score(list, 'reach', 'right')} / ${score(list, 'untreated', 'right')}`;
    });
    lines.push(`| ${name} | ${at(name, widths[0]).length} | ${cells.join(' | ')} |`);
  }
  // harsh: the darkest exposure or the largest noise; mild: the rest, dimmed.
  const harsh = (name) => /^e0\.22 | n12 /.test(name);
  const sets = {
    'lit': (name) => name === 'lit',
    'dimmed, mild': (name) => name !== 'lit' && !harsh(name),
    'dimmed, harsh (e0.22 or n12)': harsh,
  };
  lines.push('', `| grid, right | ${widths.map((s) => `${label(s)}: treated / untreated`).join(' | ')} |`, `|---|${widths.map(() => '---:').join('|')}|`);
  lines.push(`| worst cell (treated − untreated) | ${widths.map((size) => {
    let worst = null;
    for (const name of names) {
      const list = at(name, size);
      const d = score(list, 'reach', 'right') - score(list, 'untreated', 'right');
      if (!worst || d < worst.d) worst = { d, name, t: score(list, 'reach', 'right'), u: score(list, 'untreated', 'right') };
    }
    return worst ? `${worst.t} / ${worst.u} (${worst.d >= 0 ? '+' : ''}${worst.d}, ${worst.name})` : '-';
  }).join(' | ')} |`);
  for (const [set, keep] of Object.entries(sets)) {
    const kept = names.filter(keep);
    if (!kept.length) continue;
    lines.push(`| ${set}, ${kept.length} cells | ${widths.map((size) => {
      const list = rs.filter((r) => r.job.size === size && kept.includes(r.job.cell));
      return `${score(list, 'reach', 'right')} / ${score(list, 'untreated', 'right')} of ${list.length}`;
    }).join(' | ')} |`);
  }
  const cellsBelow = widths.map((size) => names.filter((name) => {
    const list = at(name, size);
    return score(list, 'reach', 'right') < score(list, 'untreated', 'right');
  }).length);
  lines.push(`| cells treated below untreated | ${cellsBelow.join(' | ')} |`);
  const ms = (scan) => percentile(rs.flatMap((r) => r[scan].filter((f) => f.dark || (scan === 'untreated' && f.calls > 0)).map((f) => f.ms)), 0.5);
  lines.push('', `grid: ms a frame's step, median: treated (dark frames) ${ms('reach').toFixed(1)}, untreated ${ms('untreated').toFixed(1)}`);
  return lines;
}

async function main() {
  const {
    workers, limit, save, sizes: only, files, kinds, assets, lead: leadArg, gridScenes: gridN, cells, seed, asHeld,
  } = parseArgs(process.argv.slice(2));
  if (leadArg !== undefined) frames.lead = leadArg;
  // With --kinds, --sizes picks among those rows' widths ("full": as shot).
  const labels = readLabels().filter((s) => !files || files.has(s.file));
  const queue = [...jobs(labels, limit, kinds ? null : only), ...(kinds?.has('grid') ? gridJobs(labels, gridN, cells) : [])]
    .filter((j) => !kinds || (kinds.has(j.kind) && (!only || only.includes(j.size))));
  const total = queue.length;
  const results = [];
  const host = await startHost({ display: (await sharedXvfb()).display });
  const began = Date.now();
  try {
    await Promise.all(Array.from({ length: workers }, () => worker(host, queue, results, assets, seed, asHeld)));
  } finally {
    await host.stop();
  }
  if (results.length !== total) throw new Error(`${results.length} of ${total} scenes measured`);
  if (save) writeFileSync(save, JSON.stringify(results));
  const out = [
    `reach: ${total} runs of ${frames.today} and ${frames.reach} frames (the last ${steady} judged), ${workers} browser(s), `
      + `${os.availableParallelism()} processors, ${os.cpus()[0]?.model ?? '?'}, ${((Date.now() - began) / 1000).toFixed(0)} s`,
    `camera-blurred: ffmpeg ${cameraFilter}`,
    '',
    ...(results.some((r) => r.job.kind !== 'grid') ? table(results) : []),
    ...gridTable(results),
  ];
  console.log(out.join('\n'));
}

main().catch((e) => {
  console.error(`reach-bench: ${e.stack ?? e}`);
  process.exit(1);
});
