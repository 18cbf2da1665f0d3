// A YAML document as the flat list of parse events that the roster reader walks.
//
// The events come from libyaml. Anchors are resolved here: an alias event carries the index of
// the event that opened the anchored node, and the reader replays from there. A syntax error or
// an alias naming no anchor ends the list early and is kept, already formatted, beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::registry::yaml {

// A position in the text, every part counted from 0.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t index = 0;

  bool at_start() const { return line == 0 && column == 0; }
};

// Appends " at line L column C" (both counted from 1), or nothing at the very start of the text.
void append_position(std::string& out, Mark mark);

enum class EventKind : std::uint8_t { Scalar, SequenceStart, SequenceEnd, MappingStart, MappingEnd, Alias, Void };

struct Event {
  EventKind kind = EventKind::Void;
  Mark mark;
  bool plain = false;      // a scalar written without quotes or a block indicator
  std::string value;       // a scalar's text
  std::string tag;         // a scalar's resolved tag ("tag:yaml.org,2002:int", "!local"); empty when none
  std::size_t target = 0;  // an alias's anchored event
};

struct Document {
  // The events of the first document. A text with no document at all holds one Void event.
  std::vector<Event> events;
  // Why the events end early: a syntax error in the reader's own words, or an unknown anchor.
  std::optional<std::string> error;
  // True when anything but the end of the stream follows the first document.
  bool more_documents = false;
};

Document load(std::string_view text);

}  // namespace sorvane::registry::yaml
