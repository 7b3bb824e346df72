#include "kit/doorbell.hpp"

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nusk_ws_server::kit {

namespace asio = boost::asio;

struct Doorbell::State {
  explicit State(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::atomic<bool> rung{false};
};

Doorbell::Doorbell(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

Doorbell::~Doorbell() = default;

void Doorbell::ring() {
  state_->rung.store(true, std::memory_order_release);
  // The timer is touched only on its executor. A waiter that looked at the flag before it was set
  // has started its wait before this runs, so the cancel reaches it.
  asio::post(state_->timer.get_executor(), [weak = std::weak_ptr<State>(state_)] {
    if (auto s = weak.lock()) s->timer.cancel();
  });
}

Task<void> Doorbell::wait_until(std::chrono::steady_clock::time_point deadline) {
  const std::shared_ptr<State> s = state_;
  if (!s->rung.exchange(false, std::memory_order_acq_rel)) {
    boost::system::error_code ec;  // cancelled by a ring, or the deadline passed
    s->timer.expires_at(deadline);
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace nusk_ws_server::kit
