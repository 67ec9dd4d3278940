// Minimisation without derivatives by Brent's principal-axis method: line searches along a set
// of conjugate directions that is renewed every cycle from a singular-value decomposition, with
// random steps when the problem looks ill-conditioned. Single precision throughout; the random
// steps come from a Park-Miller generator seeded afresh on every call, so a run is repeatable.
// Any thread; no state outside the call.

#pragma once

namespace bellis::algorithm {

// The objective: the point, its dimension and the caller's context.
using PrincipalAxisObjective = float (*)(const float* x, int n, void* context);

struct PrincipalAxisResult {
  float minimum = 0;        // the smallest objective value found, reached at the returned point
  int evaluations = 0;      // calls of the objective
  bool svd_failed = false;  // the decomposition did not converge; the point is the best so far
};

// Minimises `f` from the point `x` (n values, replaced by the best point found). `tolerance` is
// the wanted accuracy in x, `max_step` the largest step a line search takes; n is at least 1.
PrincipalAxisResult MinimisePrincipalAxis(float tolerance, float max_step, int n, float* x,
                                          PrincipalAxisObjective f, void* context);

}  // namespace bellis::algorithm
