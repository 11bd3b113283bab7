#pragma once
// The prior families a definition can name, built from their written parameters.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "calibration/prior.hpp"
#include "core/tree.hpp"
#include "definition/tree_access.hpp"

namespace definition {

// A distribution record {type, params}: "uniform" (low, high), "truncated normal" (mean, sd,
// min, max) or "gamma" (mean, sd), matched exactly. InvalidValueError "Invalid distribution
// type: <type>" for any other type; MissingKeyError for a missing key the family needs.
calibration::PriorPtr get_prior(const core::TreeValue& distribution, const TreePlace& place = {});

// What makes a distribution record that get_prior has accepted impossible to sample, one message
// per fault, each naming the sampled name, the family parameter and its value: "Invalid prior for
// <name>: <family> <what>". A uniform needs finite bounds with high above low; a truncated normal a
// finite mean, a positive finite sd, min and max (infinite allowed) with max above min and some
// probability between them; a gamma a positive finite mean and sd. A boolean where a number
// belongs is refused here (get_prior reads it as 0 or 1). Empty when the prior can be sampled.
std::vector<std::string> prior_problems(const std::string& name, const core::TreeValue& distribution);

// The normal N(mean, sd^2) restricted to [min_val, max_val] and renormalised.
calibration::PriorPtr truncnorm_from_mean_sd_bounds(double mean, double sd, double min_val = 0.0,
                                                    double max_val = std::numeric_limits<double>::infinity());

// Gamma with mean `mean` and standard deviation `sd` (shape mean^2/sd^2, scale sd^2/mean),
// shifted by min_val.
calibration::PriorPtr gamma_from_mean_sd(double mean, double sd, double min_val = 0.0);

}  // namespace definition
