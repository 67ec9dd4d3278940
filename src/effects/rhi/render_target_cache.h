// A pool of render targets for passes that need a scratch target for one frame. GL thread only.

#pragma once

#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "effects/rhi/rhi_texture.h"

namespace bellis {

class RHIDevice;

class RenderTargetCache : public Ref {
 public:
  // Keeps the device alive.
  explicit RenderTargetCache(RHIDevice* device);
  ~RenderTargetCache() override;

  // A pooled target of that size and format code that nobody else holds, else a new one made by
  // the device and pooled: of BGRA texels for RHIDevice::kRenderTargetBgra, else of RGBA ones.
  // Empty when the device cannot make it.
  SharedRef<RHIRenderTarget> GetRenderTarget(SSize size, int format);
  void Clear();
  size_t GetPoolSize() const { return pool_.size(); }

 private:
  struct Entry {
    SSize size;
    int format = 0;
    SharedRef<RHIRenderTarget> target;
  };

  const SharedRef<RHIDevice> device_;
  std::vector<Entry> pool_;
};

}  // namespace bellis
