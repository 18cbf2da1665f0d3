// The descriptors a forked child closes: the library's own that a child inherits and never uses
// (the parent's pooled connections, the wake-up descriptors of the parent's threads; not those of
// event loops, whose numbers an event loop the child inherited may still watch). The child closes
// its copies at once, inside fork(), before anything else runs there:
// close only (no shutdown, no TLS close), so the parent's connections and wake-ups are untouched,
// and a provider sees a connection closed once the parent closes it, not when the last child ends.
//
// A descriptor is noted with its identity (its device and inode) when the library opens it, and the note is
// dropped when the library closes it. A descriptor that something else closed without a word
// (libcurl closes a connection attempt it gives up on by itself) may leave its note behind for a
// while, its number free for anyone: a child closes a noted number only while it still names the
// descriptor noted. What holds a noted descriptor made in a parent never closes it in a child (the
// child did): it is left alone there, as everything of the parent's is.
//
// Lock-free; any thread (and the child's fork handler).
#pragma once

#include <cstdint>

namespace sorvane::runtime {

// Notes `fd`, a descriptor the library holds, to be closed in a forked child; returns its identity
// (0 when it has none to read: it is then not noted).
std::uint64_t close_in_forked_child(int fd);

// The library is about to close `fd` itself: its note is dropped.
void closing_here(int fd);

// `fd`, noted with `identity`, was closed by someone else: its note is dropped, unless the number
// has been noted again since (for another descriptor).
void closed_elsewhere(int fd, std::uint64_t identity);

// True while `fd` names the descriptor whose identity is `identity`.
bool still_open(int fd, std::uint64_t identity);

}  // namespace sorvane::runtime
