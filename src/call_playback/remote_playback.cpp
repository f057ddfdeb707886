// The owner of one remote track's playback: it starts the decode task on a strand of its own and
// the output thread (or a slot in the shared mix), and stop() waits until both are gone.
#include "call_playback/decode.hpp"

#include <future>
#include <system_error>
#include <thread>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "call_playback/output.hpp"

namespace quillamar::call_playback {
namespace asio = boost::asio;
namespace {

auto log() {
  static auto l = logger("quillamar_lib::call_playback");
  return l;
}

}  // namespace

// The task's state shared by the owner, the task's frame and the final release hops.
struct RemotePlayback::Task {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  DecodeTaskHandle handle;
  std::promise<void> done;
  std::shared_future<void> done_future = done.get_future().share();
  explicit Task(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
};

namespace {

// Lives in the task's frame: when the frame goes, the owner learns that the task is over. The
// cancellation signal must outlive the spawn's completion handler, which runs on the strand after
// the frame is gone (at most one post later): two hops on the strand keep it until then.
struct TaskEndSignal {
  std::shared_ptr<RemotePlayback::Task> task;
  ~TaskEndSignal() {
    if (!task) return;
    auto strand = task->strand;
    task->done.set_value();
    asio::post(strand, [strand, keep = std::move(task)]() mutable {
      asio::post(strand, [keep = std::move(keep)] {});
    });
  }
};

asio::awaitable<void> owned_decode_task(std::shared_ptr<PlaybackSender> sender, std::shared_ptr<RemoteTrack> track,
                                        PlaybackControl control, std::shared_ptr<RemotePlayback::Task> task) {
  TaskEndSignal end{task};
  DecodeTaskHandle handle = task->handle;
  task.reset();
  co_await remote_decode_loop(std::move(sender), std::move(track), std::move(control), std::move(handle));
}

}  // namespace

RemotePlayback::RemotePlayback(std::shared_ptr<RemoteTrack> track, PlaybackControl control,
                               std::optional<std::string> output_label, std::optional<std::filesystem::path> prefs_path,
                               const asio::any_io_executor& ex, std::shared_ptr<OutputMix> mix)
    : task_(std::make_shared<Task>(ex)), mix_(std::move(mix)) {
  auto channel = make_playback_channel(playback_capacity(control.relay_buffer != nullptr));
  if (control.task_slot && control.task_slot_mutex) {
    std::lock_guard lock(*control.task_slot_mutex);
    *control.task_slot = task_->handle;  // the previous playback's owner still ends its task
  }
  spawn(task_->strand, owned_decode_task(channel.sender, std::move(track), control, task_), "quillamar_lib::call_playback",
        task_->cancel.slot());
  if (mix_) mix_slot_ = mix_->add(channel.receiver);
  if (mix_slot_) return;
  try {
    output_ = std::jthread(&playback_output_thread, channel.receiver, control.call_ended, control.session_switched,
                           std::move(output_label), std::move(prefs_path), control.device_timing);
  } catch (const std::system_error& e) {
    log()->warn("[call_playback] output thread: {}", e.what());
  }
}

bool RemotePlayback::decode_running() const {
  return task_ && task_->done_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void RemotePlayback::stop() {
  if (task_) {
    task_->handle.cancel();
    // The signal belongs to the strand's thread of control; emit it there.
    asio::post(task_->strand, [t = task_] { t->cancel.emit(asio::cancellation_type::terminal); });
    task_->done_future.wait();
    task_.reset();
  }
  if (mix_slot_) {
    mix_->remove(*mix_slot_);
    mix_slot_.reset();
  }
  if (output_.joinable()) {
    output_.request_stop();
    output_.join();
  }
}

std::unique_ptr<RemotePlayback> start_remote_playback(std::shared_ptr<RemoteTrack> track, PlaybackControl control,
                                                      std::optional<std::string> output_label,
                                                      std::optional<std::filesystem::path> prefs_path) {
  return std::make_unique<RemotePlayback>(std::move(track), std::move(control), std::move(output_label),
                                          std::move(prefs_path), playback_pool().get_executor());
}

}  // namespace quillamar::call_playback
