#pragma once
// The desktop shell: the only code that includes Qt. Who runs what: run() owns the event loop on
// the GUI thread, which carries the window, the web view, the asset scheme, the bridge transport,
// the hot key and the second-launch callback, and never waits for a lock or the network; commands
// go to the command thread or the runtime workers, and their answers and events come back posted to
// the GUI thread. The shell owns the window, the bridge and the Shell object the core sees; when
// the window closes it hangs up the call and the voice channel, stops the bridge and the background
// work under one deadline, and joins the runtime's pools last.
namespace quillamar::shell {
// Builds, configures and runs the application; returns when the main window has closed.
// A second launch hands over to the running instance and exits with status 0 from in here.
void run(int argc, char** argv);
}  // namespace quillamar::shell
