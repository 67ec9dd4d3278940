/*
 * Captures pictures from a Video4Linux device through mapped buffers and hands them on as NV12 or
 * I420. OpenV4l2Camera wraps an open device in a camera, which checks its capabilities, settles a
 * format and maps its buffers. Once Start has queued the buffers, the reader alternates
 * WaitForPicture, which gives back the last buffer and takes the next filled one, with
 * ReadPicture, which converts the buffer held. The camera reaches the driver only through
 * V4l2Device, so tests can stand in for it.
 */
#include "platform/camera/v4l2_camera.h"

#include <fcntl.h>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "os/clock.h"
#include "os/file_descriptor.h"
#include "platform/yuv_range.h"

namespace platform {
namespace {

// The pictures that may wait for the reader; the driver drops any more.
constexpr uint32_t kBufferCount = 6;
// The cheapest to convert comes first.
constexpr uint32_t kPixelFormats[] = {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG};
// A timestamp this old or older is disbelieved, and the picture is dated at the moment of the call
// instead.
constexpr int64_t kMaxPictureAgeUs = 1'000'000;

class SystemDevice final : public V4l2Device {
 public:
  explicit SystemDevice(os::FileDescriptor device) : device_(std::move(device)) {}
  // Runs before the members are destroyed, so the mappings go before the descriptor closes.
  ~SystemDevice() override {
    for (const auto mapping : mappings_) munmap(mapping.data(), mapping.size());
  }

  int Ioctl(unsigned long request, void* argument) override {
    // The macro repeats a call that a signal interrupted, so callers need not handle EINTR.
    return TEMP_FAILURE_RETRY(ioctl(device_.get(), request, argument)) == 0 ? 0 : errno;
  }

  std::span<const uint8_t> Map(size_t offset, size_t length) override {
    void* const memory =
        mmap(nullptr, length, PROT_READ, MAP_SHARED, device_.get(), static_cast<off_t>(offset));
    // mmap reports failure with MAP_FAILED, not null; MapBuffers looks for the empty span.
    if (memory == MAP_FAILED) return {};
    return mappings_.emplace_back(static_cast<uint8_t*>(memory), length);
  }

  void Wait(std::stop_token stop) override {
    // If stop was requested already, the callback runs at once. A stop that falls between the
    // caller's check and this wait therefore still ends the poll.
    const std::stop_callback wake(stop, [this] { eventfd_write(wake_up_.get(), 1); });
    pollfd requests[] = {{device_.get(), POLLIN, 0}, {wake_up_.get(), POLLIN, 0}};
    poll(requests, std::size(requests), -1);
    eventfd_t ignored;
    // Drains the counter so that the next wait blocks again. A write that comes after this only
    // makes the next wait return early, which the loop in WaitForPicture tolerates.
    if (requests[1].revents != 0) eventfd_read(wake_up_.get(), &ignored);
  }

 private:
  const os::FileDescriptor device_;
  const os::FileDescriptor wake_up_{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::vector<std::span<uint8_t>> mappings_;
};

// What a failed system call on a camera means to its user.
std::string CauseOf(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "no such device";
    case EBUSY:
      return "busy";
    case EACCES:
    case EPERM:
      return "not allowed to use it";
    // An ordinary file opens without trouble and gives ENOTTY only at the first request, the
    // capability query.
    case ENOTTY:
    case EINVAL:
      return "not a video device";
    default:
      return std::generic_category().message(error);
  }
}

// The type and memory must match those given to VIDIOC_REQBUFS. The index matters when queueing or
// querying; dequeueing overwrites it, hence the default.
v4l2_buffer CaptureBuffer(uint32_t index = 0) {
  return {.index = index, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP};
}

// Carries the driver's monotonic timestamp over to the wall clock by way of the picture's age.
// Taken at 5.00 s and seen at 5.04 s, it is dated 40 ms before the current wall time. A negative
// age or another clock gives the current time.
int64_t WallTimeOf(const v4l2_buffer& buffer) {
  const int64_t taken_us = int64_t{buffer.timestamp.tv_sec} * 1'000'000 + buffer.timestamp.tv_usec;
  const int64_t age_us = os::MonotonicMicros() - taken_us;
  const bool trusted = (buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) != 0 && age_us >= 0 &&
                       age_us < kMaxPictureAgeUs;
  return os::WallMicros() - (trusted ? age_us : 0);
}

class V4l2Camera final : public Camera {
 public:
  explicit V4l2Camera(std::unique_ptr<V4l2Device> device) : device_(std::move(device)) {}

  // The order matters: the format decides how large the buffers are, so it is settled before they
  // are requested. The first step that fails ends the sequence.
  bool Open(const CameraMode& wanted) {
    return CanStream() && ChooseFormat(wanted) && MapBuffers();
  }
  // Why `Open` or `Start` failed.
  std::string failure() const override { return failure_; }

  CameraMode mode() const override { return mode_; }

  bool Start() override {
    // The driver can fill only queued buffers, so all are handed over before streaming starts. If
    // one is refused, Stop takes back those already queued.
    for (uint32_t index = 0; index < buffers_.size(); ++index) {
      if (v4l2_buffer buffer = CaptureBuffer(index); !Call(VIDIOC_QBUF, buffer, "queue a buffer")) {
        Stop();
        return false;
      }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Numbering may begin again with the stream, so the first picture must not be compared with
    // one from before it.
    last_sequence_.reset();
    if (Call(VIDIOC_STREAMON, type, "start")) return true;
    Stop();
    return false;
  }

  // Takes every buffer back from the driver.
  void Stop() override {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Called directly, not through Call, so that the cause recorded by a failing Start survives
    // this cleanup.
    device_->Ioctl(VIDIOC_STREAMOFF, &type);
    // The driver has dropped its whole queue. A buffer still held here would be queued by the next
    // wait, after Start had already queued it.
    current_.reset();
  }

  Arrival WaitForPicture(std::stop_token stop) override {
    // From here the driver may overwrite the last picture, so ReadPicture must have finished with
    // it.
    if (current_ && !Call(VIDIOC_QBUF, *current_, "queue a buffer")) return {Arrival::kFailed};
    current_.reset();
    while (!stop.stop_requested()) {
      v4l2_buffer buffer = CaptureBuffer();
      const int error = device_->Ioctl(VIDIOC_DQBUF, &buffer);
      // The device is opened non-blocking, so EAGAIN means that no picture is ready yet. Wait does
      // not say why it returned; the loop finds out by checking for a stop and dequeueing again.
      if (error == EAGAIN) {
        device_->Wait(stop);
      } else if (error == 0 && buffer.index < buffers_.size()) {
        current_ = buffer;
        return {Arrival::kPicture, WallTimeOf(buffer), Missed(buffer.sequence)};
      } else {
        NEXO_LOG_SYSTEM_ERROR(LS_ERROR, error) << "camera: cannot take a picture";
        failure_ = error != 0 ? CauseOf(error) : "the driver gave a buffer it does not have";
        return {Arrival::kFailed};
      }
    }
    return {Arrival::kStopped};
  }

  bool ReadPicture(std::span<uint8_t> picture) override {
    // The driver sets this flag when the data may be damaged. The buffer stays held and goes back
    // at the next wait like any other.
    if (!current_ || (current_->flags & V4L2_BUF_FLAG_ERROR) != 0) return false;
    const std::span<const uint8_t> buffer = buffers_[current_->index];
    // An MJPEG picture varies in length, and `bytesused` tells where it ends. The count is capped
    // at the mapping's size.
    if (!Convert(buffer.first(std::min<size_t>(current_->bytesused, buffer.size())), picture)) {
      return false;
    }
    // Both layouts have half as many chroma bytes as luma bytes: 640x480 has 307200 and 153600.
    if (!IsFullRange()) {
      const size_t luma_bytes = mode_.luma_bytes();
      ExpandToFullRange(picture.first(luma_bytes), picture.subspan(luma_bytes, luma_bytes / 2));
    }
    return true;
  }

  void SetAutoFocus(bool on) override { SetControl(V4L2_CID_FOCUS_AUTO, on); }

  // Video4Linux has no focus point: the camera focuses on what it chooses.
  void FocusAt(float, float) override {
    // A single focus run is defined only while continuous focus is off, so that is switched off
    // first.
    SetAutoFocus(false);
    SetControl(V4L2_CID_AUTO_FOCUS_START, 1);
  }

  void SetTorch(bool on) override {
    SetControl(V4L2_CID_FLASH_LED_MODE, on ? V4L2_FLASH_LED_MODE_TORCH : V4L2_FLASH_LED_MODE_NONE);
  }

  // Zoom has no unit. Most cameras count in percent from 100; the others are taken to count steps
  // of one from 0 or 1.
  void SetZoom(float factor) override {
    const v4l2_queryctrl zoom = QueryControl(V4L2_CID_ZOOM_ABSOLUTE);
    // With a range of 100 to 500, a factor of 2.5 gives 100 + 1.5 * 100 = 250. With 0 to 10, a
    // factor of 3 gives step 2.
    SetWithin(zoom, static_cast<float>(zoom.minimum) + (factor - 1) * UnitsPerFactor(zoom));
  }
  float MaxZoom() override {
    const v4l2_queryctrl zoom = QueryControl(V4L2_CID_ZOOM_ABSOLUTE);
    // A range of 100 to 500 gives 5. A camera without the control gives 1, as both limits are 0
    // and the divisor is at least 1.
    return 1 + static_cast<float>(zoom.maximum - zoom.minimum) / UnitsPerFactor(zoom);
  }

  // Brightness, unlike the exposure time, can be set while exposure stays automatic.
  void SetExposure(float value) override { SetWithin(QueryControl(V4L2_CID_BRIGHTNESS), value); }
  ExposureSetting Exposure() override {
    const v4l2_queryctrl range = QueryControl(V4L2_CID_BRIGHTNESS);
    v4l2_control control = {.id = V4L2_CID_BRIGHTNESS};
    // The result is not checked: if the read fails, the value reported is 0.
    device_->Ioctl(VIDIOC_G_CTRL, &control);
    return {static_cast<float>(range.minimum), static_cast<float>(control.value),
            static_cast<float>(range.maximum)};
  }

 private:
  // Takes the argument by reference because drivers write their answers into it. A failure is
  // logged and kept for `failure`.
  template <typename Argument>
  bool Call(unsigned long request, Argument& argument, const char* purpose) {
    const int error = device_->Ioctl(request, &argument);
    if (error != 0) {
      NEXO_LOG_SYSTEM_ERROR(LS_ERROR, error) << "camera: cannot " << purpose;
      failure_ = CauseOf(error);
    }
    return error == 0;
  }

  // The driver numbers the pictures it takes; those it dropped while every buffer waited for the
  // reader leave gaps.
  int64_t Missed(uint32_t sequence) {
    const std::optional<uint32_t> last = std::exchange(last_sequence_, sequence);
    // A driver that numbers nothing repeats 0. The difference wraps with the numbers.
    const uint32_t step = last ? sequence - *last : 1;
    // From 7 to 10 the step is 3, so 2 were missed; from 4294967295 to 0 it is 1, so none were. A
    // number that goes backwards gives a huge step and counts as no loss.
    return step >= 1 && step <= INT32_MAX ? step - 1 : 0;
  }

  bool CanStream() {
    constexpr uint32_t kNeeded = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    v4l2_capability answer = {};
    if (!Call(VIDIOC_QUERYCAP, answer, "ask what the device is")) return false;
    // `capabilities` covers the whole physical device, which may have several nodes;
    // `device_caps`, where present, covers just the node opened.
    const bool per_device = (answer.capabilities & V4L2_CAP_DEVICE_CAPS) != 0;
    if (((per_device ? answer.device_caps : answer.capabilities) & kNeeded) == kNeeded) return true;
    NEXO_LOG(LS_ERROR) << "camera: the device does not stream pictures";
    failure_ = "not a capture device";
    return false;
  }

  // Over USB, raw formats reach large sizes only at low rates, so each format is tried.
  bool ChooseFormat(const CameraMode& wanted) {
    uint32_t best_format = 0;
    double best_share = 0;
    for (const uint32_t format : kPixelFormats) {
      if (!SetFormat(format, wanted)) continue;
      // The share of the wanted pixels times the share of the wanted rate, each capped at 1 so
      // that excess earns nothing. If 1280x720 at 30 is wanted, YUYV at 10 scores 1/3 and MJPEG at
      // 30 scores 1.
      const double share = std::min(1.0, 1.0 * mode_.luma_bytes() / wanted.luma_bytes()) *
                           std::min(1.0, mode_.fps / wanted.fps);
      // On a tie the earlier, cheaper format stays.
      if (share <= best_share) continue;
      best_share = share;
      best_format = format;
    }
    // The trials leave the device, `format_` and `mode_` at the last format tried, so the winner
    // is set again.
    if (best_format != 0 && SetFormat(best_format, wanted)) return true;
    NEXO_LOG(LS_ERROR) << "camera: busy, or has none of NV12, YUYV and MJPEG";
    failure_ = format_error_ == EBUSY ? CauseOf(EBUSY) : "offers none of NV12, YUYV and MJPEG";
    return false;
  }

  bool SetFormat(uint32_t pixel_format, const CameraMode& wanted) {
    // Sensors are wider than high; the renderer crops an upright picture from that.
    v4l2_format format = {.type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
    format.fmt.pix = {.width = static_cast<uint32_t>(std::max(wanted.width, wanted.height)),
                      .height = static_cast<uint32_t>(std::min(wanted.width, wanted.height)),
                      .pixelformat = pixel_format,
                      .field = V4L2_FIELD_NONE};
    if ((format_error_ = device_->Ioctl(VIDIOC_S_FMT, &format)) != 0) return false;
    format_ = format.fmt.pix;
    // A driver may succeed while substituting another format or size, so its answer is what
    // counts. Odd sizes are refused because chroma has half the width and height.
    if (format_.pixelformat != pixel_format || format_.width % 2 != 0 || format_.height % 2 != 0) {
      return false;
    }

    v4l2_streamparm timing = {.type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
    v4l2_fract& period = timing.parm.capture.timeperframe;
    period = {1, static_cast<uint32_t>(std::lround(wanted.fps))};
    // The driver writes back the period it will really use: 1001/30000 becomes about 29.97 a
    // second. A refusal is no failure; the wanted rate is then assumed.
    const bool told = device_->Ioctl(VIDIOC_S_PARM, &timing) == 0 && period.numerator != 0;
    // NV12 goes on as it comes, since the renderer takes it; the others become I420.
    mode_ = {static_cast<int>(format_.width), static_cast<int>(format_.height),
             told ? 1.0 * period.denominator / period.numerator : wanted.fps,
             pixel_format == V4L2_PIX_FMT_NV12 ? PictureLayout::kNv12 : PictureLayout::kI420};
    return true;
  }

  bool MapBuffers() {
    v4l2_requestbuffers request = {
        .count = kBufferCount, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP};
    if (!Call(VIDIOC_REQBUFS, request, "get buffers")) return false;
    // The driver may grant a different number than asked for and writes it into `count`.
    for (uint32_t index = 0; index < request.count; ++index) {
      v4l2_buffer buffer = CaptureBuffer(index);
      if (!Call(VIDIOC_QUERYBUF, buffer, "find a buffer")) return false;
      if (buffers_.emplace_back(device_->Map(buffer.m.offset, buffer.length)).empty()) return false;
    }
    return !buffers_.empty();
  }

  // Into `mode_.layout`, the rows packed.
  bool Convert(std::span<const uint8_t> source, std::span<uint8_t> picture) const {
    const auto [width, height, fps, layout] = mode_;
    const int stride = static_cast<int>(format_.bytesperline);
    const size_t plane_bytes = size_t{format_.bytesperline} * format_.height;
    uint8_t* const y = picture.data();
    uint8_t* const u = y + mode_.luma_bytes();
    // For 640x480, `u` starts at byte 307200 and `v` at 384000. NV12 interleaves both in one plane
    // from `u` on and leaves `v` unused.
    uint8_t* const v = u + mode_.luma_bytes() / 4;
    switch (format_.pixelformat) {
      case V4L2_PIX_FMT_NV12:
        // libyuv is not told the source's length here, so a short buffer must be refused before
        // the copy. The stride may exceed the width where rows are padded.
        return stride >= width && source.size() >= plane_bytes * 3 / 2 &&
               libyuv::NV12Copy(source.data(), stride, &source[plane_bytes], stride, y, width, u,
                                width, width, height) == 0;
      case V4L2_PIX_FMT_YUYV:
        return stride >= 2 * width && source.size() >= plane_bytes &&
               libyuv::YUY2ToI420(source.data(), stride, y, width, u, width / 2, v, width / 2,
                                  width, height) == 0;
      default:
        // Compressed data has no stride; the decoder gets the length and reports data it cannot
        // decode, which drops the picture.
        return libyuv::MJPGToI420(source.data(), source.size(), y, width, u, width / 2, v,
                                  width / 2, width, height, width, height) == 0;
    }
  }

  bool IsFullRange() const {
    // JPEG pictures use the full range by convention. Any other format counts as limited unless
    // the driver says otherwise.
    return format_.pixelformat == V4L2_PIX_FMT_MJPEG ||
           format_.quantization == V4L2_QUANTIZATION_FULL_RANGE;
  }

  // A control that the camera lacks has the range 0 to 0.
  v4l2_queryctrl QueryControl(uint32_t id) {
    v4l2_queryctrl control = {.id = id};
    return device_->Ioctl(VIDIOC_QUERYCTRL, &control) == 0 ? control : v4l2_queryctrl{.id = id};
  }

  static float UnitsPerFactor(const v4l2_queryctrl& zoom) {
    return static_cast<float>(std::max(zoom.minimum, 1));
  }

  void SetWithin(const v4l2_queryctrl& control, double value) {
    // fmax ignores a NaN, which would silently set the control to its minimum.
    if (std::isnan(value)) return;
    const double bounded = std::fmin(std::fmax(value, control.minimum), control.maximum);
    SetControl(control.id, static_cast<int>(std::lround(bounded)));
  }

  void SetControl(uint32_t id, int value) {
    v4l2_control control = {id, value};
    // Controls are optional, so a refusal is only logged and `failure_` keeps its value.
    if (const int error = device_->Ioctl(VIDIOC_S_CTRL, &control); error != 0) {
      NEXO_LOG_SYSTEM_ERROR(LS_INFO, error) << "camera: control " << id << " is not available";
    }
  }

  // Declared first and so destroyed last: `buffers_` points into memory that the device unmaps.
  const std::unique_ptr<V4l2Device> device_;
  std::string failure_;
  int format_error_ = 0;  // Of the last attempt to set a format.
  v4l2_pix_format format_ = {};
  CameraMode mode_;
  // Indexed by the driver's buffer number.
  std::vector<std::span<const uint8_t>> buffers_;
  std::optional<v4l2_buffer> current_;     // Ours until the next wait.
  std::optional<uint32_t> last_sequence_;  // Of the last picture since the start.
};

std::unique_ptr<V4l2Device> OpenSystemDevice(const std::string& path, int& error) {
  // O_NONBLOCK is what makes dequeueing answer EAGAIN; without it WaitForPicture could block where
  // a stop cannot wake it.
  os::FileDescriptor device(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!device.valid()) {
    error = errno;
    return nullptr;
  }
  return std::make_unique<SystemDevice>(std::move(device));
}

std::mutex opener_mutex;
V4l2Opener opener;

}  // namespace

void SetV4l2Opener(V4l2Opener new_opener) {
  const std::lock_guard lock(opener_mutex);
  opener = std::move(new_opener);
}

std::unique_ptr<Camera> OpenV4l2Camera(const std::string& path, const CameraMode& wanted,
                                       std::string* failure) {
  std::unique_lock lock(opener_mutex);
  // Works on a copy, so the lock is not held during a slow open and another thread may replace the
  // opener meanwhile.
  const V4l2Opener open_device = opener ? opener : OpenSystemDevice;
  lock.unlock();
  int error = 0;
  std::unique_ptr<V4l2Device> device = open_device(path, error);
  if (!device) {
    NEXO_LOG_SYSTEM_ERROR(LS_ERROR, error) << "camera: cannot open " << path;
    if (failure != nullptr) *failure = CauseOf(error);
    return nullptr;
  }
  return OpenV4l2Camera(std::move(device), wanted, failure);
}

std::unique_ptr<Camera> OpenV4l2Camera(std::unique_ptr<V4l2Device> device, const CameraMode& wanted,
                                       std::string* failure) {
  auto camera = std::make_unique<V4l2Camera>(std::move(device));
  if (camera->Open(wanted)) return camera;
  if (failure != nullptr) *failure = camera->failure();
  return nullptr;
}

}  // namespace platform
