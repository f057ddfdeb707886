/*
 * Looks up compressed files in a sorted table and unpacks them anew on each request. Both get and
 * resolve go through find, which settles the leading slash, and then through brotli_decompress. An
 * unreadable record therefore looks the same to callers as an absent one.
 */
#include "shell/asset_store.hpp"

#include <algorithm>
#include <cstring>

#include <brotli/decode.h>

#include "base/log.hpp"

namespace quillamar::shell {

std::optional<std::string> brotli_decompress(std::span<const unsigned char> packed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  // Only a first guess: the unpacked text usually grows past the compressed size.
  out.reserve(packed.size());
  constexpr size_t kWindow = 4096;
  uint8_t out_buf[kWindow];
  size_t pos = 0;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    size_t chunk = std::min(kWindow, packed.size() - pos);
    size_t avail_in = chunk;
    const uint8_t* next_in = packed.data() + pos;
    // A full output window does not mean the input is used up, so the decoder is called again with
    // what is left until it stops asking for room.
    do {
      size_t avail_out = kWindow;
      uint8_t* next_out = out_buf;
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<char*>(out_buf), kWindow - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Counts only the bytes the decoder took; a 10000-byte stream is fed as 4096, 4096 and 1808.
    pos += chunk - avail_in;
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
    if (pos >= packed.size()) break;  // truncated stream
  }
  BrotliDecoderDestroyInstance(st);
  // A truncated or empty input leaves the loop still asking for more, so it ends here as nullopt
  // and its partial output is discarded.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

const AssetRecord* AssetStore::find(std::string_view key) const {
  // Declared outside the branch because key may point into it until the function returns.
  std::string with_slash;
  if (key.empty() || key.front() != '/') {
    with_slash.reserve(key.size() + 1);
    with_slash += '/';
    with_slash += key;
    key = with_slash;
  }
  auto it = std::lower_bound(records_.begin(), records_.end(), key,
                             [](const AssetRecord& r, std::string_view k) { return std::string_view(r.key) < k; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key.
  if (it == records_.end() || std::string_view(it->key) != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetStore::get(std::string_view key) const {
  const AssetRecord* rec = find(key);
  if (!rec) return std::nullopt;
  return brotli_decompress({rec->data, rec->size});
}

// For "/docs/" the keys tried are "/docs", "/docs.html" and "/docs/index.html"; for "/" the path
// becomes empty and "index.html" is tried first. A record that fails to decompress is passed over
// like a missing one.
std::optional<AssetStore::Resolved> AssetStore::resolve(std::string_view path) const {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string base = path.empty() ? std::string("index.html") : std::string(path);
  auto attempt = [&](const std::string& key) -> std::optional<Resolved> {
    const AssetRecord* rec = find(key);
    if (!rec) return std::nullopt;
    auto bytes = brotli_decompress({rec->data, rec->size});
    if (!bytes) return std::nullopt;
    return Resolved{rec->key, std::move(*bytes)};
  };
  for (const std::string& key : {base, base + ".html", base + "/index.html"})
    if (auto r = attempt(key)) return r;
  logger("quillamar_shell::assets")->debug("[assets] {} not found, answering index.html", base);
  return attempt("index.html");
}

}  // namespace quillamar::shell
