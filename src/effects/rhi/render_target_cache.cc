#include "effects/rhi/render_target_cache.h"

#include "effects/rhi/rhi_device.h"

namespace bellis {

RenderTargetCache::RenderTargetCache(RHIDevice* device) : device_(device) {}

RenderTargetCache::~RenderTargetCache() = default;

SharedRef<RHIRenderTarget> RenderTargetCache::GetRenderTarget(SSize size, int format) {
  for (auto& entry : pool_) {
    // One reference is the pool's own: nobody else holds the target.
    if (entry.size == size && entry.format == format && entry.target->GetRefCount() == 1) {
      return entry.target;
    }
  }
  if (!device_) return {};
  // Every code but that of BGRA texels is a colour target's.
  const int kind = format == RHIDevice::kRenderTargetBgra ? format : RHIDevice::kRenderTargetColor;
  auto target = device_->CreateRenderTarget(size, kind);
  if (!target) return {};
  pool_.push_back({size, format, target});
  return target;
}

void RenderTargetCache::Clear() { pool_.clear(); }

}  // namespace bellis
