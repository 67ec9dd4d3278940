/*
 * Turns an animation's progress into a picture on its view. Step scales the progress to a time,
 * MapToSourceTime carries that onto the sequence's own time line, and FrameAt picks the frame,
 * whose entry in the picture list is an index into the files. TakePicture and Prefetch share the
 * cache and a budget of decodes ahead, so what one spends the other gives back.
 */
#include "render/animation/frames_animation.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/logging.h"
#include "render/gl/png_reader.h"
#include "render/views/view.h"

namespace avcore {
namespace {

constexpr char kTag[] = "FramesAnimation";

// Both lengths come from seconds in single precision.
constexpr int64_t kSameLengthToleranceUs = 6;

// The last section with a max of 0 is the one that repeats; without one, it is the first.
size_t LoopSectionIndex(std::span<const TimeSection> sections) {
  size_t loop = 0;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].max == 0) loop = i;
  }
  return loop;
}

// The section that holds `time` once the loop section has grown by `extra`.
size_t SectionIndexAt(int64_t time, std::span<const TimeSection> sections, size_t loop,
                      int64_t extra) {
  // Sections after the loop move back by `extra`, while the loop keeps its begin and moves its
  // end. With sections 0-1 s, 1-2 s (loop) and 2-3 s and 2 s extra, the loop holds 1-4 s and the
  // last section 4-5 s. A time that no section holds falls to the last one, so the list must not
  // be empty.
  for (size_t i = 0; i < sections.size(); ++i) {
    const bool has_begun = i < loop || time >= sections[i].begin + (i > loop ? extra : 0);
    if (has_begun && time < sections[i].end + (i >= loop ? extra : 0)) return i;
  }
  return sections.size() - 1;
}

}  // namespace

int64_t MapToSourceTime(int64_t time, int64_t play_duration, int64_t source_length,
                        std::span<const TimeSection> sections) {
  const int64_t extra = play_duration - source_length;
  if (play_duration < 1 || std::abs(extra) < kSameLengthToleranceUs || sections.empty()) {
    return time;
  }
  if (extra < 0) {
    // One section that may shrink speeds up the whole time line: 4 s played in 2 s shows source
    // time 2 s at 1 s.
    const bool may_shrink = std::ranges::any_of(sections, &TimeSection::shrink);
    return may_shrink ? time * source_length / play_duration : time;
  }

  const size_t loop = LoopSectionIndex(sections);
  const size_t index = SectionIndexAt(time, sections, loop, extra);
  const TimeSection& section = sections[index];
  if (index > loop) return time + section.end - source_length;
  // The first pass needs no mapping, and an empty section would make the remainder below divide by
  // zero. For a loop of 1-2 s, a time of 3.4 s gives 1 + 2.4 % 1 = 1.4 s.
  if (index < loop || time <= section.end || section.end <= section.begin) return time;
  return section.begin + (time - section.begin) % (section.end - section.begin);
}

FramesAnimation::FramesAnimation(RenderOperation& operation) : Animation(operation) {
  Reset(operation);
  const Vec3 at = pose_.position;
  NEXO_LOGF(LS_DEBUG, kTag, "gif pos before %f %f %f", at.x, at.y, at.z);
  NEXO_LOGF(LS_DEBUG, kTag, "gif pos after %f %f %f", 2 * at.x - 1, 1 - 2 * at.y, at.z);
  NEXO_LOGF(LS_DEBUG, kTag, "view frame new frame %p", static_cast<void*>(this));
}

FramesAnimation::~FramesAnimation() {
  for (size_t slot = 0; slot < cache_.size(); ++slot) NEXO_LOGF(LS_DEBUG, kTag, "view bmp delete");
  NEXO_LOGF(LS_DEBUG, kTag, "view frame delete frame %p", static_cast<void*>(this));
}

// The sequence is moved out, so the operation cannot supply it twice. Resetting the frame to
// kNoFrame makes the next Step set a picture even if the frame number is the same.
void FramesAnimation::Reset(RenderOperation& operation) {
  AnimationParams& params = operation.payload<AnimationParams>();
  sequence_ = std::move(params.sequence);
  cache_.assign(sequence_.files.size(), nullptr);
  current_frame_ = kNoFrame;
  cache_count_ = params.cache_count;
  prefetch_budget_ = params.cache_count;
  source_length_ = params.source_length;
  play_duration_ = operation.duration_;
  pose_ = params.pose;
}

void FramesAnimation::Step(int64_t since_last_tick, float progress) {
  const std::shared_ptr<View> target = view();
  if (!target) return;
  const auto time = static_cast<int64_t>(static_cast<float>(duration()) * progress);

  if (!std::exchange(pose_applied_, true)) {
    NEXO_LOGF(LS_DEBUG, kTag, "gif init %p pos %f %f size %f %f r %f flip %d cur %ld",
              static_cast<void*>(target.get()), 2 * pose_.position.x - 1, 1 - 2 * pose_.position.y,
              pose_.size.x, pose_.size.y, pose_.rotation.radians, pose_.flip_horizontally,
              static_cast<long>(time));
    NEXO_LOGF(LS_DEBUG, kTag, "gif init nomal %f dur %lld delta %ld", progress,
              static_cast<long long>(duration()), static_cast<long>(since_last_tick));
    target->setPlacement({.position = {pose_.position.x, pose_.position.y, 0},
                          .size = {pose_.size.x, pose_.size.y, 1},
                          .rotation = pose_.rotation});
    if (pose_.flip_horizontally) target->toggleFlipX();
  }

  // An empty list would leave the index below without an element and Prefetch with a remainder by
  // zero.
  if (sequence_.pictures.empty()) return;
  const int frame =
      FrameAt(MapToSourceTime(time, play_duration_, source_length_, sequence_.sections));
  // A frame that stays due over several ticks is taken once, as taking it may empty its cache
  // slot.
  if (frame != current_frame_) {
    current_frame_ = frame;
    target->setBitmap(TakePicture(sequence_.pictures[frame]));
  }
  Prefetch();
}

// The first frame is shown from the start, whatever its own time says.
int FramesAnimation::FrameAt(int64_t time) const {
  // The shorter list sets the limit, so a picture without a time is not reached. Times must
  // ascend: with 0, 40 and 80, a time of 79 gives frame 1.
  const size_t count = std::min(sequence_.pictures.size(), sequence_.times.size());
  size_t frame = 0;
  while (frame + 1 < count && time >= sequence_.times[frame + 1]) ++frame;
  return static_cast<int>(frame);
}

// The cache has one slot per file, so this check covers indexing both.
bool FramesAnimation::HasFile(int picture) const {
  return picture >= 0 && picture < std::ssize(sequence_.files);
}

std::shared_ptr<const DrawBitmap> FramesAnimation::TakePicture(int picture) {
  if (!HasFile(picture)) return nullptr;
  std::shared_ptr<const DrawBitmap>& slot = cache_[picture];
  const bool was_cached = slot != nullptr;
  if (!was_cached) slot = PngReader(sequence_.files[picture]);
  if (!slot && !std::exchange(read_failure_logged_, true)) {
    NEXO_LOGF(LS_ERROR, kTag, "cannot read the picture %s", sequence_.files[picture].c_str());
  }
  // A negative count keeps decoded pictures for later repeats. Otherwise the slot is emptied, and
  // a picture that had been decoded ahead frees its place in the budget.
  if (cache_count_ < 0) return slot;
  if (was_cached) ++prefetch_budget_;
  return std::exchange(slot, nullptr);
}

void FramesAnimation::Prefetch() {
  if (prefetch_budget_ <= 0) return;
  // The distance uses the budget before it drops. With a count of 3, successive ticks decode 1, 2
  // and 3 frames ahead; once a cached picture is taken, the budget is 1 again and the next decode
  // is 3 ahead of the new frame. The remainder wraps to the start for a repeat.
  const int ahead = cache_count_ - prefetch_budget_-- + 1;
  const int picture = sequence_.pictures[(current_frame_ + ahead) % sequence_.pictures.size()];
  if (HasFile(picture)) cache_[picture] = PngReader(sequence_.files[picture]);
}

}  // namespace avcore
