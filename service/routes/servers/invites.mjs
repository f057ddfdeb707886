// Invitations: a member's code for a server, what a code leads to, and the page a browser shows
// for an invitation link.
import { Refusal, refuse, INVITE_TTL_MS, INVITE_REUSE_MIN_MS } from './shared.mjs';

export default function register(ctx, kit) {
  const { route, sendJson, db, save } = ctx;
  const { now, api, me, memberServer, newCode, validInvite, outInvite } = kit;

  api('GET', /^\/api\/servers\/([^/]+)\/invite$/, async (req, res, { params: [sid], url }) => {
    const acc = me(req, res);
    const s = memberServer(acc.user.id, sid);
    const maxText = url.searchParams.get('maxUses');
    let maxUses = null;
    if (maxText !== null) {
      maxUses = Number(maxText);
      if (!Number.isInteger(maxUses) || maxUses < 1 || maxUses > 1000) refuse(400, 'maxUses turi būti 1..1000');
    }
    const t = now();
    for (const [code, inv] of Object.entries(db.invites)) {
      if (t >= inv.expiresAt || (inv.maxUses !== null && inv.uses >= inv.maxUses)) delete db.invites[code];
    }
    let inv = maxUses === null && Object.values(db.invites).find((x) =>
      x.serverId === s.id && x.createdBy === acc.user.id && x.maxUses === null && x.expiresAt - t > INVITE_REUSE_MIN_MS);
    if (!inv) {
      inv = { code: newCode(), serverId: s.id, createdBy: acc.user.id, createdAt: t, expiresAt: t + INVITE_TTL_MS, maxUses, uses: 0 };
      db.invites[inv.code] = inv;
    }
    await save();
    sendJson(res, 200, outInvite(req, inv));
  });

  // What an invitation leads to, for whoever holds the code: no sign-in.
  api('GET', /^\/api\/invite\/([^/]+)$/, (req, res, { params: [code] }) => {
    const inv = validInvite(code);
    const s = db.servers[inv.serverId];
    sendJson(res, 200, {
      server: { id: s.id, name: s.name, icon: s.icon ?? null },
      channels: s.channels.map((c) => ({ id: c.id, name: c.name, channel_type: c.channel_type })),
      expiresAt: inv.expiresAt,
    });
  });

  // The link opened outside the application (a browser): a plain text that says what to do.
  route('GET', /^\/i\/([A-Za-z0-9]+)$/, (req, res, { params: [code] }) => {
    let status = 200;
    let text;
    try {
      const s = db.servers[validInvite(code).serverId];
      text = `Quillamar pakvietimas į serverį „${s.name}“.\nĮklijuok šią nuorodą programoje: Prisijungti prie serverio.\n`;
    } catch (e) {
      if (!(e instanceof Refusal)) throw e;
      status = e.status;
      text = e.text + '\n';
    }
    const body = Buffer.from(text);
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length, 'X-Content-Type-Options': 'nosniff' });
    res.end(body);
  });
}
