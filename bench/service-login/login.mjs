// /api/me latency of the local service, idle and while 16 clients sign in without pause (the
// sign-in limits off, so that every attempt hashes its password: the worst case for the event
// loop), beside a plain Node http server doing the same work per request (plain_server.mjs: the
// same scrypt hash on the thread pool, the same token digest lookup, all in memory). Each round
// starts a fresh server of one side; the sides' rounds alternate. Prints each figure's median,
// range and ratio ours / peer; exits 1 when our median under the flood is 2x our idle one or more.
//   node bench/service-login/login.mjs [--requests N] [--clients N] [--rounds N] [--report-only]
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from '../../tests/service/harness.mjs';
import { formatComparison, median } from '../common/compare.mjs';

const PLAIN = path.join(path.dirname(fileURLToPath(import.meta.url)), 'plain_server.mjs');
const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : dflt;
};
const REQUESTS = arg('--requests', 300);
const CLIENTS = arg('--clients', 16);
const ROUNDS = arg('--rounds', 3);

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

// One round on a fresh server: /api/me one request after the other, idle and under the flood.
async function round(server) {
  const svc = await startService({ env: { QUILLAMAR_AUTH_LIMITS: '' }, ...(server ? { server } : {}) });
  try {
    const users = [];
    for (let i = 0; i < CLIENTS; i++) users.push(await svc.register());
    const probe = users[0];
    const meTimes = async () => {
      const out = [];
      for (let i = 0; i < REQUESTS; i++) {
        const t0 = process.hrtime.bigint();
        const r = await svc.call('GET', '/api/me', { token: probe.token });
        out.push(Number(process.hrtime.bigint() - t0) / 1e6);
        if (r.status !== 200) throw new Error('/api/me ' + r.status);
      }
      return out;
    };
    await meTimes();  // warm-up
    const idle = await meTimes();

    let stop = false;
    let logins = 0;
    const flood = users.map(async (u) => {
      while (!stop) {
        const r = await svc.call('POST', '/api/login', { body: { phone: u.user.username, password: 'slaptas1' } });
        if (r.status !== 200) throw new Error('login ' + r.status + ' ' + r.text);
        logins++;
      }
    });
    // Every client has a login in flight before the measurement starts.
    while (logins < CLIENTS) await new Promise((r) => setImmediate(r));
    const t0 = Date.now();
    const before = logins;
    const busy = await meTimes();
    const seconds = (Date.now() - t0) / 1000;
    stop = true;
    await Promise.all(flood);
    return { idle50: pct(idle, 50), busy50: pct(busy, 50), busy95: pct(busy, 95), loginsPerSecond: (logins - before) / seconds };
  } finally {
    await svc.stop();
  }
}

// Ours first in even rounds, the peer first in odd ones.
const rounds = { ours: [], peer: [] };
for (let i = 0; i < ROUNDS; i++) {
  for (const side of i % 2 ? ['peer', 'ours'] : ['ours', 'peer']) rounds[side].push(await round(side === 'ours' ? null : PLAIN));
}
const figure = (what, unit, k, decimals) => console.log(formatComparison({
  what, unit,
  ours: { name: 'the local service', runs: rounds.ours.map((r) => r[k]) },
  peer: { name: 'plain Node http server, same work', runs: rounds.peer.map((r) => r[k]) },
}, decimals));
console.log(`/api/me, ${REQUESTS} requests one after the other per round; the flood: ${CLIENTS} clients signing in without pause`);
figure('/api/me p50, idle', 'ms', 'idle50', 2);
figure(`/api/me p50, ${CLIENTS} clients signing in`, 'ms', 'busy50', 2);
figure(`/api/me p95, ${CLIENTS} clients signing in`, 'ms', 'busy95', 2);
figure('sign-ins answered during the measurement', 'per second', 'loginsPerSecond', 0);
const ratio = median(rounds.ours.map((r) => r.busy50)) / median(rounds.ours.map((r) => r.idle50));
console.log(`ours, ratio of the medians under the flood / idle: ${ratio.toFixed(2)} (must stay below 2)`);
// --report-only (CI's smoke run on a shared machine): the figures only, no verdict on them.
if (!process.argv.includes('--report-only')) process.exitCode = ratio < 2 ? 0 : 1;
