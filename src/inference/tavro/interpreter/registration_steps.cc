#include "inference/tavro/interpreter/registration_steps.h"

#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/shape/size_computer.h"

namespace Tavro {

// The CPU backend's step comes first once it is part of the engine; until then no runtime
// creator is registered here and sessions need one inserted by their host.
const std::vector<RegistrationStep>& registrationSteps() {
  static const std::vector<RegistrationStep> steps = {
      SizeComputerRegistry::init,
      GeometryComputer::init,
  };
  return steps;
}

}  // namespace Tavro
