#pragma once
// An AudioBackend whose devices a test sets up and whose streams a test feeds. Like a real
// backend, it runs every callback on a thread of its own, one at a time.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_backend.hpp"

namespace mirl::testing {

struct FakeDevice {
  audio::Device device;
  std::expected<audio::StreamFormat, std::string> format;
  std::string build_error;  // when set, building a stream on it fails with this text
  std::string start_error;  // when set, starting its stream fails with this text
};

// What became of a stream the backend built.
struct FakeStreamRecord {
  std::string device_id;
  bool loopback = false;
  audio::StreamFormat format;
  bool started = false;
  bool ended = false;
  bool dropped = false;
};

class FakeAudioBackend : public audio::AudioBackend {
 public:
  FakeAudioBackend();
  ~FakeAudioBackend() override;
  FakeAudioBackend(const FakeAudioBackend&) = delete;
  FakeAudioBackend& operator=(const FakeAudioBackend&) = delete;

  std::expected<std::optional<audio::Device>, std::string> default_input_device() override;
  std::expected<std::optional<audio::Device>, std::string> default_output_device() override;
  std::expected<audio::StreamFormat, std::string> default_format(
      const audio::Device& device) override;
  std::expected<std::unique_ptr<audio::InputStream>, std::string> build_input_stream(
      const audio::Device& device, bool loopback, const audio::StreamFormat& format,
      audio::DataCallback on_data, audio::ErrorCallback on_error) override;

  // Test side: the system's devices. None means the system has no such device.
  void set_default_input(std::optional<FakeDevice> device);
  void set_default_output(std::optional<FakeDevice> device);
  // The sound system can't be asked at all: both default devices fail with this text.
  void set_unreachable(std::string text);

  // Hands one block to the running stream of the device, on the backend's thread, and waits
  // until the callback has returned. False when no started stream of that device exists or
  // its callback takes another sample type.
  bool deliver(const std::string& device_id, std::span<const float> block);
  bool deliver(const std::string& device_id, std::span<const std::int32_t> block);
  bool deliver(const std::string& device_id, std::span<const std::int16_t> block);
  bool deliver(const std::string& device_id, std::span<const std::uint16_t> block);
  // Reports a stream error to the device's running stream, on the backend's thread.
  bool fail(const std::string& device_id, const std::string& text);
  // Ends the device's running stream for good, as a device that goes away does: it delivers
  // nothing more and reports ended.
  bool end(const std::string& device_id);

  std::vector<FakeStreamRecord> streams() const;
  // The backend's own thread, where every callback runs.
  std::thread::id callback_thread() const { return thread_.get_id(); }

 private:
  struct Entry;
  class Stream;

  // Runs fn on the backend's thread and waits for it.
  void run_on_thread(std::function<void()> fn);
  void worker();
  template <class Sample>
  bool deliver_block(const std::string& device_id, std::span<const Sample> block);
  std::shared_ptr<Entry> running(const std::string& device_id) const;
  void dropped(const std::shared_ptr<Entry>& entry);

  mutable std::mutex mutex_;
  std::optional<FakeDevice> input_;
  std::optional<FakeDevice> output_;
  std::string unreachable_;
  std::vector<std::shared_ptr<Entry>> entries_;

  std::mutex jobs_mutex_;
  std::condition_variable jobs_ready_;
  std::deque<std::function<void()>> jobs_;
  bool quitting_ = false;
  std::thread thread_;
};

}  // namespace mirl::testing
