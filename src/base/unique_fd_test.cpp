/*
 * Checks descriptor ownership by asking the kernel whether a raw number is still open after moves,
 * resets, releases and closes. The tests keep the plain number beside its owner, so they can look
 * at it after the owner has let go.
 */
#include "base/unique_fd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <type_traits>
#include <vector>

namespace quillamar {
namespace {

// The kernel reuses the lowest free number, so a closed descriptor reads as closed only until
// something else is opened.
bool is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

static_assert(!std::is_copy_constructible_v<UniqueFd> && !std::is_copy_assignable_v<UniqueFd>);
// With a move that cannot throw, a growing std::vector can relocate its owners without risking a
// half-moved state.
static_assert(std::is_nothrow_move_constructible_v<UniqueFd> && std::is_nothrow_move_assignable_v<UniqueFd>);

TEST(UniqueFd, ClosesExactlyOnceWhateverPathItTakes) {
  int a = open_null();
  ASSERT_TRUE(is_open(a));
  { UniqueFd owner(a); }
  EXPECT_FALSE(is_open(a)) << "closed when the owner goes";

  int b = open_null();
  UniqueFd first(b);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), b);
  first = UniqueFd();  // the moved-from owner must not close b
  EXPECT_TRUE(is_open(b));

  int c = open_null();
  UniqueFd third(c);
  third = std::move(second);  // c is closed, b moves over
  EXPECT_FALSE(is_open(c));
  EXPECT_TRUE(is_open(b));
  third = std::move(third);  // self-move keeps the descriptor
  EXPECT_TRUE(is_open(b));
  EXPECT_EQ(third.get(), b);

  int d = open_null();
  // Replacing the descriptor closes the one held before, here b.
  third.reset(d);
  EXPECT_FALSE(is_open(b));
  EXPECT_TRUE(is_open(d));
  third.reset(d);  // the same number again is not closed under itself
  EXPECT_TRUE(is_open(d));

  // release gives up ownership without closing, so the test must close e itself.
  int e = third.release();
  EXPECT_EQ(e, d);
  EXPECT_FALSE(third.valid());
  third.reset();
  EXPECT_TRUE(is_open(e)) << "released: no longer ours to close";
  ::close(e);
}

TEST(UniqueFd, CloseReportsAndForgets) {
  int a = open_null();
  UniqueFd owner(a);
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(owner.close(), 0) << "nothing held: nothing to report";

  // Nothing has been opened since a was closed, so its number is still free and close fails with
  // EBADF; the owner forgets it all the same.
  UniqueFd stale(a);  // already closed behind the owner's back
  EXPECT_EQ(stale.close(), EBADF);
  EXPECT_FALSE(stale.valid());
}

TEST(UniqueFd, OwnersInAGrowingVectorKeepTheirDescriptors) {
  std::vector<UniqueFd> fds;
  std::vector<int> raw;
  for (int i = 0; i < 32; ++i) {  // reallocation moves every owner
    raw.push_back(open_null());
    fds.emplace_back(raw.back());
  }
  for (int fd : raw) EXPECT_TRUE(is_open(fd));
  fds.clear();
  for (int fd : raw) EXPECT_FALSE(is_open(fd));
}

}  // namespace
}  // namespace quillamar
