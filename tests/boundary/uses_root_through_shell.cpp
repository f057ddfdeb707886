// Must not build: the shell's libraries carry no include path to the project root, so a source
// linking them cannot reach another folder's files by their path from the root.
// boundary_shell_root_test expects this compile to stop at the include.
#include "src/call/route.hpp"

int quillamar_boundary_shell_root_check() { return 0; }
