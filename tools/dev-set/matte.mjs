// Runs the person matting model over raw RGB pictures, offline, to make the
// dev set's reference masks (never shipped: see tests/effects-libs/fixtures/devset/README.md).
//   node matte.mjs MODEL_JSON LIST
// LIST: one "in.rgb out.alpha width height" a line; in.rgb is 8-bit RGB,
// out.alpha is written as 8-bit alpha.
import fs from 'node:fs';
import path from 'node:path';
import * as tf from '@tensorflow/tfjs';
import '@tensorflow/tfjs-backend-wasm';

function loadHandler(modelJson) {
  return {
    load: async () => {
      const spec = JSON.parse(fs.readFileSync(modelJson, 'utf8'));
      const dir = path.dirname(modelJson);
      const specs = [];
      const buffers = [];
      for (const group of spec.weightsManifest) {
        specs.push(...group.weights);
        for (const p of group.paths) buffers.push(fs.readFileSync(path.join(dir, p)));
      }
      const all = Buffer.concat(buffers);
      return {
        modelTopology: spec.modelTopology,
        format: spec.format,
        generatedBy: spec.generatedBy,
        convertedBy: spec.convertedBy,
        signature: spec.signature,
        userDefinedMetadata: spec.userDefinedMetadata,
        weightSpecs: specs,
        weightData: all.buffer.slice(all.byteOffset, all.byteOffset + all.byteLength),
      };
    },
  };
}

const [modelJson, list] = process.argv.slice(2);
await tf.setBackend('wasm');
await tf.ready();
const model = await tf.loadGraphModel(loadHandler(modelJson));
// The model is recurrent: the same picture a few times lets its state settle
// on it, as on a still video.
const PASSES = 3;
for (const line of fs.readFileSync(list, 'utf8').split('\n')) {
  if (!line.trim()) continue;
  const [input, output, w, h] = line.trim().split(/\s+/);
  const width = Number(w), height = Number(h);
  const bytes = fs.readFileSync(input);
  const src = tf.tidy(() => tf.tensor(new Uint8Array(bytes), [1, height, width, 3], 'int32').toFloat().div(255));
  // Its coarse pass at about 512 px on the long side, as its authors advise
  // for pictures of this size.
  const ratio = Math.min(1, 512 / Math.max(width, height));
  let state = [0, 0, 0, 0].map(() => tf.scalar(0));
  let pha = null;
  for (let pass = 0; pass < PASSES; ++pass) {
    const out = await model.executeAsync(
      { src, 'r1i:0': state[0], 'r2i:0': state[1], 'r3i:0': state[2], 'r4i:0': state[3],
        'downsample_ratio:0': tf.scalar(ratio) },
      ['Identity_1:0', 'Identity_2:0', 'Identity_3:0', 'Identity_4:0', 'Identity_5:0']);
    state.forEach((t) => t.dispose());
    if (pha) pha.dispose();
    pha = out[0];
    state = out.slice(1);
  }
  const alpha = await tf.tidy(() => pha.mul(255).round().clipByValue(0, 255).toInt()).data();
  fs.writeFileSync(output, Buffer.from(Uint8Array.from(alpha)));
  state.forEach((t) => t.dispose());
  pha.dispose();
  src.dispose();
  console.log(`${output}: ${width}x${height}`);
}
