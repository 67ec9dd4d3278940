// The ONNX Runtime side of the comparison, with the same interface as `tavro_versus_ort run`:
//
//   node ort_run.js MODEL.onnx INPUT DESCRIPTION.json THREADS RUNS OUTPUT
//
// Runs MODEL on the CPU provider with graph optimisation "all", one inter-op thread and THREADS
// intra-op threads, RUNS times after two warm-up runs; writes the outputs that DESCRIPTION names
// (float32, in its order, one after the other) to OUTPUT and prints one JSON line with the median
// and fastest run in milliseconds. NODE_PATH names the
// node_modules that scripts/bench.py installed the runtime into.
//
//   node ort_run.js profile MODEL.onnx INPUT DESCRIPTION.json THREADS RUNS
//
// runs MODEL as above with the runtime's own profiler and prints one line per node of the
// optimised graph, as `tavro_versus_ort profile` prints Tavro's steps: the node's median and
// fastest run in microseconds, its share of the whole, its operator and its output's extents,
// slowest first. The profiler's file goes to the system's temporary folder and is removed.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const ort = require('onnxruntime-node');

const WARM_UP_RUNS = 2;

function sessionOptions(threads, profilePrefix) {
  const options = {
    executionProviders: ['cpu'],
    graphOptimizationLevel: 'all',
    executionMode: 'sequential',
    interOpNumThreads: 1,
    intraOpNumThreads: threads,
  };
  if (profilePrefix) {
    options.enableProfiling = true;
    options.profileFilePrefix = profilePrefix;
  }
  return options;
}

function feedsOf(description, inputPath) {
  const bytes = fs.readFileSync(inputPath);
  const values = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  return {[description.input]: new ort.Tensor('float32', values, description.input_dims)};
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function profile([modelPath, inputPath, descriptionPath, threadArg, runArg]) {
  const description = JSON.parse(fs.readFileSync(descriptionPath, 'utf8'));
  const threads = Number(threadArg), runs = Number(runArg);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ort_profile'));
  const session = await ort.InferenceSession.create(
      modelPath, sessionOptions(threads, path.join(folder, 'profile')));
  const feeds = feedsOf(description, inputPath);
  for (let run = 0; run < WARM_UP_RUNS + runs; ++run) await session.run(feeds);
  session.endProfiling();
  const files = fs.readdirSync(folder);
  const events = files.length ? JSON.parse(fs.readFileSync(path.join(folder, files[0]), 'utf8')) : [];
  fs.rmSync(folder, {recursive: true, force: true});
  // Each node's kernel times in run order; the warm-up runs' come first.
  const nodes = new Map();
  for (const event of events) {
    if (event.cat !== 'Node' || !event.name.endsWith('_kernel_time')) continue;
    const name = event.name.slice(0, -'_kernel_time'.length);
    if (!nodes.has(name)) nodes.set(name, {op: event.args.op_name, shape: event.args.output_type_shape, us: []});
    nodes.get(name).us.push(event.dur);
  }
  const rows = [...nodes].map(([name, node]) => {
    const us = node.us.slice(-runs);
    const extents = (node.shape || []).map((o) => Object.values(o)[0].join('x')).join(', ');
    return {name, op: node.op, extents, median: median(us), fastest: Math.min(...us)};
  });
  const whole = rows.reduce((sum, row) => sum + row.median, 0);
  rows.sort((a, b) => b.median - a.median);
  console.log(`whole ${whole.toFixed(1)} us (the nodes' medians), ${rows.length} nodes, ` +
              `${threads} threads; each node's median and fastest run`);
  for (const row of rows) {
    console.log(`${row.median.toFixed(1).padStart(8)} ${(100 * row.median / whole).toFixed(1).padStart(5)}% ` +
                `${row.fastest.toFixed(1).padStart(8)} ${row.op.padEnd(18)} ${row.name.padEnd(30)} ${row.extents}`);
  }
}

async function main([modelPath, inputPath, descriptionPath, threadArg, runArg, outputPath]) {
  const description = JSON.parse(fs.readFileSync(descriptionPath, 'utf8'));
  const threads = Number(threadArg), runs = Number(runArg);
  const loadStart = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(modelPath, sessionOptions(threads, null));
  const loadMs = Number(process.hrtime.bigint() - loadStart) / 1e6;
  const feeds = feedsOf(description, inputPath);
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

const args = process.argv.slice(2);
(args[0] === 'profile' ? profile(args.slice(1)) : main(args)).catch((error) => {
  console.error(String(error));
  process.exit(1);
});
