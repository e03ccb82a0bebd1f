#!/usr/bin/env node
// Benchmark of the end-to-end run (not a test; prints figures only).
//
//   REVAZOV_EXE=build/native/revazov REVAZOV_KEYLOG=build/native/tests/fixtures/x11/keylog \
//     node tools/benchmarks/page-bench.mjs [--runs 3] [--fps 30]
//   (REVAZOV_LAUNCH=wine with REVAZOV_EXE=…/revazov.exe and REVAZOV_WIN32_FIXTURE for Windows)
//
// The same setup and camera video as the end-to-end test, with timing probes
// installed from outside the page (tests/lib/detector-probe.mjs); --fps sets
// the camera's frame rate. Prints a table of:
//   - the click on the start button to the status line saying "识别已启用。";
//   - detectForVideo per call, median and 95th percentile, and the frames
//     examined per second;
//   - detector calls per frame the video presented, from the first examined
//     to the last, and the frames examined more than once;
//   - the scan step's own cost per examined frame (its time minus detection),
//     and the step on frames that were not new;
//   - chromium's CPU time while recognising, all its processes, as a share
//     of one core;
//   - for each held pose, the delay from its first video frame (capture time
//     of the camera frame) to the key's arrival in the slideshow window,
//     minus the 800 ms hold, split at the moment the page sent the request,
//     beside its floor: one frame interval, one detection and the request;
//     and beside the pose's own floor: its first frame at or after 800 ms of
//     the camera's time (the frames' media time), one detection and the
//     request, with the delay's excess over it.
import os from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchMode } from '../../tests/lib/host.mjs';
import { chromiumCpu, cpuBetween } from '../../tests/lib/proc.mjs';
import { FPS } from '../../tests/lib/frames.mjs';
import { handDeviation, installProbe, readProbe } from '../../tests/lib/detector-probe.mjs';
import {
  cameraVideo, epochNow, keysArrived, sequence, startProduct, startRecognition, text,
} from '../../tests/lib/product.mjs';

const holdMs = 800;

function parseArgs(argv) {
  const opts = { runs: 3, fps: FPS };
  for (let i = 0; i < argv.length; i += 2) {
    if (argv[i] === '--runs') opts.runs = Number(argv[i + 1]);
    else if (argv[i] === '--fps') opts.fps = Number(argv[i + 1]);
    else throw new Error(`unknown argument ${argv[i]} (usage: page-bench.mjs [--runs N] [--fps N])`);
  }
  if (!(Number.isInteger(opts.runs) && opts.runs >= 1)) throw new Error('--runs needs a positive whole number');
  if (!(Number.isInteger(opts.fps) && opts.fps >= 1 && opts.fps <= 60)) throw new Error('--fps needs a whole number from 1 to 60');
  return opts;
}

const { runs, fps } = parseArgs(process.argv.slice(2));
const frameMs = 1000 / fps;

function percentile(values, p) {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil(p * sorted.length) - 1)];
}

// The hand segments of the video, in order, with their length in frames.
const handSegments = sequence.filter(({ pose }) => pose !== 'none')
  .map(({ pose, seconds }) => ({ pose, frames: Math.max(1, Math.round(seconds * fps)), held: seconds * 1000 > holdMs }));

// The capture time of each hand segment's first frame, in page milliseconds.
// Frames presented while the page was busy are never seen by the watcher,
// so a run of seen hand frames is bounded from both sides and by its known
// length; the middle of what remains is taken.
function segmentStarts(frames) {
  const seen = frames
    .map((f) => ({ at: f.captureTime ?? f.presentationTime, hand: f.deviation > handDeviation }))
    .filter((f) => Number.isFinite(f.at));
  const runs = [];
  for (let i = 0; i < seen.length; i++) {
    if (!seen[i].hand || (i > 0 && seen[i - 1].hand)) continue;
    let j = i;
    while (j + 1 < seen.length && seen[j + 1].hand) j++;
    runs.push({ first: seen[i].at, last: seen[j].at, before: i > 0 ? seen[i - 1].at : -Infinity, after: j + 1 < seen.length ? seen[j + 1].at : Infinity });
  }
  if (runs.length !== handSegments.length) {
    throw new Error(`the camera showed ${runs.length} stretches of hand frames, the video has ${handSegments.length}`);
  }
  return runs.map((run, k) => {
    const n = handSegments[k].frames;
    // The first frame comes after the last no-hand frame seen and no later
    // than the first hand frame seen; the last comes no earlier than the last
    // hand frame seen and before the next no-hand frame.
    const low = Math.max(run.before + frameMs, run.last - (n - 1) * frameMs);
    const high = Math.min(run.first, run.after - n * frameMs);
    // Capture times jitter by a millisecond or so; bounds that disagree by
    // more mean frames were missorted, and the first seen one is the best guess.
    if (low > high + frameMs / 4) return { ...handSegments[k], start: run.first, spread: NaN };
    return { ...handSegments[k], start: (low + high) / 2, spread: Math.max(0, high - low) };
  });
}

async function oneRun(video, run) {
  const product = await startProduct({ video, prepare: (page) => installProbe(page, { readyText: text.ready }) });
  try {
    const { page, slideshow } = product;
    const began = await startRecognition(page);
    const cpuFrom = chromiumCpu();
    const wallFrom = epochNow();
    const expected = handSegments.filter((s) => s.held).length * 2;
    const wait = async (count) => {
      if (!(await keysArrived(slideshow.keys, count, 20_000))) {
        throw new Error(`run ${run}: only ${slideshow.keys.length} key messages arrived, waiting for ${count}`);
      }
    };
    await wait(expected - 2);
    await page.selectOption('#mode', 'media');
    await wait(expected);
    const cpu = cpuBetween(cpuFrom, chromiumCpu()) / ((epochNow() - wallFrom) / 1000);
    await page.click('#stop');
    await sleep(300);
    const probe = await readProbe(page);
    return { began, probe, cpu, keys: [...slideshow.keys] };
  } finally {
    await product.close();
  }
}

async function main() {
  const video = await cameraVideo(sequence, { fps });
  const ready = [];
  const detect = [];
  const firstDetect = [];
  const rates = [];
  const perFrame = [];
  const repeated = [];
  const mostOnOne = [];
  const own = [];
  const idle = [];
  const watcher = [];
  const cpu = [];
  const delays = [];
  const decided = [];
  const delivered = [];
  const ownFloor = [];
  const overOwn = [];
  const lines = [];
  try {
    for (let run = 1; run <= runs; run++) {
      const { began, probe, cpu: share, keys } = await oneRun(video, run);
      if (probe.clickAt !== null && probe.readyAt !== null) ready.push(probe.readyAt - probe.clickAt);
      cpu.push(share * 100);
      detect.push(...probe.detections.map((d) => d.ms));
      if (probe.detections.length) firstDetect.push(probe.detections[0].ms);
      if (probe.detections.length > 1) {
        const span = probe.detections.at(-1).start - probe.detections[0].start;
        rates.push(((probe.detections.length - 1) * 1000) / span);
        // Whole-frame and cell calls alike: at most one runs per examined frame.
        const calls = new Map();
        for (const { presented } of probe.detections) calls.set(presented, (calls.get(presented) ?? 0) + 1);
        const first = probe.detections.find((d) => d.presented !== null)?.presented;
        const last = probe.detections.at(-1).presented;
        if (first !== undefined && last !== null) perFrame.push(probe.detections.length / (last - first + 1));
        repeated.push([...calls.values()].filter((n) => n > 1).length / calls.size * 100);
        mostOnOne.push(Math.max(...calls.values()));
      }
      // Animation frames before the first call are the library's, loading.
      const scanFrom = probe.detections[0]?.start ?? Infinity;
      for (const step of probe.steps) {
        if (step.calls > 0) own.push(step.ms - step.detectMs);
        else if (step.start >= scanFrom) idle.push(step.ms);
      }
      watcher.push(...probe.frames.map((f) => f.ms));
      const held = segmentStarts(probe.frames).filter((s) => s.held);
      const downs = keys.filter((k) => k.event === 'down');
      const parts = [];
      held.forEach((segment, i) => {
        const key = downs[i];
        const request = probe.requests[i];
        const first = probe.timeOrigin + segment.start;
        const delay = key.at - first - holdMs;
        delays.push(delay);
        if (request) {
          decided.push(probe.timeOrigin + request.start - first - holdMs);
          delivered.push(key.at - (probe.timeOrigin + request.start));
        }
        // The pose's first frame (the one nearest its start) and the first
        // frame at or after 800 ms of media time from it.
        const timed = probe.frames.filter((fr) => Number.isFinite(fr.captureTime) && Number.isFinite(fr.mediaTime));
        const k = timed.reduce((best, fr, n) => (Math.abs(fr.captureTime - segment.start) < Math.abs(timed[best].captureTime - segment.start) ? n : best), 0);
        const end = timed.slice(k).find((fr) => Math.round((fr.mediaTime - timed[k].mediaTime) * 1e6) >= holdMs * 1000);
        if (end && request) {
          const floorOwn = end.captureTime - timed[k].captureTime - holdMs + percentile(detect, 0.5) + (key.at - (probe.timeOrigin + request.start));
          ownFloor.push(floorOwn);
          overOwn.push(delay - floorOwn);
        }
        parts.push(`${key.key} ${delay.toFixed(0)} ms (±${(segment.spread / 2).toFixed(0)})`);
      });
      lines.push(`run ${run}: recognition from video time ${began.toFixed(2)} s; ${parts.join(', ')}`);
    }
  } finally {
    video.cleanup();
  }

  const host = launchMode === 'wine' ? 'Windows executable under Wine' : 'native host';
  const cores = os.availableParallelism();
  const f = (v, digits = 1) => (Number.isNaN(v) ? '-' : v.toFixed(digits));
  const row = (label, values, unit = 'ms', digits = 1) => `| ${label} | ${values.length} | ${f(percentile(values, 0.5), digits)} ${unit} | ${f(percentile(values, 0.95), digits)} ${unit} | ${f(percentile(values, 1), digits)} ${unit} |`;
  // The least a held pose can take beyond its hold: the frame that ends the
  // hold arrives up to one frame interval late, is detected, and its request
  // reaches the slideshow.
  const floor = (p) => frameMs + percentile(detect, p) + percentile(delivered, p);
  const out = [
    `browser side: ${host}, Debian's chromium (software GL, fake camera at ${fps} frames/s), ${runs} run(s), ${cores} processors, ${os.cpus()[0]?.model ?? '?'}`,
    '',
    '| figure | n | median | p95 | max |',
    '|---|---:|---:|---:|---:|',
    row('click → "识别已启用。"', ready),
    row('detectForVideo per call', detect),
    row('  first call of a run', firstDetect),
    row('frames examined per second', rates, '/s'),
    row('detector calls per presented frame', perFrame, '', 2),
    row('  frames examined more than once, % of those examined', repeated, '%', 0),
    row('  the most calls on one frame', mostOnOne, '', 0),
    row("scan step's own cost per examined frame (minus detection)", own, 'ms', 2),
    row('scan step, frame not new', idle, 'ms', 2),
    row("(the probe's own frame watcher per frame)", watcher, 'ms', 2),
    row(`chromium CPU while recognising, % of one core (of ${cores})`, cpu, '%', 0),
    row('held pose: first frame → key − 800 ms', delays),
    `| floor: one frame interval + one detection + the request | | ${f(floor(0.5))} ms | ${f(floor(0.95))} ms | |`,
    row("  the pose's own floor: first frame ≥ 800 ms of camera time + one detection + the request", ownFloor),
    row('  held pose: key − its own floor', overOwn),
    row('  first frame → request sent − 800 ms', decided),
    row('  request sent → key arrived', delivered),
    '',
    ...lines,
  ];
  console.log(out.join('\n'));
}

main().catch((e) => {
  console.error(`bench: ${e.stack ?? e}`);
  process.exit(1);
});
