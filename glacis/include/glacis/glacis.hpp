#pragma once
// The whole public face of glacis.
#include <glacis/agent.hpp>
#include <glacis/cancel.hpp>
#include <glacis/candidate.hpp>
#include <glacis/config.hpp>
#include <glacis/connection.hpp>
#include <glacis/error.hpp>
#include <glacis/state.hpp>
#include <glacis/stats.hpp>
#include <glacis/url.hpp>
