#pragma once
// Bridge entries of the local chat store and the invitations (argument reading and answer form).
#include "base/command.hpp"

namespace quillamar {

Result<Json> cmd_add_server(const Invocation& inv);
Result<Json> cmd_add_channel(const Invocation& inv);
Result<Json> cmd_get_servers(const Invocation& inv);
Result<Json> cmd_get_channels(const Invocation& inv);
Result<Json> cmd_delete_server(const Invocation& inv);
Result<Json> cmd_clear_local_data(const Invocation& inv);
Result<Json> cmd_get_messages(const Invocation& inv);
Result<Json> cmd_send_message(const Invocation& inv);
Result<Json> cmd_get_nickname(const Invocation& inv);
Result<Json> cmd_set_nickname(const Invocation& inv);
Result<Json> cmd_generate_invite(const Invocation& inv);
Result<Json> cmd_join_server_by_invite(const Invocation& inv);

}  // namespace quillamar
