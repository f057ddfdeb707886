// Servers, channels, invitations and voice are not served yet: their routes answer 501
// with a plain reason. The two lists the page loads on every start answer empty lists, which is
// what they hold: nobody is a member of a server on this service.
export const NOT_AVAILABLE = 'not available in this service yet';

export default function register({ route, sendJson, fail, readJson, userOf, db, save }) {
  route('GET', '/api/servers', (req, res) => {
    if (userOf(req, res)) sendJson(res, 200, { servers: [] });
  });
  route('GET', /^\/api\/servers\/mutual\/([^/]+)$/, (req, res) => {
    if (userOf(req, res)) sendJson(res, 200, { mutual: [], count: 0 });
  });
  for (const pattern of [/^\/api\/servers(\/.*)?$/, /^\/api\/invite(\/.*)?$/, /^\/api\/voice(\/.*)?$/, /^\/api\/livekit(\/.*)?$/]) {
    route('*', pattern, (req, res) => sendJson(res, 501, { ok: false, error: NOT_AVAILABLE }));
  }

  // A report is kept for whoever runs the service; the page only needs it accepted.
  route('POST', '/api/report', (req, res, { body }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const b = readJson(res, body);
    if (!b) return;
    if (typeof b.messageId !== 'string' || !b.messageId) return fail(res, 400, 'Trūksta messageId');
    if (b.reportType !== 'dm' && b.reportType !== 'channel') return fail(res, 400, 'Netinkamas reportType');
    const reason = typeof b.reason === 'string' ? b.reason.slice(0, 256) : '';
    const report = { by: acc.user.id, at: Date.now(), messageId: b.messageId, reason, reportType: b.reportType };
    for (const k of ['userA', 'userB', 'serverId', 'channelId']) if (typeof b[k] === 'string') report[k] = b[k].slice(0, 128);
    db.reports.push(report);
    save();
    sendJson(res, 200, { ok: true });
  });
}
