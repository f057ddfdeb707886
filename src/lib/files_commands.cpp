/*
 * Unpacks the page's named arguments, calls the plain function from files.hpp and turns its Result
 * into a CommandResult. Arguments are read one at a time and the first bad one ends the command,
 * so nothing touches the disk or opens a dialog on half-valid input. Commands that need the
 * application check inv.app before they use it, since an Invocation may carry none. The two save
 * dialogs are coroutines; the other commands finish before they return.
 */
#include "files_commands.hpp"

#include "chat_command_util.hpp"

#include "files.hpp"
#include "base/shell.hpp"

namespace quillamar {

namespace {
// Success becomes the bare JSON value, a failure passes its text on unchanged; Results without a
// value go through answer_null instead.
template <class T>
CommandResult answer(const Result<T>& r) {
  if (!r) return fail(r.error());
  return OrderedJson(*r);
}
constexpr const char* kNoShell = "no application handle";
}  // namespace

CommandResult cmd_get_file_size(const Invocation& inv) {
  auto path = args::text(inv, "path");
  if (!path) return fail(path.error());
  return answer(get_file_size(*path));
}

CommandResult cmd_read_file_chunk(const Invocation& inv) {
  auto path = args::text(inv, "path");
  if (!path) return fail(path.error());
  auto offset = args::u64(inv, "offset");
  if (!offset) return fail(offset.error());
  auto length = args::u64(inv, "length");
  if (!length) return fail(length.error());
  return answer(read_file_chunk(*path, *offset, *length));
}

CommandResult cmd_read_image_file(const Invocation& inv) {
  auto path = args::text(inv, "path");
  if (!path) return fail(path.error());
  auto r = read_image_file(*path);
  if (!r) return fail(r.error());
  // The pair becomes a two-element array, data URL first and file name second; the page depends on
  // that order.
  return Json::array({r->first, r->second});
}

CommandResult cmd_pick_file_for_message(const Invocation& inv) {
  if (!inv.app) return fail(kNoShell);
  auto chosen = pick_file_for_message(*inv.app);
  // Choosing nothing is a success with null, so the page can tell it from an error.
  if (!chosen) return Json(nullptr);
  return Json(*chosen);
}

CommandResult cmd_open_file(const Invocation& inv) {
  auto path = args::text(inv, "path");
  if (!path) return fail(path.error());
  // Carries the same prefix that open_file puts on its own failures.
  if (!inv.app) return fail(std::string("Atidaryti: ") + kNoShell);
  return answer_null(open_file(*inv.app, *path));
}

CommandResult cmd_start_p2p_receive(const Invocation& inv) {
  auto name = args::text(inv, "suggestedFilename");
  if (!name) return fail(name.error());
  return answer(start_p2p_receive(*name));
}

CommandResult cmd_append_p2p_chunk(const Invocation& inv) {
  auto path = args::text(inv, "path");
  if (!path) return fail(path.error());
  auto chunk = args::text(inv, "base64Chunk");
  if (!chunk) return fail(chunk.error());
  return answer_null(append_p2p_chunk(*path, *chunk));
}

CommandResult cmd_append_p2p_chunks(const Invocation& inv) {
  auto path = args::text(inv, "path");
  if (!path) return fail(path.error());
  auto chunks = args::texts(inv, "base64Chunks");
  if (!chunks) return fail(chunks.error());
  return answer_null(append_p2p_chunks(*path, *chunks));
}

CommandResult cmd_save_p2p_file_to_downloads(const Invocation& inv) {
  auto data = args::text(inv, "base64Data");
  if (!data) return fail(data.error());
  auto name = args::text(inv, "suggestedFilename");
  if (!name) return fail(name.error());
  return answer(save_p2p_file_to_downloads(*data, *name));
}

CommandResult cmd_save_p2p_file_to_quillamar_folder(const Invocation& inv) {
  auto data = args::text(inv, "base64Data");
  if (!data) return fail(data.error());
  auto name = args::text(inv, "suggestedFilename");
  if (!name) return fail(name.error());
  return answer(save_p2p_file_to_quillamar_folder(*data, *name));
}

// Takes the Invocation by value: the coroutine may be suspended while the dialog is up, and its
// frame must then own the arguments and the application handle.
boost::asio::awaitable<CommandResult> cmd_save_p2p_file(Invocation inv) {
  auto data = args::text(inv, "base64Data");
  if (!data) co_return fail(data.error());
  auto name = args::text(inv, "suggestedFilename");
  if (!name) co_return fail(name.error());
  if (!inv.app) co_return fail(kNoShell);
  auto r = co_await save_p2p_file(inv.app, std::move(*data), std::move(*name));
  if (!r) co_return fail(r.error());
  // Two layers: a failed Result was handled above, while an empty optional inside a good one means
  // the dialog was cancelled and answers null.
  co_return *r ? Json(**r) : Json(nullptr);
}

boost::asio::awaitable<CommandResult> cmd_save_image(Invocation inv) {
  auto data = args::text(inv, "imageBase64");
  if (!data) co_return fail(data.error());
  auto name = args::text(inv, "defaultName");
  if (!name) co_return fail(name.error());
  if (!inv.app) co_return fail(kNoShell);
  auto r = co_await save_image(inv.app, std::move(*data), std::move(*name));
  if (!r) co_return fail(r.error());
  // save_image reports no path, so a saved image and a cancelled dialog both answer null.
  co_return Json(nullptr);
}

}  // namespace quillamar
