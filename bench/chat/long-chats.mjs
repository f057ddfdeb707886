// Long direct chats for the chat benches: accounts and friendships through the service's routes,
// then the histories written straight into its database (through the service's own store) with
// the service stopped, a minute apart, the two authors taking turns in runs of one to four.
import { startStandin } from '../../tests/e2e/page-browser.mjs';
import { serviceApi } from '../page/runners.mjs';
import { openStore, dmConv } from '../../service/store.mjs';
import { convKey } from '../../service/routes/dms.mjs';

// A history that looks like a conversation: messages of varied length, some with a link or
// formatting the page parses; each text starts "#<its number>" (where the view is, is read from it).
export function historyText(i) {
  const words = ['labas', 'rytoj', 'žaidžiam', 'šiandien', 'gerai', 'matau', 'puiku', 'ačiū', 'ką', 'veiki', 'vakare', 'gal'];
  const n = 3 + ((i * 7) % 23);
  const parts = [];
  for (let k = 0; k < n; k++) parts.push(words[(i + k * 5) % words.length]);
  if (i % 17 === 0) parts.push('https://example.lt/straipsnis/' + i);
  if (i % 11 === 0) parts.push('**svarbu**');
  return `#${i + 1} ` + parts.join(' ');
}

// One friend of `me` per size, with a chat of that many messages. Answers the running service
// (data in `dir`), `me` and the friends ({ ...account, size, lastId }).
export async function seedLongChats(dir, sizes) {
  let service = await startStandin({ dataDir: dir });
  const api = serviceApi(service.base);
  const me = await api.register('austeja', 'Austėja');
  const friends = [];
  for (const [i, n] of sizes.entries()) {
    const f = await api.register('draugas' + i, 'Draugas ' + (i + 1));
    await api.befriend(me, f);
    friends.push({ ...f, size: n });
  }
  await service.stop();
  const store = openStore(dir);
  for (const f of friends) {
    const t0 = Date.now() - f.size * 60000;
    let author = me;
    for (let i = 0; i < f.size; i++) {
      if (i % 4 === 0 || (i * 13) % 7 === 0) author = author === me ? f : me;
      const id = 'm' + (store.data.nextMessageNumber++) + '-b';
      store.messages.add(dmConv(convKey(me.id, f.id)), { id, authorId: author.id, text: historyText(i), timestamp: t0 + i * 60000, reactions: {} });
      f.lastId = id;
    }
    store.save();
  }
  await store.close();
  service = await startStandin({ dataDir: dir });
  return { service, me, friends };
}
