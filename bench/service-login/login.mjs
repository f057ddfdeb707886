// /api/me latency of the local service, idle and while 16 clients sign in without pause (the
// sign-in limits off, so that every attempt hashes its password: the worst case for the event
// loop). Prints the medians and 95th percentiles and their ratio; exits 1 when the median under
// the flood is 2x the idle one or more.
//   node bench/service-login/login.mjs [--requests N] [--clients N]
import { startService } from '../../tests/service/harness.mjs';

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : dflt;
};
const REQUESTS = arg('--requests', 300);
const CLIENTS = arg('--clients', 16);

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

const svc = await startService({ env: { QUILLAMAR_AUTH_LIMITS: '' } });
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

  const row = (name, xs) => console.log(`${name.padEnd(28)} p50 ${pct(xs, 50).toFixed(2).padStart(7)} ms   p95 ${pct(xs, 95).toFixed(2).padStart(7)} ms`);
  console.log(`/api/me, ${REQUESTS} requests one after the other`);
  row('idle', idle);
  row(`${CLIENTS} clients signing in`, busy);
  const ratio = pct(busy, 50) / pct(idle, 50);
  console.log(`sign-ins during the measurement: ${logins - before} (${((logins - before) / seconds).toFixed(0)}/s)`);
  console.log(`ratio of the medians: ${ratio.toFixed(2)} (must stay below 2)`);
  process.exitCode = ratio < 2 ? 0 : 1;
} finally {
  await svc.stop();
}
