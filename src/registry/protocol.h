// The upstream wire protocols: one descriptor row per protocol (kProtocolRows), holding everything
// about a protocol that code outside its own folders (gateway/<protocol>/, protocol/<protocol>/)
// needs, and the tables derived from the rows.
//
// A protocol is the place of its row (`Protocol`); its name is also the namespace its
// pass-through fields are filed under (gateway/types/extras.h). The wire surfaces a model can
// serve (`Api`, the roster's `supported_apis`) are the rows' surfaces in row order, and the
// surfaces a request may use are each row's whole or stream surface in row order
// (registry/lookup.h). A protocol's operations are its operation row at the seam
// (protocol/row.h), kept in the seam's table in the same order as these rows, which is checked
// when compiling (protocol/wire.cc). Adding a protocol: its two folders, its row here, and its
// operation row in the seam's table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace sorvane::registry {

// The names of one wire surface a model can serve.
struct SurfaceNames {
  std::string_view roster;   // the text written after `api:` in a roster: "<protocol>_<endpoint>"
  std::string_view display;  // printed where a message names the surface value itself
};

// One protocol's descriptor row.
struct ProtocolDescriptor {
  // The protocol's name: the namespace its pass-through fields are filed under, and the
  // provenance of the reasoning it produces.
  std::string_view name;
  SurfaceNames whole;   // one request, one whole reply
  SurfaceNames stream;  // one request, its reply streamed as server-sent events
  // Surfaces a roster may list that no request routes to.
  std::span<const SurfaceNames> unrouted;
};

inline constexpr SurfaceNames kOpenAiCompatUnrouted[] = {{"openai_compat_responses", "OpenAiCompatResponses"}};

// The rows, most preferred first: a model that serves surfaces of several protocols is spoken to
// in the first of them (registry/lookup.h).
inline constexpr ProtocolDescriptor kProtocolRows[] = {
    {"openai_compat",
     {"openai_compat_chat_completions", "OpenAiCompatChatCompletions"},
     {"openai_compat_chat_completions_stream", "OpenAiCompatChatCompletionsStream"},
     kOpenAiCompatUnrouted},
    {"anthropic",
     {"anthropic_messages", "AnthropicMessages"},
     {"anthropic_messages_stream", "AnthropicMessagesStream"},
     {}},
};

inline constexpr std::size_t kProtocolCount = std::size(kProtocolRows);

// A wire protocol: the place of its descriptor row. Made only from a row (by its name, or by its
// place when the rows are walked), so it always names one; there is no default protocol.
class Protocol {
 public:
  // The protocol of the row at `index`; an index past the rows does not compile.
  static consteval Protocol at(std::size_t index) {
    if (index >= kProtocolCount) throw "there is no protocol row at this index";
    return Protocol(index);
  }

  constexpr std::size_t index() const { return index_; }
  constexpr const ProtocolDescriptor& row() const { return kProtocolRows[index_]; }
  constexpr std::string_view name() const { return row().name; }

  friend constexpr bool operator==(Protocol, Protocol) = default;

 private:
  constexpr explicit Protocol(std::size_t index) : index_(static_cast<std::uint8_t>(index)) {}
  std::uint8_t index_;
};

// The protocol whose row is named `name`; a name that no row has does not compile. Each
// protocol's own folder names its protocol this way, once.
consteval Protocol protocol_named(std::string_view name) {
  for (std::size_t i = 0; i < kProtocolCount; ++i)
    if (kProtocolRows[i].name == name) return Protocol::at(i);
  throw "no protocol row has this name";
}

namespace detail {
template <std::size_t... I>
consteval std::array<Protocol, sizeof...(I)> protocols_at(std::index_sequence<I...>) {
  return {Protocol::at(I)...};
}
}  // namespace detail

// Every protocol, in row order.
inline constexpr std::array<Protocol, kProtocolCount> kProtocols =
    detail::protocols_at(std::make_index_sequence<kProtocolCount>());

// ---- wire surfaces ----------------------------------------------------------------------------

// How many surfaces a row has: its whole and stream surfaces, then its unrouted ones.
constexpr std::size_t surface_count(const ProtocolDescriptor& row) { return 2 + row.unrouted.size(); }

namespace detail {
consteval std::size_t every_surface_count() {
  std::size_t n = 0;
  for (const ProtocolDescriptor& row : kProtocolRows) n += surface_count(row);
  return n;
}
}  // namespace detail

inline constexpr std::size_t kApiCount = detail::every_surface_count();

// One wire surface a model can serve: its place among the surfaces of every row, row by row, each
// row's whole surface, stream surface and unrouted ones in turn. The order is fixed.
class Api {
 public:
  // The first surface: a placeholder until a roster value is read into it.
  constexpr Api() = default;
  // The surface at `index`, which must be below kApiCount.
  static constexpr Api at(std::size_t index) { return Api(index); }

  constexpr std::size_t index() const { return index_; }

  friend constexpr bool operator==(Api, Api) = default;

 private:
  constexpr explicit Api(std::size_t index) : index_(static_cast<std::uint8_t>(index)) {}
  std::uint8_t index_ = 0;
};

// One surface with the protocol it is spoken in.
struct Surface {
  SurfaceNames names;
  Protocol protocol;
};

namespace detail {
consteval Surface surface_at(std::size_t index) {
  for (Protocol p : kProtocols) {
    const ProtocolDescriptor& row = p.row();
    if (index >= surface_count(row)) {
      index -= surface_count(row);
      continue;
    }
    if (index == 0) return Surface{row.whole, p};
    if (index == 1) return Surface{row.stream, p};
    return Surface{row.unrouted[index - 2], p};
  }
  throw "there is no surface at this index";
}
template <std::size_t... I>
consteval std::array<Surface, sizeof...(I)> surfaces_at(std::index_sequence<I...>) {
  return {surface_at(I)...};
}
consteval std::array<std::size_t, kProtocolCount> every_first_surface() {
  std::array<std::size_t, kProtocolCount> out{};
  std::size_t n = 0;
  for (Protocol p : kProtocols) {
    out[p.index()] = n;
    n += surface_count(p.row());
  }
  return out;
}
inline constexpr std::array<std::size_t, kProtocolCount> kFirstSurface = every_first_surface();
}  // namespace detail

// Every surface, in the order of `Api`.
inline constexpr std::array<Surface, kApiCount> kSurfaces = detail::surfaces_at(std::make_index_sequence<kApiCount>());

// The text written after `api:` in a roster ("<protocol>_<endpoint>").
constexpr std::string_view roster_name(Api api) { return kSurfaces[api.index()].names.roster; }
// The name printed where a message names the surface itself.
constexpr std::string_view display_name(Api api) { return kSurfaces[api.index()].names.display; }

// The surface of one request and one whole reply spoken in `protocol`.
constexpr Api whole_surface(Protocol protocol) { return Api::at(detail::kFirstSurface[protocol.index()]); }
// The same, its reply streamed.
constexpr Api stream_surface(Protocol protocol) { return Api::at(detail::kFirstSurface[protocol.index()] + 1); }

}  // namespace sorvane::registry
