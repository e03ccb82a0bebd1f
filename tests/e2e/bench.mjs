#!/usr/bin/env node
// Benchmark of the end-to-end run (not a test; prints figures only).
//
//   REVAZOV_EXE=build/native/revazov REVAZOV_KEYLOG=build/native/tests/fixtures/x11/keylog \
//     node tests/e2e/bench.mjs [--runs 3]
//   (REVAZOV_LAUNCH=wine with REVAZOV_EXE=…/revazov.exe and REVAZOV_WIN32_FIXTURE for Windows)
//
// The same setup and camera video as the end-to-end test, with timing probes
// installed from outside the page (probe.mjs). Prints:
//   - detectForVideo per call, median and 95th percentile;
//   - the scan step's own cost per examined frame (its time minus detection),
//     and the step on frames that were not new;
//   - for each held pose, the delay from its first video frame (capture time
//     of the camera frame) to the key's arrival in the slideshow window,
//     minus the 800 ms hold, split at the moment the page sent the request.
import os from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchMode } from '../lib/host.mjs';
import { FPS } from '../lib/frames.mjs';
import { handDeviation, installProbe, readProbe } from './probe.mjs';
import {
  cameraVideo, keysArrived, sequence, startProduct, startRecognition,
} from './session.mjs';

const holdMs = 800;
const frameMs = 1000 / FPS;

function parseArgs(argv) {
  const opts = { runs: 3 };
  for (let i = 0; i < argv.length; i += 2) {
    if (argv[i] === '--runs') opts.runs = Number(argv[i + 1]);
    else throw new Error(`unknown argument ${argv[i]} (usage: bench.mjs [--runs N])`);
  }
  if (!(Number.isInteger(opts.runs) && opts.runs >= 1)) throw new Error('--runs needs a positive whole number');
  return opts;
}

function percentile(values, p) {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil(p * sorted.length) - 1)];
}

function summary(values) {
  const f = (v) => (Number.isNaN(v) ? '-' : v.toFixed(1).padStart(6));
  return `n=${String(values.length).padStart(5)}  median ${f(percentile(values, 0.5))} ms  p95 ${f(percentile(values, 0.95))} ms  max ${f(percentile(values, 1))} ms`;
}

// The hand segments of the video, in order, with their length in frames.
const handSegments = sequence.filter(({ pose }) => pose !== 'none')
  .map(({ pose, seconds }) => ({ pose, frames: Math.max(1, Math.round(seconds * FPS)), held: seconds * 1000 > holdMs }));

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
  const product = await startProduct({ video, prepare: installProbe });
  try {
    const { page, slideshow } = product;
    const began = await startRecognition(page);
    const expected = handSegments.filter((s) => s.held).length * 2;
    const wait = async (count) => {
      if (!(await keysArrived(slideshow.keys, count, 20_000))) {
        throw new Error(`run ${run}: only ${slideshow.keys.length} key messages arrived, waiting for ${count}`);
      }
    };
    await wait(expected - 2);
    await page.selectOption('#mode', 'media');
    await wait(expected);
    await page.click('#stop');
    await sleep(300);
    const probe = await readProbe(page);
    return { began, probe, keys: [...slideshow.keys] };
  } finally {
    await product.close();
  }
}

async function main() {
  const { runs } = parseArgs(process.argv.slice(2));
  const video = await cameraVideo(sequence);
  const detect = [];
  const firstDetect = [];
  const own = [];
  const idle = [];
  const watcher = [];
  const delays = [];
  const decided = [];
  const delivered = [];
  const lines = [];
  try {
    for (let run = 1; run <= runs; run++) {
      const { began, probe, keys } = await oneRun(video, run);
      detect.push(...probe.detections.map((d) => d.ms));
      if (probe.detections.length) firstDetect.push(probe.detections[0].ms);
      for (const step of probe.steps) {
        if (step.calls > 0) own.push(step.ms - step.detectMs);
        else idle.push(step.ms);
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
        parts.push(`${key.key} ${delay.toFixed(0)} ms (±${(segment.spread / 2).toFixed(0)})`);
      });
      lines.push(`  run ${run}: recognition from video time ${began.toFixed(2)} s; ${parts.join(', ')}`);
    }
  } finally {
    video.cleanup();
  }

  const host = launchMode === 'wine' ? 'Windows executable under Wine' : 'native host';
  console.log(`end-to-end benchmark: ${host}, ${runs} run(s), ${os.availableParallelism()} processors, ${os.cpus()[0]?.model ?? '?'}`);
  console.log(`detectForVideo per call              ${summary(detect)}`);
  console.log(`  of which the first call of a run    ${summary(firstDetect)}`);
  console.log(`scan step minus detection (new frame) ${summary(own)}`);
  console.log(`scan step, frame not new             ${summary(idle)}`);
  console.log(`(probe's own frame watcher per frame ${summary(watcher)})`);
  console.log(`held pose: first frame → key − 800 ms ${summary(delays)}`);
  console.log(`  first frame → request sent − 800 ms ${summary(decided)}`);
  console.log(`  request sent → key arrived          ${summary(delivered)}`);
  for (const line of lines) console.log(line);
}

main().catch((e) => {
  console.error(`bench: ${e.stack ?? e}`);
  process.exit(1);
});
