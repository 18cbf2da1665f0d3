/*
 * Turns YAML text into a flat list of events for the first document, resolving anchors on the way.
 * `load` drives `Parser`, which holds libyaml's state and its current event, and copies what it
 * needs out of that event before asking for the next. Scalars and the bounds of collections are
 * appended in text order, and an alias becomes an index into that same list. A syntax error or an
 * unknown anchor stops the walk and leaves a formatted message beside the events read so far. Once
 * the first document closes, one more event tells whether something follows it.
 */
#include "registry/yaml_events.h"

#include <yaml.h>

#include <unordered_map>

namespace sorvane::registry::yaml {
namespace {

Mark to_mark(const yaml_mark_t& m) { return Mark{m.line, m.column, m.index}; }

void append_mark(std::string& out, const yaml_mark_t& m) {
  if (m.line != 0 || m.column != 0) {
    out += "line ";
    out += std::to_string(m.line + 1);
    out += " column ";
    out += std::to_string(m.column + 1);
  } else {
    out += "position ";
    out += std::to_string(m.index);
  }
}

// The reader's description of the problem, its position, then its context when it gives one.
std::string syntax_error(const yaml_parser_t& p) {
  std::string out = p.problem != nullptr ? p.problem : "libyaml parser failed but there is no error";
  const yaml_mark_t& pm = p.problem_mark;
  if (pm.line != 0 || pm.column != 0) {
    out += " at ";
    // With no usable mark, the offset of the problem stands in for it; when that is zero too, no
    // position is printed.
    append_mark(out, pm);
  } else if (p.problem_offset != 0) {
    out += " at position ";
    out += std::to_string(p.problem_offset);
  }
  if (p.context != nullptr) {
    out += ", ";
    out += p.context;
    const yaml_mark_t& cm = p.context_mark;
    // The context position is left out when it equals the problem's, since it would say the same
    // place twice.
    if ((cm.line != 0 || cm.column != 0) && (cm.line != pm.line || cm.column != pm.column)) {
      out += " at ";
      append_mark(out, cm);
    }
  }
  return out;
}

// Owns one libyaml parser and at most one live event. libyaml reads the input in place, so the
// text must outlive this object. Copying is disabled because two copies would free the same
// buffers.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event, or null after a failure (then error() describes it).
  const yaml_event_t* next() {
    // Frees the strings of the previous event, so a pointer from an earlier call is dead after
    // this one.
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) return nullptr;
    has_event_ = true;
    return &event_;
  }
  std::string error() const { return syntax_error(parser_); }

 private:
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool has_event_ = false;
};

// An absent tag or anchor is a null pointer in libyaml and becomes an empty view. The view borrows
// the event's memory and must be copied before the next event is read.
std::string_view text_of(const yaml_char_t* p) {
  return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p));
}

}  // namespace

void append_position(std::string& out, Mark mark) {
  if (mark.at_start()) return;
  out += " at line ";
  out += std::to_string(mark.line + 1);
  out += " column ";
  out += std::to_string(mark.column + 1);
}

Document load(std::string_view text) {
  Document doc;
  Parser parser(text);
  std::unordered_map<std::string, std::size_t> anchors;  // a later anchor of one name wins
  bool stream_ended = false;

  // Must run before the event is pushed: the list's size is then the index the event will get, so
  // with three events stored the anchored one is recorded as 3.
  auto anchor = [&](const yaml_char_t* name) {
    if (name != nullptr) anchors[std::string(text_of(name))] = doc.events.size();
  };

  // Inside the switch, `continue` asks for the next event, while `break` reaches the loop's own
  // `break` and ends the walk.
  for (;;) {
    const yaml_event_t* e = parser.next();
    if (e == nullptr) {
      doc.error = parser.error();
      return doc;
    }
    Event out;
    out.mark = to_mark(e->start_mark);
    switch (e->type) {
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
        continue;
      case YAML_STREAM_END_EVENT:
        if (doc.events.empty()) doc.events.push_back(out);  // Void: the text holds no document
        stream_ended = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        break;
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(std::string(text_of(e->data.alias.anchor)));
        if (it == anchors.end()) {
          std::string message = "unknown anchor";
          append_position(message, out.mark);
          doc.error = std::move(message);
          return doc;
        }
        out.kind = EventKind::Alias;
        // The index is fixed here, so a later anchor of the same name does not change aliases
        // already read.
        out.target = it->second;
        doc.events.push_back(std::move(out));
        continue;
      }
      case YAML_SCALAR_EVENT:
        anchor(e->data.scalar.anchor);
        out.kind = EventKind::Scalar;
        // Copied by length because an escaped `\0` in a quoted scalar may put a null byte inside
        // the text.
        out.value.assign(reinterpret_cast<const char*>(e->data.scalar.value), e->data.scalar.length);
        out.tag = text_of(e->data.scalar.tag);
        out.plain = e->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        doc.events.push_back(std::move(out));
        continue;
      case YAML_SEQUENCE_START_EVENT:
        anchor(e->data.sequence_start.anchor);
        out.kind = EventKind::SequenceStart;
        doc.events.push_back(std::move(out));
        continue;
      case YAML_SEQUENCE_END_EVENT:
        out.kind = EventKind::SequenceEnd;
        doc.events.push_back(std::move(out));
        continue;
      case YAML_MAPPING_START_EVENT:
        anchor(e->data.mapping_start.anchor);
        out.kind = EventKind::MappingStart;
        doc.events.push_back(std::move(out));
        continue;
      case YAML_MAPPING_END_EVENT:
        out.kind = EventKind::MappingEnd;
        doc.events.push_back(std::move(out));
        continue;
    }
    break;
  }

  // Past the end of the stream libyaml returns an event of no type, which the test below would
  // take for a second document.
  if (!stream_ended) {
    // Whatever follows the first document other than the end of the stream (a second
    // document, or text the reader cannot take as one) makes the text multi-document.
    const yaml_event_t* e = parser.next();
    doc.more_documents = e == nullptr || e->type != YAML_STREAM_END_EVENT;
  }
  return doc;
}

}  // namespace sorvane::registry::yaml
