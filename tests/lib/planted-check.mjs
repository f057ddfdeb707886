// Checks that every test file ends by itself, failing, when its first assertion fails: each file
// runs with plant-failure.mjs preloaded and must exit non-zero within the deadline.
//
//   node tests/lib/planted-check.mjs [--deadline 60] [--jobs 4] FILE_OR_DIR...
//
// A directory stands for its *.test.mjs files. Prints one line per file (seconds, verdict) and
// exits 1 if any file passed or outlived the deadline (its process group is then killed).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PRELOAD = fileURLToPath(new URL('./plant-failure.mjs', import.meta.url));
const args = process.argv.slice(2);
let deadline = 60;
let jobs = 4;
const files = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--deadline') deadline = Number(args[++i]);
  else if (args[i] === '--jobs') jobs = Number(args[++i]);
  else if (fs.statSync(args[i]).isDirectory()) {
    for (const f of fs.readdirSync(args[i]).sort()) if (f.endsWith('.test.mjs')) files.push(path.join(args[i], f));
  } else files.push(args[i]);
}

function runOne(file) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(process.execPath, ['--import', PRELOAD, '--test', '--test-reporter=dot', file], {
      stdio: ['ignore', 'pipe', 'pipe'], detached: true, env: process.env,
    });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    let late = false;
    const timer = setTimeout(() => {
      late = true;
      try { process.kill(-child.pid, 'SIGKILL'); } catch {}
    }, deadline * 1000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      // Whatever the file left running in its group goes with it.
      try { process.kill(-child.pid, 'SIGKILL'); } catch {}
      const secs = (Date.now() - started) / 1000;
      const planted = out.includes('planted failure');
      const verdict = late ? 'HUNG' : code === 0 ? 'PASSED' : !planted ? 'FAILED-UNPLANTED' : 'ok';
      resolve({ file, secs, verdict, code, signal, out });
    });
  });
}

const queue = [...files];
const results = [];
await Promise.all(Array.from({ length: Math.min(jobs, files.length) }, async () => {
  while (queue.length) {
    const r = await runOne(queue.shift());
    results.push(r);
    console.log(`${r.secs.toFixed(1).padStart(6)} s  ${r.verdict.padEnd(16)} ${r.file}`);
  }
}));
// A file that passed or hung is a harness fault; one that failed without reaching the planted
// assertion failed for another reason and shows its log so that reason can be seen.
const bad = results.filter((r) => r.verdict === 'HUNG' || r.verdict === 'PASSED');
for (const r of results.filter((x) => x.verdict !== 'ok')) {
  console.log(`--- ${r.file} (${r.verdict}), last lines:\n` + r.out.split('\n').slice(-25).join('\n'));
}
console.log(`${results.length} files, ${bad.length} passed or hung, slowest ${Math.max(0, ...results.map((r) => r.secs)).toFixed(1)} s`);
process.exit(bad.length ? 1 : 0);
