#pragma once
// One running instance per user: the first launch listens on a local socket; a later launch hands
// its arguments and working directory to it and exits.
#include <QObject>

#include <functional>
#include <string>
#include <vector>

class QLocalServer;

namespace quillamar::shell {

using SecondLaunch = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(std::string identifier, QObject* parent = nullptr);
  // The socket path: under $XDG_RUNTIME_DIR, else a 0700 folder of this user under /tmp.
  std::string socket_path() const { return path_; }
  // True when a running instance took the arguments (this process should exit with status 0).
  bool forward_to_running(const std::vector<std::string>& args, const std::string& cwd);
  // Starts listening; `on_launch` runs on the GUI thread for each later launch.
  bool listen(SecondLaunch on_launch);
  // Gives the name up (before a restart starts the new process).
  void release();

 private:
  std::string path_;
  QLocalServer* server_ = nullptr;
  SecondLaunch on_launch_;
};

}  // namespace quillamar::shell
