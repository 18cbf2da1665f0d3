#include "http/internal/library_search.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sorvane::http {
namespace {

// The ELF class and machine of the objects this process can load: those of the object this code
// is part of.
struct ElfKind {
  unsigned char elf_class = 0;
  std::uint16_t machine = 0;
};

ElfKind own_kind() {
  static const ElfKind kind = [] {
    ElfKind k;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&own_kind), &info) != 0 && info.dli_fbase != nullptr) {
      const auto* header = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
      k.elf_class = header->e_ident[EI_CLASS];
      k.machine = header->e_machine;
    }
    return k;
  }();
  return kind;
}

// True when `path` is a regular file holding an ELF object this process could load.
bool is_loadable_elf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  ElfW(Ehdr) header{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  if (!ok || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
  const ElfKind kind = own_kind();
  // Without our own header to compare with, the magic number is all there is to go by.
  if (kind.elf_class == 0) return true;
  return header.e_ident[EI_CLASS] == kind.elf_class && header.e_machine == kind.machine;
}

std::string joined(std::string_view dir, std::string_view name) {
  if (dir.empty()) dir = ".";  // an empty entry of a search path is the current directory
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  if (dir.back() != '/') path.append("/");
  path.append(name);
  return path;
}

// LD_LIBRARY_PATH's directories (separated by colons or semicolons, as the loader reads them).
bool in_library_path(std::string_view name) {
  if (::getauxval(AT_SECURE) != 0) return false;
  const char* value = std::getenv("LD_LIBRARY_PATH");
  if (value == nullptr || *value == '\0') return false;
  std::string_view dirs(value);
  while (true) {
    const std::size_t end = dirs.find_first_of(":;");
    if (is_loadable_elf(joined(dirs.substr(0, end), name))) return true;
    if (end == std::string_view::npos) return false;
    dirs.remove_prefix(end + 1);
  }
}

// The cache ldconfig writes: a header, a table of (key, value) string offsets, then the strings.
// Only the current format is read (alone, or after the old one as older ldconfigs wrote both).
constexpr char kOldMagic[] = "ld.so-1.7.0";
constexpr char kNewMagic[] = "glibc-ld.so.cache1.1";

struct NewHeader {
  char magic[sizeof kNewMagic - 1];
  std::uint32_t nlibs;
  std::uint32_t len_strings;
  std::uint8_t flags;
  std::uint8_t padding[3];
  std::uint32_t extension_offset;
  std::uint32_t unused[3];
};

struct NewEntry {
  std::int32_t flags;
  std::uint32_t key;  // offsets from the start of the new header
  std::uint32_t value;
  std::uint32_t osversion;
  std::uint64_t hwcap;
};

struct OldEntry {
  std::int32_t flags;
  std::uint32_t key;
  std::uint32_t value;
};

// The string at `offset` of `data[0, size)`, when it is one (NUL-terminated inside).
std::string_view string_at(const char* data, std::size_t size, std::uint32_t offset) {
  if (offset >= size) return {};
  const void* end = std::memchr(data + offset, '\0', size - offset);
  if (end == nullptr) return {};
  return std::string_view(data + offset, static_cast<const char*>(end) - (data + offset));
}

bool in_cache_data(const char* file, std::size_t size, std::string_view name) {
  std::size_t start = 0;
  if (size >= sizeof kOldMagic - 1 + 1 + 4 && std::memcmp(file, kOldMagic, sizeof kOldMagic - 1) == 0) {
    std::uint32_t old_count = 0;
    std::memcpy(&old_count, file + 12, sizeof old_count);
    const std::uint64_t old_end = 16 + static_cast<std::uint64_t>(old_count) * sizeof(OldEntry);
    start = static_cast<std::size_t>((old_end + alignof(NewEntry) - 1) / alignof(NewEntry) * alignof(NewEntry));
  }
  if (start > size || size - start < sizeof(NewHeader)) return false;
  const char* data = file + start;
  const std::size_t data_size = size - start;
  NewHeader header;
  std::memcpy(&header, data, sizeof header);
  if (std::memcmp(header.magic, kNewMagic, sizeof header.magic) != 0) return false;
  if (header.nlibs > (data_size - sizeof header) / sizeof(NewEntry)) return false;
  for (std::uint32_t i = 0; i < header.nlibs; ++i) {
    NewEntry entry;
    std::memcpy(&entry, data + sizeof header + i * sizeof(NewEntry), sizeof entry);
    if (string_at(data, data_size, entry.key) != name) continue;
    const std::string_view path = string_at(data, data_size, entry.value);
    if (!path.empty() && is_loadable_elf(std::string(path))) return true;
  }
  return false;
}

bool in_cache(std::string_view name) {
  const int fd = ::open("/etc/ld.so.cache", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  // A cache is some tens of kilobytes; reading it whole costs less than mapping it.
  constexpr off_t kLargest = 16 << 20;
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kLargest) {
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
  }
  ::close(fd);
  return !data.empty() && in_cache_data(data.data(), data.size(), name);
}

// The directories the loader searches last, with the multiarch ones of this machine first.
bool in_default_dirs(std::string_view name) {
  static constexpr const char* kDirs[] = {
#if defined(__x86_64__)
      "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
#elif defined(__aarch64__)
      "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
#elif defined(__i386__)
      "/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu",
#endif
#if UINTPTR_MAX > 0xFFFFFFFFu
      "/lib64", "/usr/lib64",
#endif
      "/lib", "/usr/lib",
  };
  for (const char* dir : kDirs)
    if (is_loadable_elf(joined(dir, name))) return true;
  return false;
}

}  // namespace

bool loader_would_find(std::string_view name) {
  // Any of the places will do, so the cheapest come first: a directory is one open, the cache a
  // file of some tens of kilobytes.
  return in_library_path(name) || in_default_dirs(name) || in_cache(name);
}

}  // namespace sorvane::http
