// The hand model bundle built from the legacy hands package: its zip layout,
// the model metadata the tasks library needs, the pinned hash and
// determinism. The reader here is independent of the tool's own code.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const modules = process.env.REVAZOV_NODE_MODULES ?? join(repo, 'node_modules');
const tool = join(repo, 'tools', 'make-model.mjs');
const pinned = readFileSync(join(repo, 'tools', 'model.sha256'), 'utf8').trim().split(/\s+/)[0];

const work = mkdtempSync(join(tmpdir(), 'revazov-model-test-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

async function build(name, extra = [], toolPath = tool) {
  const out = join(work, name);
  await run(process.execPath, [toolPath, '--modules', modules, '--out', out, ...extra]);
  return readFileSync(out);
}

const sha = (b) => createHash('sha256').update(b).digest('hex');

// Zip entries from the central directory, with where their data starts.
function zipEntries(zip) {
  let eocd = zip.length - 22;
  while (eocd >= 0 && zip.readUInt32LE(eocd) !== 0x06054b50) eocd--;
  assert.ok(eocd >= 0, 'end of central directory found');
  const count = zip.readUInt16LE(eocd + 10);
  let p = zip.readUInt32LE(eocd + 16);
  const entries = [];
  for (let i = 0; i < count; i++) {
    assert.equal(zip.readUInt32LE(p), 0x02014b50);
    const method = zip.readUInt16LE(p + 10);
    const compressed = zip.readUInt32LE(p + 20);
    const size = zip.readUInt32LE(p + 24);
    const nameLen = zip.readUInt16LE(p + 28);
    const extraLen = zip.readUInt16LE(p + 30);
    const commentLen = zip.readUInt16LE(p + 32);
    const local = zip.readUInt32LE(p + 42);
    const name = zip.toString('utf8', p + 46, p + 46 + nameLen);
    assert.equal(zip.readUInt32LE(local), 0x04034b50);
    assert.equal(zip.readUInt16LE(local + 8), method, 'local and central method agree');
    const dataStart = local + 30 + zip.readUInt16LE(local + 26) + zip.readUInt16LE(local + 28);
    entries.push({ name, method, compressed, size, dataStart, data: zip.subarray(dataStart, dataStart + size) });
    p += 46 + nameLen + extraLen + commentLen;
  }
  return entries;
}

// Minimal flatbuffer access.
function fb(buf) {
  const self = {
    buf,
    u32: (p) => buf.readUInt32LE(p),
    field(t, id) {
      const vt = t - buf.readInt32LE(t);
      if (4 + 2 * id >= buf.readUInt16LE(vt)) return 0;
      const o = buf.readUInt16LE(vt + 4 + 2 * id);
      return o ? t + o : 0;
    },
    ref(t, id) { const p = self.field(t, id); return p ? p + buf.readUInt32LE(p) : 0; },
    root: () => buf.readUInt32LE(0),
    vec(v) { return Array.from({ length: buf.readUInt32LE(v) }, (_, i) => v + 4 + 4 * i); },
    vecRefs(v) { return self.vec(v).map((p) => p + buf.readUInt32LE(p)); },
    floats(v) { return self.vec(v).map((p) => buf.readFloatLE(p)); },
    ints(v) { return self.vec(v).map((p) => buf.readInt32LE(p)); },
    str(p) { return buf.toString('utf8', p + 4, p + 4 + buf.readUInt32LE(p)); },
    u8(t, id, dflt = 0) { const p = self.field(t, id); return p ? buf[p] : dflt; },
  };
  return self;
}

// What the tasks library reads from a network: the image metadata, and the
// graph's outputs it must match.
function inspectModel(tflite) {
  const m = fb(tflite);
  assert.equal(tflite.toString('latin1', 4, 8), 'TFL3');
  const root = m.root();
  const buffers = m.vecRefs(m.ref(root, 4));
  const metadata = m.vecRefs(m.ref(root, 6)).map((t) => ({ name: m.str(m.ref(t, 0)), buffer: m.u32(m.field(t, 1)) }));
  const sg = m.vecRefs(m.ref(root, 2));
  assert.equal(sg.length, 1);
  const outputs = m.ints(m.ref(sg[0], 2));
  const misaligned = buffers.filter((b) => {
    const data = m.ref(b, 0);
    return data && m.u32(data) > 0 && (data + 4) % 16 !== 0;
  }).length;
  const entry = metadata.find((e) => e.name === 'TFLITE_METADATA');
  let meta = null;
  if (entry) {
    const data = m.ref(buffers[entry.buffer], 0);
    const bytes = tflite.subarray(data + 4, data + 4 + m.u32(data));
    const md = fb(bytes);
    const subgraphs = md.vecRefs(md.ref(md.root(), 3));
    const inputs = md.vecRefs(md.ref(subgraphs[0], 2));
    const outs = md.vecRefs(md.ref(subgraphs[0], 3));
    const content = md.ref(inputs[0], 3);
    const units = md.vecRefs(md.ref(inputs[0], 4));
    const norm = units.find((u) => md.u8(u, 0) === 1);
    meta = {
      identifier: bytes.toString('latin1', 4, 8),
      subgraphs: subgraphs.length,
      inputs: inputs.length,
      outputs: outs.length,
      contentType: md.u8(content, 0),
      colorSpace: md.u8(md.ref(content, 1), 0),
      mean: norm && md.floats(md.ref(md.ref(norm, 1), 0)),
      std: norm && md.floats(md.ref(md.ref(norm, 1), 1)),
    };
  }
  return { buffers: buffers.length, metadata, outputs, misaligned, meta };
}

let task;
test('the default build matches the pinned sha256', async () => {
  task = await build('hand.task');
  assert.equal(sha(task), pinned);
});

test('two builds are identical', async () => {
  const again = await build('again.task');
  assert.ok(task, 'first build ran');
  assert.ok(again.equals(task));
});

test('the bundle is a zip of two stored, 64-byte-aligned networks that unzip accepts', async () => {
  const entries = zipEntries(task);
  assert.deepEqual(entries.map((e) => e.name), ['hand_detector.tflite', 'hand_landmarks_detector.tflite']);
  for (const e of entries) {
    assert.equal(e.method, 0, `${e.name} stored`);
    assert.equal(e.compressed, e.size);
    assert.equal(e.dataStart % 64, 0, `${e.name} data aligned`);
  }
  const file = join(work, 'check.task');
  writeFileSync(file, task);
  const { stdout } = await run('unzip', ['-t', file]);
  assert.match(stdout, /No errors detected/);
});

test('each network keeps its graph and carries RGB image metadata normalising to [0, 1]', () => {
  const entries = zipEntries(task);
  const hands = join(modules, '@mediapipe', 'hands');
  const loader = readFileSync(join(hands, 'hands_solution_packed_assets_loader.js'), 'utf8');
  const packed = JSON.parse(/loadPackage\((\{.*\})\);/.exec(loader)[1]).files
    .find((f) => f.filename.endsWith('/palm_detection_full.tflite'));
  const originals = {
    'hand_detector.tflite': readFileSync(join(hands, 'hands_solution_packed_assets.data')).subarray(packed.start, packed.end),
    'hand_landmarks_detector.tflite': readFileSync(join(hands, 'hand_landmark_full.tflite')),
  };
  for (const e of entries) {
    const original = originals[e.name];
    // The original bytes follow the new header unchanged, shifted by a multiple of 16.
    const shift = e.data.length - original.length;
    assert.equal(shift % 16, 0);
    assert.ok(e.data.subarray(8 + shift).equals(original.subarray(8)), `${e.name} original bytes kept`);

    const before = inspectModel(Buffer.from(original));
    const after = inspectModel(Buffer.from(e.data));
    assert.equal(before.meta, null, 'the package ships no image metadata');
    assert.equal(after.buffers, before.buffers + 1);
    assert.deepEqual(after.outputs, before.outputs);
    assert.deepEqual(after.metadata.slice(0, -1), before.metadata, 'existing metadata entries kept');
    assert.equal(after.misaligned, 0, 'weight buffers 16-byte aligned within the network');
    assert.deepEqual(after.meta, {
      identifier: 'M001',
      subgraphs: 1,
      inputs: 1,
      outputs: before.outputs.length,
      contentType: 2, // ImageProperties
      colorSpace: 1, // RGB
      mean: [0],
      std: [255],
    });
  }
});

test('other normalisation builds a different model without the hash check', async () => {
  const wrong = await build('negative.task', ['--std', '127.5', '--mean', '127.5']);
  assert.notEqual(sha(wrong), pinned);
  for (const e of zipEntries(wrong)) {
    const { meta } = inspectModel(Buffer.from(e.data));
    assert.deepEqual([meta.mean, meta.std], [[127.5], [127.5]]);
  }
});

test('a default build that does not match the pinned hash fails', async () => {
  const tools = join(work, 'tools');
  mkdirSync(tools, { recursive: true });
  copyFileSync(tool, join(tools, 'make-model.mjs'));
  cpSync(join(dirname(tool), 'lib'), join(tools, 'lib'), { recursive: true });
  writeFileSync(join(tools, 'model.sha256'), `${'0'.repeat(64)}\n`);
  await assert.rejects(build('mismatch.task', [], join(tools, 'make-model.mjs')), (e) => {
    assert.equal(e.code, 1);
    assert.match(e.stderr, /sha256/);
    return true;
  });
});
