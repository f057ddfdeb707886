// A 100 MiB channel upload to the stand-in service on loopback, ours beside curl's: the same
// multipart form (author, text, image_filename, file) with the same bearer token to the same
// endpoint. Each upload runs in a process of its own (ours re-executes this program), so both
// figures are whole-process peak resident memory as wait4 reports it, with the wall time of the
// upload; the file is streamed from disk, so the peak should stay far below the file size.
//   net_upload_rss_bench [runs, default 3]
// Needs node on PATH (the stand-in service) and the curl program. Exits non-zero when an upload fails.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../tests/standin/standin.hpp"
#include "../common/compare.hpp"
#include "lib/upload.hpp"

extern char** environ;
namespace fs = std::filesystem;
using namespace quillamar;

namespace {

constexpr const char* kToken = "standin-token";

struct ChildFigures {
  bool ok = false;
  double secs = 0;
  long peak_kib = 0;
};

// Runs argv to its end; its own peak RSS from wait4 and its wall time.
ChildFigures run_child(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ChildFigures f;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
    return f;
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  f.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.peak_kib = ru.ru_maxrss;
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!f.ok) std::fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
  return f;
}

// Our side, in the child: one upload, exit 0 when the service took the whole file.
int upload_once(const std::string& base, const std::string& file) {
  auto r = post_message_with_file({base, kToken}, {"s1", "c1", "bench", "", file, "big.bin"});
  if (!r || (*r).value("ok", false) != true || (*r).value("file_size", 0ull) != kChannelUploadLimit) {
    std::fprintf(stderr, "upload failed: %s\n", r ? r->dump().c_str() : r.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--upload") return upload_once(argv[2], argv[3]);
  const int runs = bench::runs_from_args(argc, argv, 3);
  testing::Standin svc;
  fs::path file = fs::temp_directory_path() / ("net_upload_bench_" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (uint64_t written = 0; written < kChannelUploadLimit; written += block.size()) out.write(block.data(), block.size());
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string url = svc.base() + "/api/servers/s1/channels/c1/messages";
  bool ok = true;
  std::vector<double> ours_secs, peer_secs;
  auto ours = [&] {
    auto f = run_child({self, "--upload", svc.base(), file.string()});
    ok = ok && f.ok;
    ours_secs.push_back(f.secs);
    return double(f.peak_kib) / 1024.0;
  };
  auto curl = [&] {
    auto f = run_child({"curl", "-sS", "--fail", "-o", "/dev/null", "-H", std::string("Authorization: Bearer ") + kToken,
                        "-F", "author=bench", "-F", "text=", "-F", "image_filename=big.bin", "-F",
                        "file=@" + file.string() + ";type=application/octet-stream;filename=big.bin", url});
    ok = ok && f.ok;
    peer_secs.push_back(f.secs);
    return double(f.peak_kib) / 1024.0;
  };
  auto rss = bench::compare("upload of " + std::to_string(kChannelUploadLimit) + " bytes: peak RSS of the uploading process",
                            "MiB", runs, "post_message_with_file", ours, "curl -F file=@…", curl);
  fs::remove(file);
  rss.print(1);
  bench::Comparison wall{"the same uploads: wall time", "s", {"post_message_with_file", ours_secs}, {"curl -F file=@…", peer_secs}};
  wall.print(2);
  return ok ? 0 : 1;
}
