#pragma once

// Runs the operators that the schedule chose for one config on one backend. encode turns them
// into commands (shapes, folding and decomposition in the dynamic form; the model's operators as
// they are in the static form), a convolution taking over the residual sum after it; allocMemory
// makes one execution per command and plans tensor memory with use counts, so that a tensor's block
// goes to later tensors after its last reader; execute runs the executions in order, allocating
// nothing. Owned by a session; one thread at a time.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/command.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/interpreter/schedule.h"

namespace Tavro {

struct CommandInfo {
  std::string name;
  std::string type;
};

class Pipeline {
 public:
  Pipeline(std::vector<Schedule::OpInfo> infos, std::shared_ptr<Backend> mainBackend,
           std::shared_ptr<Backend> backupBackend, std::shared_ptr<Backend> constantBackend,
           int compileMode, const SessionLimits& limits = {});
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  ErrorCode encode(bool staticForm);
  ErrorCode allocMemory();
  ErrorCode execute();
  // Gives back everything a failed encode or plan made: executions, commands, folded constants
  // and the backends' planned memory. The next encode starts from nothing.
  void dropPlan();

  const CommandBuffer& commands() const { return mCommands; }
  const std::vector<CommandInfo>& commandInfos() const { return mCommandInfos; }
  const std::vector<std::shared_ptr<Execution>>& executions() const { return mExecutions; }
  Backend* mainBackend() const { return mMainBackend.get(); }
  Backend* backupBackend() const { return mBackupBackend.get(); }

 private:
  void propagateQuantisation();
  void releaseFoldedConstants();
  // Moves each 1x1 convolution to no more channels that alone reads an upsampling Interp (nearest
  // or bilinear) of a packed float image before the Interp: the product runs on the small image,
  // into a tensor of its own, and the Interp then upsamples the product's channels into the
  // convolution's output, through a clamp step of the product's ReLU or ReLU6 where it has one.
  // Each output pixel of such an Interp is a mix of source pixels with weights that sum to one, so
  // it passes through the product and its bias; only the order of rounding changes. (Pose
  // detection upsamples 1152 channels of 7 x 7 before a product to 192.)
  void commuteResamples();
  // Gives each residual sum of a convolution's packed result to the convolution (core/
  // fused_sum.h), with the ReLU or ReLU6 that alone reads the sum: the convolution then runs where
  // the sum did, with the other operand as its input 1 (unextended, where it is another result
  // extended with zero channels), and the sum, activation and extension steps go.
  void fuseSums();
  // Marks each depthwise convolution whose packed float input only it reads and a convolution
  // writes, where that input is large (kFusedProducerBytes or more) or, on several threads, the
  // output plane small (kOwnExpansionPlanePixels or fewer): the convolution's input is added to
  // the depthwise step's inputs, so that it stays alive until then, and after the plan the
  // depthwise step is offered the convolution to run band by band, or channel group by channel
  // group, within it (Execution::onFuseProducer), the input then never written in whole. Then marks
  // each depthwise convolution that only a 1x1 convolution of the same plane reads, and the 1x1
  // convolution that makes its input where only it reads that (the block of an inverted residual),
  // for the product to take over: on several threads a depthwise step of the first kind that is
  // also the middle of such a block goes to the block, and takes its own producer only where the
  // product does not take the block.
  void markProducers();
  // After the plan: offers each marked step its producer, and skips the producers taken.
  void fuseProducers(const std::vector<bool>& bare);
  // Readies command i's execution for this plan: its sum and bridging, its tensors' memory, and
  // its onResize, whose code is returned.
  ErrorCode placeAndResize(size_t i, std::shared_ptr<Execution>& execution, const FusedSum* sum,
                           std::vector<bool>& bare);

  // The input size from which a depthwise step is offered its producer: below it the input stays
  // in the processor's cache between the two steps anyway.
  static constexpr int64_t kFusedProducerBytes = 3 << 20;
  // The largest output plane, in pixels, whose depthwise step is offered its producer on
  // several threads whatever its input's size: there the steps apart each read what the other
  // processors wrote.
  static constexpr int64_t kOwnExpansionPlanePixels = 196;

  std::shared_ptr<Backend> mMainBackend;
  std::shared_ptr<Backend> mBackupBackend;
  std::shared_ptr<Backend> mConstantBackend;
  std::vector<std::shared_ptr<Execution>> mExecutions;
  std::vector<CommandInfo> mCommandInfos;
  CommandBuffer mCommands;
  std::vector<std::optional<FusedSum>> mSums;  // per command
  std::vector<int> mProducers;                 // per command: markProducers's producer, or -1
  std::vector<int> mExpansions;                // per command: the block's expansion, or -1
  std::vector<int> mOwnExpansions;  // per depthwise step offered to a block: its own producer
  std::vector<Schedule::OpInfo> mInfos;
  std::vector<Tensor*> mFoldedConstants;
  bool mDecomposedOnce = false;
  std::map<const Op*, std::shared_ptr<Execution>> mExecutionCache;
  GeometryComputer::Context mContext;
  int mCompileMode;
  SessionLimits mLimits;
};

}  // namespace Tavro
