// Servers: their members, text and voice channels, channel messages (files, edits, deletions,
// reactions) and invitations. Members read a server, its channels and messages and post to its
// text channels; the owner renames or deletes the server and creates, renames or deletes its
// channels; only a message's author (by user id) edits or deletes it. Every change is pushed to
// every socket of every member on the direct-message websocket.
//
// Routes (JSON; a refusal is {ok: false, error} with a 4xx status and changes nothing):
//   GET    /api/servers                              {servers: [Server]}
//   POST   /api/servers {name, icon}                 201 Server; it starts with the text channel
//                                                     "bendras" and the voice channel "Balsas"
//   GET    /api/servers/{id}                         Server
//   PATCH  /api/servers/{id} {name?, icon?}          Server                       owner
//   DELETE /api/servers/{id}                         {ok}                         owner
//   GET    /api/servers/{id}/members                 {members: [Member]}, in joining order
//   DELETE /api/servers/{id}/members/{userId}        {ok}; the own id leaves (not the owner), another id
//                                                     is removed by the owner
//   GET    /api/servers/mutual/{userId}              {mutual: [Server], count}
//   GET    /api/servers/{id}/channels                {channels: [Channel]}
//   POST   /api/servers/{id}/channels {name, channel_type "text" | "voice"}  201 Channel    owner
//   PATCH  /api/servers/{id}/channels/{cid} {name}   Channel                      owner
//   DELETE /api/servers/{id}/channels/{cid}          {ok}, with its messages     owner
//   GET    /api/servers/{id}/channels/{cid}/messages[?limit=N][&before=<message id>][&after=<message id>]
//                                                     {messages (oldest first), hasMore}
//   POST   /api/servers/{id}/channels/{cid}/messages {author, text, image?, image_filename?}
//          (image a base64 data URL, 15 MiB of file) or multipart author, text, image_filename,
//          file (at most 100 MiB)                   201 Message; the file is served at /img/{imageId}
//   PATCH  .../messages/{mid} {text}                 {ok, message}                author
//   DELETE .../messages/{mid}                        {ok}                         author
//   POST   .../messages/{mid}/reactions {emoji, add} {ok, reactions}
//   GET    /api/servers/{id}/invite[?maxUses=N]      {inviteCode, code, expiresAt, maxUses, uses}
//          inviteCode is the link "http://<host>/i/<code>"; the code is 12 random letters and digits,
//          valid 7 days; the caller's own unlimited code is answered again while it has a day left
//   POST   /api/servers/join {inviteCode}            the joined Server; takes the link or the code;
//          404 unknown code, 410 expired or used up, 409 already a member
//   GET    /api/invite/{code}                        {server, channels, expiresAt}; no sign-in
//   GET    /i/{code}                                 plain text for a browser that opens the link
// A member removed from a server (or who left it), and everyone when the server or a voice channel
// is deleted, leaves its voice channels and their voice presence at once (service/signaling.mjs).
// Records: Server {id, name, icon, ownerId}; Channel {id, name, channel_type, serverId};
// Member: the user record {id, username, displayName, avatar, userCode} with role ("owner" or
// "member") and isOnline; Message: the direct-message record, author being the nickname it was
// posted under (the display name when none was given).
//
// Pushes (to every socket of every member, the acting user's included):
//   channel_message          {serverId, channelId, message, fromUserId}
//   channel_message_edited   {serverId, channelId, messageId, message, fromUserId}
//   channel_message_deleted  {serverId, channelId, messageId, fromUserId}
//   channel_reaction         {serverId, channelId, messageId, reactions, fromUserId}
//   channel_created          {serverId, channel}
//   channel_updated          {serverId, channel}
//   channel_deleted          {serverId, channelId}
//   server_updated           {server}
//   server_member_joined     {serverId, server, member}
//   server_member_left       {serverId, userId, removedBy (null when the member left)}; also to
//                            the member who left
//   server_deleted           {serverId}
//   channel_typing           {serverId, channelId, fromUserId, displayName}; not to the typist
// Frames from the page: channel_reaction {serverId, channelId, messageId, emoji, add} and
// channel_typing {serverId, channelId}; refusals come back as {"type": "error"} frames.
//
// Test mode: POST /__control/clock {offsetMs} moves the clock that invitations expire by.
import { serverKit } from './servers/shared.mjs';
import servers from './servers/servers.mjs';
import members from './servers/members.mjs';
import channels from './servers/channels.mjs';
import messages from './servers/messages.mjs';
import invites from './servers/invites.mjs';

export { MAX_NAME, MAX_AUTHOR, MAX_ICON_CHARS, MAX_FILE_BASE64, MAX_CHANNEL_FILE_BYTES, MAX_SERVERS_PER_USER, MAX_CHANNELS,
  MAX_REACTION_KINDS, INVITE_TTL_MS } from './servers/shared.mjs';

// In this order: "mutual" and "join" come before the routes that take a server id.
export default function register(ctx) {
  const kit = serverKit(ctx);
  for (const part of [servers, members, channels, messages, invites]) part(ctx, kit);
}
