#pragma once

// The person segmentation runtime behind air_create_context and air_feed_frame: one context per
// caller, holding its network, the buffers of the current frame geometry, the last masks, and
// the schedule that lets a still picture reuse the last mask on every other frame.
//
// A context has no lock: one thread at a time. Contexts share nothing, so different contexts may
// run on different threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inference/segmentation/mask_smoother.h"
#include "inference/segmentation/mask_upsampler.h"
#include "inference/segmentation/network_session.h"
#include "os/page_memory.h"

namespace air {

// Wall-clock milliseconds: seconds x 1000 + microseconds x 0.001.
double CurrentSystemTimeMs();

// The results of air_feed_frame.
inline constexpr int kFeedOk = 0;
inline constexpr int kFeedBadArgument = 1;

// The network's threads; benchmarks measure others.
inline constexpr int kNetworkThreads = 4;

// The segmentation network: the model, its session and the host tensors, on the first forward
// type the engine has of Metal and then the CPU, four threads.
class AirNet {
 public:
  bool load(const char* model_path, const void* buffer, size_t size, int threads = kNetworkThreads);
  NetworkDims inputDims() const { return session_.inputDims(); }
  NetworkDims outputDims() const { return session_.outputDims(); }
  float* hostInput() const { return session_.hostInput(); }
  const float* hostOutput() const { return session_.hostOutput(); }
  void run() { session_.run(); }
  // Why the last load refused its file before reading it; empty when it did not.
  const std::string& refusal() const { return session_.refusal(); }

 private:
  NetworkSession session_;
};

class AirContext {
 public:
  using Clock = std::function<double()>;  // milliseconds

  // Null for a model index other than 0 ("/bokeh_b.tavro") and 1 ("/bokeh_l.tavro"), a model
  // that cannot be loaded or run, or one whose shapes the frame step cannot serve: an input
  // other than 3 channels or smaller than 2 x 2, an output of fewer than 2 channels or smaller
  // than the input. `refusal`, unless null, receives why the model file was refused before it
  // was read (it has no digest beside it, or its bytes do not match it), else is emptied.
  static std::unique_ptr<AirContext> Create(int model_index, const char* model_dir,
                                            bool skip_enabled, Clock clock = CurrentSystemTimeMs,
                                            int network_threads = kNetworkThreads,
                                            std::string* refusal = nullptr);

  // One frame of width x height packed 3-byte pixels, turned by `rotation` (0, 90, 180 or 270)
  // first. Writes the mask and its size; mode 1 gives a hard full-resolution mask of 0 and 255.
  // kFeedBadArgument, touching nothing, for null pixels, a side below 2 or another rotation.
  int FeedFrame(const uint8_t* pixels, int width, int height, int rotation, bool full_resolution,
                int& out_width, int& out_height, uint8_t* mask, int mode);

  // How many times the network ran, and whether it ran for the last frame.
  int64_t NetworkRuns() const { return network_runs_; }
  bool LastFrameRan() const { return last_frame_ran_; }
  NetworkDims InputDims() const { return {1, input_channels_, input_height_, input_width_}; }
  NetworkDims OutputDims() const { return {1, output_channels_, output_height_, output_width_}; }
  // The cells near the last mask's edge (255) on the grid of a quarter of the output's size,
  // row by row; the schedule watches them for change.
  const std::vector<uint8_t>& EdgeBand() const { return edge_band_; }
  int GridWidth() const { return grid_width_; }
  int GridHeight() const { return grid_height_; }

 private:
  AirContext(bool skip_enabled, Clock clock);
  bool Load(int model_index, const char* model_dir, int network_threads);

  bool UpdateGeometry(int width, int height, int rotation);
  void Schedule();
  void FillNetworkInput();
  void TakeModelMask();
  void UpsampleModelMask(bool use_table);
  void UpdateEdgeBand();
  void RunNormal(bool full_resolution, int& out_width, int& out_height, uint8_t* mask);
  void RunHardMask(int& out_width, int& out_height, uint8_t* mask);
  bool Landscape() const { return frame_width_ > frame_height_; }

  static constexpr float kFrameRate = 20.0f;
  static constexpr float kMinRunRate = 9.0f;
  static constexpr float kMaxRunRate = 15.0f;
  static constexpr int kLowChange = 50;
  static constexpr int kHighChange = 180;
  static constexpr int kGrayChange = 20;  // a cell changed when its gray moved further
  static constexpr int kBandWindow = 5;   // the edge band's 9 x 9 erosion and dilation
  static constexpr uint8_t kGridMaskLevel = 153;

  const bool skip_enabled_;
  const Clock clock_;
  MaskUpsampler upsampler_;
  std::string model_dir_;
  int model_index_ = 0;
  AirNet network_;
  int input_width_ = 0, input_height_ = 0, input_channels_ = 0;
  int output_width_ = 0, output_height_ = 0, output_channels_ = 0;
  // The frame-sized buffers have pages of their own: they go with the context.
  os::PageVector<uint8_t> working_;
  int frame_width_ = 0, frame_height_ = 0;
  int letterbox_width_ = 0, letterbox_height_ = 0;
  std::vector<uint8_t> model_mask_;
  os::PageVector<float> mask_values_;
  std::optional<int> last_width_, last_height_, last_rotation_;
  bool size_changed_ = false;
  std::unique_ptr<MaskSmoother> smoother_;
  os::PageVector<uint8_t> full_mask_;
  int grid_width_ = 0, grid_height_ = 0;
  int skipped_frames_ = 0;
  double last_run_time_ = 0;
  std::vector<uint8_t> previous_gray_, current_gray_;
  std::vector<uint8_t> grid_mask_, eroded_, dilated_, edge_band_;
  bool first_frame_ = true;
  bool run_ = true;
  int64_t network_runs_ = 0;
  bool last_frame_ran_ = false;
};

}  // namespace air
