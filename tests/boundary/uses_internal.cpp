// Must not build: route.hpp is inside `call` (beside its sources), not among its public headers,
// so a module that links `call` cannot include it. boundary_internal_header_test expects this
// compile to stop at the include.
#include "call/route.hpp"

int quillamar_boundary_internal_check() { return 0; }
