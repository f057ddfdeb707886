/*
 * Keeps a session's capture, playbacks, optional mix and pace guard behind one mutex. Teardown
 * moves the owning pointers out under the lock and destroys them after releasing it, so a slow
 * join doesn't hold up other callers. The ended_ flag is set and checked under that same lock,
 * which keeps a late start from slipping in behind end().
 */
#include "call_media/call_media.hpp"

#include "base/runtime.hpp"

namespace quillamar::call_media {

CallMedia::CallMedia() : CallMedia(runtime_executor()) {}

CallMedia::CallMedia(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

void CallMedia::start_capture(std::shared_ptr<call_audio::LocalSampleTrack> track, call_audio::CaptureControl control,
                              call_audio::CaptureSettings settings) {
  // Must come before the lock: stop_capture() takes m_ itself, and std::mutex is not recursive.
  stop_capture();
  std::lock_guard lock(m_);
  if (ended_) return;
  capture_ = call_audio::start_mic_capture(std::move(track), std::move(control), std::move(settings));
}

void CallMedia::stop_capture() {
  std::unique_ptr<call_audio::MicCapture> old;
  {
    std::lock_guard lock(m_);
    old = std::move(capture_);
  }
  old.reset();  // joins outside the lock
}

CallMedia::TrackId CallMedia::add_remote_track(std::shared_ptr<call_playback::RemoteTrack> track,
                                               call_playback::PlaybackControl control,
                                               std::optional<std::string> output_label,
                                               std::optional<std::filesystem::path> prefs_path) {
  std::lock_guard lock(m_);
  // Ids count up from 1, so 0 can only mean that the track was refused.
  if (ended_) return 0;
  const TrackId id = next_id_++;
  // Label and path are copied here because the call below moves them. Without use_output_mix()
  // mix_ stays null, and a playback built with a null mix_ keeps it even if a mix is wanted later.
  if (mix_wanted_ && !mix_)
    mix_ = std::make_shared<call_playback::OutputMix>(output_label, prefs_path, control.device_timing);
  playbacks_.emplace(id, std::make_unique<call_playback::RemotePlayback>(std::move(track), std::move(control),
                                                                         std::move(output_label), std::move(prefs_path),
                                                                         ex_, mix_));
  return id;
}

void CallMedia::use_output_mix() {
  std::lock_guard lock(m_);
  mix_wanted_ = true;
}

void CallMedia::pace_media_thread() {
  std::lock_guard lock(m_);
  if (!ended_ && !pace_) pace_ = playback_pool().pace();
}

bool CallMedia::remove_remote_track(TrackId id) {
  std::unique_ptr<call_playback::RemotePlayback> gone;
  {
    std::lock_guard lock(m_);
    auto it = playbacks_.find(id);
    if (it == playbacks_.end()) return false;
    gone = std::move(it->second);
    playbacks_.erase(it);
  }
  gone.reset();
  return true;
}

std::size_t CallMedia::remote_tracks() const {
  std::lock_guard lock(m_);
  return playbacks_.size();
}

// A repeated call, such as the destructor's after an explicit end(), finds only empty members and
// passes through.
void CallMedia::end() {
  std::unique_ptr<call_audio::MicCapture> capture;
  std::map<TrackId, std::unique_ptr<call_playback::RemotePlayback>> playbacks;
  std::shared_ptr<call_playback::OutputMix> mix;
  std::unique_ptr<MediaThread::PaceGuard> pace;
  {
    std::lock_guard lock(m_);
    ended_ = true;
    pace = std::move(pace_);
    capture = std::move(capture_);
    playbacks.swap(playbacks_);
    mix = std::move(mix_);
  }
  // Each owner stops and joins its own parts; the mix's stream closes once its sources are gone.
  if (capture) capture->stop();
  playbacks.clear();
  if (mix) mix->stop();
}

bool CallMedia::ended() const {
  std::lock_guard lock(m_);
  return ended_;
}

}  // namespace quillamar::call_media
