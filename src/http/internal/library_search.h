// Looking for a shared library where the dynamic loader would look for it, without loading it.
//
// Loading libcurl (and the thirty-odd libraries it needs) takes milliseconds, so the HTTP client
// loads it on first use; building a client only makes sure it is there. The search follows the
// loader's for a bare name: the directories of LD_LIBRARY_PATH (ignored in a secure-execution
// process, as the loader ignores it); the paths /etc/ld.so.cache gives for the name; the default
// system directories. A candidate counts when it is a regular file holding an ELF object of this
// process's class and machine. The search can miss what the loader would find (a run path,
// `$ORIGIN` in LD_LIBRARY_PATH, an object of that name loaded already from elsewhere); a caller
// that finds nothing asks the loader itself.
#pragma once

#include <string_view>

namespace sorvane::http {

// True when the loader would find a library named `name` (a bare file name such as
// "libcurl.so.4"), as far as the search above can tell. Blocking (a few small file reads).
bool loader_would_find(std::string_view name);

}  // namespace sorvane::http
