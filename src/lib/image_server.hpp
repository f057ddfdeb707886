#pragma once
// Showing a page image in the default browser: the image is put behind a one-shot HTTP server on
// the loopback interface, at an unguessable path, and the system opens that address.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/command.hpp"
#include "base/result.hpp"

namespace quillamar {

inline constexpr std::chrono::milliseconds kImageServerDeadline{120'000};

// True for the raster image types the server agrees to serve (no SVG: it can carry script).
bool is_servable_image_type(std::string_view media_type);

// Listens on 127.0.0.1 with a system-chosen port and answers the image to the first request for
// its random path, then closes. Other requests get 404 and leave the answer unused. Without the
// right request within `deadline` the server closes by itself. Answers the image address.
// Errors: "Serveris: {}" when it cannot listen.
Result<std::string> serve_image_once(std::string media_type, std::string bytes,
                                     std::chrono::milliseconds deadline = kImageServerDeadline);

// Command `open_image_in_browser` ("dataUrl").
boost::asio::awaitable<Result<Json>> cmd_open_image_in_browser(Invocation inv);

}  // namespace quillamar
