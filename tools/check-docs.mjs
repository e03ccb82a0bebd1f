#!/usr/bin/env node
// Checks that what README.md and docs/*.md name still exists: every path
// of the tree in a code span, every ctest name (those registered in the
// CMakeLists, and those a build's ctest lists), every command's program,
// preset, -R pattern and test-name pattern, and every link and its anchor.
// Prints one line per claim that does not hold and exits 1 if there is one.
//
//   node tools/check-docs.mjs [--root DIR] [--build DIR ...]
//
// --root: the tree to check (the repository by default). --build: a
// configured build folder whose `ctest` listing must be among the names
// found in the CMakeLists (so the reading of them cannot go stale), e.g.
// build/native.
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, posix, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// Folders of the tree that are not its own: made by a build, installed, or
// beside the checkout.
const notTheTree = new Set(['.git', 'build', 'dist', 'node_modules']);

// Every file and folder of the tree, as paths from its root (folders end in /).
export function treeOf(root) {
  const out = [];
  const walk = (dir) => {
    for (const e of readdirSync(join(root, dir), { withFileTypes: true })) {
      if (dir === '' && notTheTree.has(e.name)) continue;
      const path = dir + e.name;
      if (e.isDirectory()) {
        out.push(`${path}/`);
        walk(`${path}/`);
      } else {
        out.push(path);
      }
    }
  };
  walk('');
  return out;
}

// The ctest names the CMakeLists register: revazov_host_suite (native and
// windows_), revazov_node_test, add_test with a literal name or one of a
// foreach over a set list, and the GoogleTest cases of the unit tests.
export function registeredNames(root, tree) {
  const names = new Set();
  const lists = tree.filter((p) => p.endsWith('CMakeLists.txt'));
  for (const file of lists) {
    const text = readFileSync(join(root, file), 'utf8').replace(/#.*$/gm, '');
    const sets = new Map();
    for (const [, name, values] of text.matchAll(/\bset\((\w+)\s+([^)$]*)\)/g)) {
      sets.set(name, values.trim().split(/\s+/));
    }
    const loops = new Map();
    for (const [, v, list] of text.matchAll(/\bforeach\((\w+)\s+IN\s+LISTS\s+(\w+)\)/g)) {
      loops.set(v, sets.get(list) ?? []);
    }
    const expand = (name) => {
      const m = /\$\{(\w+)\}/.exec(name);
      if (!m) return [name];
      if (!loops.has(m[1])) return [];
      return loops.get(m[1]).flatMap((v) => expand(name.replace(m[0], v)));
    };
    for (const [, name] of text.matchAll(/\brevazov_host_suite\((\w+)/g)) {
      names.add(name);
      names.add(`windows_${name}`);
    }
    for (const [, name] of text.matchAll(/\brevazov_node_test\(([\w${}]+)/g)) {
      for (const n of expand(name)) names.add(n);
    }
    for (const [, name] of text.matchAll(/\badd_test\(NAME\s+([\w${}]+)/g)) {
      for (const n of expand(name)) names.add(n);
    }
  }
  if (lists.some((f) => /\bgtest_discover_tests\(/.test(readFileSync(join(root, f), 'utf8')))) {
    for (const file of tree.filter((p) => p.startsWith('tests/') && p.endsWith('.cc'))) {
      const text = readFileSync(join(root, file), 'utf8');
      for (const [, suite, name] of text.matchAll(/^TEST(?:_F)?\((\w+),\s*(\w+)\)/gm)) names.add(`${suite}.${name}`);
    }
  }
  return names;
}

// What a build's ctest lists.
export function listedNames(build) {
  const out = execFileSync('ctest', ['--show-only=json-v1', '--test-dir', build], { encoding: 'utf8' });
  return JSON.parse(out).tests.map((t) => t.name);
}

// The anchors of a markdown file's headings, as GitHub makes them.
export function anchorsOf(text) {
  const seen = new Map();
  const out = new Set();
  let fenced = false;
  for (const line of text.split('\n')) {
    if (/^```/.test(line)) fenced = !fenced;
    const m = !fenced && /^#{1,6}\s+(.*?)\s*#*\s*$/.exec(line);
    if (!m) continue;
    const base = m[1].toLowerCase().replace(/[^\p{L}\p{N}\s_-]/gu, '').replace(/\s/g, '-');
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    out.add(n ? `${base}-${n}` : base);
  }
  return out;
}

// A name with <placeholders>, * and ? as a whole-name pattern.
function patternOf(name) {
  const re = name.replace(/<[^>]+>/g, '\u0000').replace(/[.+^${}()|[\]\\]/g, '\\$&')
    .replace(/\*/g, '[^/]*').replace(/\?/g, '[^/]').replace(/\u0000/g, '[^/]+');
  return new RegExp(`^${re}$`);
}

const codeExtensions = /\.(mjs|js|cc|c|h|css|html|py|sh|cmake|json|rc|md)$/;

export function check(root, { builds = [] } = {}) {
  const problems = [];
  const counts = { paths: 0, names: 0, commands: 0, links: 0, commits: 0 };
  const commitExists = commitsOf(root);
  const tree = treeOf(root);
  const paths = new Set(tree);
  const top = new Set(tree.filter((p) => !p.slice(0, -1).includes('/')).map((p) => p.replace(/\/$/, '')));
  const names = registeredNames(root, tree);
  for (const build of builds) {
    for (const n of listedNames(build)) {
      if (!names.has(n)) problems.push(`${build}: ctest lists ${n}, which the reading of the CMakeLists missed`);
    }
  }
  const presets = new Set();
  if (existsSync(join(root, 'CMakePresets.json'))) {
    const p = JSON.parse(readFileSync(join(root, 'CMakePresets.json'), 'utf8'));
    for (const kind of ['configurePresets', 'buildPresets', 'testPresets']) {
      for (const { name } of p[kind] ?? []) presets.add(`${kind}:${name}`);
    }
  }
  // What the build and the release make, as their rules name it: a bare
  // file or folder name found nowhere in the tree may be one of those.
  const buildRules = tree.filter((p) => p.endsWith('CMakeLists.txt') || /^cmake\/.*\.cmake$/.test(p)
    || /^tools\/[^/.]+(\.sh)?$/.test(p)).map((p) => readFileSync(join(root, p), 'utf8')).join('\n');
  const families = new Set([...names].filter((n) => n.includes('_')).map((n) => n.split('_')[0]));

  const docs = ['README.md', ...tree.filter((p) => /^docs\/[^/]+\.md$/.test(p))].filter((p) => paths.has(p));
  const anchors = new Map(docs.map((d) => [d, anchorsOf(readFileSync(join(root, d), 'utf8'))]));

  for (const doc of docs) {
    const text = readFileSync(join(root, doc), 'utf8');
    const here = posix.dirname(doc);
    // Code spans may run on over a line break; each belongs to the line it
    // starts on. Fenced blocks (examples) are not claims.
    const lines = text.split('\n');
    let inFence = false;
    const masked = lines.map((l) => {
      if (/^```/.test(l)) inFence = !inFence;
      return inFence || /^```/.test(l) ? '' : l;
    });
    const spansOf = new Map();
    let lineNo = 0;
    let from = 0;
    const joined = masked.join('\n');
    for (const m of joined.matchAll(/`([^`]+)`/g)) {
      for (let nl = joined.indexOf('\n', from); nl !== -1 && nl < m.index; nl = joined.indexOf('\n', nl + 1)) {
        lineNo += 1;
        from = nl + 1;
      }
      if (!spansOf.has(lineNo)) spansOf.set(lineNo, []);
      spansOf.get(lineNo).push(m[1].replace(/\s*\n\s*/g, ' '));
    }
    let fenced = false;
    for (const [i, line] of lines.entries()) {
      const at = `${doc}:${i + 1}`;
      if (/^```/.test(line)) {
        fenced = !fenced;
        continue;
      }
      if (fenced) continue;

      // A path of the tree: from its root, from the document's folder, or
      // (a bare file or folder name, or a path from inside a folder) the
      // end of one of its paths.
      const pathExists = (raw) => {
        counts.paths += 1;
        const p = raw.replace(/[),.;:]+$/, '');
        if (/[<*?]/.test(p)) {
          const re = patternOf(p.replace(/\/$/, '/'));
          // The path itself, or its end from a folder down.
          const tails = (t) => t.replace(/\/$/, '').split('/').map((_, k, parts) => parts.slice(k).join('/'));
          return tree.some((t) => tails(t).some((x) => re.test(x) || re.test(`${x}/`)));
        }
        const dir = p.endsWith('/');
        const want = (t) => (dir ? t === p : t === p || t === `${p}/`);
        if (tree.some(want)) return true;
        const fromHere = posix.normalize(posix.join(here, p));
        if (tree.some((t) => t === fromHere || t === `${fromHere}/`)) return true;
        if (tree.some((t) => t.endsWith(`/${p}`) || (!dir && t.endsWith(`/${p}/`)))) return true;
        return !p.slice(0, -1).includes('/') && buildRules.includes(p);
      };
      const isTreePath = (tok) => {
        if (tok.startsWith('/') || tok.startsWith('../') || /^\w+:\/\//.test(tok)) return false;
        const first = tok.split('/')[0];
        if (notTheTree.has(first)) return false;
        if (tok.includes('/')) return top.has(first) || tok.endsWith('/') || codeExtensions.test(tok);
        return codeExtensions.test(tok) || tok === 'CMakeLists.txt';
      };

      // Links and their anchors.
      for (const [, target] of line.matchAll(/\]\(([^)\s]+)\)/g)) {
        if (/^\w+:/.test(target)) continue;
        counts.links += 1;
        const [file, anchor] = target.split('#');
        const linked = file ? posix.normalize(posix.join(here, file)) : doc;
        if (file && !paths.has(linked) && !paths.has(`${linked}/`)) {
          problems.push(`${at}: link to ${target}: no ${linked}`);
        } else if (anchor !== undefined && linked.endsWith('.md')) {
          const list = anchors.get(linked) ?? anchorsOf(readFileSync(join(root, linked), 'utf8'));
          if (!list.has(anchor)) problems.push(`${at}: link to ${target}: no heading #${anchor} in ${linked}`);
        }
      }

      // Code spans: paths, ctest names, commands.
      const inCtestColumn = new Set();
      if (line.startsWith('|')) {
        const header = tableHeader(text.split('\n'), i);
        const cells = line.split('|').slice(1, -1);
        for (const [c, cell] of cells.entries()) {
          if (/ctest name/i.test(header[c] ?? '')) for (const [, s] of cell.matchAll(/`([^`]+)`/g)) inCtestColumn.add(s);
        }
      }
      let previous = null;
      for (const span of spansOf.get(i) ?? []) {
        const ctestName = (n) => {
          counts.names += 1;
          if (n === 'Suite.Case' || n === '<name>' || n === 'windows_<name>') return true;
          if (/[*<?]/.test(n)) return [...names].some((x) => patternOf(n).test(x));
          return names.has(n);
        };
        if (inCtestColumn.has(span)) {
          let n = span;
          if (n.startsWith('_') && previous) n = previous.replace(/_[^_]*$/, '') + n;
          if (!ctestName(n)) problems.push(`${at}: no ctest name ${n}`);
          if (!n.includes('*')) previous = n;
          continue;
        }
        // A GoogleTest case: Suite.Case of a suite the unit tests have, or
        // of one named as a test.
        if (/^[A-Z]\w+\.[A-Z]\w+$/.test(span)) {
          const suite = span.split('.')[0];
          const known = [...names].some((x) => x.startsWith(`${suite}.`));
          if ((known || suite.endsWith('Test')) && !ctestName(span)) problems.push(`${at}: no ctest name ${span}`);
          continue;
        }
        if (/^[a-z0-9]+(_[a-z0-9*]+|_<name>)+$/.test(span) && families.has(span.split('_')[0])) {
          if (!ctestName(span)) problems.push(`${at}: no ctest name ${span}`);
          continue;
        }
        // A commit a figure was measured at.
        if (/^[0-9a-f]{7,40}$/.test(span) && /[a-f]/.test(span) && commitExists) {
          counts.commits += 1;
          if (!commitExists(span)) problems.push(`${at}: no commit ${span}`);
          continue;
        }
        const tokens = words(span);
        // Leading variable assignments of a command.
        while (tokens.length && /^[A-Z_]+=/.test(tokens[0])) tokens.shift();
        if (!tokens.length) continue;
        const command = tokens[0];
        if (command === 'ctest' || command === 'cmake') {
          counts.commands += 1;
          for (let t = 1; t < tokens.length; t++) {
            if (tokens[t] === '--preset') {
              const kind = command === 'ctest' ? 'testPresets' : tokens[t - 1] === '--build' ? 'buildPresets' : 'configurePresets';
              const name = tokens[t + 1];
              if (name && !presets.has(`${kind}:${name}`)) problems.push(`${at}: \`${span}\`: no ${kind.replace('Presets', '')} preset ${name}`);
            }
            if (tokens[t] === '-R' && tokens[t + 1] && !/^[A-Z]+$/.test(tokens[t + 1])) {
              const re = new RegExp(tokens[t + 1]);
              if (![...names].some((n) => re.test(n))) problems.push(`${at}: \`${span}\`: -R ${tokens[t + 1]} names no ctest name`);
            }
          }
          continue;
        }
        if (command === 'node' || isTreePath(command)) {
          const args = command === 'node' ? tokens.slice(1) : tokens;
          if (tokens.length > 1) counts.commands += 1;
          const files = [];
          let pattern = null;
          for (const a of args) {
            const m = /^--test-name-pattern=(.*)$/.exec(a);
            if (m) pattern = m[1];
            else if (!a.startsWith('-') && !a.startsWith('[') && isTreePath(a)) {
              if (!pathExists(a)) problems.push(`${at}: no ${a} in the tree`);
              else files.push(a.replace(/[),.;:]+$/, ''));
            }
          }
          if (/^tools\/[^/.]+$/.test(command) && tree.includes(command) && !(statSync(join(root, command)).mode & 0o111)) {
            problems.push(`${at}: ${command} is not executable`);
          }
          if (pattern) {
            const sources = files.flatMap((f) => (f.endsWith('/') ? tree.filter((t) => t.startsWith(f) && t.endsWith('.test.mjs')) : [f]));
            const re = new RegExp(pattern);
            if (sources.length && !sources.some((f) => re.test(readFileSync(join(root, f), 'utf8')))) {
              problems.push(`${at}: \`${span}\`: no test named like '${pattern}' in ${files.join(' ')}`);
            }
          }
        }
      }
    }
  }
  return { problems, counts };
}

// Whether a commit is in the tree's history; null when that cannot be told
// (no repository, or a shallow clone).
function commitsOf(root) {
  const git = (...args) => execFileSync('git', ['-C', root, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    if (git('rev-parse', '--show-toplevel').trim() !== root || git('rev-parse', '--is-shallow-repository').trim() !== 'false') return null;
  } catch {
    return null;
  }
  return (hash) => {
    try {
      git('cat-file', '-e', `${hash}^{commit}`);
      return true;
    } catch {
      return false;
    }
  };
}

// A command's words as the shell splits them, quotes taken off.
function words(command) {
  return [...command.matchAll(/(?:[^\s'"]+|'[^']*'|"[^"]*")+/g)].map(([w]) => w.replace(/'([^']*)'|"([^"]*)"/g, '$1$2'));
}

// The header cells of the table a line belongs to.
function tableHeader(lines, i) {
  let j = i;
  while (j > 0 && lines[j - 1].startsWith('|')) j--;
  return lines[j].split('|').slice(1, -1);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  let root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
  const builds = [];
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--root') root = resolve(args[++i]);
    else if (args[i] === '--build') builds.push(resolve(args[++i]));
    else {
      console.error(`unknown argument ${args[i]}`);
      process.exit(2);
    }
  }
  const { problems, counts } = check(root, { builds });
  for (const p of problems) console.log(p);
  if (problems.length) {
    console.log(`${problems.length} claim(s) of README.md and docs/ do not hold`);
    process.exit(1);
  }
  console.log(`README.md and docs/ hold: ${counts.paths} paths, ${counts.names} ctest names, ${counts.commands} commands, ${counts.links} links, ${counts.commits} commits`);
}
