// The saved fuzz inputs replayed by the Windows build of each target, under
// Wine: the same properties, checked against the exe's own HTTP layer.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { runProgram, wineBinary, winePrefix, windowsPath } from '../lib/wine.mjs';

const replays = (process.env.REVAZOV_FUZZ_REPLAYS ?? '').split(',').filter(Boolean).map((entry) => entry.split('='));
const corpus = process.env.REVAZOV_FUZZ_CORPUS;

test('every target has a replay program', () => {
  assert.deepEqual(replays.map(([name]) => name).sort(), ['exchange', 'gate', 'paths', 'ranges']);
});

for (const [name, exe] of replays) {
  test(`${name}: every saved input keeps its properties`, async () => {
    const folder = join(corpus, name);
    const inputs = readdirSync(folder).length;
    const { env } = await winePrefix();
    const run = await runProgram(wineBinary, [exe, windowsPath(folder)], { ...process.env, ...env }, { timeout: 120_000 });
    assert.equal(run.code, 0, `exit ${run.code} ${run.signal ?? ''}\n${run.stdout.slice(-2000)}\n${run.stderr.slice(-4000)}`);
    assert.match(run.stdout, new RegExp(`^${inputs} inputs replayed$`, 'm'));
  });
}
