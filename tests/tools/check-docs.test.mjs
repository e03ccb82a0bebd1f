// The docs check (tools/check-docs.mjs) on a small tree of its own: a README
// and a page of docs/ naming paths, ctest names, commands and links, some of
// which the tree has and some it does not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

const fixture = {
  'host/app/gate.cc': '',
  'tools/test-all': '#!/bin/sh\n',
  'tests/fuzz/replay.cc': '',
  'tests/blackbox/http.test.mjs': "test('Host must be exactly the listener', () => {});\n",
  'tests/unit/gate_test.cc': 'TEST(GateTest, RouteTable) {}\nTEST_F(GateTest, HostMustMatch) {}\n',
  'tests/CMakeLists.txt': [
    'revazov_host_suite(blackbox FILES tests/blackbox/ NATIVE_CPUS 1 20 WINE_CPUS 1 50)',
    'revazov_node_test(page FILES tests/page/)',
    'set(TARGETS exchange gate)',
    'foreach(t IN LISTS TARGETS)',
    '  add_test(NAME fuzz_replay_${t} COMMAND fuzz_replay_${t})',
    'endforeach()',
    'gtest_discover_tests(unit_tests)',
  ].join('\n'),
  'CMakePresets.json': JSON.stringify({
    configurePresets: [{ name: 'default' }], buildPresets: [{ name: 'default' }], testPresets: [{ name: 'default' }],
  }),
  'docs/testing.md': '# Testing\n\n## Adding a test\n\nSee [the README](../README.md#tests).\n',
};

// Lines of the README that hold, each with something of every kind.
const holding = [
  '# Fixture',
  '## Tests',
  'The gate is `host/app/gate.cc`; its tests, `tests/unit/gate_test.cc` (`GateTest.RouteTable`).',
  '| kind | folder | ctest names |',
  '|---|---|---|',
  '| HTTP | `tests/blackbox/` | `blackbox`, `windows_blackbox` |',
  '| fuzz | `tests/fuzz/` | `fuzz_replay_exchange`, `_gate`, `fuzz_replay_*` |',
  'Run `tools/test-all`, or `ctest --preset default -R \'^fuzz_replay_\'`, or',
  '`REVAZOV_EXE=build/native/revazov node --test --test-name-pattern=\'Host must\' tests/blackbox/`.',
  'How: [testing](docs/testing.md#adding-a-test), [here](#tests).',
  'Each of `tests/blackbox/*.test.mjs`, `tests/unit/<name>_test.cc` and `*.test.mjs`; a span run on to the',
  'next line: `node --test',
  'tests/blackbox/http.test.mjs`.',
];

// Each a line that does not hold (the last of the lines given: a table's
// row comes under its header), and what the check says of it.
const table = ['| kind | folder | ctest names |', '|---|---|---|'];
const failing = [
  ['a missing path', 'The injector is `host/app/injector.cc`.', 'no host/app/injector.cc in the tree'],
  ['a missing folder', 'See `tests/page/`.', 'no tests/page/ in the tree'],
  ['a pattern no path matches', 'Each `tests/page/<name>.test.mjs`.', 'no tests/page/<name>.test.mjs in the tree'],
  ['a missing ctest name in a table', [...table, '| x | y | `blackbox`, `browser_app` |'], 'no ctest name browser_app'],
  ['a missing ctest name shortened', [...table, '| x | y | `fuzz_replay_gate`, `_paths` |'], 'no ctest name fuzz_replay_paths'],
  ['a missing suite name in prose', 'Then run `fuzz_replay_ranges`.', 'no ctest name fuzz_replay_ranges'],
  ['a missing GoogleTest case', 'As `GateTest.HostMustMatchByteForByte` shows.', 'no ctest name GateTest.HostMustMatchByteForByte'],
  ['a -R naming nothing', 'Run `ctest --preset default -R \'^browser_app$\'`.', "-R ^browser_app$ names no ctest name"],
  ['a missing preset', 'Run `ctest --preset asan`.', 'no test preset asan'],
  ['a missing program', 'Run `tools/fuzz 40`.', 'no tools/fuzz in the tree'],
  ['a test-name pattern naming no test', '`node --test --test-name-pattern=\'Origin must\' tests/blackbox/`', "no test named like 'Origin must' in tests/blackbox/"],
  ['a missing anchor in another page', 'See [adding](docs/testing.md#adding-a-suite).', 'no heading #adding-a-suite in docs/testing.md'],
  ['a missing anchor of its own', 'See [above](#measurements).', 'no heading #measurements in README.md'],
  ['a link to a missing page', 'See [wine](docs/wine.md).', 'no docs/wine.md'],
];

async function checkTree(readme) {
  const root = mkdtempSync(join(tmpdir(), 'revazov-docs-'));
  try {
    for (const [path, text] of Object.entries({ ...fixture, 'README.md': `${readme.join('\n')}\n` })) {
      mkdirSync(dirname(join(root, path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    chmodSync(join(root, 'tools', 'test-all'), 0o755);
    try {
      const { stdout } = await run(process.execPath, [join(repo, 'tools', 'check-docs.mjs'), '--root', root]);
      return { code: 0, stdout };
    } catch (e) {
      if (typeof e.code !== 'number') throw e;
      return { code: e.code, stdout: e.stdout };
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

test('a README and docs whose every claim holds pass', async () => {
  const { code, stdout } = await checkTree(holding);
  assert.equal(code, 0, stdout);
  assert.match(stdout, /hold: [1-9]\d* paths, [1-9]\d* ctest names, [1-9]\d* commands, [1-9]\d* links/);
});

for (const [what, line, said] of failing) {
  test(`the check fails on ${what}`, async () => {
    const lines = [...holding, '', ...[line].flat()];
    const { code, stdout } = await checkTree(lines);
    assert.equal(code, 1, stdout);
    const problems = stdout.trim().split('\n').slice(0, -1);
    assert.equal(problems.length, 1, stdout);
    assert.ok(problems[0].startsWith(`README.md:${lines.length}: `), problems[0]);
    assert.ok(problems[0].includes(said), `${problems[0]}\ndoes not say: ${said}`);
  });
}

test('the check names every failing claim of a README at once', async () => {
  const { code, stdout } = await checkTree([...holding, ...failing.flatMap(([, line]) => ['', ...[line].flat()])]);
  assert.equal(code, 1);
  assert.equal(stdout.trim().split('\n').length, failing.length + 1, stdout);
  assert.match(stdout, new RegExp(`^${failing.length} claim\\(s\\) .* do not hold$`, 'm'));
});
