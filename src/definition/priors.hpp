#pragma once
// The prior families a definition can name, built from their written parameters.
#include <limits>
#include <optional>

#include "calibration/prior.hpp"
#include "core/tree.hpp"
#include "definition/tree_access.hpp"

namespace definition {

// A distribution record {type, params}: "uniform" (low, high), "truncated normal" (mean, sd,
// min, max) or "gamma" (mean, sd), matched exactly. InvalidValueError "Invalid distribution
// type: <type>" for any other type; MissingKeyError for a missing key the family needs.
calibration::PriorPtr get_prior(const core::TreeValue& distribution, const TreePlace& place = {});

// The normal N(mean, sd^2) restricted to [min_val, max_val] and renormalised.
calibration::PriorPtr truncnorm_from_mean_sd_bounds(double mean, double sd, double min_val = 0.0,
                                                    double max_val = std::numeric_limits<double>::infinity());

// Gamma with mean `mean` and standard deviation `sd` (shape mean^2/sd^2, scale sd^2/mean),
// shifted by min_val.
calibration::PriorPtr gamma_from_mean_sd(double mean, double sd, double min_val = 0.0);

}  // namespace definition
