/*
 * Sets up logging for the process: builds the sinks, installs them, and then routes Qt's messages
 * into the same loggers. A log file that cannot be opened leaves standard output as the single
 * sink.
 */
#include "shell/log_plugin.hpp"

#include <QString>
#include <QtGlobal>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/log.hpp"
#include "known_folders/known_folders.hpp"

namespace quillamar::shell {
namespace {

constexpr std::size_t kLogFileLimit = 40000;

void qt_messages(QtMsgType type, const QMessageLogContext&, const QString& text) {
  static auto lg = logger("quillamar_shell::qt");
  const std::string t = text.toStdString();
  switch (type) {
    case QtDebugMsg: lg->debug("[qt] {}", t); break;
    case QtInfoMsg: lg->info("[qt] {}", t); break;
    case QtWarningMsg: lg->warn("[qt] {}", t); break;
    case QtCriticalMsg:
    case QtFatalMsg: lg->error("[qt] {}", t); break;
  }
}

}  // namespace

void install_log_plugin() {
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_color_sink_mt>()};
  std::string problem;
  try {
    sinks.push_back(private_rotating_file_sink(known_folders::app_log_dir(), "quillamar.log", kLogFileLimit, 1));
  } catch (const std::exception& e) {
    // Kept for later, because a warning logged here would come before the sinks are installed.
    problem = e.what();
  }
  for (auto& s : sinks) s->set_level(spdlog::level::trace);
  set_log_sinks(std::move(sinks));
  // Records from info upwards are flushed at once; debug and trace records may wait up to a
  // second.
  spdlog::flush_on(spdlog::level::info);
  spdlog::flush_every(std::chrono::seconds(1));
  qInstallMessageHandler(qt_messages);
  if (!problem.empty()) logger("quillamar_shell::log")->warn("[log] no log file: {}", problem);
}

}  // namespace quillamar::shell
