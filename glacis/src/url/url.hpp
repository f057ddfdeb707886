#pragma once
// Server URLs are part of the public face (the configuration carries them); the internal include
// path stays for glacis's own sources.
#include <glacis/url.hpp>
