#pragma once
// The page's files, built into the executable Brotli-compressed and keyed by their path below
// dist/ with a leading "/". Read-only; safe to use from any thread.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillamar::shell {

struct AssetRecord {
  const char* key;             // "/index.html"
  const unsigned char* data;   // Brotli stream
  std::size_t size;            // compressed length in bytes
};

// The table generated from dist/ at build time, sorted by key.
extern const AssetRecord kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

// Decompresses one Brotli stream through 4 KiB windows; nullopt when the stream is damaged
// or truncated.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> packed);

class AssetStore {
 public:
  explicit AssetStore(std::span<const AssetRecord> sorted_records) : records_(sorted_records) {}
  // The embedded table of this executable.
  static const AssetStore& embedded();

  // The decompressed bytes under exactly this key ("index.html" and "/index.html" are the same
  // key); nullopt when absent or undecodable. Nothing is cached.
  std::optional<std::string> get(std::string_view key) const;

  struct Resolved {
    std::string key;    // the key that answered, with its leading "/"
    std::string bytes;
  };
  // A request path by the asset protocol's rules: one trailing "/" removed, empty means
  // "index.html"; then the path, the path + ".html", the path + "/index.html", and last the page
  // itself. nullopt only when even "/index.html" is missing.
  std::optional<Resolved> resolve(std::string_view request_path) const;

  std::span<const AssetRecord> records() const { return records_; }

 private:
  const AssetRecord* find(std::string_view key) const;
  std::span<const AssetRecord> records_;
};

}  // namespace quillamar::shell
