#pragma once
// The asynchronous primitives of a voice session: base's wake-up, channels and reader-writer lock
// (the session's queues are unbounded channels: their pushes never wait).
#include "base/async_rw_lock.hpp"
#include "base/channel.hpp"
