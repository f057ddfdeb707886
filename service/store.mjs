// The service's data: one SQLite database (data.sqlite, WAL journal) and the attachment bytes
// (attachments/<id>) in the data folder. Files are readable by their owner only: they hold
// password hashes and session digests.
//
// The small records (accounts, sessions, friends, groups, servers, invitations, unread counts, …)
// are kept in memory as `data` and stored one row per record; a change to a record marks it, and
// save() writes the marked rows. Messages live in the database only: the routes read and change
// them through `messages`, a page at a time. save() commits everything changed since the last
// save in one transaction and answers a promise that settles once that commit is on the disk; the
// routes await it before they answer or relay: an answer is never sent for a change that a crash
// or a power cut could still lose.
//
// An older data folder holds data.json: on the first start it is read into the database in one
// transaction and renamed to data.json.bak.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';
import Database from 'better-sqlite3';

export const DB_FILE = 'data.sqlite';
const JSON_FILE = 'data.json';

// Records kept one row per key; every other top-level value is one row of its own.
const MAPS = ['accounts', 'sessions', 'sessionUsed', 'friends', 'unread', 'groups', 'attachments', 'servers', 'invites'];
// Message lists of data.json and the conversation prefix each goes under.
const LISTS = { dms: 'd:', groupMessages: 'g:', channelMessages: 'c:' };

const empty = () => ({
  version: 1,
  nextUserNumber: 1,
  nextMessageNumber: 1,
  accounts: {},        // user id -> {user, email, phone, salt, hash}
  sessions: {},        // sha256(token) -> user id
  sessionUsed: {},     // sha256(token) -> when it was last used (ms); a session unused for SESSION_TTL_MS ends
  friends: {},         // user id -> [friend ids]
  requests: [],        // [{from, to, at}]
  unread: {},          // user id -> {friend id: count}
  groups: {},          // group id -> {id, name, avatar, memberIds, createdBy}
  attachments: {},     // image id -> {mime, filename, size}
  reports: [],
  servers: {},         // server id -> {id, name, icon, ownerId, memberIds, channels: [channel], createdAt}
  invites: {},         // invitation code -> {code, serverId, createdBy, createdAt, expiresAt, maxUses, uses}
});

// The conversation keys of the message table.
export const dmConv = (key) => 'd:' + key;
export const groupConv = (id) => 'g:' + id;
export const channelConv = (id) => 'c:' + id;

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

const SCHEMA = `
  CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT NOT NULL) WITHOUT ROWID;
  CREATE TABLE IF NOT EXISTS records (coll TEXT NOT NULL, k TEXT NOT NULL, v TEXT NOT NULL, PRIMARY KEY (coll, k)) WITHOUT ROWID;
  CREATE TABLE IF NOT EXISTS messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    conv TEXT NOT NULL,
    id TEXT NOT NULL,
    file TEXT,
    text TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL
  );
  CREATE UNIQUE INDEX IF NOT EXISTS messages_by_conv_id ON messages (conv, id);
  CREATE INDEX IF NOT EXISTS messages_by_conv_seq ON messages (conv, seq);
  CREATE INDEX IF NOT EXISTS messages_by_file ON messages (file) WHERE file IS NOT NULL;
  CREATE VIRTUAL TABLE IF NOT EXISTS messages_text USING fts5 (text, content = 'messages', content_rowid = 'seq');
  CREATE TRIGGER IF NOT EXISTS messages_text_add AFTER INSERT ON messages BEGIN
    INSERT INTO messages_text (rowid, text) VALUES (new.seq, new.text);
  END;
  CREATE TRIGGER IF NOT EXISTS messages_text_drop AFTER DELETE ON messages BEGIN
    INSERT INTO messages_text (messages_text, rowid, text) VALUES ('delete', old.seq, old.text);
  END;
  CREATE TRIGGER IF NOT EXISTS messages_text_change AFTER UPDATE OF text ON messages BEGIN
    INSERT INTO messages_text (messages_text, rowid, text) VALUES ('delete', old.seq, old.text);
    INSERT INTO messages_text (rowid, text) VALUES (new.seq, new.text);
  END;
`;

function openDatabase(file) {
  if (file) {
    // SQLite gives its journal files the mode of the database file.
    fs.closeSync(fs.openSync(file, 'a', 0o600));
    fs.chmodSync(file, 0o600);
  }
  const sql = new Database(file ?? ':memory:');
  if (file) sql.pragma('journal_mode = WAL');
  // A commit is written to the journal (into the page cache) on the event loop, which a kill of
  // the service cannot lose; SQLite does not sync the journal at each commit, which would hold the
  // event loop for milliseconds per message. The sync that a power cut asks for is made off the
  // event loop, for many commits at once (see walSyncer).
  sql.pragma('synchronous = NORMAL');
  // Checkpoints (journal into the database, with their syncs) run on a thread of their own.
  if (file) {
    sql.pragma('wal_autocheckpoint = 0');
    // A journal started over is cut back to this size.
    sql.pragma(`journal_size_limit = ${RESTART_BYTES}`);
  }
  sql.pragma('foreign_keys = ON');
  sql.exec(SCHEMA);
  return sql;
}

// Moves the journal into the database every CHECKPOINT_MS on a worker thread with a connection of
// its own. A passive checkpoint never waits for the service's writes nor holds them up, but under
// a steady stream of writes it never catches up with the newest one, and the journal is only
// started over once a checkpoint has: past RESTART_BYTES the worker takes the write lock for one
// full checkpoint (most of it done by the passive ones before; the service's next commit waits
// for it, a few milliseconds once per some thousand messages).
const CHECKPOINT_MS = 250;
const RESTART_BYTES = 64 << 20;
const CHECKPOINTER = `
  const fs = require('node:fs');
  const { parentPort, workerData } = require('node:worker_threads');
  const Database = require(workerData.module);
  const sql = new Database(workerData.file, { timeout: 1000 });
  // Syncs the journal before a checkpoint and the database after it (walSyncer counts on both).
  sql.pragma('synchronous = FULL');
  const walSize = () => { try { return fs.statSync(workerData.file + '-wal').size; } catch { return 0; } };
  const run = () => {
    try {
      sql.pragma('wal_checkpoint(PASSIVE)');
      if (walSize() > workerData.restartBytes) sql.pragma('wal_checkpoint(RESTART)');
    } catch {}
  };
  const timer = setInterval(run, workerData.everyMs);
  parentPort.on('message', () => { clearInterval(timer); sql.close(); parentPort.close(); });
`;
function checkpointer(file) {
  const module = fileURLToPath(import.meta.resolve('better-sqlite3'));
  const worker = new Worker(CHECKPOINTER, { eval: true, workerData: { file, module, everyMs: CHECKPOINT_MS, restartBytes: RESTART_BYTES } });
  worker.unref();
  worker.on('error', (e) => console.error('[service] checkpoints:', e.message));
  return {
    stop: () => new Promise((resolve) => {
      worker.ref();
      worker.once('exit', resolve);
      worker.postMessage('stop');
    }),
  };
}

// Makes the commits durable: an fdatasync of the journal file on the thread pool, one for every
// commit made before it started; commits made while one runs wait for the next. That is enough
// for a commit's frames wherever they are by then: those still in the journal are synced by it;
// those a checkpoint has copied into the database were synced there by the checkpoint (in WAL
// mode, with synchronous NORMAL or FULL, SQLite syncs the journal before a checkpoint writes the
// database and the database before the journal may be started over), and the journal is only
// started over (rewritten from its head, or cut to journal_size_limit) after such a checkpoint.
// The journal file is never removed while the service's connection is open, so one descriptor on
// it stays valid through every restart of it.
// A failed sync fails every commit it was to cover, and every later one: the kernel may have
// dropped the pages it could not write, and the journal's frames count only up to the first
// missing one, so no later commit can be promised durable (the service must be restarted).
// sync(fd): a promise; tests replace it to hold syncs or make them fail.
export const fdatasync = (fd) => new Promise((resolve, reject) => fs.fdatasync(fd, (e) => (e ? reject(e) : resolve())));
function walSyncer(file, sync = fdatasync) {
  let fd = null;
  let made = 0;            // commits made
  let covered = 0;         // commits made before the last sync that succeeded started
  let running = null;      // {upto, promise} of the sync under way
  let next = null;         // promise of the sync after it
  let failed = null;       // the error of a sync that failed
  const refuse = (e) => {
    const err = new Error(`Duomenys neįrašyti į diską (${e.code || e.message}); paleiskite paslaugą iš naujo`);
    err.cause = e;
    err.notDurable = true;
    return err;
  };
  const start = () => {
    const run = { upto: made };
    running = run;
    run.promise = Promise.resolve()
      .then(() => {
        if (file && fd === null) fd = fs.openSync(file + '-wal', 'r');
        return sync(fd);
      })
      .then(() => { covered = Math.max(covered, run.upto); }, (e) => {
        if (!failed) {
          failed = refuse(e);
          console.error('[service] the journal could not be synced to the disk; no write is acknowledged any more:', e.message);
        }
        throw failed;
      })
      .finally(() => { if (running === run) running = null; });
    return run.promise;
  };
  // Settles once every commit made so far is durable (rejects when it cannot be).
  const durable = () => {
    if (failed) return Promise.reject(failed);
    if (covered >= made) return Promise.resolve();
    if (!running) return start();
    if (running.upto >= made) return running.promise;
    next ??= running.promise.catch(() => {}).then(() => { next = null; return durable(); });
    return next;
  };
  return {
    committed() { made++; },
    durable,
    // Waits for the syncs under way, then lets the descriptor go.
    async close() {
      while (running || next) await (next || running.promise).catch(() => {});
      if (fd !== null) fs.closeSync(fd);
      fd = null;
    },
  };
}

// The records as a tree of proxies that note which record a change falls in: a change anywhere
// inside data.servers[id] marks ["servers", id]; a change of data.requests marks ["$", "requests"].
function trackChanges(raw, dirty) {
  const proxies = new WeakMap();   // target -> proxy
  const targets = new WeakMap();   // proxy -> target
  // What is stored holds no proxies: a value built from read ones (a filtered list of a record's
  // objects) gets their objects back, so that proxies never wrap proxies.
  const unwrap = (v) => {
    if (!v || typeof v !== 'object') return v;
    if (targets.has(v)) return targets.get(v);
    if (Array.isArray(v) || Object.getPrototypeOf(v) === Object.prototype) {
      for (const k of Object.keys(v)) {
        const x = unwrap(v[k]);
        if (x !== v[k]) v[k] = x;
      }
    }
    return v;
  };
  const wrap = (v, mark) => {
    if (!v || typeof v !== 'object') return v;
    let p = proxies.get(v);
    if (p && p.mark === mark) return p.proxy;
    const proxy = new Proxy(v, {
      get: (t, k) => wrap(t[k], mark),
      set: (t, k, val) => { t[k] = unwrap(val); dirty.add(mark); return true; },
      deleteProperty: (t, k) => { delete t[k]; dirty.add(mark); return true; },
      defineProperty: (t, k, d) => { Reflect.defineProperty(t, k, d); dirty.add(mark); return true; },
    });
    proxies.set(v, { proxy, mark });
    targets.set(proxy, v);
    return proxy;
  };
  const markOf = (coll, k) => coll + '\u0000' + k;
  const collection = (coll) => {
    const t = raw[coll];
    let p = proxies.get(t);
    if (p) return p.proxy;
    const proxy = new Proxy(t, {
      get: (o, k) => (typeof k === 'string' && Object.hasOwn(o, k) ? wrap(o[k], markOf(coll, k)) : o[k]),
      set: (o, k, val) => { o[k] = unwrap(val); dirty.add(markOf(coll, k)); return true; },
      deleteProperty: (o, k) => { delete o[k]; dirty.add(markOf(coll, k)); return true; },
    });
    proxies.set(t, { proxy, mark: null });
    targets.set(proxy, t);
    return proxy;
  };
  return new Proxy(raw, {
    get: (o, k) => (MAPS.includes(k) ? collection(k) : wrap(o[k], markOf('$', k))),
    set: (o, k, val) => {
      if (MAPS.includes(k)) throw new Error(`data.${k} is replaced record by record`);
      o[k] = unwrap(val);
      dirty.add(markOf('$', k));
      return true;
    },
  });
}

// dir null: an in-memory database (test mode without a data folder), where a commit is as
// durable as it gets at once. options.sync(fd): what makes the journal durable (see walSyncer).
export function openStore(dir, { sync } = {}) {
  const raw = empty();
  let file = null;
  let legacy = null;
  if (dir) {
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    fs.mkdirSync(path.join(dir, 'attachments'), { recursive: true, mode: 0o700 });
    file = path.join(dir, DB_FILE);
  }
  const sql = openDatabase(file);
  // data.json is taken over by an empty database only: one that a failed take-over left empty
  // tries again.
  const old = dir && path.join(dir, JSON_FILE);
  const isEmpty = () => !sql.prepare('SELECT 1 FROM meta UNION ALL SELECT 1 FROM records UNION ALL SELECT 1 FROM messages LIMIT 1').get();
  if (old && fs.existsSync(old) && isEmpty()) {
    try {
      legacy = JSON.parse(fs.readFileSync(old, 'utf8'));
      if (!legacy || typeof legacy !== 'object' || Array.isArray(legacy)) throw new Error('no data object');
    } catch (e) {
      sql.close();
      // Never start over a file we cannot read: its accounts would be left behind.
      throw new Error(`${old} is not valid JSON (${e.message}); move it away to start empty`);
    }
  }
  const q = {
    meta: sql.prepare('SELECT k, v FROM meta'),
    records: sql.prepare('SELECT coll, k, v FROM records'),
    putMeta: sql.prepare('INSERT INTO meta (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = excluded.v'),
    dropMeta: sql.prepare('DELETE FROM meta WHERE k = ?'),
    putRecord: sql.prepare('INSERT INTO records (coll, k, v) VALUES (?, ?, ?) ON CONFLICT (coll, k) DO UPDATE SET v = excluded.v'),
    dropRecord: sql.prepare('DELETE FROM records WHERE coll = ? AND k = ?'),
    add: sql.prepare('INSERT INTO messages (conv, id, file, text, body) VALUES (?, ?, ?, ?, ?)'),
    // Older data may hold a message id twice in a chat; the first one is kept.
    addOld: sql.prepare('INSERT OR IGNORE INTO messages (conv, id, file, text, body) VALUES (?, ?, ?, ?, ?)'),
    change: sql.prepare('UPDATE messages SET file = ?, text = ?, body = ? WHERE seq = ?'),
    drop: sql.prepare('DELETE FROM messages WHERE seq = ?'),
    dropConv: sql.prepare('DELETE FROM messages WHERE conv = ?'),
    filesOfConv: sql.prepare('SELECT file FROM messages WHERE conv = ? AND file IS NOT NULL'),
    byId: sql.prepare('SELECT seq, body FROM messages WHERE conv = ? AND id = ?'),
    seqOf: sql.prepare('SELECT seq FROM messages WHERE conv = ? AND id = ?').pluck(),
    all: sql.prepare('SELECT seq, body FROM messages WHERE conv = ? ORDER BY seq'),
    allBetween: sql.prepare('SELECT seq, body FROM messages WHERE conv = ? AND seq > ? AND seq < ? ORDER BY seq'),
    newest: sql.prepare('SELECT seq, body FROM messages WHERE conv = ? AND seq > ? AND seq < ? ORDER BY seq DESC LIMIT ?'),
    oldest: sql.prepare('SELECT seq, body FROM messages WHERE conv = ? AND seq > ? AND seq < ? ORDER BY seq LIMIT ?'),
    convsOfFile: sql.prepare('SELECT DISTINCT conv FROM messages WHERE file = ?').pluck(),
    count: sql.prepare('SELECT count(*) FROM messages WHERE conv = ?').pluck(),
    search: sql.prepare(`SELECT m.seq, m.body FROM messages_text t JOIN messages m ON m.seq = t.rowid
                         WHERE messages_text MATCH ? AND m.conv = ? ORDER BY m.seq DESC LIMIT ?`),
  };

  const memoryFiles = new Map();
  const dirty = new Set();
  const pending = [];          // [kind, …args] message writes waiting for the next save()
  let tracked = new Map();     // message object read through messages.find -> {seq, json}

  const bodyOf = (m) => JSON.stringify(m);
  const rowOf = (conv, m) => [conv, String(m.id), m.imageId ?? null, typeof m.text === 'string' ? m.text : '', bodyOf(m)];

  // The data of data.json, written in one transaction.
  const migrate = (old) => sql.transaction(() => {
    for (const [k, v] of Object.entries(old)) {
      if (Object.hasOwn(LISTS, k)) {
        for (const [key, list] of Object.entries(v || {})) {
          if (!Array.isArray(list)) continue;
          for (const m of list) if (m && typeof m === 'object' && m.id != null) q.addOld.run(...rowOf(LISTS[k] + key, m));
        }
      } else if (MAPS.includes(k)) {
        for (const [rk, rv] of Object.entries(v || {})) q.putRecord.run(k, rk, JSON.stringify(rv));
      } else if (v !== undefined) {
        q.putMeta.run(k, JSON.stringify(v));
      }
    }
  })();
  if (legacy) {
    migrate(legacy);
    fs.renameSync(old, old + '.bak');
  }
  const checkpoints = file ? checkpointer(file) : null;
  for (const { k, v } of q.meta.all()) raw[k] = JSON.parse(v);
  for (const { coll, k, v } of q.records.all()) if (MAPS.includes(coll)) raw[coll][k] = JSON.parse(v);
  for (const coll of MAPS) if (!raw[coll] || typeof raw[coll] !== 'object' || Array.isArray(raw[coll])) raw[coll] = {};
  const data = trackChanges(raw, dirty);

  const writeRecords = () => {
    for (const mark of dirty) {
      const [coll, k] = mark.split('\u0000');
      if (coll === '$') {
        if (raw[k] === undefined) q.dropMeta.run(k); else q.putMeta.run(k, JSON.stringify(raw[k]));
      } else if (Object.hasOwn(raw[coll], k) && raw[coll][k] !== undefined) {
        q.putRecord.run(coll, k, JSON.stringify(raw[coll][k]));
      } else {
        q.dropRecord.run(coll, k);
      }
    }
  };
  const writeMessages = () => {
    for (const [m, t] of tracked) {
      const json = bodyOf(m);
      if (json !== t.json) q.change.run(m.imageId ?? null, typeof m.text === 'string' ? m.text : '', json, t.seq);
    }
    for (const [kind, a, b] of pending) {
      if (kind === 'add') q.add.run(...rowOf(a, b));
      else if (kind === 'drop') q.drop.run(a);
      else q.dropConv.run(a);
    }
  };
  const commit = sql.transaction(() => { writeRecords(); writeMessages(); });
  const syncer = file ? walSyncer(file, sync) : null;
  // Everything changed since the last save, in one transaction. A write that fails throws, so
  // the request is answered with an error instead of a success, and leaves nothing of itself in
  // the database; its message changes are dropped, its records are tried again with the next save
  // (the memory holds them already).
  const commitNow = () => {
    if (!dirty.size && !pending.length && !tracked.size) return;
    try {
      commit();
      dirty.clear();
      syncer?.committed();
    } finally {
      pending.length = 0;
      tracked = new Map();
    }
  };
  // Commits, then settles once that commit (and every one before it) is on the disk.
  const save = () => {
    commitNow();
    return syncer ? syncer.durable() : Promise.resolve();
  };

  const parse = (rows) => rows.map((r) => JSON.parse(r.body));
  const track = (row) => {
    const m = JSON.parse(row.body);
    tracked.set(m, { seq: row.seq, json: row.body });
    return m;
  };

  // Messages of a conversation (dmConv, groupConv, channelConv), oldest first.
  const messages = {
    // Stored with the next save().
    add(conv, m) { pending.push(['add', conv, m]); },
    // The message, or null; changes made to it are stored with the next save().
    find(conv, id) {
      const row = typeof id === 'string' ? q.byId.get(conv, id) : undefined;
      return row ? track(row) : null;
    },
    // Takes out a message that find() answered.
    remove(m) {
      const t = tracked.get(m);
      if (!t) throw new Error('messages.remove takes a message found with messages.find');
      tracked.delete(m);
      pending.push(['drop', t.seq]);
    },
    // Every message of the conversation goes; answers the attachment ids they held.
    removeAll(conv) {
      const files = q.filesOfConv.pluck().all(conv);
      pending.push(['dropConv', conv]);
      return files;
    },
    // A page: those older than `before`, newer than `after` (ids), `limit` of them (null: all):
    // the newest ones, except with `after` alone, which asks for those right after it (a list
    // drawn again on the way down). Answers {list, hasMore}, hasMore saying whether more lie on
    // the far side of the page; or null when before or after is no message of it.
    page(conv, { before = null, after = null, limit = null } = {}) {
      let hi = Number.MAX_SAFE_INTEGER;
      let lo = 0;
      if (before !== null) {
        hi = q.seqOf.get(conv, before);
        if (hi === undefined) return null;
      }
      if (after !== null) {
        lo = q.seqOf.get(conv, after);
        if (lo === undefined || lo >= hi) return null;
      }
      if (limit === null) return { list: parse(q.allBetween.all(conv, lo, hi)), hasMore: false };
      const forward = after !== null && before === null;
      const rows = (forward ? q.oldest : q.newest).all(conv, lo, hi, limit + 1);
      const hasMore = rows.length > limit;
      if (hasMore) rows.pop();
      return { list: parse(forward ? rows : rows.reverse()), hasMore };
    },
    all(conv) { return parse(q.all.all(conv)); },
    count(conv) { return q.count.get(conv); },
    // The conversations where a message holds the attachment.
    convsWithFile(fileId) { return q.convsOfFile.all(String(fileId)); },
    // The newest messages whose text holds every word of `text` (whole words), newest first.
    search(conv, text, limit = 50) {
      const words = String(text).match(/[\p{L}\p{N}]+/gu) || [];
      if (!words.length) return [];
      const match = words.map((w) => '"' + w + '"').join(' ');
      return parse(q.search.all(match, conv, limit));
    },
  };

  return {
    data,
    dir,
    file,
    messages,
    save,
    // Stores what is left and closes the database (the journal goes into it, synced).
    async close() {
      try { commitNow(); } finally {
        await checkpoints?.stop();
        await syncer?.close();
        sql.close();
      }
    },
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
      if (!Object.hasOwn(raw.sessions, digest)) return null;
      const now = this.now();
      // Sessions from before expiry was kept start their term now.
      const used = raw.sessionUsed[digest] ?? (data.sessionUsed[digest] = now);
      if (now - used > SESSION_TTL_MS) {
        // Committed without waiting for the disk: a session lost again after a power cut is
        // still expired; a lost renewal only dates the session back to its previous use.
        this.endSession(digest);
        commitNow();
        return null;
      }
      if (now - used > RENEW_WRITE_MS) {
        data.sessionUsed[digest] = now;
        commitNow();
      }
      return raw.sessions[digest];
    },
    accountByToken(token) {
      if (!token) return null;
      const id = this.sessionUser(tokenDigest(token));
      return (id && Object.hasOwn(raw.accounts, id) && data.accounts[id]) || null;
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
