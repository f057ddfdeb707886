#pragma once
// The bridge between the public face (include/glacis/) and the internals it wraps. glacis's own
// sources and tests use it to get from a public handle to the internal object and back.
#include <memory>
#include <optional>

#include <glacis/agent.hpp>

#include "agent/agent.hpp"
#include "util/async.hpp"

namespace glacis::detail {

struct CancelSend {
  util::Sender<util::Unit> tx;
};
struct CancelRecv {
  util::Receiver<util::Unit> rx;
  std::optional<util::Sender<util::Unit>> never;  // keeps a token that never fires open
};

struct FaceAccess {
  static const std::shared_ptr<IceAgent>& agent(const Agent& a) { return a.impl_; }
  static std::shared_ptr<Agent> wrap(std::shared_ptr<IceAgent> a) { return std::shared_ptr<Agent>(new Agent(std::move(a))); }
  static const std::shared_ptr<IceConn>& conn(const Connection& c) { return c.conn_; }
  static Connection wrap(std::shared_ptr<IceConn> c, std::weak_ptr<const AgentState> st) {
    return Connection(std::move(c), std::move(st));
  }
  static util::Receiver<util::Unit> receiver(const CancelToken& t) { return t.c_->rx; }
  static Canceller canceller(std::shared_ptr<CancelSend> s) {
    Canceller c;
    c.c_ = std::move(s);
    return c;
  }
  static CancelToken token(std::shared_ptr<CancelRecv> r) {
    CancelToken t;
    t.c_ = std::move(r);
    return t;
  }
};

}  // namespace glacis::detail
