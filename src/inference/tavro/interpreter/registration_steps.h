#pragma once

// The steps of the one-time engine registration, in order: the CPU backend (its operators, its
// function table and its runtime creator for forward type 0), then the shape rules, then the
// geometry computers. Each package that registers something adds its step in
// registration_steps.cc.

#include <vector>

namespace Tavro {

using RegistrationStep = void (*)();

const std::vector<RegistrationStep>& registrationSteps();

}  // namespace Tavro
