/*
 * Runs the window and system commands by name through invoke, with a FakeShell in place of the
 * real one. The fake records window calls, opened addresses and revealed paths, and can be told to
 * fail. The tests compare both the command's answer and what reached the shell, so a refusal is
 * also checked for having no effect.
 */
#include "window_commands.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/fake_shell.hpp"
#include "lib/testing/invoke.hpp"
#include "base/testing/temp_home.hpp"

namespace quillamar {
namespace {

using testing::FakeShell;
using testing::invoke;

// The same command is sent twice on purpose: the fake window remembers being maximized, so the
// second call must restore it. The recorded list also shows that the state is queried before each
// change.
TEST(WindowCommands, DriveTheMainWindow) {
  auto shell = std::make_shared<FakeShell>();
  EXPECT_EQ(invoke("window_maximize", Json::object(), shell).result, Json(nullptr));
  EXPECT_EQ(invoke("window_maximize", Json::object(), shell).result, Json(nullptr));
  EXPECT_EQ(invoke("window_minimize", Json::object(), shell).result, Json(nullptr));
  EXPECT_EQ(invoke("window_close", Json::object(), shell).result, Json(nullptr));
  EXPECT_EQ(shell->main->calls(), (std::vector<std::string>{"is_maximized", "maximize", "is_maximized", "unmaximize",
                                                            "minimize", "close"}));
  // The operations named here fail from now on, and their error text must come back unchanged.
  shell->main->failing = {"is_maximized", "close"};
  EXPECT_EQ(invoke("window_maximize", Json::object(), shell).result, fail("fake is_maximized failed"));
  EXPECT_EQ(invoke("window_close", Json::object(), shell).result, fail("fake close failed"));
  EXPECT_EQ(invoke("get_app_version", Json::object(), shell).result, Json("0.4.68"));

  // Without a main window the three window commands must give the lookup error.
  shell->main = nullptr;
  for (const char* cmd : {"window_close", "window_minimize", "window_maximize"})
    EXPECT_EQ(invoke(cmd, Json::object(), shell).result, fail("Langas nerastas")) << cmd;
}

TEST(OpenUrlInBrowser, OnlyWebMailAndPhoneAddresses) {
  auto shell = std::make_shared<FakeShell>();
  // The expected list below shows that outer spaces are dropped while the upper-case scheme is
  // passed on as typed.
  for (const char* ok : {"  https://example.com/a?b  ", "HTTP://x", "mailto:a@b.c", "tel:+37060000000"})
    EXPECT_EQ(invoke("open_url_in_browser", Json{{"url", ok}}, shell).result, Json(nullptr)) << ok;
  EXPECT_EQ(shell->opened_urls(),
            (std::vector<std::string>{"https://example.com/a?b", "HTTP://x", "mailto:a@b.c", "tel:+37060000000"}));
  // The first three have a scheme that is not on the list, the next two have no colon at all, and
  // the last has an allowed scheme but a line feed inside. Both refusal texts share the prefix
  // checked below.
  for (const char* refused : {"ms-settings:privacy-webcam", "file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm",
                              "", "https://x/\na"}) {
    auto r = invoke("open_url_in_browser", Json{{"url", refused}}, shell).result;
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_TRUE(r.error().starts_with("Adreso atidaryti negalima")) << r.error();
  }
  EXPECT_EQ(shell->opened_urls().size(), 4u) << "nothing refused reached the opener";
  // An error from the opener itself is passed on without a prefix, unlike the reveal error in the
  // next test.
  shell->open_url_result = fail("no handler");
  EXPECT_EQ(invoke("open_url_in_browser", Json{{"url", "https://x"}}, shell).result, fail("no handler"));
}

TEST(OpenFolderContaining, RevealsTheCanonicalPath) {
  testing::TempHome home;
  auto shell = std::make_shared<FakeShell>();
  auto dir = home.root() / "a dir";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f.txt") << "x";
  // Goes out of the directory and back in, so the path is valid but not canonical.
  auto via_dots = (home.root() / "a dir" / ".." / "a dir" / "f.txt").string();
  EXPECT_EQ(invoke("open_folder_containing", Json{{"path", via_dots}}, shell).result, Json(nullptr));
  EXPECT_EQ(invoke("open_folder_containing", Json{{"path", dir.string()}}, shell).result, Json(nullptr));
  // The expected paths are made canonical too, because the temporary root may itself lie behind a
  // symbolic link. A directory is revealed as itself, not as its parent.
  EXPECT_EQ(shell->revealed(), (std::vector<std::filesystem::path>{std::filesystem::canonical(dir / "f.txt"),
                                                                   std::filesystem::canonical(dir)}));
  EXPECT_EQ(invoke("open_folder_containing", Json{{"path", (dir / "missing").string()}}, shell).result,
            fail("Failas nerastas"));
  EXPECT_EQ(invoke("open_folder_containing", Json{{"path", ""}}, shell).result, fail("Failas nerastas"));
  // Still the two from above: the missing and the empty path never reached the shell.
  EXPECT_EQ(shell->revealed().size(), 2u);
  shell->reveal_result = fail("no file manager");
  EXPECT_EQ(invoke("open_folder_containing", Json{{"path", dir.string()}}, shell).result,
            fail("Atidaryti: no file manager"));
}

}  // namespace
}  // namespace quillamar
