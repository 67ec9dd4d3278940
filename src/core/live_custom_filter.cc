/*
 * Forwards the plugins' calls to functions that the application has bound, and gives a neutral
 * answer while there is nothing to call. Each call copies the functions and their context under
 * the lock, then calls out with the lock released. A change made meanwhile therefore affects later
 * calls only.
 */
#include "core/live_custom_filter.h"

#include "base/logging.h"

namespace avcore {

void CustomFilter::ResetUserDataPtr() {
  NEXO_LOGF(LS_DEBUG, "CustomFilter", "ResetUserDataPtr");
  ClearContext();
}

void CustomFilter::Create(void* gl_context) {
  if (const Bound app = bound(); app.context) app.create(app.context, gl_context);
}

int CustomFilter::Process(int texture, int width, int height, void* extra) {
  const Bound app = bound();
  return app.context ? app.process(texture, width, height, extra, app.context) : texture;
}

bool CustomFilter::PassesThrough() const {
  const Bound app = bound();
  // Loaded once, so the pointer that is tested is also the one that is called, even if another
  // thread replaces the query in between.
  const FilterPassesFunction passes = passes_;
  return !app.context || (passes != nullptr && passes(app.context));
}

void CustomFilter::SetShedding(int level) {
  const Bound app = bound();
  if (const FilterShedFunction shed = shed_; app.context && shed) shed(level, app.context);
}

void CustomFilter::Destroy() {
  // Not forwarded once the context is cleared: after `ResetUserDataPtr`, the application's destroy
  // function is not reached from here.
  if (const Bound app = bound(); app.context) app.destroy(app.context);
}

void CustomDetector::ResetUserDataPtr() {
  NEXO_LOGF(LS_DEBUG, "CustomDetector", "ResetUserDataPtr");
  ClearContext();
}

void CustomDetector::Create() {
  if (const Bound app = bound(); app.context) app.create(app.context);
}

intptr_t CustomDetector::Process(uint8_t* data, int width, int height, int rotation, int format,
                                 void* extra) {
  const Bound app = bound();
  return app.context ? app.process(data, width, height, rotation, format, extra, app.context) : 0;
}

bool CustomDetector::Watches() const {
  const Bound app = bound();
  const DetectorWatchesFunction watches = watches_;
  // Without a query the answer is true for a bound detector, whereas `CustomFilter::PassesThrough`
  // answers false for a bound filter. Both defaults mean that the work is done.
  return app.context != nullptr && (watches == nullptr || watches(app.context));
}

void CustomDetector::Destroy() {
  if (const Bound app = bound(); app.context) app.destroy(app.context);
}

void AudioDataObserverCallback::SetCallback(Function callback, void* context) {
  const std::lock_guard lock(mutex_);
  callback_ = callback;
  context_ = context;
}

void AudioDataObserverCallback::OnAudioData(void* data, int samples_per_channel,
                                            int bytes_per_sample, int channels, int sample_rate) {
  std::unique_lock lock(mutex_);
  // Function and context are read under one lock, so a callback is not paired with the context of
  // another `SetCallback`.
  const Function callback = callback_;
  void* const context = context_;
  lock.unlock();
  if (callback)
    callback(data, samples_per_channel, bytes_per_sample, channels, sample_rate, context);
}

}  // namespace avcore
