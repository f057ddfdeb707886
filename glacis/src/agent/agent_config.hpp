#pragma once
// The agent's configuration record is part of the public face (<glacis/config.hpp>); this include
// path stays for glacis's own sources, with the internal types the record refers to.
#include <glacis/config.hpp>

#include "candidate/candidate.hpp"
#include "mdns/mdns.hpp"
#include "net/net.hpp"
#include "url/url.hpp"
#include "util/ice_error.hpp"
#include "agent/interfaces.hpp"
