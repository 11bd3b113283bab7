#include "model/rate_functions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "expr/expr.hpp"
#include "expr/value.hpp"

namespace model {

struct ExpressionScope {
  // The definitions as bindings, made on the first whole evaluation of the run.
  mutable std::optional<expr::Bindings> bindings;
  // Per definition looked at so far: whether its rows over the run's steps are all alike.
  mutable std::vector<std::pair<const core::Array2D*, bool>> alike_rows;
};

namespace {

const ExpressionScope& run_scope(const RunData& run) {
  if (!run.expression_scope) run.expression_scope = std::make_shared<ExpressionScope>();
  return *run.expression_scope;
}

// Views of the definitions, not copies: evaluation never changes its bindings.
const expr::Bindings& run_bindings(const RunData& run) {
  const ExpressionScope& scope = run_scope(run);
  if (!scope.bindings) {
    scope.bindings.emplace();
    for (const auto& [name, array] : *run.parameters) {
      scope.bindings->insert_or_assign(name, expr::Value::array(expr::Array::view(array)));
    }
  }
  return *scope.bindings;
}

// The first row, as a 1 x cols view, of a definition that holds the run's T rows all alike;
// nothing for any other name.
std::optional<expr::Value> first_of_alike_rows(const std::string& name, const RunData& run) {
  const core::Array2D* array = run.parameters->get(name);
  if (array == nullptr || array->rows != run.n_steps || array->rows == 0 || array->cols == 0) return std::nullopt;
  const ExpressionScope& scope = run_scope(run);
  auto known = std::find_if(scope.alike_rows.begin(), scope.alike_rows.end(),
                            [&](const auto& entry) { return entry.first == array; });
  if (known == scope.alike_rows.end()) {
    bool alike =
        std::find(run.alike_by_writing.begin(), run.alike_by_writing.end(), array) != run.alike_by_writing.end();
    if (!alike) {
      // every row equal to the one before it, bit for bit, compared in one pass
      const double* data = array->data.data();
      alike = std::memcmp(data + array->cols, data, (array->rows - 1) * array->cols * sizeof(double)) == 0;
    }
    known = scope.alike_rows.insert(scope.alike_rows.end(), {array, alike});
  }
  if (!known->second) return std::nullopt;
  expr::Array row = expr::Array::view(*array);
  row.rows = 1;
  return expr::Value::array(std::move(row));
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::optional<std::vector<double>> remembered_row(const RateCache& cache, const expr::Expr& expression,
                                                  const std::vector<double>& inputs) {
  for (const RateCache::RowMemo& entry : cache.rows) {
    if (entry.expression.get() == &expression && same_bits(entry.inputs, inputs)) return entry.row;
  }
  return std::nullopt;
}

void remember_row(RateCache& cache, const std::shared_ptr<const expr::Expr>& expression,
                  const std::vector<double>& inputs, const std::vector<double>& row) {
  std::vector<RateCache::RowMemo>& memo = cache.rows;
  // one entry per expression: its latest inputs
  for (RateCache::RowMemo& entry : memo) {
    if (entry.expression == expression) {
      entry.inputs = inputs;
      entry.row = row;
      return;
    }
  }
  if (memo.size() >= RateCache::kRowMemoSize) memo.erase(memo.begin());
  memo.push_back(RateCache::RowMemo{expression, inputs, row});
}

std::shared_ptr<const expr::Expr> compiled_text(const std::string& text, const RunData& run) {
  if (run.cache != nullptr) return run.cache->compiled.get(text);
  return std::make_shared<const expr::Expr>(
      text, std::shared_ptr<const expr::EvalModel>(&expr::engine_eval_model(), [](const expr::EvalModel*) {}));
}

// One rate item resolved for a run: a rate for every step and group, read by row.
class RateSource {
 public:
  static RateSource constant(double rate) {
    RateSource source;
    source.constant_ = rate;
    return source;
  }

  static RateSource per_group(const std::vector<double>& rates, std::size_t n_groups) {
    if (rates.size() == 1) return constant(rates.front());
    if (rates.size() != n_groups) {
      throw core::InvalidValueError(
          fmt::format("A transition rate has {} values but the population has {} groups", rates.size(), n_groups));
    }
    RateSource source;
    source.shape_ = Shape::PerGroup;
    source.values_ = rates;
    source.data_ = nullptr;
    return source;
  }

  // The value of a rate expression over the whole run: a number, a time-by-age table (row t is
  // read at step t), or a series over time (element t is the rate of every group).
  static RateSource evaluated(const std::string& text, const RunData& run) {
    const std::shared_ptr<const expr::Expr> compiled = compiled_text(text, run);
    if (std::optional<RateSource> steady = evaluated_over_first_row(compiled, run)) return *std::move(steady);
    // a definition named alone is its own value
    const std::string* name = compiled->bare_name();
    const core::Array2D* definition = name != nullptr ? run.parameters->get(*name) : nullptr;
    expr::Value value =
        definition != nullptr ? expr::Value::array(expr::Array::view(*definition)) : compiled->eval(run_bindings(run));
    if (value.is_number()) return constant(value.to_double());
    if (!value.is_array()) {
      throw core::InvalidValueError(fmt::format(
          "The rate expression '{}' gives a value of type {}, not a number or an array", text, value.type_name()));
    }
    const expr::Array& array = value.as_array();
    RateSource source;
    if (array.ndim == 1) {
      source.shape_ = Shape::Series;
      source.rows_ = array.cols;
      source.cols_ = 1;
    } else {
      if (array.cols != run.n_groups && array.cols != 1) {
        throw core::InvalidValueError(
            fmt::format("The rate expression '{}' gives {} columns but the population has {} groups", text, array.cols,
                        run.n_groups));
      }
      source.shape_ = Shape::Table;
      source.rows_ = array.rows;
      source.cols_ = array.cols;
    }
    if (source.rows_ < run.n_steps) {
      throw core::IndexError(fmt::format("index {} is out of bounds for axis 0 with size {} (rate expression '{}')",
                                         source.rows_, source.rows_, text));
    }
    source.data_ = array.data;
    source.keep_ = std::move(value);
    return source;
  }

  // An arithmetic expression whose definitions hold their T rows all alike has T alike rows too:
  // it is worked out over the first row alone, with the same arithmetic on every element, and
  // read as one rate per group. Nothing when that does not apply or fails; the whole evaluation
  // then gives the value or the failure as usual.
  static std::optional<RateSource> evaluated_over_first_row(const std::shared_ptr<const expr::Expr>& compiled,
                                                            const RunData& run) {
    const std::optional<std::vector<std::string>>& names = compiled->elementwise_names();
    if (!names || names->empty()) return std::nullopt;
    // The first rows, laid end to end after their widths: what the value depends on, bit for bit.
    // Without a cache, nothing is remembered from one run to the next.
    RateCache own;
    RateCache& cache = run.cache != nullptr ? *run.cache : own;
    std::vector<double>& inputs = cache.inputs;
    inputs.clear();
    for (const std::string& name : *names) {
      std::optional<expr::Value> row = first_of_alike_rows(name, run);
      if (!row) return std::nullopt;
      const expr::Array& array = row->as_array();
      inputs.push_back(static_cast<double>(array.cols));
      inputs.insert(inputs.end(), array.data, array.data + array.cols);
    }
    std::optional<std::vector<double>> values = remembered_row(cache, *compiled, inputs);
    if (!values) {
      expr::Bindings rows;
      for (const std::string& name : *names) rows.insert_or_assign(name, *first_of_alike_rows(name, run));
      expr::Value value;
      try {
        value = compiled->eval(rows);
      } catch (const expr::EvalException&) {
        return std::nullopt;
      }
      if (!value.is_array()) return std::nullopt;
      const expr::Array& array = value.as_array();
      if (array.ndim != 2 || array.rows != 1) return std::nullopt;
      values.emplace(array.data, array.data + array.cols);
      remember_row(cache, compiled, inputs, *values);
    }
    if (values->size() != run.n_groups && values->size() != 1) return std::nullopt;
    if (values->size() == 1) return constant(values->front());
    RateSource source;
    source.shape_ = Shape::PerGroup;
    source.values_ = *std::move(values);
    return source;
  }

  static RateSource of(const ParamItem& item, const RunData& run) {
    if (const auto* text = std::get_if<std::string>(&item)) return evaluated(*text, run);
    if (const auto* rate = std::get_if<double>(&item)) return constant(*rate);
    return per_group(std::get<std::vector<double>>(item), run.n_groups);
  }

  // Writes the rates of step t into out[0 .. n_groups).
  void fill(std::size_t t, std::size_t n_groups, double* out) const {
    switch (shape_) {
      case Shape::Constant:
        std::fill_n(out, n_groups, constant_);
        return;
      case Shape::PerGroup:
        std::copy(values_.begin(), values_.end(), out);
        return;
      case Shape::Series:
        std::fill_n(out, n_groups, data_[t]);
        return;
      case Shape::Table:
        if (cols_ == 1) {
          std::fill_n(out, n_groups, data_[t]);
        } else {
          std::copy_n(data_ + t * cols_, n_groups, out);
        }
        return;
    }
  }

  // The rates as a SteadyRate when they are the same at every step 0 ... n_steps-1 (row by row,
  // bit for bit, so that reading any row gives what reading row 0 gives); nothing otherwise.
  std::optional<SteadyRate> steady(std::size_t n_steps) const {
    SteadyRate rate;
    switch (shape_) {
      case Shape::Constant:
        rate.uniform = true;
        rate.value = constant_;
        return rate;
      case Shape::PerGroup:
        rate.rates = values_;
        return rate;
      case Shape::Series:
      case Shape::Table: {
        const std::size_t width = shape_ == Shape::Series ? 1 : cols_;
        if (n_steps == 0 || width == 0) return std::nullopt;
        // every row equal to the one before it, compared in one pass
        if (std::memcmp(data_ + width, data_, (n_steps - 1) * width * sizeof(double)) != 0) return std::nullopt;
        if (width == 1) {
          rate.uniform = true;
          rate.value = data_[0];
        } else {
          rate.rates.assign(data_, data_ + width);
        }
        return rate;
      }
    }
    return std::nullopt;
  }

  // Where the rates lie: the rate of group g at step t is at [t * row_step + g * group_step] of the
  // pointer returned, which lives as long as this object.
  const double* rows(std::size_t& row_step, std::size_t& group_step) const {
    switch (shape_) {
      case Shape::Constant:
        row_step = group_step = 0;
        return &constant_;
      case Shape::PerGroup:
        row_step = 0;
        group_step = 1;
        return values_.data();
      case Shape::Series:
        row_step = 1;
        group_step = 0;
        return data_;
      case Shape::Table:
        row_step = cols_;
        group_step = cols_ == 1 ? 0 : 1;
        return data_;
    }
    return nullptr;
  }

  // The plain form's result: one number when the rate is the same for every group by construction.
  RateValue value_at(std::size_t t, std::size_t n_groups) const {
    if (shape_ == Shape::Constant) return constant_;
    if ((shape_ == Shape::Series || shape_ == Shape::Table) && t >= rows_) {
      throw core::IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", t, rows_));
    }
    std::vector<double> rates(n_groups);
    fill(t, n_groups, rates.data());
    return rates;
  }

 private:
  enum class Shape { Constant, PerGroup, Series, Table };
  Shape shape_ = Shape::Constant;
  double constant_ = 0.0;
  std::vector<double> values_;
  const double* data_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  expr::Value keep_;  // owns an evaluated array's buffer (or views the definitions)
};

const ParamItem& spontaneous_rate(const TransitionParams& params) {
  if (params.is_tuple()) {
    throw core::InvalidValueError("A spontaneous transition takes one rate as its parameters, got " +
                                  params.to_string());
  }
  return params.at(0);
}

std::size_t agent_row(const TransitionParams& params, const IndexMap& comp_indices) {
  const std::string& agent = mediated_agent(params);
  const std::size_t* row = comp_indices.get(agent);
  if (row == nullptr) throw core::MissingKeyError("'" + agent + "'");
  return *row;
}

// The mediated rate: base(g) * sum_j overall(g, j) * pop[agent][j] / pop_sizes[j], into out.
// `share` is scratch space of G values.
void mediated_rates(const RateSource& base, std::size_t agent, const StepData& data, double* share, double* out) {
  const std::size_t G = data.run->n_groups;
  if (data.overall == nullptr) throw core::MissingKeyError("'overall'");
  const core::Array2D& overall = *data.overall;
  if (overall.rows != G || overall.cols != G) {
    throw core::InvalidValueError(fmt::format("The overall contact matrix is {}x{} but the population has {} groups",
                                              overall.rows, overall.cols, G));
  }
  const double* agent_counts = data.pop + agent * G;
  const std::vector<double>& sizes = *data.run->pop_sizes;
  for (std::size_t j = 0; j < G; ++j) share[j] = agent_counts[j] / sizes[j];
  // the base rates read where they lie rather than copied into `out` first: a copy's stores would
  // hold up the reads of them that follow
  std::size_t row_step = 0, group_step = 0;
  const double* base_row = base.rows(row_step, group_step) + data.t * row_step;
  for (std::size_t g = 0; g < G; ++g) {
    const double* row = overall.row(g);
    double force = 0.0;
    for (std::size_t j = 0; j < G; ++j) force += row[j] * share[j];
    out[g] = base_row[g * group_step] * force;
  }
}

// The run of the plain form: the step's run, reading row t only, checked against the table itself.
RunData run_of(const StepData& data) {
  RunData run = *data.run;
  run.n_steps = 0;
  run.expression_scope = nullptr;
  return run;
}

}  // namespace

const std::string& mediated_agent(const TransitionParams& params) {
  const std::string* agent = nullptr;
  if (params.is_tuple() && params.size() == 2) agent = std::get_if<std::string>(&params.at(1));
  if (agent == nullptr) {
    throw core::InvalidValueError("A mediated transition takes (rate, agent compartment) as its parameters, got " +
                                  params.to_string());
  }
  return *agent;
}

RateFunction make_rate_function(StepRateFunction call, std::vector<std::string> parameter_names) {
  return RateFunction{std::move(parameter_names), std::move(call), nullptr};
}

PreparedRate prepare_rate(const RateFunction& fn, const TransitionParams& params, const RunData& run) {
  if (fn.prepare) return fn.prepare(params, run);
  return [call = fn.call, params](const StepData& data, double* out) {
    const RateValue rates = call(params, data);
    if (const auto* rate = std::get_if<double>(&rates)) {
      std::fill_n(out, data.run->n_groups, *rate);
      return;
    }
    const auto& values = std::get<std::vector<double>>(rates);
    if (values.size() == 1) {
      std::fill_n(out, data.run->n_groups, values.front());
    } else if (values.size() == data.run->n_groups) {
      std::copy(values.begin(), values.end(), out);
    } else {
      throw core::InvalidValueError(fmt::format("A rate function returned {} rates but the population has {} groups",
                                                values.size(), data.run->n_groups));
    }
  };
}

RateValue compute_spontaneous_transition_rate(const TransitionParams& params, const StepData& data) {
  return RateSource::of(spontaneous_rate(params), run_of(data)).value_at(data.t, data.run->n_groups);
}

RateValue compute_mediated_transition_rate(const TransitionParams& params, const StepData& data) {
  const std::size_t agent = agent_row(params, *data.run->comp_indices);
  const RateSource base = RateSource::of(params.at(0), run_of(data));
  std::vector<double> share(data.run->n_groups);
  std::vector<double> rates(data.run->n_groups);
  mediated_rates(base, agent, data, share.data(), rates.data());
  return rates;
}

RateFunction spontaneous_rate_function() {
  RateFunction fn = make_rate_function(compute_spontaneous_transition_rate);
  fn.prepare = [](const TransitionParams& params, const RunData& run) -> PreparedRate {
    RateSource source = RateSource::of(spontaneous_rate(params), run);
    if (std::optional<SteadyRate> steady = source.steady(run.n_steps)) return *std::move(steady);
    return [source = std::move(source)](const StepData& data, double* out) {
      source.fill(data.t, data.run->n_groups, out);
    };
  };
  return fn;
}

RateFunction mediated_rate_function() {
  RateFunction fn = make_rate_function(compute_mediated_transition_rate);
  fn.prepare = [](const TransitionParams& params, const RunData& run) -> PreparedRate {
    const std::size_t agent = agent_row(params, *run.comp_indices);
    RateSource base = RateSource::of(params.at(0), run);
    return [base = std::move(base), agent, share = std::vector<double>(run.n_groups)](const StepData& data,
                                                                                      double* out) mutable {
      if (share.size() < data.run->n_groups) share.resize(data.run->n_groups);
      mediated_rates(base, agent, data, share.data(), out);
    };
  };
  return fn;
}

void check_rate_function_signature(const RateFunction& fn) {
  const std::vector<std::string>& names = fn.parameter_names;
  if (names.size() != 2) {
    throw core::InvalidValueError(fmt::format("Transition function must take exactly 2 parameters. Got {}: {}",
                                              names.size(), core::quoted_list(names)));
  }
  if (names[0] != "params" || names[1] != "data") {
    throw core::InvalidValueError("Transition function must have parameters named ['params', 'data']. Got " +
                                  core::quoted_list(names));
  }
  if (!fn.call && !fn.prepare) throw core::InvalidValueError("Transition function has no body to call");
}

}  // namespace model
