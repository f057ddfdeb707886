#include <cstdio>
#include <cstdlib>

#include "shell/run.hpp"

int main(int argc, char** argv) {
  quillamar::shell::run(argc, argv);
  // Command and runtime threads may still be inside a long request; the process ends here
  // without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
