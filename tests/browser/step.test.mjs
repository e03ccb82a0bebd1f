// The page's frame step (step.mjs) on dimmed frames across the range of
// rooms (tests/lib/dim.mjs's grid), in Debian's chromium with the real
// detector and model as the host serves them: real scenes shrunk so the palm
// is 18 px wide (about 2 m), each room's frames shown to the step as it
// treats dark frames and to the same step with its treatment off. Wherever
// the untreated step finds and counts the hand, the treated one must too: a
// treatment of dark frames may only ever add poses.
//
// REVAZOV_EXE: the host binary (its embedded tree carries the page under test).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser } from '../lib/browser.mjs';
import { dimCell, dimGrid } from '../lib/dim.mjs';
import { startHost } from '../lib/host.mjs';
import { frameScene, readLabels, spreadScenes } from '../lib/scenes.mjs';

const palm = 18;
// Mild rooms, noisy or nearly clean, their grain frozen and new on each
// frame, where a treatment of dark frames has most to lose; a harsh one,
// where it has most to give; and lit.
const rooms = [
  'e0.45 n6 grey b1.2 frozen', 'e0.8 n12 rgb b1.2 frozen', 'e0.8 n12 rgb b1.2 new',
  'e0.8 n2 grey b1.2 new', 'e0.22 n6 rgb b1.2 new', 'lit',
];
// Scenes spread over labels.csv (the reach bench's grid takes the same),
// none chosen by how they fare.
const sceneCount = 6;
// Frames of the plain grey frame before the scene (a hand raised into a
// still room), then frames of it; its count is judged on the last frames.
const lead = 4;
const shown = 40;
const judged = 8;

let host;
let browser;
let page;
const served = new Map();

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.route('**/test/frame/**', (route) => {
    const frame = served.get(new URL(route.request().url()).pathname);
    if (!frame) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: 'application/octet-stream', body: frame.rgb });
  });
  await page.goto(host.url);
  await page.evaluate(async () => {
    const { FilesetResolver, HandLandmarker } = await import('/vision_bundle.mjs');
    const files = await FilesetResolver.forVisionTasks('/wasm');
    const make = () => HandLandmarker.createFromOptions(files, {
      baseOptions: { modelAssetPath: '/hand.task', delegate: 'CPU' },
      runningMode: 'VIDEO',
      numHands: 1,
    });
    window.detectors = { whole: await make(), crop: await make() };
  });
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

// Shows the frames at paths, in turn, to the page's frame step after lead
// grey frames; treat as frameStep takes it. Resolves with the counts of the
// last judged frames (null: no hand).
function counts(paths, treat) {
  return page.evaluate(async ({
    paths: urls, treat: treated, lead: before, shown: frames, judged: last,
  }) => {
    const { frameStep, startStep, stepCanvases } = await import('/step.mjs');
    const { fingers } = await import('/pose.mjs');
    const { searchAfterMs } = await import('/views.mjs');
    const shots = [];
    for (const url of urls) {
      const rgb = new Uint8Array(await (await fetch(url)).arrayBuffer());
      const canvas = new OffscreenCanvas(640, 480);
      const image = new ImageData(640, 480);
      for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) {
        image.data.set([rgb[i], rgb[i + 1], rgb[i + 2], 255], j);
      }
      canvas.getContext('2d').putImageData(image, 0, 0);
      shots.push(canvas);
    }
    const grey = new OffscreenCanvas(640, 480);
    const g = grey.getContext('2d');
    g.fillStyle = '#97989e';
    g.fillRect(0, 0, 640, 480);
    // Each run its own clock far from the last, so neither detector follows
    // a hand from the run before.
    window.clock = (window.clock ?? 0) + 60_000;
    const canvases = stepCanvases();
    let state = startStep(window.clock - searchAfterMs);
    const seen = [];
    for (let i = -before; i < frames; i++) {
      window.clock += 1000 / 30;
      const image = i < 0 ? grey : shots[i % shots.length];
      const out = frameStep(state, window.detectors, image, window.clock, canvases, { treat: treated });
      state = out.state;
      if (i >= frames - last) seen.push(out.hand ? fingers(out.hand) : null);
    }
    return seen;
  }, {
    paths, treat, lead, shown, judged,
  });
}


test(`at ${palm} px, in every room the treated step counts each hand the untreated one counts`, { timeout: 600_000 }, async (t) => {
  const lost = [];
  let plainRight = 0;
  for (const scene of spreadScenes(readLabels(), sceneCount, 24)) {
    const frame = await frameScene(scene, palm);
    for (const name of rooms) {
      const cell = dimGrid.find((c) => c.name === name);
      assert.ok(cell, `no room ${name} in the grid`);
      const paths = dimCell(frame, cell, `${scene.file} ${palm}`).map((shot, k) => {
        const path = `/test/frame/${scene.file}/${name.replaceAll(" ", "_")}/${k}`;
        served.set(path, shot);
        return path;
      });
      const right = (seen) => seen.every((c) => c === scene.truth);
      const untreated = await counts(paths, false);
      const treated = await counts(paths, true);
      t.diagnostic(`${name}, ${scene.file} (${scene.truth}): untreated ${untreated.join(' ')}, treated ${treated.join(' ')}`);
      if (right(untreated)) plainRight += 1;
      if (right(untreated) && !right(treated)) lost.push(`${name}, ${scene.file}: ${treated.join(' ')}`);
      for (const path of paths) served.delete(path);
    }
  }
  // Else the comparison says nothing.
  assert.ok(plainRight >= 5, `the untreated step counted only ${plainRight} hands right`);
  assert.deepEqual(lost, [], 'hands the untreated step counts and the treated one does not');
});
