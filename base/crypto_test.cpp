#include "base/crypto.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "testing/support/atexit.h"
#include <thread>

namespace base {
namespace {

TEST(CryptoTest, SHA256MatchesKnownDigests) {
  struct Case {
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SHA256Hex(c.data), c.hex);
    EXPECT_EQ(SHA256Digest(c.data), std::string("sha256:") + c.hex);
    EXPECT_EQ(SHA256Raw(c.data).size(), 32u);
  }
}

TEST(CryptoTest, RandomBytesGivesTheCountAskedFor) {
  for (size_t n : {0, 1, 16, 1000}) {
    auto b = RandomBytes(n);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(b->size(), n);
  }
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

// "x" any lower-case hex digit, "y" one of 8, 9, a, b; the rest literal.
bool HasForm(const std::string& id, const std::string& form) {
  if (id.size() != form.size()) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (form[i] == 'x' ? !hex : form[i] == 'y' ? std::string("89ab").find(c) == std::string::npos : c != form[i])
      return false;
  }
  return true;
}

TEST(CryptoTest, UUIDHasVersionFourAndTheVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUIDv4();
    EXPECT_TRUE(HasForm(id, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx")) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

// A task that still hashes and draws random bytes while the process exits,
// as a TLS stream's last owner or an RPC thread does at a program's end:
// the library's locks must outlive it (a sanitizer build reports the
// library's clean-up racing with it otherwise).
TEST(CryptoAtExit, ATaskMayUseTheLibraryWhileTheProcessExits) {
  const int status = testing::support::ExitStatusWhileBusy([] {
    for (;;) {
      (void)SHA256Hex("abc");
      (void)NewUUIDv4();
    }
  });
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace base
