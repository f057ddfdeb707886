#pragma once
// Showing a page image in the default browser: the image is put behind a one-shot HTTP server on
// the loopback interface, at an unguessable path, and the system opens that address.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "base/command.hpp"
#include "base/result.hpp"

namespace quillamar {

inline constexpr std::chrono::milliseconds kImageServerDeadline{120'000};
// A connection that has not sent its whole request head by then is closed.
inline constexpr std::chrono::milliseconds kImageServerHeadTimeout{5'000};
// Connections held open at once; a new one beyond them takes the place of the oldest still idle.
inline constexpr size_t kImageServerConnections = 16;

// True for the raster image types the server agrees to serve (no SVG: it can carry script).
bool is_servable_image_type(std::string_view media_type);

// Owns the threads of the image servers it started. stop() (and the destructor) closes every
// server still waiting, connections included, and joins its thread; a finished server's thread is
// joined by the next serve(). After stop() nothing more is served.
class ImageServers {
 public:
  ImageServers();
  ImageServers(const ImageServers&) = delete;
  ImageServers& operator=(const ImageServers&) = delete;
  ~ImageServers();

  Result<std::string> serve(std::string media_type, std::string bytes,
                            std::chrono::milliseconds deadline = kImageServerDeadline);
  void stop();
  // Threads not yet joined (tests).
  size_t threads() const;

 private:
  struct Running;
  void reap_finished_locked();
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::list<std::unique_ptr<Running>> running_;
};

// The process's owner; the application's shutdown stops it.
ImageServers& image_servers();

// Listens on 127.0.0.1 with a system-chosen port and answers the image to the first GET of
// its random path, then closes. Other requests get 404, and a HEAD of the path its headers; both
// leave the answer unused. Without the
// right request within `deadline` the server closes by itself. Answers the image address.
// Errors: "Serveris: {}" when it cannot listen. Runs under image_servers().
Result<std::string> serve_image_once(std::string media_type, std::string bytes,
                                     std::chrono::milliseconds deadline = kImageServerDeadline);

// Command `open_image_in_browser` ("dataUrl").
boost::asio::awaitable<CommandResult> cmd_open_image_in_browser(Invocation inv);

}  // namespace quillamar
