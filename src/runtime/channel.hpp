#pragma once
// An unbounded channel from any threads (plain ones too) to one task of the async run time.
// A send never blocks; the receiver awaits the next value, or none once every sender is gone
// and the queue is drained. Once the receiver is gone, sends are refused.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace mirl::runtime {

namespace detail {

template <class T>
struct ChannelState {
  using Waiter = std::move_only_function<void(std::exception_ptr, std::optional<T>)>;

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::optional<Waiter> waiter;  // the receive in progress, when the queue was empty

  // Takes the waiting receive out, if any; the caller completes it outside the lock.
  std::optional<Waiter> take_waiter() {
    std::optional<Waiter> taken = std::move(waiter);
    waiter.reset();
    return taken;
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False once the receiver is gone (the value is dropped then).
  bool send(T value) const {
    if (!state_) return false;
    std::optional<typename detail::ChannelState<T>::Waiter> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      waiter = state_->take_waiter();
      if (!waiter) {
        state_->queue.push_back(std::move(value));
        return true;
      }
    }
    (*waiter)(nullptr, std::move(value));
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void detach() {
    if (!state_) return;
    std::optional<typename detail::ChannelState<T>::Waiter> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) waiter = state_->take_waiter();
    }
    // A receive can wait only on an empty queue, so the last sender's end closes it.
    if (waiter) (*waiter)(nullptr, std::nullopt);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, or none once every sender is gone and the queue is drained. One receive
  // at a time. Cancelling it (per-operation cancellation, e.g. `||`) throws operation_aborted
  // and loses no value.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (!state_) throw std::logic_error("receive on a moved-from channel receiver");
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr, std::optional<T>)>(
        [state = state_](auto handler) { start_receive(state, std::move(handler)); },
        boost::asio::use_awaitable);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  template <class Handler>
  static void start_receive(const std::shared_ptr<detail::ChannelState<T>>& state,
                            Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    // Completes on the receiving task's own executor, never inside a sender's call.
    auto complete = [handler = std::move(handler)](std::exception_ptr error,
                                                   std::optional<T> value) mutable {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor,
                        [handler = std::move(handler), error, value = std::move(value)]() mutable {
                          auto slot = boost::asio::get_associated_cancellation_slot(handler);
                          if (slot.is_connected()) slot.clear();
                          std::move(handler)(error, std::move(value));
                        });
    };
    std::optional<T> ready;
    bool closed = false;
    {
      std::lock_guard lock(state->mutex);
      if (!state->queue.empty()) {
        ready.emplace(std::move(state->queue.front()));
        state->queue.pop_front();
      } else if (state->senders == 0) {
        closed = true;
      } else {
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr(state)](boost::asio::cancellation_type) {
            auto state = weak.lock();
            if (!state) return;
            std::optional<typename detail::ChannelState<T>::Waiter> waiter;
            {
              std::lock_guard lock(state->mutex);
              waiter = state->take_waiter();
            }
            if (waiter)
              (*waiter)(std::make_exception_ptr(
                            boost::system::system_error(boost::asio::error::operation_aborted)),
                        std::nullopt);
          });
        }
        state->waiter.emplace(std::move(complete));
        return;
      }
    }
    if (closed) {
      complete(nullptr, std::nullopt);
    } else {
      complete(nullptr, std::move(ready));
    }
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace mirl::runtime
