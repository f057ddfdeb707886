#include "thread_priority/realtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include <dbus/dbus.h>

namespace quillamar::realtime {
namespace {

constexpr int kPriority = 10;

std::optional<Backend>& backend() {
  static std::optional<Backend> b;
  return b;
}

bool rtkit_make_realtime(pid_t tid, int priority) {
  // Several audio threads may start at once. libdbus sets up its global locks on first use behind
  // its own uninstrumented flag; doing that once here, before any thread touches the bus, orders
  // the set-up before every later use.
  static std::once_flag dbus_threads;
  std::call_once(dbus_threads, [] { dbus_threads_init_default(); });
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
  if (!bus) {
    dbus_error_free(&err);
    return false;
  }
  // rtkit only grants real-time to processes that bound the CPU time a real-time thread may use
  // without sleeping; set only when rtkit can be asked at all (the SCHED_FIFO path needs none).
  struct rlimit rl;
  if (getrlimit(RLIMIT_RTTIME, &rl) == 0 && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > 200000)) {
    rl.rlim_cur = rl.rlim_max = 200000;
    setrlimit(RLIMIT_RTTIME, &rl);
  }
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  bool ok = false;
  if (DBusMessage* msg = dbus_message_new_method_call("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                                      "org.freedesktop.RealtimeKit1", "MakeThreadRealtime")) {
    dbus_uint64_t thread = static_cast<dbus_uint64_t>(tid);
    dbus_uint32_t prio = static_cast<dbus_uint32_t>(priority);
    if (dbus_message_append_args(msg, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &prio, DBUS_TYPE_INVALID)) {
      if (DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, msg, 1000, &err)) {
        ok = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
        dbus_message_unref(reply);
      }
    }
    dbus_message_unref(msg);
  }
  dbus_error_free(&err);
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return ok;
}

std::optional<Registration> system_enter() {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (rtkit_make_realtime(tid, kPriority)) return Registration{Method::Rtkit, kPriority};
  sched_param sp{};
  sp.sched_priority = kPriority;
  // As rtkit does: a thread this one starts (a file watcher, a pool) begins with ordinary
  // scheduling rather than inheriting real time it has no bound for.
  if (sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) == 0) return Registration{Method::SchedFifo, kPriority};
  return std::nullopt;
}

void system_leave(const Registration&) {
  sched_param sp{};
  sp.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
}

bool system_raise() {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -10) == 0;
}

}  // namespace

std::optional<Registration> enter_realtime() { return backend() ? backend()->enter() : system_enter(); }
void leave_realtime(const Registration& r) { backend() ? backend()->leave(r) : system_leave(r); }
bool raise_nice() { return backend() ? backend()->raise() : system_raise(); }
void set_backend(std::optional<Backend> b) { backend() = std::move(b); }

}  // namespace quillamar::realtime
