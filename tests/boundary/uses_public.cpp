// Built with the tests: a module that links `call` reaches its public header by path.
#include "call/call_commands.hpp"

int quillamar_boundary_public_check() { return 0; }
