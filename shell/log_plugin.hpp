#pragma once
namespace quillamar::shell {
// Every record down to trace goes to standard output and to a log file in the application's log
// folder (rotating at 40,000 bytes); Qt's own messages join them.
void install_log_plugin();
}  // namespace quillamar::shell
