/*
 * Implements the local file operations behind the page's commands: measuring and reading files,
 * picking and opening them, and saving data that arrives as base64. A received file is either
 * saved whole in one call or built up in steps: start_p2p_receive creates an empty file and
 * returns its path, and the append functions then add to that path, which must already exist.
 * Names suggested for automatic saves are reduced to a plain file name, made unique in the target
 * folder and created exclusively, whereas a place chosen in a save dialog is overwritten. Each
 * call opens and closes its own descriptor, so nothing but the file itself links one call to the
 * next. Failures come back as text with a prefix naming the step that failed.
 */
#include "files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "known_folders/known_folders.hpp"
#include "base/codec.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/shell.hpp"
#include "base/unique_fd.hpp"

namespace quillamar {

namespace fs = std::filesystem;

namespace {

// write may take fewer bytes than it was given, so the loop drops the written part and goes on: if
// 4 of 10 bytes are written, the next call gets the other 6. An interrupted call is repeated.
// Empty input succeeds without a write, and after an error the bytes already written stay in the
// file.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Opens an existing regular file for appending; never creates it.
Result<UniqueFd> open_for_append(const std::string& path) {
  // O_APPEND puts every write at the current end of the file, so successive calls need no offset.
  // Without O_CREAT a missing path is an error.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  return fd;
}

// Writes a whole new file; refuses when the name is taken (a file made meanwhile is kept).
Result<void> write_new_file(const fs::path& p, std::string_view bytes) {
  // O_EXCL makes the check and the creation one step. The earlier search for a free name cannot
  // promise that the name is still free by now.
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return fail(os_error_text(errno));
  return write_all(fd.get(), bytes);
}

// Writes a whole file at a place the user chose in a save dialog (created or replaced).
Result<void> write_chosen_file(const fs::path& p, std::string_view bytes) {
  // O_TRUNC empties an existing file first, so a shorter new content leaves no tail of the old
  // one.
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(os_error_text(errno));
  return write_all(fd.get(), bytes);
}

// Recognises names that Windows reserves for devices, whatever their case or extension. Only the
// part before the first dot counts, without trailing spaces: "NUL .txt" gives "nul" and matches.
// The numbered names need one digit from 1 to 9, so "com1" matches while "com0" and "com10" do
// not.
bool is_reserved_device_name(std::string_view name) {
  std::string stem = ascii_lower(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  static constexpr std::array<std::string_view, 4> kPlain{"con", "prn", "aux", "nul"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

// Runs on the dialog pool: the dialog waits for the user without holding a runtime worker.
boost::asio::awaitable<std::optional<fs::path>> run_save_dialog(std::shared_ptr<Shell> app, SaveDialogOptions options) {
  co_return app->save_file_dialog(options);
}

boost::asio::awaitable<std::optional<fs::path>> save_dialog(std::shared_ptr<Shell> app, SaveDialogOptions options) {
  // The blocking dialog runs on its own pool while the calling coroutine is suspended; the caller
  // then resumes on its own executor. Both arguments are moved into the spawned coroutine, so they
  // live as long as the dialog does.
  co_return co_await boost::asio::co_spawn(dialog_pool(), run_save_dialog(std::move(app), std::move(options)),
                                           boost::asio::use_awaitable);
}

}  // namespace

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

// Accepts both slash styles and a drive prefix, whatever the platform, because the text may come
// from another system. Empty and "." parts are skipped, so "C:\a\b.txt" gives "b.txt" and "dir/./"
// gives "dir". A path that ends in ".." or has no real part gives nothing.
std::optional<std::string> path_last_component(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    path.remove_prefix(2);
  std::optional<std::string> last;
  size_t i = 0;
  // The bound includes path.size() so that the text after the last separator is handled too; i
  // then becomes size + 1 and ends the loop.
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = std::string(part);
    i = j + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> path_extension(std::string_view path) {
  auto name = path_last_component(path);
  if (!name) return std::nullopt;
  size_t dot = name->rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".profile" has none. "a.tar.gz" gives
  // "gz", and "a." gives an extension that is present but empty.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::string image_file_mime_type(std::string_view path) {
  // Keys must be lower case and without the dot, because the extension is lowered before the
  // comparison. Anything not listed falls through to the generic binary type.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"avif", "image/avif"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"avi", "video/x-msvideo"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"wmv", "video/x-ms-wmv"},
      {"3gp", "video/3gpp"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"flac", "audio/flac"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"txt", "text/plain"},
      {"zip", "application/zip"},
      {"rar", "application/vnd.rar"},
  };
  auto ext = path_extension(path);
  if (ext && !utf8_error(*ext)) {
    const std::string lower = ascii_lower(*ext);
    for (const auto& [e, type] : kTypes)
      if (e == lower) return std::string(type);
  }
  return "application/octet-stream";
}

// ---- local file commands ----

Result<uint64_t> get_file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail("Failas nerastas");
  if (::stat(path.c_str(), &st) != 0) return fail("Nepavyko: " + os_error_text(errno));
  return static_cast<uint64_t>(st.st_size);
}

// Returns up to length bytes from offset as base64, cut to kChunkLimit. One successful read is
// enough, so the result may be shorter than asked, and the next offset has to follow from the
// bytes received. At or past the end of the file the result is an empty string.
Result<std::string> read_file_chunk(const std::string& path, uint64_t offset, uint64_t length) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("Nepavyko atidaryti: " + os_error_text(errno));
  struct stat st;
  // Opening a directory read-only succeeds on Linux, so it is turned away here with an open error
  // instead of failing later in the read.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return fail("Nepavyko atidaryti: " + os_error_text(EISDIR));
  // off_t is signed: a larger offset would turn negative in the cast below.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return fail("Seek: " + os_error_text(EINVAL));
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail("Seek: " + os_error_text(errno));
  // The limit is applied before the allocation, so a huge length from the caller cannot ask for a
  // huge buffer.
  std::string buf(static_cast<size_t>(std::min(length, kChunkLimit)), '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail("Skaityti: " + os_error_text(errno));
  // Drops the unread rest of the buffer, which would otherwise be encoded as zero bytes.
  buf.resize(static_cast<size_t>(n));
  return base64_encode(buf);
}

// Returns a data URL and a display name, for example "data:image/png;base64,..." and "a.PNG" for
// "/x/a.PNG". The type comes from the extension alone; the content is not examined.
Result<std::pair<std::string, std::string>> read_image_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail("Failas nerastas");
  // Refuses a large file before anything is read. A file of exactly the limit still passes, as in
  // the check inside the loop.
  if (static_cast<uint64_t>(st.st_size) > kImageFileLimit) return fail("Failas per didelis (max 25MB)");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("Nepavyko skaityti: " + os_error_text(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Nepavyko skaityti: " + os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // The file grew after the size check: keep the memory bound.
    if (bytes.size() > kImageFileLimit) return fail("Failas per didelis (max 25MB)");
  }
  auto name = path_last_component(path);
  // The name falls back to "file" when the path has no usable last part or that part is not valid
  // UTF-8.
  std::string file_name = (name && !utf8_error(*name)) ? *name : "file";
  return std::pair{"data:" + image_file_mime_type(path) + ";base64," + base64_encode(bytes), file_name};
}

std::optional<std::string> pick_file_for_message(Shell& app) {
  OpenDialogOptions options;
  options.filters = {
      {"Nuotraukos ir failai",
       {"png", "jpg", "jpeg", "gif", "webp", "heic", "avif", "mp4", "webm", "mp3", "pdf", "doc", "docx", "zip", "rar", "txt"}},
      {"Visi failai", {"*"}},
  };
  options.multiple = false;
  auto chosen = app.open_file_dialog(options);
  // An empty selection means that nothing was chosen; it is reported as no value, not as an error.
  if (chosen.empty()) return std::nullopt;
  return path_text(chosen.front());
}

Result<void> open_file(Shell& app, const std::string& path) {
  if (auto r = app.open_path(path); !r) return fail("Atidaryti: " + r.error());
  return {};
}

// ---- saving received files ----

Result<fs::path> received_files_dir() {
  // Documents is preferred and Downloads is the fallback; only when both are missing does the call
  // fail.
  auto base = known_folders::documents();
  if (!base) base = known_folders::downloads();
  if (!base) return fail("Nepavyko rasti aplanko");
  fs::path dir = *base / "Quillamar" / "Received";
  std::error_code ec;
  // Creates the missing parents as well and is no error when the folder already exists. The
  // error_code overloads keep file system failures from being thrown.
  fs::create_directories(dir, ec);
  if (ec) return fail("Sukurti aplanką: " + os_error_text(ec.value()));
  if (!fs::is_directory(dir, ec)) return fail("Sukurti aplanką: " + os_error_text(ENOTDIR));
  return dir;
}

// Turns a name suggested from outside into a single path component: "../../x.txt" becomes "x.txt".
// A name that is missing, not valid UTF-8, or has a colon or control character becomes
// "received_file". A reserved device name is kept behind an underscore, as in "_con.txt".
std::string neutralise_file_name(std::string_view suggested) {
  auto name = path_last_component(suggested);
  if (!name || utf8_error(*name) || name->find(':') != std::string::npos) return "received_file";
  // The cast matters: where char is signed, the bytes of non-ASCII letters are negative and would
  // pass as control characters, so a name with Lithuanian letters would be thrown away.
  if (std::any_of(name->begin(), name->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return "received_file";
  if (is_reserved_device_name(*name)) return "_" + *name;
  return *name;
}

// Puts a counter before the extension until the name is free: "photo.jpg", then "photo_1.jpg",
// "photo_2.jpg". A name such as ".env" counts as all stem and becomes ".env_1". The result is only
// a proposal, so callers must create the file with O_EXCL.
fs::path unique_save_path(const fs::path& folder, std::string_view suggested) {
  const std::string name = neutralise_file_name(suggested);
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot + 1) : "";
  const std::string sep = ext.empty() ? "" : ".";
  fs::path candidate = folder / name;
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still counts as a taken name.
  for (uint64_t n = 1; ::lstat(candidate.c_str(), &st) == 0; ++n)
    candidate = folder / (stem + "_" + std::to_string(n) + sep + ext);
  return candidate;
}

Result<std::string> start_p2p_receive(const std::string& suggested_filename) {
  auto dir = received_files_dir();
  if (!dir) return fail(dir.error());
  fs::path p = unique_save_path(*dir, suggested_filename);
  // Creating the file now reserves the name for the whole transfer. The descriptor closes on
  // return, and later chunks find the file by the returned path.
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return fail("Sukurti failą: " + os_error_text(errno));
  return path_text(p);
}

Result<void> append_p2p_chunk(const std::string& path, const std::string& base64_chunk) {
  // Decoding comes before opening, so malformed base64 leaves the file untouched.
  auto bytes = base64_decode(base64_chunk);
  if (!bytes) return fail("Base64: " + bytes.error());
  auto fd = open_for_append(path);
  if (!fd) return fail("Atidaryti: " + fd.error());
  if (auto r = write_all(fd->get(), *bytes); !r) return fail("Rašyti: " + r.error());
  return {};
}

// Appends several chunks through one descriptor, in list order. Each chunk is decoded just before
// it is written, so when the third is malformed the first two are already in the file, and sending
// the whole list again would repeat them.
Result<void> append_p2p_chunks(const std::string& path, const std::vector<std::string>& base64_chunks) {
  auto fd = open_for_append(path);
  if (!fd) return fail("Atidaryti: " + fd.error());
  for (const auto& chunk : base64_chunks) {
    auto bytes = base64_decode(chunk);
    if (!bytes) return fail("Base64: " + bytes.error());
    if (auto r = write_all(fd->get(), *bytes); !r) return fail("Rašyti: " + r.error());
  }
  return {};
}

namespace {
// If another process takes the name between the two steps, the save fails with an error; it
// neither overwrites that file nor tries the next number.
Result<std::string> save_into(const fs::path& folder, const std::string& bytes, const std::string& suggested) {
  fs::path p = unique_save_path(folder, suggested);
  if (auto r = write_new_file(p, bytes); !r) return fail("Išsaugoti: " + r.error());
  return path_text(p);
}
}  // namespace

Result<std::string> save_p2p_file_to_quillamar_folder(const std::string& base64_data, const std::string& suggested_filename) {
  // Decoded first, so bad input does not even create the receive folder.
  auto bytes = base64_decode(base64_data);
  if (!bytes) return fail("Base64: " + bytes.error());
  auto dir = received_files_dir();
  if (!dir) return fail(dir.error());
  return save_into(*dir, *bytes, suggested_filename);
}

Result<std::string> save_p2p_file_to_downloads(const std::string& base64_data, const std::string& suggested_filename) {
  auto bytes = base64_decode(base64_data);
  if (!bytes) return fail("Base64: " + bytes.error());
  auto dir = known_folders::downloads();
  // There is no fallback folder here, unlike in received_files_dir.
  if (!dir) return fail("Nepavyko rasti Atsisiuntimų aplanko");
  return save_into(*dir, *bytes, suggested_filename);
}

boost::asio::awaitable<Result<std::optional<std::string>>> save_p2p_file(std::shared_ptr<Shell> app, std::string base64_data,
                                                                         std::string suggested_filename) {
  // Brings the main window forward before the dialog opens. This is best effort: a missing window
  // or a failed focus does not stop the save.
  if (auto main = app->window("main")) (void)main->set_focus();
  // Checked before the dialog, so the user is not asked for a place for data that cannot be
  // decoded.
  auto bytes = base64_decode(base64_data);
  if (!bytes) co_return fail("Base64: " + bytes.error());
  SaveDialogOptions options;
  options.default_file_name = suggested_filename;
  auto chosen = co_await save_dialog(app, std::move(options));
  // Cancelling is a success without a path, which lets the caller tell it from a finished save and
  // from an error.
  if (!chosen) co_return std::optional<std::string>{};
  if (chosen->empty()) co_return fail("Kelias: " + os_error_text(ENOENT));
  if (auto r = write_chosen_file(*chosen, *bytes); !r) co_return fail("Išsaugoti: " + r.error());
  co_return std::optional<std::string>{path_text(*chosen)};
}

boost::asio::awaitable<Result<void>> save_image(std::shared_ptr<Shell> app, std::string image_base64, std::string default_name) {
  auto bytes = base64_decode(image_base64);
  if (!bytes) co_return fail("Nepavyko dekoduoti vaizdo: " + bytes.error());
  SaveDialogOptions options;
  options.filters = {{"Vaizdai", {"png", "jpeg", "jpg", "gif", "webp"}}};
  options.default_file_name = default_name;
  auto chosen = co_await save_dialog(app, std::move(options));
  // Cancelling returns the same plain success as a finished save, since this result carries no
  // path.
  if (!chosen) co_return Result<void>{};
  if (chosen->empty()) co_return fail("Nepavyko gauti failo kelio: " + os_error_text(ENOENT));
  if (auto r = write_chosen_file(*chosen, *bytes); !r) co_return fail("Nepavyko išsaugoti: " + r.error());
  co_return Result<void>{};
}

}  // namespace quillamar
