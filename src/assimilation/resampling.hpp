#pragma once
// Weights and resampling of a particle filter.
#include <cstddef>
#include <span>
#include <vector>

namespace assimilation {

// Normalised weights from log weights (the largest subtracted first, so that very unlikely
// particles do not all underflow to 0). RuntimeError when no weight is finite.
std::vector<double> normalised_weights(std::span<const double> log_weights);

// 1 / sum w^2 of normalised weights: N for equal weights, 1 when one particle holds all.
double effective_sample_size(std::span<const double> weights);

// Systematic resampling: the ancestors of N new particles from normalised weights, with the
// single uniform draw u in [0, 1): particle i is copied floor(N w_i) or that plus one times, in
// index order. The spread of the copies is the smallest of the usual schemes.
std::vector<std::size_t> systematic_resample(std::span<const double> weights, double u);

}  // namespace assimilation
