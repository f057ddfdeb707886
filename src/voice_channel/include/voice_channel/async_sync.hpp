#pragma once
// The asynchronous primitives of a voice session: the one wake-up and channel type (glacis's, shared
// by the whole application) and base's reader-writer lock (the session's queues are unbounded
// channels: their pushes never wait).
#include <glacis/util/channel.hpp>

#include "base/async_rw_lock.hpp"

namespace quillamar {
using glacis::util::AsyncChannel;
using glacis::util::Wake;
}  // namespace quillamar
