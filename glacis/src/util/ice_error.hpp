#pragma once
// IceError is part of the public face; the internal include path stays for glacis's own sources.
#include <glacis/error.hpp>
