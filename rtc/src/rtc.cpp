// The stack's library target always has this one source, so it links before any layer exists.
namespace rtc {}
