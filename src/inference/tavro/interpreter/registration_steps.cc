#include "inference/tavro/interpreter/registration_steps.h"

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/shape/size_computer.h"

namespace Tavro {

namespace {

// The CPU runtime serves forward type 0; its registration also fills the kernel tables.
void registerCPUStep() { insertRuntimeCreator(0, registerCPURuntimeCreator(), false); }

}  // namespace

// The CPU backend's step comes first: the shape and geometry registries follow it.
const std::vector<RegistrationStep>& registrationSteps() {
  static const std::vector<RegistrationStep> steps = {
      registerCPUStep,
      SizeComputerRegistry::init,
      GeometryComputer::init,
  };
  return steps;
}

}  // namespace Tavro
