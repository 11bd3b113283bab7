/*
 * Checks two tables made from a calibration: the CSV of per-generation diagnostics and the table
 * of the final generation's particles. The diagnostics come from diagnose_generation, while
 * final_generation builds the results that the particle table is taken from.
 */
#include "forecast/calibration_tables.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace forecast {
namespace {

using calibration::CalibrationResults;
using calibration::GenerationDiagnostics;

TEST(CalibrationCsv, OneLinePerRowCountsWholeOtherNumbersShortest) {
  // Equal weights make all particles count: 1 / (4 * 0.25²) = 4.0. The infinite tolerance has to
  // be written as "inf".
  GenerationDiagnostics first = calibration::diagnose_generation(1, std::numeric_limits<double>::infinity(), 4,
                                                                 std::vector<double>(4, 0.25), 0.5);
  // Three of eight simulations accepted give the rate 0.375, and the effective sample size is 1 /
  // (0.25 + 0.0625 + 0.0625) = 2.6666666666666665.
  GenerationDiagnostics second =
      calibration::diagnose_generation(2, 0.1, 8, std::vector<double>{0.5, 0.25, 0.25}, 1.25);
  second.worker = 1;
  second.discarded = 2;
  EXPECT_EQ(calibration_csv({first, second}),
            "worker,generation,tolerance,accepted,simulations,discarded,acceptance_rate,effective_sample_size,"
            "seconds\n"
            "0,1,inf,4,4,0,1.0,4.0,0.5\n"
            "1,2,0.1,3,8,2,0.375,2.6666666666666665,1.25\n");
  EXPECT_EQ(calibration_csv({}),
            "worker,generation,tolerance,accepted,simulations,discarded,acceptance_rate,effective_sample_size,"
            "seconds\n");
}

// Generation 0 is there to be ignored: its values, 9.0 and 1.0, would show in the table if the
// wrong generation were taken.
CalibrationResults final_generation(core::Table posterior, std::vector<double> weights, std::vector<double> distances) {
  CalibrationResults r;
  core::Table earlier;
  earlier.set_column("R0", core::NumberColumn{9.0});
  r.posterior_distributions.insert_or_assign(0, earlier);
  r.weights.insert_or_assign(0, std::vector<double>{1.0});
  r.distances.insert_or_assign(0, std::vector<double>{9.0});
  r.posterior_distributions.insert_or_assign(1, std::move(posterior));
  r.weights.insert_or_assign(1, std::move(weights));
  r.distances.insert_or_assign(1, std::move(distances));
  return r;
}

TEST(FinalParticlesTable, TheLastGenerationWithItsWeightsAndDistances) {
  core::Table posterior;
  posterior.set_column("R0", core::NumberColumn{1.5, 1.75});
  posterior.set_column("weight", core::NumberColumn{3.0, 4.0});  // a parameter of that name stays
  // As the parameter already occupies "weight", the particles' weights move to "particle_weight"
  // and neither column overwrites the other.
  const core::Table table = final_particles_table(final_generation(posterior, {0.25, 0.75}, {0.5, 0.25}));
  EXPECT_EQ(table.to_csv(), "R0,weight,particle_weight,distance\n1.5,3.0,0.25,0.5\n1.75,4.0,0.75,0.25\n");

  // a calibration of no parameters still has its particles
  EXPECT_EQ(final_particles_table(final_generation(core::Table{}, {0.5, 0.5}, {1.0, 2.0})).to_csv(),
            "weight,distance\n0.5,1.0\n0.5,2.0\n");
  // Without any generation the table still has its two columns, only no rows.
  EXPECT_EQ(final_particles_table(CalibrationResults{}).to_csv(), "weight,distance\n");

  // Two particles with a single distance must raise an error that names all three counts, not give
  // a table with columns of unequal length.
  expect_error<core::InvalidValueError>(
      [&] {
        final_particles_table(final_generation(posterior, {0.25, 0.75}, {0.5}));
      },
      "The final generation holds 2 particles, 2 weights and 1 distances");
}

}  // namespace
}  // namespace forecast
