// The algorithm framework's own cost a frame: one engine pass over six idle algorithms with two
// subscriptions each, and the conversion of a 720p frame (BGRA, NV12 or I420) to packed RGB for
// the ones that read pixels.

#include <benchmark/benchmark.h>

#include <vector>

#include "platform/pixel_buffer.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

class IdleFunc : public AlgBizFunc {
 public:
  IdleFunc(AlgFuncType type, int* calls) : AlgBizFunc(type, calls), calls_(calls) {}
  void Call() const { ++*calls_; }

 private:
  int* calls_;
};

class IdleAlg : public AlgBizBase {
 public:
  IdleAlg(AlgEngine* engine, int biz_type, bool pixels)
      : AlgBizBase(engine), biz_type_(biz_type), pixels_(pixels) {}
  uint8_t GetInputFormat() override { return 4; }
  bool IsNeedImageData() override { return pixels_; }
  bool IsSupportFuncType(AlgFuncType type) override {
    return (type & ~(AlgFuncType{1} << biz_type_)) == 0;
  }
  int GetBizType() override { return biz_type_; }
  void DoRun(const SharedRef<AlgInputData>& input, int) override {
    benchmark::DoNotOptimize(input->GetData());
    Deliver<IdleFunc>(AlgFuncType{1} << biz_type_);
  }

 private:
  const int biz_type_;
  const bool pixels_;
};

class Pass {
 public:
  explicit Pass(bool pixels, platform::PixelFormat format = platform::PixelFormat::kBgra) {
    for (int type : {9, 10, 11, 13, 14, 21}) {
      engine_.SetFactory(type, [type, pixels](AlgEngine* e) {
        return std::make_shared<IdleAlg>(e, type, pixels && type == 13);
      });
      for (int i = 0; i < 2; ++i) {
        engine_.RegisterFunc(MakeRef<IdleFunc>(nullptr, AlgFuncType{1} << type, &calls_));
      }
    }
    buffer_ = platform::PixelBuffer::Create(format, 1280, 720);
  }
  void Run() {
    engine_.SetCurrentInput(MakeRef<AlgInputDataPixelBuffer>(nullptr, buffer_, 0, 0, 0));
    engine_.Process(0);
  }
  int calls() const { return calls_; }

 private:
  AlgEngine engine_;
  platform::PixelBufferRef buffer_;
  int calls_ = 0;
};

void BM_EnginePass(benchmark::State& state) {
  Pass pass(false);
  for (auto _ : state) pass.Run();
  state.counters["deliveries"] =
      benchmark::Counter(pass.calls(), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EnginePass);

// range(0): the frame's format, 0 BGRA, 1 NV12 (video range), 2 I420.
void BM_EnginePassWith720pRgb(benchmark::State& state) {
  constexpr platform::PixelFormat kFormats[] = {platform::PixelFormat::kBgra,
                                                platform::PixelFormat::kNv12VideoRange,
                                                platform::PixelFormat::kI420};
  Pass pass(true, kFormats[state.range(0)]);
  for (auto _ : state) pass.Run();
}
BENCHMARK(BM_EnginePassWith720pRgb)
    ->ArgName("format")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bellis::algorithm
