#!/usr/bin/env node
// Builds hand.task, the hand-landmarker bundle the page loads, from the two
// networks shipped by the legacy @mediapipe/hands npm package.
//
//   node tools/make-model.mjs --modules <node_modules> --out <file> [--std 255] [--mean 0]
//
// The bundle is a zip of two stored entries. Both networks take a float32
// RGB image in [0, 1]; the tasks library refuses a float input unless the
// model carries TFLite model metadata naming it an RGB image with its
// normalisation, so each network gets a "TFLITE_METADATA" buffer added.
//
// Flatbuffer offsets to tables, vectors and strings only point forward, so
// the metadata is added without touching the original graph: a new root
// table and new buffers/metadata vectors are placed in front of the
// original bytes (shifted by a multiple of 16, which keeps every weight
// buffer's alignment) and refer forward into them.
//
// With the default normalisation the result is checked against
// tools/model.sha256; any other --std/--mean builds a deliberately wrong
// model for tests and skips that check.

import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { crc32 } from './lib/crc32.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const opts = { modules: null, out: null, std: 255, mean: 0 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = argv[i + 1];
    if (a === '--modules') { opts.modules = v; i++; }
    else if (a === '--out') { opts.out = v; i++; }
    else if (a === '--std') { opts.std = Number(v); i++; }
    else if (a === '--mean') { opts.mean = Number(v); i++; }
    else throw new Error(`unknown argument ${a}`);
  }
  if (!opts.modules || !opts.out) throw new Error('usage: make-model.mjs --modules <node_modules> --out <file> [--std 255] [--mean 0]');
  if (!Number.isFinite(opts.std) || !Number.isFinite(opts.mean) || opts.std === 0) throw new Error('bad --std/--mean');
  return opts;
}

// ---------- reading flatbuffers ----------

class Reader {
  constructor(buf) { this.b = buf; }
  u8(p) { return this.b[p]; }
  u16(p) { return this.b.readUInt16LE(p); }
  u32(p) { return this.b.readUInt32LE(p); }
  i32(p) { return this.b.readInt32LE(p); }
  // Absolute position of a table field, or 0 when absent.
  field(table, id) {
    const vt = table - this.i32(table);
    const vsize = this.u16(vt);
    if (4 + 2 * id >= vsize) return 0;
    const o = this.u16(vt + 4 + 2 * id);
    return o ? table + o : 0;
  }
  deref(p) { return p + this.u32(p); }
  refField(table, id) { const p = this.field(table, id); return p ? this.deref(p) : 0; }
  vecLen(v) { return this.u32(v); }
  vecRef(v, i) { return this.deref(v + 4 + 4 * i); }
  vecI32(v) { return Array.from({ length: this.u32(v) }, (_, i) => this.i32(v + 4 + 4 * i)); }
  str(p) { return this.b.toString('utf8', p + 4, p + 4 + this.u32(p)); }
}

// ---------- writing flatbuffers, front to back ----------
//
// Nodes are laid out parent first, so every reference points forward.
// Node kinds:
//   {table: [[fieldId, kind, value], ...]}   kind: 'u8' | 'u32' | 'f32' | 'ref'
//   {refs: [node, ...]}                       vector of references
//   {f32: [..]} | {i32: [..]} | {bytes: Buffer, align}  scalar vectors
//   {string: '...'}
//   {at: absolutePosition}                    something already in the buffer

class Writer {
  constructor(base = 0) { this.base = base; this.chunks = []; this.len = 0; this.patches = []; }
  get pos() { return this.base + this.len; }
  push(buf) { this.chunks.push(buf); this.len += buf.length; }
  pad(align, offsetFromAligned = 0) {
    let n = 0;
    while ((this.pos + n + offsetFromAligned) % align !== 0) n++;
    if (n) this.push(Buffer.alloc(n));
  }
  bytes() { return Buffer.concat(this.chunks); }

  write(node) {
    if (node.at !== undefined) return node;
    if (node.string !== undefined) {
      const s = Buffer.from(node.string, 'utf8');
      this.pad(4);
      node.pos = this.pos;
      const h = Buffer.alloc(4); h.writeUInt32LE(s.length);
      this.push(h); this.push(s); this.push(Buffer.alloc(1));
      return node;
    }
    if (node.f32 || node.i32) {
      const vals = node.f32 || node.i32;
      this.pad(4);
      node.pos = this.pos;
      const b = Buffer.alloc(4 + 4 * vals.length);
      b.writeUInt32LE(vals.length);
      vals.forEach((v, i) => (node.f32 ? b.writeFloatLE(v, 4 + 4 * i) : b.writeInt32LE(v, 4 + 4 * i)));
      this.push(b);
      return node;
    }
    if (node.bytes) {
      this.pad(Math.max(4, node.align || 4), 4);
      node.pos = this.pos;
      const h = Buffer.alloc(4); h.writeUInt32LE(node.bytes.length);
      this.push(h); this.push(node.bytes);
      return node;
    }
    if (node.refs) {
      this.pad(4);
      node.pos = this.pos;
      const b = Buffer.alloc(4 + 4 * node.refs.length);
      b.writeUInt32LE(node.refs.length);
      this.push(b);
      node.refs.forEach((child, i) => this.patches.push([node.pos + 4 + 4 * i, child]));
      for (const child of node.refs) this.write(child);
      return node;
    }
    if (node.table) {
      const fields = [...node.table].sort((a, b) => a[0] - b[0]);
      const size = { u8: 1, u32: 4, f32: 4, ref: 4 };
      // Inline layout: soffset first, then fields largest first.
      const ordered = [...fields].sort((a, b) => size[b[1]] - size[a[1]] || a[0] - b[0]);
      let off = 4;
      const where = new Map();
      for (const f of ordered) {
        const s = size[f[1]];
        while (off % s) off++;
        where.set(f[0], off);
        off += s;
      }
      const tableSize = (off + 3) & ~3;
      const maxId = fields.length ? fields[fields.length - 1][0] : -1;
      const vt = Buffer.alloc(4 + 2 * (maxId + 1));
      vt.writeUInt16LE(vt.length, 0);
      vt.writeUInt16LE(tableSize, 2);
      for (const [id] of fields) vt.writeUInt16LE(where.get(id), 4 + 2 * id);
      // vtable right before the table; the table must start 4-aligned.
      this.pad(4, vt.length % 4);
      const vtPos = this.pos;
      this.push(vt);
      node.pos = this.pos;
      const t = Buffer.alloc(tableSize);
      t.writeInt32LE(node.pos - vtPos, 0);
      for (const [id, kind, value] of fields) {
        const o = where.get(id);
        if (kind === 'u8') t.writeUInt8(value, o);
        else if (kind === 'u32') t.writeUInt32LE(value, o);
        else if (kind === 'f32') t.writeFloatLE(value, o);
        else this.patches.push([node.pos + o, value]);
      }
      this.push(t);
      for (const [, kind, value] of fields) if (kind === 'ref') this.write(value);
      return node;
    }
    throw new Error('unknown node');
  }

  // Resolve every reference once all positions are known. `shift` maps
  // {at} nodes (positions in the original buffer) to their new place.
  finish(out, shift = 0) {
    for (const [slot, target] of this.patches) {
      const to = target.at !== undefined ? target.at + shift : target.pos;
      if (to <= slot) throw new Error('backward reference');
      out.writeUInt32LE(to - slot, slot);
    }
  }
}

// A standalone flatbuffer: root offset, file identifier, then the tree.
function buildRoot(rootNode, ident) {
  const w = new Writer(0);
  w.push(Buffer.alloc(4));
  w.push(Buffer.from(ident, 'latin1'));
  w.write(rootNode);
  w.pad(4);
  const out = w.bytes();
  out.writeUInt32LE(rootNode.pos, 0);
  w.finish(out);
  return out;
}

// ---------- the model metadata ----------

// ModelMetadata (ids): name 0, version 2, subgraph_metadata 3.
// SubGraphMetadata: name 0, input_tensor_metadata 2, output_tensor_metadata 3.
// TensorMetadata: name 0, content 3, process_units 4.
// Content: content_properties_type 0 (ImageProperties = 2), content_properties 1.
// ImageProperties: color_space 0 (RGB = 1).
// ProcessUnit: options_type 0 (NormalizationOptions = 1), options 1.
// NormalizationOptions: mean 0, std 1.
function modelMetadata(name, inputName, outputNames, mean, std) {
  const image = { table: [[0, 'u8', 1]] };
  const content = { table: [[0, 'u8', 2], [1, 'ref', image]] };
  const norm = { table: [[0, 'ref', { f32: [mean] }], [1, 'ref', { f32: [std] }]] };
  const unit = { table: [[0, 'u8', 1], [1, 'ref', norm]] };
  const input = { table: [[0, 'ref', { string: inputName }], [3, 'ref', content], [4, 'ref', { refs: [unit] }]] };
  const outputs = outputNames.map((n) => ({ table: [[0, 'ref', { string: n }]] }));
  const subgraph = {
    table: [
      [0, 'ref', { string: name }],
      [2, 'ref', { refs: [input] }],
      [3, 'ref', { refs: outputs }],
    ],
  };
  const root = {
    table: [
      [0, 'ref', { string: name }],
      [2, 'ref', { string: '1' }],
      [3, 'ref', { refs: [subgraph] }],
    ],
  };
  return buildRoot(root, 'M001');
}

// ---------- adding the metadata to a TFLite model ----------

// Model (ids): version 0, operator_codes 1, subgraphs 2, description 3,
// buffers 4, metadata_buffer 5, metadata 6, signature_defs 7.
// SubGraph: tensors 0, inputs 1, outputs 2. Tensor: name 3.
// Metadata: name 0, buffer 1. Buffer: data 0 (aligned to 16), offset 1, size 2.
function withMetadata(model, name, mean, std) {
  const r = new Reader(model);
  if (model.toString('latin1', 4, 8) !== 'TFL3') throw new Error(`${name}: not a TFLite model`);
  const root = r.deref(0);
  const subgraphs = r.refField(root, 2);
  if (!subgraphs || r.vecLen(subgraphs) !== 1) throw new Error(`${name}: expected one subgraph`);
  const sg = r.vecRef(subgraphs, 0);
  const tensors = r.refField(sg, 0);
  const tensorName = (i) => r.str(r.refField(r.vecRef(tensors, i), 3));
  const inputs = r.vecI32(r.refField(sg, 1));
  const outputs = r.vecI32(r.refField(sg, 2));
  if (inputs.length !== 1) throw new Error(`${name}: expected one input`);

  const buffers = r.refField(root, 4);
  const nBuffers = r.vecLen(buffers);
  for (let i = 0; i < nBuffers; i++) {
    // Buffers placed outside the flatbuffer use absolute file offsets,
    // which the shift below would break.
    if (r.field(r.vecRef(buffers, i), 1)) throw new Error(`${name}: external buffers are not handled`);
  }
  const oldMeta = r.refField(root, 6);
  const metaEntries = [];
  for (let i = 0; oldMeta && i < r.vecLen(oldMeta); i++) {
    const m = r.vecRef(oldMeta, i);
    if (r.str(r.refField(m, 0)) === 'TFLITE_METADATA') throw new Error(`${name}: already has model metadata`);
    metaEntries.push({ at: m });
  }

  const meta = modelMetadata(name, tensorName(inputs[0]), outputs.map(tensorName), mean, std);
  const metaBuffer = { table: [[0, 'ref', { bytes: meta, align: 16 }]] };
  const bufferRefs = Array.from({ length: nBuffers }, (_, i) => ({ at: r.vecRef(buffers, i) }));
  bufferRefs.push(metaBuffer);
  metaEntries.push({ table: [[0, 'ref', { string: 'TFLITE_METADATA' }], [1, 'u32', nBuffers]] });

  const fields = [];
  const versionAt = r.field(root, 0);
  if (versionAt) fields.push([0, 'u32', r.u32(versionAt)]);
  for (const id of [1, 2, 3, 5, 7]) {
    const p = r.refField(root, id);
    if (p) fields.push([id, 'ref', { at: p }]);
  }
  fields.push([4, 'ref', { refs: bufferRefs }]);
  fields.push([6, 'ref', { refs: metaEntries }]);
  const newRoot = { table: fields };

  const w = new Writer(0);
  w.push(Buffer.alloc(4));
  w.push(Buffer.from('TFL3', 'latin1'));
  w.write(newRoot);
  // The original bytes after its header follow; keep them 16-aligned as before.
  w.pad(16, 8);
  const front = w.bytes();
  const shift = front.length - 8;
  const out = Buffer.concat([front, model.subarray(8)]);
  out.writeUInt32LE(newRoot.pos, 0);
  w.finish(out, shift);
  return out;
}

// ---------- zip ----------


// Stored entries with their data aligned to 64 bytes (padding goes into an
// extra field), fixed timestamps (1980-01-01 00:00), no data descriptors.
function storedZip(entries) {
  const DOS_TIME = 0;
  const DOS_DATE = (0 << 9) | (1 << 5) | 1;
  const parts = [];
  const central = [];
  let offset = 0;
  for (const { name, data } of entries) {
    const nameBuf = Buffer.from(name, 'utf8');
    let padLen = (64 - ((offset + 30 + nameBuf.length) % 64)) % 64;
    if (padLen > 0 && padLen < 4) padLen += 64;
    const extra = Buffer.alloc(padLen);
    if (padLen) {
      extra.writeUInt16LE(0xd935, 0); // alignment record
      extra.writeUInt16LE(padLen - 4, 2);
      if (padLen >= 6) extra.writeUInt16LE(64, 4);
    }
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(10, 4);
    local.writeUInt16LE(0, 6);
    local.writeUInt16LE(0, 8);
    local.writeUInt16LE(DOS_TIME, 10);
    local.writeUInt16LE(DOS_DATE, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    local.writeUInt16LE(extra.length, 28);
    parts.push(local, nameBuf, extra, data);

    const cen = Buffer.alloc(46);
    cen.writeUInt32LE(0x02014b50, 0);
    cen.writeUInt16LE(0x0314, 4); // made by: unix, 2.0
    cen.writeUInt16LE(10, 6);
    cen.writeUInt16LE(0, 8);
    cen.writeUInt16LE(0, 10);
    cen.writeUInt16LE(DOS_TIME, 12);
    cen.writeUInt16LE(DOS_DATE, 14);
    cen.writeUInt32LE(crc, 16);
    cen.writeUInt32LE(data.length, 20);
    cen.writeUInt32LE(data.length, 24);
    cen.writeUInt16LE(nameBuf.length, 28);
    cen.writeUInt16LE(0, 30);
    cen.writeUInt16LE(0, 32);
    cen.writeUInt16LE(0, 34);
    cen.writeUInt16LE(0, 36);
    cen.writeUInt32LE((0o100644 << 16) >>> 0, 38);
    cen.writeUInt32LE(offset, 42);
    central.push(cen, nameBuf);
    offset += 30 + nameBuf.length + extra.length + data.length;
  }
  const cenBuf = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cenBuf.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...parts, cenBuf, end]);
}

// ---------- the networks ----------

function packedFile(handsDir, wanted) {
  const loader = fs.readFileSync(path.join(handsDir, 'hands_solution_packed_assets_loader.js'), 'utf8');
  const m = loader.match(/loadPackage\((\{.*\})\);/);
  if (!m) throw new Error('cannot find the packed file list in hands_solution_packed_assets_loader.js');
  const list = JSON.parse(m[1]).files;
  const entry = list.find((f) => path.posix.basename(f.filename) === wanted);
  if (!entry) throw new Error(`${wanted} is not in the packed assets`);
  const data = fs.readFileSync(path.join(handsDir, 'hands_solution_packed_assets.data'));
  if (entry.end > data.length) throw new Error('packed assets are truncated');
  return data.subarray(entry.start, entry.end);
}

export function buildModel(modulesDir, { mean = 0, std = 255 } = {}) {
  const hands = path.join(modulesDir, '@mediapipe', 'hands');
  const version = JSON.parse(fs.readFileSync(path.join(hands, 'package.json'), 'utf8')).version;
  if (version !== '0.4.1675469240') throw new Error(`@mediapipe/hands ${version} found, 0.4.1675469240 expected`);
  const detector = packedFile(hands, 'palm_detection_full.tflite');
  const landmarks = fs.readFileSync(path.join(hands, 'hand_landmark_full.tflite'));
  return storedZip([
    { name: 'hand_detector.tflite', data: withMetadata(Buffer.from(detector), 'hand_detector', mean, std) },
    { name: 'hand_landmarks_detector.tflite', data: withMetadata(landmarks, 'hand_landmarks_detector', mean, std) },
  ]);
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const task = buildModel(opts.modules, opts);
  const sha = crypto.createHash('sha256').update(task).digest('hex');
  if (opts.std === 255 && opts.mean === 0) {
    const pinned = fs.readFileSync(path.join(here, 'model.sha256'), 'utf8').trim().split(/\s+/)[0];
    if (sha !== pinned) {
      console.error(`make-model: built hand.task has sha256 ${sha}, expected ${pinned}`);
      process.exit(1);
    }
  }
  fs.mkdirSync(path.dirname(path.resolve(opts.out)), { recursive: true });
  fs.writeFileSync(opts.out, task);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try { main(); } catch (e) { console.error(`make-model: ${e.message}`); process.exit(1); }
}
