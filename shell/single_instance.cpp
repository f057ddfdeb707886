/*
 * Passes a later launch's arguments and working directory to the running instance over a local
 * socket in a per-user folder. Call forward_to_running() first and listen() only when it returns
 * false, because listen() takes a socket file that blocks it for a stale one and removes it. A
 * message is one line of JSON, answered with "ok" after the callback has run. With an empty
 * `path_` both calls return false.
 */
#include "shell/single_instance.hpp"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/result.hpp"

namespace quillamar::shell {
namespace {

auto log() { return logger("quillamar_shell::single_instance"); }

std::string runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg && std::filesystem::is_directory(xdg)) return xdg;
  // No per-user runtime folder: a private one under /tmp, refused when someone else owns it.
  std::string dir = "/tmp/com.quillamar.app-" + std::to_string(getuid());
  mkdir(dir.c_str(), 0700);
  struct stat st {};
  // The result of mkdir() is not needed, since the folder may exist already; this test decides.
  // lstat() does not follow a symbolic link, so a link fails S_ISDIR, and mode 0755 fails because
  // 0755 & 077 is 055.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return {};
  return dir;
}

}  // namespace

SingleInstance::SingleInstance(std::string identifier, QObject* parent) : QObject(parent) {
  std::string dir = runtime_dir();
  if (!dir.empty()) path_ = dir + "/" + identifier + ".instance";
}

bool SingleInstance::forward_to_running(const std::vector<std::string>& args, const std::string& cwd) {
  if (path_.empty()) return false;
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(path_));
  if (!socket.waitForConnected(1000)) return false;
  Json msg = {{"args", args}, {"cwd", cwd}};
  // dump() escapes line breaks inside strings, so the final "\n" is the only one and marks the end
  // of the message. With `replace`, arguments that are not valid UTF-8 are altered instead of
  // making dump() throw.
  socket.write(QByteArray::fromStdString(msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"));
  if (!socket.waitForBytesWritten(2000)) return false;
  // The running side answers once it has brought its window forward.
  socket.waitForReadyRead(3000);
  // True even if no answer came in 3 s, because the message has already been written.
  return true;
}

bool SingleInstance::listen(SecondLaunch on_launch) {
  if (path_.empty()) {
    log()->warn("[single_instance] no private runtime folder; a second launch will start a second instance");
    return false;
  }
  on_launch_ = std::move(on_launch);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString name = QString::fromStdString(path_);
  if (!server_->listen(name)) {
    // Nobody answered on it (forward_to_running failed), so the socket file is stale.
    QLocalServer::removeServer(name);
    if (!server_->listen(name)) {
      log()->warn("[single_instance] cannot listen on {}: {}", path_, server_->errorString().toStdString());
      return false;
    }
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QLocalSocket::readyRead, this, [this, s] {
        // readyRead can arrive with part of a line; the bytes stay buffered until the rest comes,
        // up to 1 MiB.
        if (!s->canReadLine()) {
          if (s->bytesAvailable() > 1 << 20) s->abort();  // not one of ours
          return;
        }
        Json msg = parse_json_value(s->readLine().toStdString());
        std::vector<std::string> args;
        std::string cwd;
        // Entries that are not strings are skipped. A message that is not an object leaves both
        // values empty, and the callback still runs.
        if (msg.is_object()) {
          if (auto a = msg.find("args"); a != msg.end() && a->is_array())
            for (const auto& v : *a)
              if (v.is_string()) args.push_back(v.get<std::string>());
          if (auto c = msg.find("cwd"); c != msg.end() && c->is_string()) cwd = c->get<std::string>();
        }
        if (on_launch_) on_launch_(args, cwd);
        s->write("ok\n");
        s->flush();
        // Closing leads to the `disconnected` signal, which deletes the socket.
        s->disconnectFromServer();
      });
    }
  });
  return true;
}

// Does nothing if listen() never created a server.
void SingleInstance::release() {
  if (server_) server_->close();
}

}  // namespace quillamar::shell
