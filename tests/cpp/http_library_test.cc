// Looking for a shared library as the dynamic loader would, without loading it: what counts as
// found (an ELF object of this process's class and machine) and where it is looked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "http/internal/library_search.h"

namespace sorvane::http {
namespace {

namespace fs = std::filesystem;

class LibraryDir {
 public:
  LibraryDir() {
    char name[] = "/tmp/sorvane-library-XXXXXX";
    dir_ = ::mkdtemp(name);
  }
  ~LibraryDir() { fs::remove_all(dir_); }
  std::string path(const std::string& file) const { return dir_ + "/" + file; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// LD_LIBRARY_PATH set for one test, restored after.
class LibraryPath {
 public:
  explicit LibraryPath(const std::string& value) {
    if (const char* old = std::getenv("LD_LIBRARY_PATH")) saved_ = old;
    ::setenv("LD_LIBRARY_PATH", value.c_str(), 1);
  }
  ~LibraryPath() {
    if (saved_)
      ::setenv("LD_LIBRARY_PATH", saved_->c_str(), 1);
    else
      ::unsetenv("LD_LIBRARY_PATH");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LibrarySearch, FindsWhatTheLoaderWouldLoadAndNothingElse) {
  LibraryDir dir;
  fs::copy_file("/proc/self/exe", dir.path("libours.so.1"));  // an ELF object of our class and machine
  std::ofstream(dir.path("libtext.so.1")) << "not an ELF object at all";
  fs::create_directory(dir.path("libdir.so.1"));
  std::ofstream(dir.path("libshort.so.1")) << "\x7f" "ELF";  // the magic, and nothing after it
  bool other_class = false;
  for (const char* elsewhere : {"/lib32/libc.so.6", "/usr/lib32/libc.so.6", "/lib/i386-linux-gnu/libc.so.6"}) {
    if (!other_class && fs::exists(elsewhere)) other_class = fs::copy_file(elsewhere, dir.path("libother.so.1"));
  }

  {
    LibraryPath path("/nonexistent:" + dir.dir());
    EXPECT_TRUE(loader_would_find("libours.so.1"));
    EXPECT_FALSE(loader_would_find("libtext.so.1"));
    EXPECT_FALSE(loader_would_find("libdir.so.1"));
    EXPECT_FALSE(loader_would_find("libshort.so.1"));
    if (other_class) EXPECT_FALSE(loader_would_find("libother.so.1"));  // 32-bit: the loader skips it
    EXPECT_FALSE(loader_would_find("libsorvane-nothing.so.9"));
  }
  {
    LibraryPath path("");
    EXPECT_FALSE(loader_would_find("libours.so.1"));
  }
  // The system's own, from its directories or the loader's cache.
  EXPECT_TRUE(loader_would_find("libc.so.6"));
}

TEST(LibrarySearch, ReadsTheLoadersCache) {
  // A library the cache lists outside the default directories, when this machine has one.
  FILE* listing = ::popen("/sbin/ldconfig -p 2>/dev/null", "r");
  ASSERT_NE(listing, nullptr);
  std::optional<std::string> only_in_cache;
  char line[4096];
  while (!only_in_cache && std::fgets(line, sizeof line, listing)) {
    std::string text(line);
    const auto arrow = text.find(" => ");
    if (arrow == std::string::npos) continue;
    std::string file = text.substr(arrow + 4);
    while (!file.empty() && (file.back() == '\n' || file.back() == ' ')) file.pop_back();
    const std::string dir = fs::path(file).parent_path().string();
    if (dir.find("lib32") != std::string::npos || dir.find("i386") != std::string::npos) continue;
    bool in_default = false;
    for (const char* d : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu",
                          "/usr/lib/aarch64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"})
      in_default = in_default || dir == d;
    if (!in_default && fs::is_regular_file(file)) only_in_cache = fs::path(file).filename().string();
  }
  ::pclose(listing);
  if (!only_in_cache) GTEST_SKIP() << "the loader's cache lists nothing outside the default directories here";
  LibraryPath path("");
  EXPECT_TRUE(loader_would_find(*only_in_cache)) << *only_in_cache;
}

}  // namespace
}  // namespace sorvane::http
