#include "updater.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../../tests/standin/opener_shell.hpp"
#include "../../tests/standin/result_print.hpp"
#include "../../tests/standin/standin.hpp"
#include "base/fs_atomic.hpp"
#include "base/runtime.hpp"
#include "base/shell.hpp"

namespace quillamar {
namespace {

namespace fs = std::filesystem;
using testing::OpenerShell;
using testing::show;
using testing::Standin;

// An unreadable file yields "<missing>", so a failed comparison prints that text instead of ending
// the test.
std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// Gives the raw status from `std::system`: 0 means the command exited with 0, while other values
// are wait statuses, not plain exit codes.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// A minisign key pair made for this test run (no secret key is ever committed).
struct KeyPair {
  // A path, because `minisign -s` reads the secret key from a file. It lies in the fixture's `dir`
  // and goes away with it.
  fs::path sec;
  // Base64 of the whole public-key file, the form `InstallerOptions::public_key_b64` takes.
  std::string pub_b64;
};

// Gives every test its own folder, keys and server. `options()` accepts signatures by `key` and
// replaces the real program start with a recorder, so nothing runs unless a test sets another
// launcher.
class Updater : public ::testing::Test {
 protected:
  Standin svc;
  fs::path dir;
  fs::path folder;  // the private download folder
  // `key` is the one `options()` accepts; `other` is an equally valid pair, used to show that a
  // correct signature by the wrong key is refused.
  KeyPair key, other;
  // One entry per start: the program's path first, then its arguments.
  std::vector<std::vector<std::string>> launched;

  void SetUp() override {
    // `mkdtemp` overwrites the six X's in place, so the template has to be a writable string,
    // which afterwards holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "updater_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    folder = dir / "private";
    fs::create_directory(folder);
    key = make_key("a");
    other = make_key("b");
  }
  void TearDown() override { fs::remove_all(dir); }

  // `-W` makes a key without a password, so that neither this call nor the later signing stops at
  // a prompt. The check is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  KeyPair make_key(const std::string& name) {
    fs::path pub = dir / (name + ".pub"), sec = dir / (name + ".key");
    EXPECT_EQ(run("minisign -G -W -p " + pub.string() + " -s " + sec.string() + " >/dev/null 2>&1"), 0);
    return {sec, Standin::base64(slurp(pub))};
  }
  // The signature file of `bytes` made with `k` (legacy: the plain "Ed" form).
  std::string sign(const std::string& bytes, const KeyPair& k, bool legacy = false) {
    // One scratch name serves every call, so signatures are made one after another, never in
    // parallel.
    fs::path f = dir / "tosign.bin";
    write_file_atomic(f, bytes).value();
    // `-l` selects the plain form; without it minisign signs the BLAKE2b hash of the file. The
    // `-t` text becomes the trusted comment, which the forged-comment case searches for and
    // alters.
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + k.sec.string() + " -m " + f.string() +
                  " -t 'quillamar test' >/dev/null 2>&1"),
              0);
    // minisign writes its result next to the input with ".minisig" appended. It is read and then
    // removed, so a later failed signing cannot pick up an old signature.
    std::string sig = slurp(fs::path(f.string() + ".minisig"));
    fs::remove(f.string() + ".minisig");
    return sig;
  }
  // Serves the bytes at `/updates/setup` and the signature at the same address plus ".sig". With
  // nullopt no signature is served, which is how the tests produce a missing one.
  void publish(const std::string& bytes, const std::optional<std::string>& sig) {
    svc.reset();
    svc.file("/updates/setup", bytes);
    if (sig) svc.file("/updates/setup.sig", *sig);
  }
  // The launcher captures `this`, so the options must not outlive the fixture. It reports success
  // for every start, and a test can replace any field before use.
  InstallerOptions options() {
    InstallerOptions o;
    o.folder = folder;
    o.public_key_b64 = key.pub_b64;
    o.launch = [this](const fs::path& p, const std::vector<std::string>& args) -> Result<void> {
      std::vector<std::string> call{p.string()};
      call.insert(call.end(), args.begin(), args.end());
      launched.push_back(call);
      return {};
    };
    return o;
  }
  fs::path installer() const { return folder / kInstallerFileName; }
};

TEST_F(Updater, GoodSignaturesStartTheInstaller) {
  const std::string bytes = "installer bytes \x01\x02";
  struct Case {
    const char* name;
    std::string sig;
  };
  // The three accepted forms of one signature: prehashed, plain, and the whole signature text
  // wrapped once more in Base64.
  const std::vector<Case> cases = {
      {"prehashed", sign(bytes, key)},
      {"plain", sign(bytes, key, true)},
      {"whole file in Base64", Standin::base64(sign(bytes, key))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launched.clear();
    publish(bytes, c.sig);
    // Blanks and a newline around the URL have to be trimmed before the request.
    auto r = download_and_run_installer("  " + svc.url("/updates/setup") + " \n", options());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0], (std::vector<std::string>{installer().string(), "/S", "/R"}));
    EXPECT_EQ(slurp(installer()), bytes);
    // The mask covers the bits of owner, group and others, so equality means exactly 0700: the
    // owner can execute the file and nobody else has any access.
    EXPECT_EQ(fs::status(installer()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  publish("second", sign("second", key));
  ASSERT_TRUE(download_and_run_installer(svc.url("/updates/setup"), options()));
  EXPECT_EQ(slurp(installer()), "second") << "a second download replaces the first";
}

TEST_F(Updater, BadSignaturesStartNothing) {
  const std::string bytes = "the real installer";
  std::string good = sign(bytes, key);
  std::string forged_comment = good;
  // Both texts are 14 characters long and only the trusted comment changes. The signature over the
  // file's bytes still matches, so only the global signature can reveal this change.
  forged_comment.replace(forged_comment.find("quillamar test"), 14, "quillamar TEST");
  struct Case {
    const char* name;
    std::optional<std::string> sig;
  };
  // Each case breaks one thing: no signature, a wrong signer, the right signer over different
  // bytes, an altered comment, unparsable text, and an empty file.
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"another key", sign(bytes, other)},
      {"other bytes", sign("another installer", key)},
      {"altered trusted comment", forged_comment},
      {"garbage", std::string("untrusted comment: x\nnot base64\n")},
      {"empty", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(bytes, c.sig);
    auto r = download_and_run_installer(svc.url("/updates/setup"), options());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Atnaujinimo parašas negalioja: ")) << r.error();
    // `launched` is not cleared between the cases, so a start in any earlier one would show here
    // too.
    EXPECT_TRUE(launched.empty());
    EXPECT_FALSE(fs::exists(installer())) << "a refused installer is deleted";
  }
  InstallerOptions bad_key = options();
  // The signature served below is the good one, so the refusal can come only from the key.
  bad_key.public_key_b64 = "bm90IGEga2V5";
  publish(bytes, good);
  EXPECT_FALSE(download_and_run_installer(svc.url("/updates/setup"), bad_key));
  EXPECT_TRUE(launched.empty());
}

TEST_F(Updater, DownloadFailures) {
  std::string url = svc.url("/updates/none");
  // The outcome is turned into a `Result<Json>` so that `show` can print both sides alike. The
  // expected text holds the URL without the blanks passed in.
  EXPECT_EQ(show([&]() -> Result<Json> {
              auto r = download_and_run_installer(" " + url + " ", options());
              if (!r) return fail(r.error());
              return Json(nullptr);
            }()),
            show(fail("HTTP 404 Not Found – atidaryk naršyklėje: " + url)));
  EXPECT_FALSE(fs::exists(installer()));

  // Whatever lies at the installer's name (here a link to a file elsewhere) is replaced, never written through.
  fs::path victim = dir / "victim";
  write_file_atomic(victim, "keep").value();
  fs::create_symlink(victim, installer());
  publish("x", sign("x", key));
  ASSERT_TRUE(download_and_run_installer(svc.url("/updates/setup"), options()));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(installer()));

  svc.script({{"path", "/updates/slow"}, {"stallMs", 5000}});
  InstallerOptions quick = options();
  // 300 ms against a stall of 5000 ms: the timeout has to end the download well before the server
  // answers.
  quick.timeout = std::chrono::milliseconds(300);
  auto slow = download_and_run_installer(svc.url("/updates/slow"), quick);
  ASSERT_FALSE(slow);
  // Leaving out the first letter lets the search match both "Timeout" and "timeout".
  EXPECT_NE(slow.error().find("imeout"), std::string::npos) << slow.error();
}

TEST_F(Updater, RealStartPassesTheArguments) {
  fs::path out = dir / "args.txt";
  // The script writes to a ".tmp" name and then renames it, so the wait below never sees a
  // half-written file. `printf` repeats its format for each argument, which turns "/S" "/R" into
  // "/S|/R|".
  std::string script = "#!/bin/sh\nprintf '%s|' \"$@\" > " + out.string() + ".tmp && mv " + out.string() + ".tmp " +
                       out.string() + "\n";
  publish(script, sign(script, key));
  InstallerOptions o = options();
  o.launch = launch_detached;
  ASSERT_TRUE(download_and_run_installer(svc.url("/updates/setup"), o));
  // The launcher does not wait for the program, so the test polls for its output, at most 200
  // times 50 ms, or 10 seconds.
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slurp(out), "/S|/R|");
}

// The Linux path: a signed package served by the test's server goes to the system's package
// installer, here stand-ins on a PATH of the test's own that record how they were called.
TEST_F(Updater, DebianPackageInstallsThroughThePackageInstaller) {
  const std::string deb = "!<arch>\ndebian-binary package bytes";
  fs::path bin = dir / "bin";
  fs::create_directory(bin);
  fs::path calls = dir / "calls.txt";
  // Writes a shell script that records its own path and arguments in `calls` and ends with the
  // given code. Calling it again with the same name replaces the script.
  auto stand_in = [&](const std::string& name, int exit_code) {
    fs::path f = bin / name;
    write_file_atomic(f, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > " + calls.string() + ".tmp && mv " + calls.string() +
                             ".tmp " + calls.string() + "\nexit " + std::to_string(exit_code) + "\n")
        .value();
    fs::permissions(f, fs::perms::owner_all);
  };
  // Waits up to 10 seconds (400 times 25 ms) for the record, then deletes it, so that the next
  // case starts with none and a leftover cannot pass for a new call.
  auto wait_for_calls = [&] {
    for (int i = 0; i < 400 && !fs::exists(calls); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::string got = slurp(calls);
    fs::remove(calls);
    return got;
  };
  InstallerOptions o = options();
  // The search path begins with a relative entry, and the lookup has to go on from there to `bin`.
  o.install_package = [&](const fs::path& p) { return install_deb(p, "relative/bin:" + bin.string()); };
  const fs::path package = folder / kPackageFileName;
  // The upper-case extension checks that ".DEB" is taken for a package as well as ".deb".
  const std::string url = svc.url("/updates/setup") + "_0.4.70_amd64.DEB";
  auto serve = [&](const std::optional<std::string>& sig) {
    svc.reset();
    svc.file("/updates/setup_0.4.70_amd64.DEB", deb);
    if (sig) svc.file("/updates/setup_0.4.70_amd64.DEB.sig", *sig);
  };

  // pkexec present: apt-get installs the verified file, and the answer says so.
  stand_in("pkexec", 0);
  serve(sign(deb, key));
  auto r = download_and_run_installer(url, o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->package.has_value());
  EXPECT_EQ(*r->package, PackageInstall::Installed);
  EXPECT_EQ(wait_for_calls(), (bin / "pkexec").string() + "|apt-get|install|-y|" + package.string() + "|");
  EXPECT_EQ(slurp(package), deb);
  EXPECT_TRUE(launched.empty()) << "no Windows installer start";

  // A bad or missing signature installs nothing and leaves no file.
  for (const std::optional<std::string>& sig : {std::optional<std::string>(sign(deb, other)),
                                                 std::optional<std::string>(sign("other bytes", key)),
                                                 std::optional<std::string>()}) {
    serve(sig);
    auto bad = download_and_run_installer(url, o);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Atnaujinimo parašas negalioja: ")) << bad.error();
    EXPECT_FALSE(fs::exists(package));
    // The earlier `wait_for_calls` removed the record, so a file here would mean a new call.
    EXPECT_FALSE(fs::exists(calls)) << "the package installer was not called";
  }

  // The user dismisses the password dialog (126) or apt-get fails.
  for (const auto& [code, text] : std::vector<std::pair<int, std::string>>{
           {126, "Atnaujinimo diegimas atšauktas"},
           {127, "Atnaujinimo diegimas atšauktas"},
           {100, "Nepavyko įdiegti atnaujinimo (apt-get baigė su kodu 100)"}}) {
    // The exit code decides the error: 126 and 127 both read as a cancelled installation, while
    // another one, here 100, is quoted in the message.
    stand_in("pkexec", code);
    serve(sign(deb, key));
    auto failed = download_and_run_installer(url, o);
    ASSERT_FALSE(failed) << code;
    EXPECT_EQ(failed.error(), text);
    EXPECT_NE(wait_for_calls(), "");
  }

  // Without pkexec the desktop's software installer gets the file.
  fs::remove(bin / "pkexec");
  stand_in("xdg-open", 0);
  serve(sign(deb, key));
  auto handed = download_and_run_installer(url, o);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed->package, PackageInstall::HandedToDesktop);
  EXPECT_EQ(wait_for_calls(), (bin / "xdg-open").string() + "|" + package.string() + "|");

  // Neither: a clear error.
  fs::remove(bin / "xdg-open");
  serve(sign(deb, key));
  auto none = download_and_run_installer(url, o);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Nepavyko įdiegti atnaujinimo: nerasta nei pkexec, nei xdg-open");
}

// Only a " (deleted)" at the very end is the kernel's mark; the same text inside a folder name
// belongs to the path and stays.
TEST(Relaunch, ProgramIsTheFileAsInstalledNow) {
  EXPECT_EQ(relaunch_program("/usr/bin/quillamar (deleted)"), fs::path("/usr/bin/quillamar"));
  EXPECT_EQ(relaunch_program("/opt/q (deleted)/quillamar"), fs::path("/opt/q (deleted)/quillamar"));
  EXPECT_EQ(relaunch_program("/usr/bin/quillamar"), fs::path("/usr/bin/quillamar"));
}

// Returns the child's pid, or -1 when `fork` fails, which the callers check. If the shell cannot
// be started, the child leaves through `_exit`, so it never runs the test program's own exit
// handlers.
pid_t start_child(const char* script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);  // off the test runner's output pipe
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(ChildReaper, ReapsEndedChildrenAndStopsWithoutWaitingForRunningOnes) {
  ChildReaper reaper;
  pid_t quick = start_child("exit 0");
  pid_t slow = start_child("sleep 30");
  ASSERT_GT(quick, 0);
  ASSERT_GT(slow, 0);
  ASSERT_TRUE(reaper.watch(quick));
  ASSERT_TRUE(reaper.watch(slow));
  // The slow child's watcher runs; the quick one's may have ended already.
  EXPECT_GE(reaper.threads(), 1u);
  // Between 1 and 2, because the quick child may or may not have been reaped by now.
  EXPECT_LE(reaper.threads(), 2u);
  // Reaped by the reaper: no longer a child we could wait for.
  bool reaped = false;
  // Signal 0 only asks whether the pid exists. A zombie still does, so ESRCH appears only once the
  // child has really been reaped. The wait is at most 100 times 20 ms.
  for (int i = 0; i < 100 && !reaped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reaped = ::kill(quick, 0) != 0 && errno == ESRCH;
  }
  EXPECT_TRUE(reaped) << "an ended child does not stay a zombie";

  auto started = std::chrono::steady_clock::now();
  reaper.stop();
  // The limit is far below the child's 30-second sleep, so a `stop()` that waited for the child
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "stop does not wait for the child";
  EXPECT_EQ(reaper.threads(), 0u);
  EXPECT_EQ(::kill(slow, 0), 0) << "a running child is left running";
  // `watch` refuses this child, so the test has to reap it itself in the last line.
  pid_t late = start_child("exit 0");
  EXPECT_FALSE(reaper.watch(late)) << "nothing is watched after stop";
  ::kill(slow, SIGKILL);
  int status = 0;
  // `waitpid` returns the pid only if nobody else has reaped the child, which shows that the
  // reaper has let go of it.
  EXPECT_EQ(::waitpid(slow, &status, 0), slow) << "the stopped reaper no longer waits on it";
  EXPECT_EQ(::waitpid(late, &status, 0), late);
}

TEST(UpdaterKey, BuiltInDefaultIsAMinisignKeyFile) {
  std::string key = updater_public_key();
  EXPECT_EQ(key.size(), 152u);
  // This call has to fail in any case, since the signature is malformed and the file does not
  // exist. What counts is that the error does not mention the public key.
  auto r = verify_minisign("/nonexistent", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("public key"), std::string::npos) << "the default key decodes: " << r.error();
}

TEST(Manifest, BaseUrl) {
  const std::string none = "Nenustatytas atnaujinimų serveris (serverUrl / authUrl :8767)";
  // A given server URL wins over the configured one, and all its trailing slashes go, not just
  // one.
  EXPECT_EQ(manifest_base("  http://u:1/x//  ", "http://c"), "http://u:1/x");
  // A server URL of blanks alone counts as empty, so the configured one is used.
  EXPECT_EQ(manifest_base(" \t", std::string("http://c:8765//")), "http://c:8765");
  EXPECT_EQ(manifest_base("", std::nullopt), fail(none));
  // An empty configured URL is treated like none at all.
  EXPECT_EQ(manifest_base("", std::string("")), fail(none));
}

TEST(Manifest, Fetch) {
  Standin svc;
  auto get = [&](std::chrono::milliseconds t = kManifestTimeout) { return block_on(fetch_manifest(svc.url("/updates"), t)); };
  // "times" 1 limits the scripted answer to one request, so the next `get()` meets a 404. The body
  // starts with two UTF-8 byte order marks, and both have to be skipped before parsing.
  svc.script({{"path", "/updates/latest.json"}, {"times", 1}, {"bodyBase64", Standin::base64("\xEF\xBB\xBF\xEF\xBB\xBF {\"version\":\"1.2\"} ")}});
  EXPECT_EQ(show(get()), show(Json{{"version", "1.2"}}));
  EXPECT_EQ(show(get()), show(fail("HTTP 404 Not Found")));
  // 299 still counts as success, and the manifest may be any JSON value, not only an object.
  svc.script({{"path", "/updates/latest.json"}, {"times", 1}, {"status", 299}, {"body", "1"}});
  EXPECT_EQ(show(get()), show(Json(1)));
  svc.script({{"path", "/updates/latest.json"}, {"times", 1}, {"status", 599}});
  EXPECT_EQ(show(get()), show(fail("HTTP 599 <unknown status code>")));
  // The six bytes `{"v":"` take indexes 0 to 5, so the lead byte 0xC4, whose second byte never
  // comes, stands at index 6, as the error says.
  svc.script({{"path", "/updates/latest.json"}, {"times", 1}, {"bodyBase64", Standin::base64("{\"v\":\"\xC4")}});
  EXPECT_EQ(show(get()), show(fail("incomplete utf-8 byte sequence from index 6")));
  // Text after a complete JSON value makes the whole manifest invalid.
  svc.script({{"path", "/updates/latest.json"}, {"times", 1}, {"body", "{} x"}});
  auto trailing = get();
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().find("parse error"), std::string::npos) << trailing.error();
  svc.script({{"path", "/updates/latest.json"}, {"times", 1}, {"stallMs", 5000}});
  auto slow = get(std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("imeout"), std::string::npos) << slow.error();
}

TEST(UpdateFolder, ProjectFolderElseDesktop) {
  std::string tmpl = (fs::temp_directory_path() / "desk_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path desk = tmpl;
  OpenerShell shell;
  // The project folder does not exist yet, so the Desktop itself is opened; once it is created,
  // the same call picks it.
  EXPECT_EQ(show(open_update_folder(shell, desk)), show(Json(desk.string())));
  fs::path project = desk / "Quillamar" / "build" / "release" / "installers";
  fs::create_directories(project);
  EXPECT_EQ(show(open_update_folder(shell, desk)), show(Json(project.string())));
  // Two entries in call order; the refused call below comes after this check.
  EXPECT_EQ(shell.opened_paths, (std::vector<fs::path>{desk, project}));
  EXPECT_EQ(show(open_update_folder(shell, std::nullopt)), show(fail("Nepavyko rasti darbastalio")));
  fs::remove_all(desk);
}

}  // namespace
}  // namespace quillamar
