// Who may read and change what: every refusal answers its status and text and changes nothing.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startService } from './harness.mjs';

test('refusals by token and by rights', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const [a, b, c, d] = [await svc.register('ana'), await svc.register('ben'), await svc.register('cid'), await svc.register('dora')];
  await svc.befriend(a, b);
  await svc.befriend(a, c);
  const ab = (await svc.call('POST', `/api/dms/${b.id}/messages`, { token: a.token, body: { text: 'A rašo B' } })).json;
  await svc.call('POST', '/api/groups', { token: a.token, body: { id: 'group_ab', name: 'AB', memberIds: [b.id] } });
  const gm = (await svc.call('POST', '/api/groups/group_ab/messages', { token: a.token, body: { text: 'grupėje' } })).json;

  // What the service holds before the refusals, to check afterwards that none changed it.
  const snapshot = async () => JSON.stringify([
    (await svc.call('GET', `/api/dms/${b.id}/messages`, { token: a.token })).json,
    (await svc.call('GET', '/api/groups', { token: a.token })).json,
    (await svc.call('GET', '/api/groups/group_ab/messages', { token: a.token })).json,
    (await svc.call('GET', '/api/friends', { token: a.token })).json,
    (await svc.call('GET', '/api/friends', { token: d.token })).json,
    (await svc.call('GET', '/api/friends/requests', { token: b.token })).json,
  ]);
  const before = await snapshot();

  const cases = [
    // [who, method, path, body, status, error]
    [null, 'GET', '/api/me', undefined, 401, undefined],
    ['bad-token', 'GET', '/api/friends', undefined, 401, undefined],
    ['bad-token', 'POST', `/api/dms/${b.id}/messages`, { text: 'x' }, 401, undefined],
    [null, 'GET', '/api/groups', undefined, 401, undefined],
    [null, 'GET', '/api/dms/unread', undefined, 401, undefined],
    // Direct messages go to friends only.
    [d, 'POST', `/api/dms/${a.id}/messages`, { text: 'nepažįstamas' }, 403, 'Rašyti galima tik draugams'],
    [b, 'POST', `/api/dms/${c.id}/messages`, { text: 'ne draugas' }, 403, 'Rašyti galima tik draugams'],
    [a, 'POST', '/api/dms/user-404/messages', { text: 'niekam' }, 404, 'Vartotojas nerastas'],
    // Only the author edits or deletes a message; others' conversations are not reachable at all.
    [b, 'PATCH', `/api/dms/${a.id}/messages/${ab.id}`, { text: 'B keičia' }, 403, 'Keisti ir trinti galima tik savo žinutes'],
    [b, 'DELETE', `/api/dms/${a.id}/messages/${ab.id}`, undefined, 403, 'Keisti ir trinti galima tik savo žinutes'],
    [c, 'PATCH', `/api/dms/${a.id}/messages/${ab.id}`, { text: 'C keičia' }, 404, 'Žinutė nerasta'],
    [c, 'DELETE', `/api/dms/${b.id}/messages/${ab.id}`, undefined, 404, 'Žinutė nerasta'],
    // A non-member cannot read, post to, change, join or re-create a group.
    [c, 'GET', '/api/groups/group_ab/messages', undefined, 403, 'Neturite prieigos'],
    [c, 'POST', '/api/groups/group_ab/messages', { text: 'įsibrovėlis' }, 403, 'Neturite prieigos'],
    [c, 'POST', '/api/groups/group_ab/members', { memberIds: [c.id] }, 403, 'Neturite prieigos'],
    [c, 'PATCH', '/api/groups/group_ab', { name: 'pavogta' }, 403, 'Neturite prieigos'],
    [c, 'POST', '/api/groups', { id: 'group_ab', name: 'AB', memberIds: [a.id] }, 403, 'Neturite prieigos'],
    [c, 'DELETE', `/api/groups/group_ab/members/${b.id}`, undefined, 403, 'Neturite prieigos'],
    [a, 'GET', '/api/groups/group_none/messages', undefined, 404, 'Nerasta grupė'],
    // Only the creator removes others; only friends are invited.
    [b, 'DELETE', `/api/groups/group_ab/members/${a.id}`, undefined, 403, 'Šalinti narius gali tik grupės kūrėjas'],
    [b, 'POST', '/api/groups/group_ab/members', { memberIds: [c.id] }, 400, 'Pakviesti galima tik draugus'],
    [d, 'POST', '/api/groups', { id: 'group_d', name: 'D', memberIds: [a.id] }, 400, 'Pakviesti galima tik draugus'],
    // Friend requests.
    [a, 'POST', '/api/friends', { friendId: a.id }, 400, 'Negalite pridėti savęs'],
    [a, 'POST', '/api/friends', { friendId: b.id }, 409, 'Jūs jau draugai'],
    [a, 'POST', '/api/friends', { friendId: 'user-999' }, 404, 'Vartotojas nerastas'],
    [d, 'POST', `/api/friends/requests/${a.id}/accept`, undefined, 404, 'Prašymas nerastas'],
    [d, 'DELETE', `/api/friends/${a.id}`, undefined, 404, 'Nesate draugai'],
    // Servers (their own rights are in servers.test.mjs); voice is not served yet; signaling is a
    // websocket on a listener of its own (signaling.test.mjs), with no HTTP routes.
    [null, 'POST', '/api/servers', { name: 'S', icon: null }, 401, undefined],
    [a, 'GET', '/api/servers/s1/channels', undefined, 404, 'Serveris nerastas'],
    [a, 'POST', '/api/servers/join', { inviteCode: 'x' }, 404, 'Pakvietimas nerastas'],
    [a, 'GET', '/api/signaling/rooms', undefined, 404, 'Not found'],
    [a, 'POST', '/api/voice/join', {}, 501, 'not available in this service yet'],
  ];
  for (const [who, method, p, body, status, error] of cases) {
    const token = who === null ? undefined : typeof who === 'string' ? who : who.token;
    const r = await svc.call(method, p, { token, body });
    assert.equal(r.status, status, `${method} ${p} by ${who?.user?.username ?? who}: ${r.text}`);
    if (error !== undefined) assert.equal(r.json.error, error, `${method} ${p}`);
  }
  assert.equal(await snapshot(), before, 'no refusal changed anything');

  // The allowed counterparts of the refused calls work.
  const edit = await svc.call('PATCH', `/api/dms/${b.id}/messages/${ab.id}`, { token: a.token, body: { text: 'A pataisė' } });
  assert.equal(edit.status, 200);
  assert.equal((await svc.call('GET', `/api/dms/${a.id}/messages`, { token: b.token })).json.messages[0].text, 'A pataisė');
  assert.equal((await svc.call('GET', '/api/groups/group_ab/messages', { token: b.token })).json.messages[0].id, gm.id);
  assert.equal((await svc.call('POST', '/api/groups/group_ab/members', { token: a.token, body: { memberIds: [c.id] } })).status, 200);
  assert.equal((await svc.call('GET', '/api/groups/group_ab/messages', { token: c.token })).status, 200, 'an added member reads');
  assert.equal((await svc.call('DELETE', `/api/groups/group_ab/members/${c.id}`, { token: c.token })).status, 200, 'a member leaves');
  assert.equal((await svc.call('GET', '/api/groups/group_ab/messages', { token: c.token })).status, 403, 'and reads no more');
  assert.equal((await svc.call('DELETE', `/api/dms/${b.id}/messages/${ab.id}`, { token: a.token })).status, 200);
  assert.deepEqual((await svc.call('GET', `/api/dms/${a.id}/messages`, { token: b.token })).json.messages, []);
  // A friendship removed ends the right to write.
  assert.equal((await svc.call('DELETE', `/api/friends/${a.id}`, { token: b.token })).status, 200);
  const after = await svc.call('POST', `/api/dms/${b.id}/messages`, { token: a.token, body: { text: 'dar?' } });
  assert.equal(after.status, 403);
});

test('friend requests, status, search, unread counts and paging', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const [a, b, c] = [await svc.register('agne'), await svc.register('bronius'), await svc.register('ceslovas')];
  const status = async (x, y) => (await svc.call('GET', `/api/friends/status/${y.id}`, { token: x.token })).json.status;
  assert.equal(await status(a, b), 'none');
  assert.equal((await svc.call('POST', '/api/friends', { token: a.token, body: { friendId: b.id } })).status, 200);
  assert.equal((await svc.call('POST', '/api/friends', { token: a.token, body: { friendId: b.id } })).json.error, 'Prašymas jau išsiųstas');
  assert.deepEqual([await status(a, b), await status(b, a)], ['pending_sent', 'pending_received']);
  assert.equal((await svc.call('GET', '/api/friends/requests/count', { token: b.token })).json.count, 1);
  const reqs = (await svc.call('GET', '/api/friends/requests', { token: b.token })).json.requests;
  assert.deepEqual(reqs, [{ from: a.id, username: 'agne', displayName: 'AGNE', avatar: null }]);
  // A request that meets one the other way is a friendship at once.
  assert.equal((await svc.call('POST', '/api/friends', { token: b.token, body: { friendId: a.id } })).status, 200);
  assert.deepEqual([await status(a, b), await status(b, a)], ['friend', 'friend']);
  assert.equal((await svc.call('GET', '/api/friends/requests/count', { token: b.token })).json.count, 0);
  await svc.call('POST', '/api/friends', { token: c.token, body: { friendId: b.id } });
  assert.equal((await svc.call('POST', `/api/friends/requests/${c.id}/reject`, { token: b.token })).status, 200);
  assert.equal(await status(c, b), 'none');
  await svc.befriend(c, b);
  await svc.befriend(c, a);
  const mutual = (await svc.call('GET', `/api/friends/mutual/${b.id}`, { token: a.token })).json;
  assert.deepEqual([mutual.count, mutual.mutual.map((u) => u.id)], [1, [c.id]]);

  const search = async (q, who = a) => (await svc.call('GET', '/api/users/search?q=' + encodeURIComponent(q), { token: who.token }));
  assert.deepEqual((await search('BRO')).json.users.map((u) => u.username), ['bronius']);
  assert.deepEqual((await search('@cesl')).json.users.map((u) => u.username), ['ceslovas']);
  await svc.call('PATCH', '/api/me', { token: c.token, body: { displayName: 'Zigmas' } });
  assert.deepEqual((await search('zigmas')).json.users, [], 'not by shown name');
  assert.deepEqual((await search('1003')).json.users.map((u) => u.username), ['ceslovas'], 'by user code');
  assert.deepEqual((await search('agn')).json.users, [], 'not the own account');
  assert.equal((await search('a')).status, 400);

  // Unread: counted per sender, cleared by loading the chat's newest messages.
  for (let i = 1; i <= 5; i++) await svc.call('POST', `/api/dms/${a.id}/messages`, { token: b.token, body: { text: 'žinutė ' + i } });
  await svc.call('POST', `/api/dms/${a.id}/messages`, { token: c.token, body: { text: 'nuo C' } });
  assert.deepEqual((await svc.call('GET', '/api/dms/unread', { token: a.token })).json.unread, { [b.id]: 5, [c.id]: 1 });
  assert.deepEqual((await svc.call('GET', '/api/dms/unread', { token: b.token })).json.unread, {}, 'own messages are not unread');
  const page1 = (await svc.call('GET', `/api/dms/${b.id}/messages?limit=2`, { token: a.token })).json;
  assert.deepEqual([page1.messages.map((m) => m.text), page1.hasMore], [['žinutė 4', 'žinutė 5'], true]);
  assert.deepEqual((await svc.call('GET', '/api/dms/unread', { token: a.token })).json.unread, { [c.id]: 1 });
  const page2 = (await svc.call('GET', `/api/dms/${b.id}/messages?limit=2&before=${page1.messages[0].id}`, { token: a.token })).json;
  assert.deepEqual([page2.messages.map((m) => m.text), page2.hasMore], [['žinutė 2', 'žinutė 3'], true]);
  const page3 = (await svc.call('GET', `/api/dms/${b.id}/messages?limit=2&before=${page2.messages[0].id}`, { token: a.token })).json;
  assert.deepEqual([page3.messages.map((m) => m.text), page3.hasMore], [['žinutė 1'], false]);
  assert.equal((await svc.call('GET', `/api/dms/${b.id}/messages`, { token: a.token })).json.messages.length, 5, 'no limit: the whole history');
  assert.equal((await svc.call('GET', `/api/dms/${b.id}/messages?limit=0`, { token: a.token })).status, 400);
  assert.equal((await svc.call('GET', `/api/dms/${b.id}/messages?before=nope`, { token: a.token })).status, 404);
  assert.equal((await svc.call('POST', `/api/dms/${c.id}/read`, { token: a.token })).status, 200);
  assert.deepEqual((await svc.call('GET', '/api/dms/unread', { token: a.token })).json.unread, {});
});
