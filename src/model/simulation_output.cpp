#include "model/simulation_output.hpp"

namespace model::detail {
namespace {

using resampling::Reduce;

// The series of one row block (a compartment or a transition name): values[(t * rows + row) * G + g].
class SeriesWriter {
 public:
  SeriesWriter(const std::vector<std::string>& demographics, std::size_t T, std::size_t G, const Reduction& reduction)
      : demographics_(demographics), T_(T), G_(G), reduction_(reduction), total_(T) {}

  void add(SeriesMap& out, const std::string& name, const double* values, std::size_t row, std::size_t rows,
           Reduce how, bool compartment) {
    const std::size_t stride = rows * G_;
    const double* first = values + row * G_;
    std::fill(total_.begin(), total_.end(), 0.0);
    for (std::size_t g = 0; g < G_; ++g) {
      const double* column = first + g;
      for (std::size_t t = 0; t < T_; ++t) total_[t] += column[t * stride];
      out.insert_or_assign(name + "_" + (g < demographics_.size() ? demographics_[g] : std::to_string(g)),
                           series(column, stride, how, compartment));
    }
    out.insert_or_assign(name + "_total", series(total_.data(), 1, how, compartment));
  }

 private:
  std::vector<double> series(const double* column, std::size_t stride, Reduce how, bool compartment) const {
    if (reduction_.periods == nullptr) {
      std::vector<double> values(T_);
      for (std::size_t t = 0; t < T_; ++t) values[t] = column[t * stride];
      return values;
    }
    std::vector<double> values(reduction_.periods->labels.size());
    resampling::reduce_rows(column, stride, *reduction_.periods, how, values.data());
    if (compartment) {
      resampling::fill_gaps(values, reduction_.fill);
    } else {
      resampling::zero_gaps(values);
    }
    return values;
  }

  const std::vector<std::string>& demographics_;
  std::size_t T_, G_;
  const Reduction& reduction_;
  std::vector<double> total_;
};

}  // namespace

void build_series(const CountsView& counts, const IndexMap& compartments_idx, const IndexMap& transitions_idx,
                  const std::vector<std::string>& demographics, const Reduction& reduction, SeriesMap& compartments,
                  SeriesMap& transitions) {
  SeriesWriter writer(demographics, counts.n_steps, counts.n_groups, reduction);
  for (const auto& [name, row] : compartments_idx) {
    writer.add(compartments, name, counts.states, row, counts.n_compartments, reduction.compartments, true);
  }
  for (const auto& [name, row] : transitions_idx) {
    writer.add(transitions, name, counts.moves, row, counts.n_names, reduction.transitions, false);
  }
}

}  // namespace model::detail
