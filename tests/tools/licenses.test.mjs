// The licence texts gathered for the release archive.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const modules = process.env.REVAZOV_NODE_MODULES ?? join(repo, 'node_modules');

test('licence texts of the bundled library, the networks and Boost are written', async () => {
  const out = mkdtempSync(join(tmpdir(), 'revazov-licenses-'));
  try {
    const { stdout } = await run(process.execPath, [join(repo, 'tools', 'gather-licenses.mjs'), '--modules', modules, '--out', out]);
    const files = readdirSync(out).sort();
    assert.deepEqual(stdout.trim().split('\n').sort(), files);
    const version = (p) => JSON.parse(readFileSync(join(modules, p, 'package.json'), 'utf8')).version;
    const vision = `mediapipe-tasks-vision-${version('@mediapipe/tasks-vision')}-`;
    const hands = `mediapipe-hands-${version('@mediapipe/hands')}-`;
    for (const prefix of [vision, hands]) {
      const f = files.find((n) => n.startsWith(prefix));
      assert.ok(f, `${prefix}* written`);
      const text = readFileSync(join(out, f), 'utf8');
      assert.match(text, /Apache License\s+Version 2\.0, January 2004/);
      assert.match(text, /END OF TERMS AND CONDITIONS/);
    }
    const boost = readFileSync(join(out, 'boost-LICENSE_1_0.txt'), 'utf8');
    assert.match(boost, /^Boost Software License - Version 1\.0/);
    assert.match(boost, /DEALINGS IN THE SOFTWARE\.\n$/);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
