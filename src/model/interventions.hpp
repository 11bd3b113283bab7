#pragma once
// Contact interventions and the per-date contact layers they produce.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/array2d.hpp"
#include "core/datetime.hpp"
#include "model/model_types.hpp"

namespace model {

// A layer scaled by `reduction_factor`, or replaced by `new_matrix`, on every date of
// [start_date, end_date] (both ends included). When both are given only the reduction applies.
struct Intervention {
  std::string layer;
  core::DateTime start_date;
  core::DateTime end_date;
  std::optional<double> reduction_factor;
  std::optional<core::Array2D> new_matrix;
  std::string name;

  friend bool operator==(const Intervention&, const Intervention&) = default;
};

// The contact layers of every simulation date (the model's `Cs`). Each date behaves as if it
// owned its own copies: a change to one date never reaches another date, the population or an
// intervention record. Dates whose layers are equal by construction share one immutable map
// (copy on write), so a run without interventions copies the population's layers once, not
// once per date.
class ContactSchedule {
 public:
  ContactSchedule() = default;
  // Every date starts with its own (shared until changed) copy of `layers`.
  ContactSchedule(std::vector<core::DateTime> dates, const LayerMap& layers);

  bool empty() const { return dates_.empty(); }
  std::size_t size() const { return dates_.size(); }
  const std::vector<core::DateTime>& dates() const { return dates_; }
  // The layer map of the i-th date.
  const LayerMap& at(std::size_t i) const { return *maps_[map_of_date_[i]]; }
  // The layer map of a date; MissingKeyError naming the date when it is not one of the dates.
  const LayerMap& at(core::DateTime date) const;
  // Position of a date, or -1.
  long index_of(core::DateTime date) const;
  // Independent copies of the layer maps, in date order.
  std::vector<LayerMap> to_list() const;

  // Applies `change` to the layer maps of the given date positions. Positions sharing a map get
  // one new shared copy, changed once; maps of other dates are never touched.
  template <typename Change>
  void modify(const std::vector<std::size_t>& positions, Change&& change);

  // A number no other schedule's contents had in this process: taken anew by every construction
  // and change (a copy has the contents, and so the number, of its original).
  std::uint64_t stamp() const { return stamp_; }

 private:
  static std::uint64_t next_stamp();

  std::uint64_t stamp_ = 0;
  std::vector<core::DateTime> dates_;
  // The distinct maps, and for every date the position of its map among them: a date refers to
  // its map by position, so a schedule of many dates sharing a few maps copies no pointer per date.
  std::vector<std::shared_ptr<const LayerMap>> maps_;
  std::vector<std::size_t> map_of_date_;
};

template <typename Change>
void ContactSchedule::modify(const std::vector<std::size_t>& positions, Change&& change) {
  // old map position -> its changed copy's position, for the maps met so far
  std::vector<std::pair<std::size_t, std::size_t>> replaced;
  for (std::size_t i : positions) {
    const std::size_t from = map_of_date_[i];
    std::size_t to = maps_.size();
    for (const auto& [old_map, new_map] : replaced) {
      if (old_map == from) to = new_map;
    }
    if (to == maps_.size()) {
      auto copy = std::make_shared<LayerMap>(*maps_[from]);
      change(*copy);
      maps_.push_back(std::move(copy));
      replaced.emplace_back(from, to);
    }
    map_of_date_[i] = to;
  }
  stamp_ = next_stamp();
}

// The element-wise sum of every layer of `layers` (InvalidValueError when their shapes differ).
core::Array2D sum_layers(const LayerMap& layers);

}  // namespace model
