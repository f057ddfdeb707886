// Peak resident memory of a 100 MiB channel upload to the stand-in service on loopback.
// Prints the figures; exits non-zero when the upload fails. The file is streamed from disk, so
// the peak should stay far below the file size.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../../tests/standin/standin.hpp"
#include "lib/upload.hpp"

namespace fs = std::filesystem;
using namespace quillamar;

static long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int main() {
  testing::Standin svc;
  fs::path file = fs::temp_directory_path() / ("net_upload_bench_" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (uint64_t written = 0; written < kChannelUploadLimit; written += block.size()) out.write(block.data(), block.size());
  }
  long before = peak_rss_kib();
  auto start = std::chrono::steady_clock::now();
  auto r = post_message_with_file({svc.base(), "standin-token"}, {"s1", "c1", "bench", "", file.string(), "big.bin"});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long after = peak_rss_kib();
  fs::remove(file);
  if (!r || (*r).value("ok", false) != true || (*r).value("file_size", 0ull) != kChannelUploadLimit) {
    std::fprintf(stderr, "upload failed: %s\n", r ? r->dump().c_str() : r.error().c_str());
    return 1;
  }
  std::printf("upload of %llu bytes: %.2f s (%.0f MiB/s)\n", static_cast<unsigned long long>(kChannelUploadLimit), secs,
              kChannelUploadLimit / 1048576.0 / secs);
  std::printf("peak RSS before: %ld KiB, after: %ld KiB, growth: %ld KiB\n", before, after, after - before);
  return 0;
}
