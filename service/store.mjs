// The service's data: one JSON file (data.json) and the attachment bytes (attachments/<id>) in the
// data folder. Every change is written to a temporary file that is then renamed over the old one,
// so a crash leaves either the old or the new file, never half of one. Files are readable by
// their owner only: they hold password hashes and session digests.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const FILE = 'data.json';

const empty = () => ({
  version: 1,
  nextUserNumber: 1,
  nextMessageNumber: 1,
  accounts: {},        // user id -> {user, email, phone, salt, hash}
  sessions: {},        // sha256(token) -> user id
  sessionUsed: {},     // sha256(token) -> when it was last used (ms); a session unused for SESSION_TTL_MS ends
  friends: {},         // user id -> [friend ids]
  requests: [],        // [{from, to, at}]
  dms: {},             // "a|b" (ids sorted) -> [message]
  unread: {},          // user id -> {friend id: count}
  groups: {},          // group id -> {id, name, avatar, memberIds, createdBy}
  groupMessages: {},   // group id -> [message]
  attachments: {},     // image id -> {mime, filename, size}
  reports: [],
  servers: {},         // server id -> {id, name, icon, ownerId, memberIds, channels: [channel], createdAt}
  channelMessages: {}, // channel id -> [message]
  invites: {},         // invitation code -> {code, serverId, createdBy, createdAt, expiresAt, maxUses, uses}
});

// A session lasts 30 days from its last use; a use renews it. Renewals are written at most this
// often, so that every request does not cost a write.
export const SESSION_TTL_MS = 30 * 24 * 3600 * 1000;
const RENEW_WRITE_MS = 3600 * 1000;

export const tokenDigest = (token) => crypto.createHash('sha256').update(String(token)).digest('hex');

export function writeAtomic(file, bytes) {
  const tmp = `${file}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`;
  const fd = fs.openSync(tmp, 'w', 0o600);
  try {
    fs.writeSync(fd, bytes);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(tmp, file);
}

// dir null: kept in memory only (test mode without a data folder).
export function openStore(dir) {
  let data = empty();
  if (dir) {
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    fs.mkdirSync(path.join(dir, 'attachments'), { recursive: true, mode: 0o700 });
    const file = path.join(dir, FILE);
    if (fs.existsSync(file)) {
      const text = fs.readFileSync(file, 'utf8');
      try {
        data = { ...empty(), ...JSON.parse(text) };
      } catch (e) {
        // Never start over a file we cannot read: that would lose every account at the next write.
        throw new Error(`${file} is not valid JSON (${e.message}); move it away to start empty`);
      }
    }
  }
  const memoryFiles = new Map();

  const flush = () => {
    if (dir) writeAtomic(path.join(dir, FILE), JSON.stringify(data));
  };
  // A change is on disk before the request that made it is answered: a crash right after an
  // answer loses nothing the client was told is kept. A write that fails throws, so the request
  // is answered with an error instead of a success.
  const save = flush;

  return {
    data,
    dir,
    save,
    flush,
    // Test mode moves this clock to try expiry.
    clockOffsetMs: 0,
    now() { return Date.now() + this.clockOffsetMs; },
    startSession(digest, userId) {
      data.sessions[digest] = userId;
      data.sessionUsed[digest] = this.now();
    },
    endSession(digest) {
      delete data.sessions[digest];
      delete data.sessionUsed[digest];
    },
    // The user id of a live session (renewed), or null; an expired one is forgotten.
    sessionUser(digest) {
      if (!Object.hasOwn(data.sessions, digest)) return null;
      const now = this.now();
      // Sessions from before expiry was kept start their term now.
      const used = data.sessionUsed[digest] ?? (data.sessionUsed[digest] = now);
      if (now - used > SESSION_TTL_MS) {
        this.endSession(digest);
        save();
        return null;
      }
      if (now - used > RENEW_WRITE_MS) {
        data.sessionUsed[digest] = now;
        save();
      }
      return data.sessions[digest];
    },
    accountByToken(token) {
      if (!token) return null;
      const id = this.sessionUser(tokenDigest(token));
      return (id && Object.hasOwn(data.accounts, id) && data.accounts[id]) || null;
    },
    putAttachment(id, bytes) {
      if (!dir) return memoryFiles.set(id, bytes);
      writeAtomic(path.join(dir, 'attachments', id), bytes);
    },
    deleteAttachment(id) {
      if (!dir) return memoryFiles.delete(id);
      fs.rmSync(path.join(dir, 'attachments', id), { force: true });
    },
    getAttachment(id) {
      if (!dir) return memoryFiles.get(id) ?? null;
      try { return fs.readFileSync(path.join(dir, 'attachments', id)); } catch { return null; }
    },
  };
}
