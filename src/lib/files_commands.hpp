/*
 * Declares the entry points that take an Invocation from the page and answer with JSON or an error
 * text; the argument names each one expects are set in its definition.
 */
#pragma once
// Bridge entries of the local file commands and the saving of received files and images.
#include <boost/asio/awaitable.hpp>

#include "base/command.hpp"

namespace quillamar {

CommandResult cmd_get_file_size(const Invocation& inv);
CommandResult cmd_read_file_chunk(const Invocation& inv);
CommandResult cmd_read_image_file(const Invocation& inv);
CommandResult cmd_pick_file_for_message(const Invocation& inv);
CommandResult cmd_open_file(const Invocation& inv);
CommandResult cmd_start_p2p_receive(const Invocation& inv);
CommandResult cmd_append_p2p_chunk(const Invocation& inv);
CommandResult cmd_append_p2p_chunks(const Invocation& inv);
CommandResult cmd_save_p2p_file_to_downloads(const Invocation& inv);
CommandResult cmd_save_p2p_file_to_quillamar_folder(const Invocation& inv);
// Coroutines own their Invocation by value, as a reference could dangle once they suspend.
boost::asio::awaitable<CommandResult> cmd_save_p2p_file(Invocation inv);
boost::asio::awaitable<CommandResult> cmd_save_image(Invocation inv);

}  // namespace quillamar
