/*
 * Runs the shell, flushes open output streams and returns 0.
 */
#include <cstdio>

#include "shell/run.hpp"

int main(int argc, char** argv) {
  quillamar::shell::run(argc, argv);
  std::fflush(nullptr);
  return 0;
}
