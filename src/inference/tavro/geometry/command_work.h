#pragma once

// How much work one command is, in element operations: a multiply-add of a convolution or matrix
// product, a comparison of a pooling window, a value a copy moves, a value an element-wise step
// reads or writes. An estimate from the shapes alone, for bounding what folding constant
// operators may run while a session is created; it never reads tensor contents. Saturates at
// the largest count rather than wrapping.

#include <cstdint>

#include "inference/tavro/core/command.h"

namespace Tavro {

uint64_t commandWork(const Command& command);

}  // namespace Tavro
