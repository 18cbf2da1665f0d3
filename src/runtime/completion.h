// A one-shot, type-erased completion handler of signature void(std::error_code), for
// asynchronous operations that are completed from wherever the awaited event is handled (a
// thread driving the HTTP pool, a releasing mutex owner) or cancelled through the waiting
// coroutine's slot.
//
// Pattern: the initiation stores a Completion in some shared state and registers a
// cancellation handler; whoever removes it from that state first (under the state's own
// lock) posts it, exactly once. A Completion has no lock of its own: the state that holds it
// guards it, and posting it from any thread is safe once it has been taken out.
#pragma once

// A standard header first: Asio reads the standard library's configuration macros (aligned
// allocation among them) when it is first included, and every file must see the same choice.
#include <cstddef>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "runtime/async.h"

namespace sorvane::runtime {

class Completion {
 public:
  Completion() = default;
  template <class Handler, class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Completion>>>
  explicit Completion(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }

  // Posts the handler with `ec` to the handler's own executor; the Completion is empty after.
  void post(std::error_code ec) {
    auto impl = std::move(impl_);
    impl->post(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(std::error_code ec) = 0;
  };
  template <class H>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : handler(std::forward<G>(g)) {}
    void post(std::error_code ec) override {
      auto ex = asio::get_associated_executor(handler, runtime::executor());
      asio::post(ex, [h = std::move(handler), ec]() mutable {
        // The slot still holds this operation's cancellation handler; drop it before the
        // waiting coroutine moves on to its next operation.
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      });
    }
    H handler;
  };
  std::unique_ptr<Base> impl_;
};

// Registers `on_cancel` (called with the cancellation type) on the handler's slot, when it
// has one. Call before moving the handler into a Completion.
template <class Handler, class F>
void on_cancel(Handler& handler, F&& f) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.assign(std::forward<F>(f));
}

}  // namespace sorvane::runtime
