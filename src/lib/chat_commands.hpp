#pragma once
// Bridge entries of the local chat store and the invitations (argument reading and answer form).
#include "base/command.hpp"

namespace quillamar {

CommandResult cmd_add_server(const Invocation& inv);
CommandResult cmd_add_channel(const Invocation& inv);
CommandResult cmd_get_servers(const Invocation& inv);
CommandResult cmd_get_channels(const Invocation& inv);
CommandResult cmd_delete_server(const Invocation& inv);
CommandResult cmd_clear_local_data(const Invocation& inv);
CommandResult cmd_get_messages(const Invocation& inv);
CommandResult cmd_send_message(const Invocation& inv);
CommandResult cmd_get_nickname(const Invocation& inv);
CommandResult cmd_set_nickname(const Invocation& inv);
CommandResult cmd_generate_invite(const Invocation& inv);
CommandResult cmd_join_server_by_invite(const Invocation& inv);

}  // namespace quillamar
