#!/usr/bin/env node
// Runs a published silero_vad ONNX file with onnxruntime-node, window by window
// (512 new samples after the 64 previous ones, LSTM state carried), as the
// black-box reference for our goldens and benchmark.
//
//   node silero_onnxruntime.js golden <model.onnx> <signal.s16> <out.txt>
//   node silero_onnxruntime.js bench  <model.onnx> <signal.s16> [repeats]
//
// onnxruntime-node must be resolvable (NODE_PATH, or ORT_NODE_DIR pointing at a
// folder whose node_modules holds it). Install it with
//   npm install --prefix <dir> onnxruntime-node --ignore-scripts
// (its CPU binary ships in the package). The signal is raw 16-bit LE at 16 kHz.
'use strict';
const fs = require('fs');
const path = require('path');

function ortModule(sub) {
    const dir = process.env.ORT_NODE_DIR;
    const name = 'onnxruntime-node' + (sub ? '/' + sub : '');
    return dir ? require(path.join(dir, 'node_modules', name)) : require(name);
}

const WINDOW = 512;
const CONTEXT = 64;
const HIDDEN = 128;

function readSignal(file) {
    const buf = fs.readFileSync(file);
    const n = Math.floor(buf.length / 2);
    const x = new Float32Array(n);
    for (let i = 0; i < n; i++) x[i] = buf.readInt16LE(2 * i) / 32768;
    return x;
}

async function openSession(ort, model) {
    return ort.InferenceSession.create(model, {
        intraOpNumThreads: 1,
        interOpNumThreads: 1,
        executionMode: 'sequential',
        graphOptimizationLevel: 'all',
    });
}

// Probabilities of every whole window of the signal, from a zero state.
async function runStream(ort, session, x) {
    const nWindows = Math.floor(x.length / WINDOW);
    const probs = new Float32Array(nWindows);
    const input = new Float32Array(CONTEXT + WINDOW);
    let state = new ort.Tensor('float32', new Float32Array(2 * HIDDEN), [2, 1, HIDDEN]);
    const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
    for (let w = 0; w < nWindows; w++) {
        input.copyWithin(0, WINDOW, WINDOW + CONTEXT);  // previous window's last 64 samples
        input.set(x.subarray(w * WINDOW, (w + 1) * WINDOW), CONTEXT);
        const feeds = {
            input: new ort.Tensor('float32', input.slice(), [1, CONTEXT + WINDOW]),
            state: state,
            sr: sr,
        };
        const out = await session.run(feeds);
        probs[w] = out.output.data[0];
        state = out.stateN;
    }
    return probs;
}

async function main() {
    const [mode, model, signal, extra] = process.argv.slice(2);
    if (!mode || !model || !signal) {
        console.error('usage: silero_onnxruntime.js golden|bench <model.onnx> <signal.s16> ...');
        process.exit(2);
    }
    const ort = ortModule();
    const x = readSignal(signal);
    const session = await openSession(ort, model);
    if (mode === 'golden') {
        if (!extra) throw new Error('golden needs an output file');
        const probs = await runStream(ort, session, x);
        const lines = [
            `# speech probabilities of ${path.basename(model)} from onnxruntime-node ` +
                `${ortModule('package.json').version}, one per 512-sample window`,
            `# signal ${path.basename(signal)}: ${x.length} samples, ${probs.length} windows`,
        ];
        for (const p of probs) lines.push(p.toPrecision(9));
        fs.writeFileSync(extra, lines.join('\n') + '\n');
        console.error(`wrote ${extra}: ${probs.length} probabilities`);
    } else if (mode === 'bench') {
        const repeats = Math.max(1, parseInt(extra || '5', 10));
        await runStream(ort, session, x);  // warm-up
        let windows = 0;
        const t0 = process.hrtime.bigint();
        for (let r = 0; r < repeats; r++) windows += (await runStream(ort, session, x)).length;
        const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
        console.log(`onnxruntime windows/s: ${(windows / seconds).toFixed(1)}`);
    } else {
        throw new Error(`unknown mode ${mode}`);
    }
}

main().catch((e) => {
    console.error(e.stack || String(e));
    process.exit(1);
});
