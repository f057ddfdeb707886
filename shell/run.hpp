#pragma once
namespace quillamar::shell {
// Builds, configures and runs the application; returns when the main window has closed.
// A second launch hands over to the running instance and exits with status 0 from in here.
void run(int argc, char** argv);
}  // namespace quillamar::shell
