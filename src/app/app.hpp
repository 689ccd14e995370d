#pragma once
// The application handle: the shell, the async run time, the application context and the
// managed states. One exists per process and outlives every task, so tasks hold `App&`.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace mirl {

class Shell;
namespace runtime {
class Runtime;
}
namespace context {
struct AppContext;
}
namespace audio {
class AudioBackend;
}

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Wired once by start-up, before the event loop runs; tests attach only what they use.
  void attach(Shell& shell) { shell_ = &shell; }
  void attach(runtime::Runtime& runtime) { runtime_ = &runtime; }
  void attach(const context::AppContext& context) { context_ = &context; }
  void attach(audio::AudioBackend& audio) { audio_ = &audio; }

  Shell& shell() const { return *shell_; }
  runtime::Runtime& runtime() const { return *runtime_; }
  const context::AppContext& context() const { return *context_; }
  audio::AudioBackend& audio() const { return *audio_; }

  // Registers a managed state once; a second registration of the same type is refused.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // The managed state of type T, or null before it is registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

  // The managed state of type T; asking before it exists is a programming error.
  template <class T>
  T& state() const {
    auto found = try_state<T>();
    if (!found)
      throw std::logic_error(std::string("managed state not registered: ") + typeid(T).name());
    return *found;  // states are never unregistered, so the reference stays valid
  }

 private:
  Shell* shell_ = nullptr;
  runtime::Runtime* runtime_ = nullptr;
  const context::AppContext* context_ = nullptr;
  audio::AudioBackend* audio_ = nullptr;
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace mirl
