// Voice is not served here yet: its routes answer 501 with a plain reason.
export const NOT_AVAILABLE = 'not available in this service yet';

export default function register({ route, sendJson }) {
  for (const pattern of [/^\/api\/voice(\/.*)?$/, /^\/api\/livekit(\/.*)?$/]) {
    route('*', pattern, (req, res) => sendJson(res, 501, { ok: false, error: NOT_AVAILABLE }));
  }
}
