/*
 * Runs seal, open and tamper checks against a key file in a temporary data folder, then inspects
 * the file itself.
 */
#include "secret_store/secret_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

namespace quillamar::secret_store {
namespace {

TEST(SecretStore, ProtectsForThisUserOnly) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillamar-ss-XXXXXX").string();
  // The folder and both variables must be set before the first protect call, because the key is
  // kept for the rest of the process.
  std::filesystem::path root = ::mkdtemp(tmpl.data());
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  ::setenv("QUILLAMAR_SECRET_STORE", "file", 1);

  for (std::string plain : {std::string(), std::string("token"), std::string(5000, 'x')}) {
    auto sealed = protect(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->find(plain.empty() ? "\x01\x02" : plain), std::string::npos);
    EXPECT_EQ(unprotect(*sealed), plain);
    EXPECT_NE(*protect(plain), *sealed) << "a fresh nonce every time";
    std::string tampered = *sealed;
    // The flipped byte is past magic and nonce: index 18 of 32 is in the tag for the empty secret,
    // index 20 of 37 is in the ciphertext for "token".
    tampered[tampered.size() / 2 + 2] ^= 1;
    EXPECT_FALSE(unprotect(tampered).has_value());
  }
  EXPECT_FALSE(unprotect("plain token").has_value());
  EXPECT_FALSE(unprotect("").has_value());

  EXPECT_EQ(key_backend(), "file");
  struct stat st {};
  auto key = root / "com.quillamar.app" / "secret.key";
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quillamar::secret_store
