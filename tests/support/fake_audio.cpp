/*
 * Stands in for a sound system: the test sets the default devices, and every stream built here
 * keeps a record of whether it was started, ended or dropped. A single worker thread runs queued
 * jobs one at a time; run_on_thread queues a job and blocks until it has run, or runs it at once
 * when already on that thread. Data blocks, errors and ends all pass through it, so callbacks
 * never overlap, and a stream's destructor queues an empty job to wait out any callback in
 * progress. mutex_ guards devices and records, jobs_mutex_ guards only the job queue. Entries are
 * never removed, so streams() still reports dropped streams.
 */
#include "fake_audio.hpp"

#include <future>
#include <utility>

namespace mirl::testing {

// Shared by the backend's entry list and the stream, so the record outlives the stream itself.
struct FakeAudioBackend::Entry {
  FakeStreamRecord record;
  audio::DataCallback on_data;
  audio::ErrorCallback on_error;
};

class FakeAudioBackend::Stream : public audio::InputStream {
 public:
  // The start error is copied from the device when the stream is built, so changing the device
  // afterwards doesn't affect this stream.
  Stream(FakeAudioBackend& backend, std::shared_ptr<Entry> entry, std::string start_error)
      : backend_(backend), entry_(std::move(entry)), start_error_(std::move(start_error)) {}
  // Blocks until the worker is idle; when the stream is destroyed inside a callback, run_on_thread
  // runs the empty job inline instead of waiting on itself.
  ~Stream() override { backend_.dropped(entry_); }

  std::expected<void, std::string> start() override {
    // A failed start leaves started false, so running() never finds this stream and deliveries to
    // its device report false.
    if (!start_error_.empty()) return std::unexpected(start_error_);
    std::lock_guard lock(backend_.mutex_);
    entry_->record.started = true;
    return {};
  }

  bool ended() const override {
    std::lock_guard lock(backend_.mutex_);
    return entry_->record.ended;
  }

 private:
  FakeAudioBackend& backend_;
  std::shared_ptr<Entry> entry_;
  std::string start_error_;
};

// thread_ is the last member, so the queue, its mutex and the flag are built before the worker
// starts reading them.
FakeAudioBackend::FakeAudioBackend() : thread_([this] { worker(); }) {}

FakeAudioBackend::~FakeAudioBackend() {
  {
    std::lock_guard lock(jobs_mutex_);
    // Set under the queue lock so the worker's wait predicate cannot miss it between its check and
    // its sleep.
    quitting_ = true;
  }
  jobs_ready_.notify_all();
  thread_.join();
}

void FakeAudioBackend::worker() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_ready_.wait(lock, [this] { return quitting_ || !jobs_.empty(); });
      // Returns only once the queue is empty, so jobs queued before shutdown still run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void FakeAudioBackend::run_on_thread(std::function<void()> fn) {
  // A job that calls back into the backend would otherwise queue work behind itself and wait
  // forever.
  if (std::this_thread::get_id() == thread_.get_id()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(jobs_mutex_);
    // The captured references stay valid because this function waits on finished before returning.
    jobs_.push_back([&fn, &done] {
      fn();
      done.set_value();
    });
  }
  jobs_ready_.notify_one();
  finished.wait();
}

std::expected<std::optional<audio::Device>, std::string> FakeAudioBackend::default_input_device() {
  std::lock_guard lock(mutex_);
  // An unreachable sound system fails the call even when a device is set.
  if (!unreachable_.empty()) return std::unexpected(unreachable_);
  // Success with no value: the system is reachable but has no such device.
  if (!input_) return std::nullopt;
  return input_->device;
}

std::expected<std::optional<audio::Device>, std::string> FakeAudioBackend::default_output_device() {
  std::lock_guard lock(mutex_);
  if (!unreachable_.empty()) return std::unexpected(unreachable_);
  if (!output_) return std::nullopt;
  return output_->device;
}

std::expected<audio::StreamFormat, std::string> FakeAudioBackend::default_format(
    const audio::Device& device) {
  std::lock_guard lock(mutex_);
  // The device's stored format is returned as is, so a format the test set as an error comes back
  // as that error.
  for (const auto* known : {&input_, &output_})
    if (*known && (*known)->device.id == device.id) return (*known)->format;
  return std::unexpected("the device \"" + device.name + "\" is gone");
}

std::expected<std::unique_ptr<audio::InputStream>, std::string>
FakeAudioBackend::build_input_stream(const audio::Device& device, bool loopback,
                                     const audio::StreamFormat& format, audio::DataCallback on_data,
                                     audio::ErrorCallback on_error) {
  std::lock_guard lock(mutex_);
  const FakeDevice* known = nullptr;
  // The loop doesn't stop at the first match, so when input and output share an id the output
  // device wins.
  for (const auto* candidate : {&input_, &output_})
    if (*candidate && (*candidate)->device.id == device.id) known = &**candidate;
  if (!known) return std::unexpected("the device \"" + device.name + "\" is gone");
  // A build error creates no entry, so streams() never lists the failed build.
  if (!known->build_error.empty()) return std::unexpected(known->build_error);
  auto entry = std::make_shared<Entry>(Entry{
      .record = {.device_id = device.id, .loopback = loopback, .format = format},
      .on_data = std::move(on_data),
      .on_error = std::move(on_error),
  });
  entries_.push_back(entry);
  return std::make_unique<Stream>(*this, entry, known->start_error);
}

// mutex_ is released before waiting, because the running job may itself need mutex_ through
// running().
void FakeAudioBackend::dropped(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lock(mutex_);
    entry->record.dropped = true;
  }
  // A callback already running finishes before the stream is gone, as with a real backend.
  run_on_thread([] {});
}

void FakeAudioBackend::set_default_input(std::optional<FakeDevice> device) {
  std::lock_guard lock(mutex_);
  input_ = std::move(device);
}

void FakeAudioBackend::set_default_output(std::optional<FakeDevice> device) {
  std::lock_guard lock(mutex_);
  output_ = std::move(device);
}

void FakeAudioBackend::set_unreachable(std::string text) {
  std::lock_guard lock(mutex_);
  unreachable_ = std::move(text);
}

std::shared_ptr<FakeAudioBackend::Entry> FakeAudioBackend::running(
    const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  // The first matching entry in build order wins; stopped, ended and dropped streams are skipped.
  for (const auto& entry : entries_)
    if (entry->record.device_id == device_id && entry->record.started && !entry->record.ended &&
        !entry->record.dropped)
      return entry;
  return nullptr;
}

template <class Sample>
bool FakeAudioBackend::deliver_block(const std::string& device_id, std::span<const Sample> block) {
  using Callback = std::function<void(std::span<const Sample>)>;
  bool delivered = false;
  run_on_thread([&] {
    // Looked up on the backend's thread, so a stream dropped meanwhile gets nothing.
    auto entry = running(device_id);
    if (!entry) return;
    // on_data holds one callback type per sample type; a block of another type finds none and
    // nothing is called.
    const auto* callback = std::get_if<Callback>(&entry->on_data);
    if (!callback) return;
    (*callback)(block);
    delivered = true;
  });
  return delivered;
}

bool FakeAudioBackend::deliver(const std::string& device_id, std::span<const float> block) {
  return deliver_block(device_id, block);
}
bool FakeAudioBackend::deliver(const std::string& device_id, std::span<const std::int32_t> block) {
  return deliver_block(device_id, block);
}
bool FakeAudioBackend::deliver(const std::string& device_id, std::span<const std::int16_t> block) {
  return deliver_block(device_id, block);
}
bool FakeAudioBackend::deliver(const std::string& device_id, std::span<const std::uint16_t> block) {
  return deliver_block(device_id, block);
}

bool FakeAudioBackend::fail(const std::string& device_id, const std::string& text) {
  bool reported = false;
  run_on_thread([&] {
    auto entry = running(device_id);
    if (!entry) return;
    // Called on the worker thread, after the lookup has released mutex_, so the error callback may
    // call into the backend.
    entry->on_error(text);
    reported = true;
  });
  return reported;
}

bool FakeAudioBackend::end(const std::string& device_id) {
  bool ended = false;
  run_on_thread([&] {
    auto entry = running(device_id);
    if (!entry) return;
    // running() has already released mutex_, so taking it again here doesn't lock twice on the
    // same thread.
    std::lock_guard lock(mutex_);
    entry->record.ended = true;
    ended = true;
  });
  return ended;
}

std::vector<FakeStreamRecord> FakeAudioBackend::streams() const {
  std::lock_guard lock(mutex_);
  std::vector<FakeStreamRecord> records;
  // Copies every record in build order, including ended and dropped streams.
  for (const auto& entry : entries_) records.push_back(entry->record);
  return records;
}

}  // namespace mirl::testing
