// The channel blocking of the CPU kernels: from channel 0 upward, blocks of 8 while 8 channels
// remain, then one block of 4 if 4 remain, then single channels. 21 channels give 8, 8, 4, 1;
// 7 give 4, 1, 1, 1. The channel-blocked layout (layout tag 3), the weight pack and the blocked
// kernels all walk channels this way.
#pragma once

namespace aai_cpu {

// Calls visit(first_channel, width) for every block, in ascending order.
template <typename Visit>
void ForEachChannelBlock(int channels, Visit&& visit) {
  int first = 0;
  for (; first + 8 <= channels; first += 8) visit(first, 8);
  if (first + 4 <= channels) {
    visit(first, 4);
    first += 4;
  }
  for (; first < channels; ++first) visit(first, 1);
}

}  // namespace aai_cpu
