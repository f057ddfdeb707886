#include "lib/chat_commands.hpp"

#include "lib/chat_command_util.hpp"

#include "lib/chat_store.hpp"
#include "lib/invites.hpp"

namespace quillamar {

namespace {
// A body's value in the compact answer form (record key order), or its error text.
template <class T>
Result<Json> answer(const Result<T>& r) {
  if (!r) return fail(r.error());
  return to_answer(to_ordered(*r));
}
}  // namespace

Result<Json> cmd_add_server(const Invocation& inv) {
  QUILLAMAR_ARG(name, text, "name");
  QUILLAMAR_ARG(icon, opt_text, "icon");
  return answer(add_server(*name, *icon));
}

Result<Json> cmd_add_channel(const Invocation& inv) {
  QUILLAMAR_ARG(server_id, text, "serverId");
  QUILLAMAR_ARG(name, text, "name");
  QUILLAMAR_ARG(channel_type, text, "channelType");
  return answer(add_channel(*server_id, *name, *channel_type));
}

Result<Json> cmd_get_servers(const Invocation&) { return answer(get_servers()); }

Result<Json> cmd_get_channels(const Invocation& inv) {
  QUILLAMAR_ARG(server_id, text, "serverId");
  return answer(get_channels(*server_id));
}

Result<Json> cmd_delete_server(const Invocation& inv) {
  QUILLAMAR_ARG(server_id, text, "serverId");
  return answer_null(delete_server(*server_id));
}

Result<Json> cmd_clear_local_data(const Invocation&) { return answer_null(clear_local_data()); }

Result<Json> cmd_get_messages(const Invocation& inv) {
  QUILLAMAR_ARG(server_id, text, "serverId");
  QUILLAMAR_ARG(channel_id, text, "channelId");
  return answer(get_messages(*server_id, *channel_id));
}

Result<Json> cmd_send_message(const Invocation& inv) {
  QUILLAMAR_ARG(server_id, text, "serverId");
  QUILLAMAR_ARG(channel_id, text, "channelId");
  QUILLAMAR_ARG(author, text, "author");
  QUILLAMAR_ARG(body, text, "text");
  QUILLAMAR_ARG(image, opt_text, "image");
  QUILLAMAR_ARG(image_filename, opt_text, "imageFilename");
  return answer(send_message(*server_id, *channel_id, *author, *body, *image, *image_filename));
}

Result<Json> cmd_get_nickname(const Invocation&) {
  auto r = get_nickname();
  if (!r) return fail(r.error());
  return Json(*r);
}

Result<Json> cmd_set_nickname(const Invocation& inv) {
  QUILLAMAR_ARG(name, text, "name");
  return answer_null(set_nickname(*name));
}

Result<Json> cmd_generate_invite(const Invocation& inv) {
  QUILLAMAR_ARG(server_id, text, "serverId");
  auto r = generate_invite(*server_id);
  if (!r) return fail(r.error());
  return Json(*r);
}

Result<Json> cmd_join_server_by_invite(const Invocation& inv) {
  QUILLAMAR_ARG(code, text, "inviteCode");
  QUILLAMAR_ARG(auth_url, opt_text, "authUrl");
  return answer(join_server_by_invite(*code, *auth_url));
}

}  // namespace quillamar
