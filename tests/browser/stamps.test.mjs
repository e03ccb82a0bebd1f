// The scan's timestamps against the real detector, in Debian's chromium: the
// page's own pacer (pace.mjs), the library and the model as the host serves
// them. The frames come from scripted sources whose clocks stand still, go
// back or move by less than a microsecond, as a switch between sources or a
// coarse clock gives them; the detector must take every stamp.
//
// REVAZOV_EXE: the host binary (its embedded tree carries the page under test).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from '../lib/browser.mjs';
import { startHost } from '../lib/host.mjs';

let host;
let browser;
let page;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.goto(host.url);
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

// Feeds each source's clock readings, in turn, through one pacer to a new
// detector made as the page makes it. Resolves with { stamps, failure }.
function feed(sources) {
  return page.evaluate(async (readingsOf) => {
    const { pacer } = await import('/pace.mjs');
    const { FilesetResolver, HandLandmarker } = await import('/vision_bundle.mjs');
    const files = await FilesetResolver.forVisionTasks('/wasm');
    const detector = await HandLandmarker.createFromOptions(files, {
      baseOptions: { modelAssetPath: '/hand.task', delegate: 'CPU' },
      runningMode: 'VIDEO',
      numHands: 1,
    });
    const image = new OffscreenCanvas(640, 480);
    const g = image.getContext('2d');
    g.fillStyle = '#97989e';
    g.fillRect(0, 0, 640, 480);
    const stamps = [];
    let failure = null;
    try {
      await new Promise((resolve) => {
        const loop = pacer((frame, now) => {
          stamps.push(now);
          frame.detector.detectForVideo(frame.canvas, now);
        }, (error) => {
          failure = String(error?.message ?? error);
          resolve();
        });
        // A source that hands out its readings, one a task; the next source
        // is taken once the last is out.
        const source = (readings, then) => {
          let i = 0;
          let timer = 0;
          return {
            next(deliver) {
              timer = setTimeout(() => {
                if (i === readings.length) {
                  then();
                  return;
                }
                deliver({ image: { detector, canvas: image }, now: readings[i++], release() {} });
              }, 0);
            },
            cancel() {
              clearTimeout(timer);
            },
          };
        };
        const useFrom = (k) => {
          if (k === readingsOf.length) {
            loop.stop();
            resolve();
          } else {
            loop.use(source(readingsOf[k], () => useFrom(k + 1)));
          }
        };
        useFrom(0);
      });
    } finally {
      detector.close();
    }
    return { stamps, failure };
  }, sources);
}

const cases = [
  // what, each source's clock readings (ms)
  ['a clock that stands still, goes back and jumps ahead, then a source behind it',
    [[500, 500, 500, 400, 600], [550, 650]]],
  ['a clock on a 0.1 ms grid that stands still', [[1234.5, 1234.5, 1234.5, 1234.6, 1234.6, 1234.6, 1234.6]]],
  ['steps of less than a microsecond', [[500, 500.0004, 500.0009, 500.0012, 500.0015, 500.01]]],
  ['a clock a day on that stands still', [[86400000.1, 86400000.1, 86400000.1, 86400000.1]]],
];

for (const [what, sources] of cases) {
  test(`the detector takes every stamp: ${what}`, { timeout: 60_000 }, async () => {
    const { stamps, failure } = await feed(sources);
    assert.equal(failure, null, `the detector refused a stamp of ${JSON.stringify(stamps)}: ${failure}`);
    assert.equal(stamps.length, sources.flat().length, 'every reading examined');
  });
}
