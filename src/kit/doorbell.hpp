#pragma once
// One wake-up for a coroutine that serves several sources in an order of its own: it sleeps until
// a deadline or until any source rings the bell, then looks at every source itself. A ring while
// nobody waits is kept for the next wait, so nothing rung between two looks is missed.
//
// ring() may be called from any thread; wait_until() only from coroutines on the executor the
// bell was made with, one at a time. The bell's timer belongs to that executor's context: a bell
// must not outlive it.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kit/wake.hpp"

namespace nusk_ws_server::kit {

class Doorbell {
 public:
  explicit Doorbell(boost::asio::any_io_executor ex);
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;
  ~Doorbell();

  void ring();
  // Returns at `deadline` (steady clock), or earlier once the bell was rung since the last wait.
  Task<void> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nusk_ws_server::kit
