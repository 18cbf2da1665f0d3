// A thread's spare room for long texts: the buffer of a reply's body or of the reply written for
// the caller, kept between calls instead of being freed and allocated again.
//
// A buffer of a few hundred KiB is one the C allocator takes from the kernel and gives back on
// every call (its pages faulted in again each time); one of a few KiB is one the allocator finds
// only after gathering its small free blocks, and a text written without one grows through a
// string of copies. Kept by the thread that used it, it costs nothing the next time. Each thread
// keeps at most two, each between 1 KiB and 1 MiB of room, the larger ones when it has more (a
// text beyond that is given back to the allocator, so a rare huge reply does not stay resident).
#pragma once

#include <string>

namespace sorvane {

// An empty string, with the room of a buffer this thread gave back when it has one.
std::string take_text_buffer() noexcept;

// Keeps the room of `text` for this thread's next take_text_buffer when its size is in the range
// above, in place of the smaller one kept when the thread keeps two already and that one has less
// room; whatever is not kept is left in `text`, to its owner.
void give_back_text_buffer(std::string&& text) noexcept;

}  // namespace sorvane
