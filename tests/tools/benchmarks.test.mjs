// No benchmark page carries its own frame step: every benchmark module that
// runs the page's per-frame modules in a browser takes the step whole from
// the page's step.mjs (frameStep) and never calls the steps' own functions,
// so a bench measures the order of steps the presenter runs, not a copy of
// it. The steps' functions are those step.mjs itself imports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const assets = join(repo, 'assets');
const benchmarks = join(repo, 'tools', 'benchmarks');

// [{ names: [[imported, local]] or null (the whole module), from }] of a
// source: static imports, and dynamic ones destructured or bound whole.
function importsOf(source) {
  const list = (names) => names.split(',').map((n) => n.trim()).filter(Boolean)
    .map((n) => {
      const [imported, local = imported] = n.split(/\s+as\s+|\s*:\s*/);
      return [imported.trim(), local.trim()];
    });
  const out = [];
  for (const m of source.matchAll(/import\s*\{([^}]*)\}\s*from\s*['"]([^'"]+)['"]/g)) out.push({ names: list(m[1]), from: m[2] });
  for (const m of source.matchAll(/import\s*\*\s*as\s+\w+\s+from\s*['"]([^'"]+)['"]/g)) out.push({ names: null, from: m[1] });
  for (const m of source.matchAll(/(?:(\{[^}]*\})|\w+)\s*=\s*await\s+import\(\s*['"]([^'"]+)['"]\s*\)/g)) {
    out.push({ names: m[1] ? list(m[1].slice(1, -1)) : null, from: m[2] });
  }
  return out;
}

// The page's step and what it is made of: { modules: ['/step.mjs', ...],
// functions: Set of the names it calls from them }.
async function theStep() {
  const modules = ['/step.mjs'];
  const functions = new Set();
  for (const { names, from } of importsOf(readFileSync(join(assets, 'step.mjs'), 'utf8'))) {
    if (!from.startsWith('./')) continue;
    modules.push(from.slice(1));
    const module = await import(pathToFileURL(join(assets, from)).href);
    for (const [name] of names ?? []) if (typeof module[name] === 'function') functions.add(name);
  }
  return { modules, functions };
}

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    if (e.isDirectory()) return sources(join(dir, e.name));
    return /\.m?js$/.test(e.name) ? [join(dir, e.name)] : [];
  });
}

test('every benchmark page that examines frames runs the page\'s frameStep, never the steps itself', async () => {
  const { modules, functions } = await theStep();
  assert.ok(functions.has('examine') && functions.has('averaged'), `the step's functions read from step.mjs: ${[...functions]}`);
  let pages = 0;
  for (const file of sources(benchmarks)) {
    const source = readFileSync(file, 'utf8');
    const name = relative(repo, file);
    // Served by the host: a page module's import is by its absolute path.
    const served = importsOf(source).filter(({ from }) => modules.includes(from));
    if (!served.length) continue;
    pages++;
    const step = served.find(({ from }) => from === '/step.mjs');
    assert.ok(step?.names?.some(([imported]) => imported === 'frameStep'), `${name} imports frameStep from /step.mjs`);
    for (const { names, from } of served) {
      assert.ok(names, `${name} imports ${from} whole, and so could run the steps itself`);
      for (const [imported] of names) {
        assert.ok(!functions.has(imported), `${name} imports ${imported} from ${from}, one of the frame step's own steps`);
      }
    }
    // A copy of a step under the same name.
    for (const f of functions) {
      assert.ok(!new RegExp(`(?<![\\w.$])${f}\\s*\\(`).test(source.replace(/\/\/.*$/gm, '')), `${name} calls ${f}(), a step of the frame step's own`);
    }
  }
  assert.ok(pages >= 1, 'the reach bench\'s page is among the benchmark pages');
});
