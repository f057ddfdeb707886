#pragma once
// Tests start their tasks with this completion token: an exception escaping a task fails the test
// instead of vanishing.
#include <exception>

#include <gtest/gtest.h>

namespace glacis::test_support {

inline auto fail_on_exception() {
  return [](std::exception_ptr e, auto&&...) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      ADD_FAILURE() << "task ended by an exception: " << x.what();
    } catch (...) {
      ADD_FAILURE() << "task ended by an exception of unknown type";
    }
  };
}

}  // namespace glacis::test_support
