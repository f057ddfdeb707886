/*
 * Answers sample format names and sizes by table, and keeps the process-wide host behind a mutex,
 * making it on the first request that finds none.
 */
#include "audio_device/audio_device.hpp"

#include <mutex>

namespace quillamar::audio_device {

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

std::size_t format_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: case SampleFormat::U8: return 1;
    case SampleFormat::I16: case SampleFormat::U16: return 2;
    case SampleFormat::I32: case SampleFormat::U32: case SampleFormat::F32: return 4;
    case SampleFormat::I64: case SampleFormat::U64: case SampleFormat::F64: return 8;
  }
  // Reached by a value outside the enumerators; 1 rather than 0 keeps a division by the size
  // defined.
  return 1;
}

namespace {
std::mutex g_host_mutex;
std::shared_ptr<Host> g_host;
}  // namespace

std::shared_ptr<Host> host() {
  std::lock_guard lock(g_host_mutex);
  // Creating the host under the lock stops two first callers from each making one.
  if (!g_host) g_host = make_pulse_host();
  return g_host;
}

// Callers that already hold the old host keep using it.
void set_host(std::shared_ptr<Host> h) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(h);
}

}  // namespace quillamar::audio_device
