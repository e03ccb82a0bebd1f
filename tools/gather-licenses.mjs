#!/usr/bin/env node
// Writes the licence texts of the third-party parts the executable carries
// into a folder, for the release archive:
//   @mediapipe/tasks-vision  the module bundle and its WebAssembly runtime
//   @mediapipe/hands         the two networks inside hand.task
//   Boost (Beast, Asio)      compiled into the host
//
//   node tools/gather-licenses.mjs --modules <node_modules> --out <folder>
//        [--common-licenses /usr/share/common-licenses]
//        [--boost-copyright /usr/share/doc/libboost1.81-dev/copyright]
//
// The npm packages ship no licence file of their own, only the licence id
// in package.json; for those the standard text is taken from the system's
// common licences (Debian's base-files), with a line saying so.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PACKAGES = ['@mediapipe/tasks-vision', '@mediapipe/hands'];
const LICENSE_FILE = /^(licen[cs]e|copying|notice)(\.(txt|md))?$/i;

function parseArgs(argv) {
  const opts = {
    modules: null,
    out: null,
    commonLicenses: '/usr/share/common-licenses',
    boostCopyright: '/usr/share/doc/libboost1.81-dev/copyright',
  };
  for (let i = 0; i < argv.length; i += 2) {
    const [a, v] = [argv[i], argv[i + 1]];
    if (v === undefined) throw new Error(`${a} needs a value`);
    if (a === '--modules') opts.modules = v;
    else if (a === '--out') opts.out = v;
    else if (a === '--common-licenses') opts.commonLicenses = v;
    else if (a === '--boost-copyright') opts.boostCopyright = v;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!opts.modules || !opts.out) throw new Error('usage: gather-licenses.mjs --modules <node_modules> --out <folder>');
  return opts;
}

function packageTexts(modules, name, commonLicenses) {
  const dir = path.join(modules, ...name.split('/'));
  const meta = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const base = `${name.replace(/^@/, '').replace('/', '-')}-${meta.version}`;
  const shipped = fs.readdirSync(dir).filter((f) => LICENSE_FILE.test(f)).sort();
  if (shipped.length) {
    return shipped.map((f) => ({ file: `${base}-${f}`, text: fs.readFileSync(path.join(dir, f), 'utf8') }));
  }
  const id = meta.license;
  if (typeof id !== 'string' || !/^[A-Za-z0-9.+-]+$/.test(id)) throw new Error(`${name}: no licence file and no plain licence id`);
  const standard = path.join(commonLicenses, id);
  if (!fs.existsSync(standard)) throw new Error(`${name}: ships no licence text and ${standard} is missing`);
  const note = `${name} ${meta.version} is licensed under ${id} (its package.json); the package ships no licence file, so the standard ${id} text follows.\n\n`;
  return [{ file: `${base}-LICENSE.txt`, text: note + fs.readFileSync(standard, 'utf8') }];
}

// The BSL-1.0 paragraph of a Debian copyright file: "License: BSL-1.0"
// followed by its text, one space of indent, " ." for empty lines.
function boostText(copyright) {
  const lines = fs.readFileSync(copyright, 'utf8').split('\n');
  for (let i = 0; i < lines.length; i++) {
    if (lines[i].trim() !== 'License: BSL-1.0' || !(lines[i + 1] ?? '').startsWith(' ')) continue;
    const body = [];
    for (let j = i + 1; j < lines.length && lines[j].startsWith(' '); j++) {
      body.push(lines[j] === ' .' ? '' : lines[j].slice(1));
    }
    return `${body.join('\n')}\n`;
  }
  throw new Error(`no BSL-1.0 text in ${copyright}`);
}

export function gatherLicenses(opts) {
  const files = [];
  for (const name of PACKAGES) files.push(...packageTexts(opts.modules, name, opts.commonLicenses));
  files.push({ file: 'boost-LICENSE_1_0.txt', text: boostText(opts.boostCopyright) });
  fs.mkdirSync(opts.out, { recursive: true });
  for (const { file, text } of files) fs.writeFileSync(path.join(opts.out, file), text);
  return files.map((f) => f.file);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    for (const f of gatherLicenses(parseArgs(process.argv.slice(2)))) console.log(f);
  } catch (e) {
    console.error(`gather-licenses: ${e.message}`);
    process.exit(1);
  }
}
