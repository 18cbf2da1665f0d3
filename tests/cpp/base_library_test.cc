// The base helpers the library loads its optional libraries and writes its credentials with.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/dynamic_library.h"

namespace sorvane {
namespace {

// Checks two base helpers: the base64 encoders against fixed byte strings, and a library loader
// that fills a table of function pointers on demand. The loader test drives one LazyLibrary
// through a missing file, a missing function and then success, changing static variables between
// the calls. Its steps must stay in order, because the attempt count and the loaded table carry
// over.
TEST(Base64, BothAlphabetsEveryRemainder) {
  // RFC 4648's vectors, and bytes whose sextets land on the two alphabets' last characters.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"", {"", ""}},
      {"f", {"Zg==", "Zg"}},
      {"fo", {"Zm8=", "Zm8"}},
      {"foo", {"Zm9v", "Zm9v"}},
      {"foob", {"Zm9vYg==", "Zm9vYg"}},
      {"fooba", {"Zm9vYmE=", "Zm9vYmE"}},
      {"foobar", {"Zm9vYmFy", "Zm9vYmFy"}},
      {"\xfb\xff\xbf", {"+/+/", "-_-_"}},
      {std::string("\0\xff", 2), {"AP8=", "AP8"}},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(base64(bytes), expected.first) << bytes;
    EXPECT_EQ(base64url(bytes), expected.second) << bytes;
  }
}

struct Libc {
  int (*getpid)();
  int (*absent)();
};

TEST(LazyLibrary, AMissingLibraryOrFunctionIsAnErrorNamingItAndTheNextCallTriesAgain) {
  // The captureless lambda can use these three because they are static; reassigning file or symbol
  // changes what the next load tries to bind.
  static int attempts = 0;
  static const char* file = "libsorvane-no-such-library.so.9";
  static const char* symbol = "getpid";
  LazyLibrary<Libc> library([](Libc& t) -> Result<void, std::string> {
    ++attempts;
    LibraryBinding lib("the test library", file);
    lib.bind(t.getpid, "getpid");
    lib.bind(t.absent, symbol);
    // A failed open or bind returns its error here, before keep() is reached.
    SORVANE_TRY_VOID(lib.status());
    lib.keep();
    return {};
  });
  auto missing = library.load();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("the test library (libsorvane-no-such-library.so.9) cannot be loaded: "))
      << missing.error();
  EXPECT_EQ(library.get(), nullptr);

  file = "libc.so.6";
  symbol = "sorvane_no_such_function";
  auto lacking = library.load();
  ASSERT_FALSE(lacking.ok());
  EXPECT_EQ(lacking.error(), "the test library (libc.so.6) cannot be loaded: it has no sorvane_no_such_function");

  // getppid exists in libc and has the signature of absent, so both binds succeed on the third
  // attempt.
  symbol = "getppid";
  auto loaded = library.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(library.get(), loaded.value());
  EXPECT_GT(loaded.value()->getpid(), 0);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(library.load().value(), loaded.value());  // loaded once
  EXPECT_EQ(attempts, 3);
}

}  // namespace
}  // namespace sorvane
