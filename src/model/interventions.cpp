/*
 * Builds the contact layers that hold on each simulation date by applying the model's
 * interventions to the population's layers. EpiModel::compute_contact_reductions starts a fresh
 * ContactSchedule, runs each stored record through apply_to in the order added, then sets
 * "overall" with sum_layers, so the sum reflects the changed layers. Stamps tie the finished
 * schedule to the inputs it came from, which lets a repeated call return at once.
 */
#include "model/interventions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "core/errors.hpp"
#include "model/epimodel.hpp"

namespace model {

namespace {

std::string shape_text(const core::Array2D& m) { return fmt::format("({}, {})", m.rows, m.cols); }

// Positions in `schedule` of the dates of `dates` inside the record's window.
std::vector<std::size_t> affected_positions(const ContactSchedule& schedule, const Intervention& record,
                                            const std::vector<core::DateTime>& dates) {
  // Equal date lists make each index its own position, which spares a linear index_of search per
  // date; compute_contact_reductions takes this path.
  const bool same_dates = dates == schedule.dates();
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    // A date text is midnight, so with sub-daily dates an end of 2020-03-05 covers 00:00 that day
    // but not 12:00.
    if (dates[i] < record.start_date || record.end_date < dates[i]) continue;
    if (same_dates) {
      positions.push_back(i);
      continue;
    }
    const long at = schedule.index_of(dates[i]);
    if (at < 0) throw core::MissingKeyError("'" + core::format_datetime(dates[i]) + "'");
    positions.push_back(static_cast<std::size_t>(at));
  }
  return positions;
}

// Records act on what earlier ones left: factors 0.5 and 0.4 on one layer leave 0.2 of it, while a
// replacement after a reduction discards the reduction.
void apply_to(ContactSchedule& schedule, const Intervention& record, const std::vector<core::DateTime>& dates) {
  if (!record.reduction_factor && !record.new_matrix) {
    throw core::InvalidValueError("Intervention must have either a reduction_factor or a new_matrix");
  }
  const std::vector<std::size_t> positions = affected_positions(schedule, record, dates);
  if (record.reduction_factor) {
    const double factor = *record.reduction_factor;
    schedule.modify(positions, [&](LayerMap& layers) {
      core::Array2D* matrix = layers.get(record.layer);
      // Reached only when some date lies in the window; a record naming an absent layer raises no
      // error otherwise.
      if (matrix == nullptr) throw core::MissingKeyError("'" + record.layer + "'");
      for (double& x : matrix->data) x *= factor;
    });
  } else {
    // Unlike a reduction, this adds the layer when it is absent. The shape is not compared here; a
    // mismatch with the other layers surfaces in sum_layers.
    schedule.modify(positions, [&](LayerMap& layers) { layers.insert_or_assign(record.layer, *record.new_matrix); });
  }
}

}  // namespace

ContactSchedule::ContactSchedule(std::vector<core::DateTime> dates, const LayerMap& layers)
    : stamp_(next_stamp()), dates_(std::move(dates)) {
  maps_.push_back(std::make_shared<const LayerMap>(layers));
  map_of_date_.assign(dates_.size(), 0);
}

std::uint64_t ContactSchedule::next_stamp() {
  static std::atomic<std::uint64_t> last{0};
  // The first stamp is 1, keeping 0 for a default-constructed schedule and for an unknown basis.
  // Relaxed order is enough because only the uniqueness of the number matters.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

long ContactSchedule::index_of(core::DateTime date) const {
  auto it = std::find(dates_.begin(), dates_.end(), date);
  return it == dates_.end() ? -1 : static_cast<long>(it - dates_.begin());
}

const LayerMap& ContactSchedule::at(core::DateTime date) const {
  const long i = index_of(date);
  if (i < 0) throw core::MissingKeyError("'" + core::format_datetime(date) + "'");
  return at(static_cast<std::size_t>(i));
}

std::vector<LayerMap> ContactSchedule::to_list() const {
  std::vector<LayerMap> list;
  list.reserve(map_of_date_.size());
  for (std::size_t i : map_of_date_) list.push_back(*maps_[i]);
  return list;
}

core::Array2D sum_layers(const LayerMap& layers) {
  if (layers.empty()) return core::Array2D();
  const auto& [first_name, first] = layers.front();
  core::Array2D total = first;
  for (const auto& [layer, matrix] : layers) {
    if (&matrix == &first) continue;
    // Rows and columns are both compared because 2 x 3 and 3 x 2 matrices hold six values each, so
    // a size check would not tell them apart.
    if (matrix.rows != total.rows || matrix.cols != total.cols) {
      throw core::InvalidValueError(
          fmt::format("Contact layers '{}' {} and '{}' {} have different shapes and cannot be summed", first_name,
                      shape_text(first), layer, shape_text(matrix)));
    }
    for (std::size_t i = 0; i < total.data.size(); ++i) total.data[i] += matrix.data[i];
  }
  return total;
}

void EpiModel::add_intervention(const std::string& layer_name, const DateLike& start_date, const DateLike& end_date,
                                const std::optional<double>& reduction_factor,
                                const std::optional<core::Array2D>& new_matrix, const std::string& intervention_name) {
  const core::DateTime start = to_datetime(start_date);
  const core::DateTime end = to_datetime(end_date);
  if (!reduction_factor && !new_matrix) {
    throw core::InvalidValueError("Either reduction_factor or new_matrix must be provided");
  }
  interventions.push_back(Intervention{layer_name, start, end, reduction_factor, new_matrix, intervention_name});
}

void EpiModel::apply_intervention(const Intervention& intervention, const std::vector<core::DateTime>& dates) {
  apply_to(Cs, intervention, dates);
}

void EpiModel::compute_contact_reductions(const std::vector<core::DateTime>& dates) {
  // Calibration runs the same dates, layers and interventions over and over: when `Cs` is still
  // the schedule made from exactly these, it is that schedule again.
  if (contacts_basis.stamp != 0 && Cs.stamp() == contacts_basis.stamp && Cs.dates() == dates &&
      population.contact_matrices == contacts_basis.layers && interventions == contacts_basis.interventions) {
    return;
  }
  // Cleared before the work: if a record throws, Cs keeps its old contents and the next call
  // rebuilds.
  contacts_basis.stamp = 0;
  ContactSchedule schedule(dates, population.contact_matrices);
  for (const Intervention& record : interventions) apply_to(schedule, record, dates);
  std::vector<std::size_t> every_date(dates.size());
  for (std::size_t i = 0; i < every_date.size(); ++i) every_date[i] = i;
  // modify calls this once per distinct map: with 100 dates and one record covering 10 of them,
  // two sums are made, not 100.
  schedule.modify(every_date, [](LayerMap& layers) { layers.insert_or_assign("overall", sum_layers(layers)); });
  Cs = std::move(schedule);
  contacts_basis = ContactsBasis{Cs.stamp(), population.contact_matrices, interventions};
}

}  // namespace model
