#pragma once
// Agent: one ICE agent (RFC 8445) for the WebRTC stack. Made from an IceAgentConfig by create; it
// gathers local candidates (reported to the candidate handler), takes the peer's candidates, runs
// the connectivity checks of its role once dial (controlling) or accept (controlled) is called, and
// hands out the Connection over the selected pair. Every operation answers success or one IceError.
//
// Handlers are asynchronous; each call is awaited before the next event of its kind is delivered,
// and they run on the agent's executor. Install the candidate handler before gather_candidates, the
// state and pair handlers before dial or accept.
//
// Who runs what. Every function may be called from any thread; the agent's tasks (gathering, checks,
// keepalives, the read loops of its sockets) run on the executor of its configuration, normally the
// application's Asio worker pool, and are started and stopped by the agent itself. The caller owns
// the Agent through its shared_ptr; the agent owns its sockets, candidates and tasks, and close()
// (or dropping the last reference) cancels the tasks and waits until they have ended. A Connection
// is owned by whoever holds it and outlives nothing of the agent it needs. Operations wait only on
// the network, timers and the agent's own tasks, each wait cancellable (a CancelToken, close());
// locks are held only for short copies, never across a wait or a handler call. Nothing here blocks
// a thread, sleeps, does file I/O or touches a device, and no handler is called under a lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <glacis/cancel.hpp>
#include <glacis/candidate.hpp>
#include <glacis/config.hpp>
#include <glacis/connection.hpp>
#include <glacis/error.hpp>
#include <glacis/state.hpp>
#include <glacis/stats.hpp>

namespace glacis {

class IceAgent;

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

struct SelectedPair {
  std::shared_ptr<Candidate> local;
  std::shared_ptr<Candidate> remote;
  bool nominated = false;
};

class Agent {
 public:
  using StateHandler = std::function<boost::asio::awaitable<void>(ConnectionState)>;
  // A new local candidate, or none once gathering has ended.
  using CandidateHandler = std::function<boost::asio::awaitable<void>(std::optional<std::shared_ptr<Candidate>>)>;
  // The local and the remote candidate of a newly selected pair.
  using PairHandler =
      std::function<boost::asio::awaitable<void>(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote)>;

  // Checks the configuration, opens the mDNS connection (unless Disabled), starts the event delivery
  // and installs the local credentials (random ones when the configuration has none).
  static boost::asio::awaitable<IceResult<std::shared_ptr<Agent>>> create(IceAgentConfig cfg);

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // An empty handler uninstalls the one in place.
  void on_connection_state_change(StateHandler h);
  void on_candidate(CandidateHandler h);
  void on_selected_pair_change(PairHandler h);

  // Starts gathering as a task: ErrMultipleGatherAttempted unless the gathering state is New,
  // ErrNoOnCandidateHandler without a candidate handler.
  IceResult<void> gather_candidates();
  boost::asio::awaitable<std::vector<std::shared_ptr<Candidate>>> local_candidates();
  // Files a peer's candidate in the background (".local" host names are resolved first, unless
  // mDNS is Disabled: then the candidate is dropped); TCP active candidates are ignored. A candidate
  // of another agent is filed as a copy parsed from its line.
  IceResult<void> accept_remote_candidate(std::shared_ptr<Candidate> c);

  boost::asio::awaitable<IceResult<void>> set_remote_credentials(std::string ufrag, std::string pwd);
  boost::asio::awaitable<IceCredentials> local_credentials();
  boost::asio::awaitable<IceCredentials> remote_credentials();
  // New local credentials (random for empty texts; ufrag ≥ 3, pwd ≥ 16 characters), every candidate
  // and pair dropped, gathering back to New. ErrRestartWhenGathering while gathering.
  boost::asio::awaitable<IceResult<void>> restart(std::string ufrag = {}, std::string pwd = {});
  // Ends every task of the agent; ErrClosed when already closed.
  boost::asio::awaitable<IceResult<void>> close();

  // Start the checks in the controlling (dial) or controlled (accept) role and wait for the first
  // selected pair: ErrCanceledByCaller when `cancel` fires, ErrClosed when the agent is closed
  // meanwhile.
  boost::asio::awaitable<IceResult<Connection>> dial(CancelToken cancel, std::string remote_ufrag,
                                                     std::string remote_pwd);
  boost::asio::awaitable<IceResult<Connection>> accept(CancelToken cancel, std::string remote_ufrag,
                                                       std::string remote_pwd);

  ConnectionState connection_state() const;
  GatheringState gathering_state() const;
  std::uint64_t bytes_sent() const;
  std::uint64_t bytes_received() const;
  std::optional<SelectedPair> selected_pair() const;

  boost::asio::awaitable<std::vector<CandidatePairStats>> candidate_pair_stats();
  boost::asio::awaitable<std::vector<CandidateStats>> local_candidate_stats();
  boost::asio::awaitable<std::vector<CandidateStats>> remote_candidate_stats();

 private:
  friend struct detail::FaceAccess;
  explicit Agent(std::shared_ptr<IceAgent> impl);
  std::shared_ptr<IceAgent> impl_;
};

}  // namespace glacis
