#pragma once
// The media of one direct call or one voice-channel session: at most one microphone capture and
// one playback per remote track. The object owns every thread and task of them; end() (or the
// destructor) stops them all and returns only once they are gone and their device streams closed.
//
// Who runs what: a CallMedia is held by its call or voice session and used from that session's
// tasks on the runtime workers. Starting a part never blocks; end() joins every thread it started,
// so the owner runs it on the pool for blocking work, never on a runtime worker or the media
// thread. Nothing it started outlives it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/runtime.hpp"
#include "call_audio/capture.hpp"
#include "call_playback/decode.hpp"

namespace quillamar::call_media {

class CallMedia {
 public:
  using TrackId = uint64_t;

  // Decode tasks run on `ex` (the process runtime when none is given).
  CallMedia();
  explicit CallMedia(boost::asio::any_io_executor ex);
  ~CallMedia() { end(); }
  CallMedia(const CallMedia&) = delete;
  CallMedia& operator=(const CallMedia&) = delete;

  // Starts the microphone into `track`, replacing (and first stopping) an earlier capture.
  void start_capture(std::shared_ptr<call_audio::LocalSampleTrack> track, call_audio::CaptureControl control,
                     call_audio::CaptureSettings settings);
  void stop_capture();

  // From now on remote tracks play through one shared output stream, opened with the output label
  // and prefs path of the first track to come (a voice channel's members all use the same).
  void use_output_mix();
  // Until end(), the media thread handles what is ready once per quantum (base/runtime.hpp): for a
  // voice channel, whose members' packets would otherwise wake it one by one. A call keeps the
  // thread unpaced, so its one stream's packets go on as soon as they come.
  void pace_media_thread();

  // Plays a remote track (decode task and output thread); the id removes it again.
  TrackId add_remote_track(std::shared_ptr<call_playback::RemoteTrack> track, call_playback::PlaybackControl control,
                           std::optional<std::string> output_label, std::optional<std::filesystem::path> prefs_path);
  // Returns once that track's task and thread are gone; false for an unknown id.
  bool remove_remote_track(TrackId id);
  std::size_t remote_tracks() const;

  // Stops everything; later calls do nothing, and nothing can be started after it.
  void end();
  bool ended() const;

 private:
  boost::asio::any_io_executor ex_;
  mutable std::mutex m_;
  bool ended_ = false;
  std::unique_ptr<call_audio::MicCapture> capture_;
  std::map<TrackId, std::unique_ptr<call_playback::RemotePlayback>> playbacks_;
  bool mix_wanted_ = false;
  std::shared_ptr<call_playback::OutputMix> mix_;
  std::unique_ptr<MediaThread::PaceGuard> pace_;
  TrackId next_id_ = 1;
};

}  // namespace quillamar::call_media
