// Times ONNX files on ONNX Runtime (onnxruntime-node) as bench_inference_engines times them on
// our engines: one float input of the network's own shape in, every output out, after two warm-up
// runs; prints "file min median" in milliseconds, one line a network.
//
//   node time_networks.mjs THREADS RUNS MODEL.onnx...
import ort from 'onnxruntime-node';
import path from 'node:path';

const [threads, runs, ...models] = process.argv.slice(2);
for (const model of models) {
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: Number(threads),
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  const feeds = {};
  for (const input of session.inputMetadata) {
    // Free dimensions (a text line's width) get the size our back ends use most.
    const shape = input.shape.map((d, i) => (typeof d === 'number' && d > 0 ? d : i === 3 ? 320 : 1));
    const data = Float32Array.from({length: shape.reduce((a, b) => a * b, 1)}, (_, i) => (i % 255) / 255);
    feeds[input.name] = new ort.Tensor('float32', data, shape);
  }
  const times = [];
  for (let i = 0; i < Number(runs) + 2; ++i) {
    const start = process.hrtime.bigint();
    await session.run(feeds);
    if (i >= 2) times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(`${path.basename(model)} ${times[0].toFixed(2)} ${times[Math.floor(times.length / 2)].toFixed(2)}`);
  await session.release();
}
