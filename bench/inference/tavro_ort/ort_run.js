// The ONNX Runtime side of the comparison, with the same interface as `tavro_versus_ort run`:
//
//   node ort_run.js MODEL.onnx INPUT DESCRIPTION.json THREADS RUNS OUTPUT
//
// Runs MODEL on the CPU provider with graph optimisation "all", one inter-op thread and THREADS
// intra-op threads, RUNS times after two warm-up runs; writes the outputs that DESCRIPTION names
// (float32, in its order, one after the other) to OUTPUT and prints one JSON line with the median
// and fastest run in milliseconds. NODE_PATH names the
// node_modules that scripts/bench.py installed the runtime into.
'use strict';

const fs = require('fs');
const ort = require('onnxruntime-node');

const WARM_UP_RUNS = 2;

async function main([modelPath, inputPath, descriptionPath, threadArg, runArg, outputPath]) {
  const description = JSON.parse(fs.readFileSync(descriptionPath, 'utf8'));
  const threads = Number(threadArg), runs = Number(runArg);
  const loadStart = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(modelPath, {
    executionProviders: ['cpu'],
    graphOptimizationLevel: 'all',
    executionMode: 'sequential',
    interOpNumThreads: 1,
    intraOpNumThreads: threads,
  });
  const loadMs = Number(process.hrtime.bigint() - loadStart) / 1e6;
  const bytes = fs.readFileSync(inputPath);
  const values = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  const feeds = {[description.input]: new ort.Tensor('float32', values, description.input_dims)};
  const times = [];
  let outputs = [];
  for (let run = 0; run < WARM_UP_RUNS + runs; ++run) {
    const start = process.hrtime.bigint();
    const results = await session.run(feeds);
    outputs = description.outputs.map((name) => results[name].data);
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    if (run >= WARM_UP_RUNS) times.push(ms);
  }
  times.sort((a, b) => a - b);
  fs.writeFileSync(outputPath, Buffer.concat(outputs.map(
      (data) => Buffer.from(data.buffer, data.byteOffset, data.byteLength))));
  console.log(JSON.stringify({
    median_ms: times[Math.floor(times.length / 2)],
    min_ms: times[0],
    load_ms: loadMs,
    runs,
    version: ort.env.versions ? ort.env.versions.common : undefined,
  }));
}

main(process.argv.slice(2)).catch((error) => {
  console.error(String(error));
  process.exit(1);
});
