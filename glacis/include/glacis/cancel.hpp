#pragma once
// Cancelling a dial or accept that waits for its first selected pair. make_cancel gives the two
// ends: the Canceller stays with the caller, the CancelToken goes to dial/accept. The wait ends
// with ErrCanceledByCaller when cancel() is called or when the last copy of the Canceller goes away.
#include <memory>
#include <utility>

namespace glacis {

namespace detail {
struct FaceAccess;
struct CancelSend;
struct CancelRecv;
}  // namespace detail

class Canceller {
 public:
  // Fires the token; later calls change nothing.
  void cancel();

 private:
  friend struct detail::FaceAccess;
  std::shared_ptr<detail::CancelSend> c_;
};

class CancelToken {
 public:
  // A token that never fires.
  CancelToken();

 private:
  friend struct detail::FaceAccess;
  std::shared_ptr<detail::CancelRecv> c_;
};

std::pair<Canceller, CancelToken> make_cancel();

}  // namespace glacis
