/*
 * Connects bridge commands to the local chat store and the invitations. Each handler that takes
 * arguments reads them in a fixed order and returns the first reading error, so the store is not
 * touched unless all of them were read. The store's result then becomes the answer: records go
 * through answer, operations without a value through answer_null, and plain values are wrapped
 * directly.
 */
#include "chat_commands.hpp"

#include "chat_command_util.hpp"

#include "lib/chat_store.hpp"
#include "invites.hpp"

namespace quillamar {

namespace {
// A body's value in record key order, or its error text.
template <class T>
CommandResult answer(const Result<T>& r) {
  if (!r) return fail(r.error());
  // The to_ordered overload is picked by the record type, so a new type returned through here
  // needs an overload of its own.
  return to_ordered(*r);
}
}  // namespace

CommandResult cmd_add_server(const Invocation& inv) {
  auto name = args::text(inv, "name");
  if (!name) return fail(name.error());
  auto icon = args::opt_text(inv, "icon");
  if (!icon) return fail(icon.error());
  return answer(add_server(*name, *icon));
}

CommandResult cmd_add_channel(const Invocation& inv) {
  auto server_id = args::text(inv, "serverId");
  if (!server_id) return fail(server_id.error());
  auto name = args::text(inv, "name");
  if (!name) return fail(name.error());
  auto channel_type = args::text(inv, "channelType");
  if (!channel_type) return fail(channel_type.error());
  return answer(add_channel(*server_id, *name, *channel_type));
}

CommandResult cmd_get_servers(const Invocation&) { return answer(get_servers()); }

CommandResult cmd_get_channels(const Invocation& inv) {
  auto server_id = args::text(inv, "serverId");
  if (!server_id) return fail(server_id.error());
  return answer(get_channels(*server_id));
}

CommandResult cmd_delete_server(const Invocation& inv) {
  auto server_id = args::text(inv, "serverId");
  if (!server_id) return fail(server_id.error());
  // Success carries no data, so the page gets null; a store error is still passed on as an error.
  return answer_null(delete_server(*server_id));
}

CommandResult cmd_clear_local_data(const Invocation&) { return answer_null(clear_local_data()); }

CommandResult cmd_get_messages(const Invocation& inv) {
  auto server_id = args::text(inv, "serverId");
  if (!server_id) return fail(server_id.error());
  auto channel_id = args::text(inv, "channelId");
  if (!channel_id) return fail(channel_id.error());
  return answer(get_messages(*server_id, *channel_id));
}

CommandResult cmd_send_message(const Invocation& inv) {
  auto server_id = args::text(inv, "serverId");
  if (!server_id) return fail(server_id.error());
  auto channel_id = args::text(inv, "channelId");
  if (!channel_id) return fail(channel_id.error());
  auto author = args::text(inv, "author");
  if (!author) return fail(author.error());
  // The argument is called "text" on the bridge, although the variable here is body.
  auto body = args::text(inv, "text");
  if (!body) return fail(body.error());
  auto image = args::opt_text(inv, "image");
  if (!image) return fail(image.error());
  auto image_filename = args::opt_text(inv, "imageFilename");
  if (!image_filename) return fail(image_filename.error());
  return answer(send_message(*server_id, *channel_id, *author, *body, *image, *image_filename));
}

// Wraps the result directly instead of using answer, which would need a to_ordered overload for
// it.
CommandResult cmd_get_nickname(const Invocation&) {
  auto r = get_nickname();
  if (!r) return fail(r.error());
  return Json(*r);
}

CommandResult cmd_set_nickname(const Invocation& inv) {
  auto name = args::text(inv, "name");
  if (!name) return fail(name.error());
  return answer_null(set_nickname(*name));
}

CommandResult cmd_generate_invite(const Invocation& inv) {
  auto server_id = args::text(inv, "serverId");
  if (!server_id) return fail(server_id.error());
  // The id was read successfully, so an error from here on is the invitation's own and goes to the
  // page unchanged.
  auto r = generate_invite(*server_id);
  if (!r) return fail(r.error());
  return Json(*r);
}

CommandResult cmd_join_server_by_invite(const Invocation& inv) {
  auto code = args::text(inv, "inviteCode");
  if (!code) return fail(code.error());
  // The URL is optional and is handed on as it was read; what its absence means is left to
  // join_server_by_invite.
  auto auth_url = args::opt_text(inv, "authUrl");
  if (!auth_url) return fail(auth_url.error());
  return answer(join_server_by_invite(*code, *auth_url));
}

}  // namespace quillamar
