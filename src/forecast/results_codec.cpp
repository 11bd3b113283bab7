/*
 * Turns calibration records, generation plans, batch requests and candidate results into byte
 * strings and back. Each encode function appends its fields to a ByteWriter, and the matching
 * decode function takes them off a Reader in the same order. The bytes carry no field names, so
 * that order is the format: a field added, dropped or moved on one side must change in the same
 * way on the other. Shapes, kinds and counts are checked while reading, and each decode function
 * finishes by checking that the message ends there. Errors inside candidate results travel as
 * text, through error_text and worker_error.
 */
#include "forecast/results_codec.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/errors.hpp"
#include "forecast/byte_codec.hpp"

namespace forecast {

namespace {

using calibration::CalibrationResults;
using calibration::OutputValue;
using calibration::SimulationOutput;

using Writer = ByteWriter;

constexpr const char* kMalformed = "Malformed calibration result from a worker";

class Reader : public ByteReader {
 public:
  explicit Reader(const std::string& bytes) : ByteReader(bytes, kMalformed) {}
  // Being [[noreturn]] lets read_prior end with a call to this and no return statement after it.
  [[noreturn]] static void fail(const std::string& why) {
    throw core::RuntimeError(std::string(kMalformed) + ": " + why);
  }
};

// Columns are written one after another: name, kind, then the values with their own count, so
// read_table can tell where each column stops.
void write_table(Writer& w, const core::Table& t) {
  w.u64(t.columns.size());
  for (const auto& [name, column] : t.columns) {
    w.text(name);
    // The kind is the position of the column's type in the core::Column variant. read_table takes
    // 0 as dates, 1 as numbers and 2 as texts, so reordering the variant's types means changing
    // the numbers there too.
    w.u64(column.index());
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, core::NumberColumn>) {
            w.doubles(v);
          } else if constexpr (std::is_same_v<V, core::DateColumn>) {
            w.u64(v.size());
            // A date travels as its whole count since the epoch, which read_table puts back
            // through core::Micros, so no precision is lost to text or floating point.
            for (core::DateTime d : v) w.i64(d.time_since_epoch().count());
          } else {
            w.u64(v.size());
            for (const auto& s : v) w.text(s);
          }
        },
        column);
  }
}

core::Table read_table(Reader& r) {
  core::Table t;
  std::size_t columns = r.length(8);
  for (std::size_t c = 0; c < columns; ++c) {
    std::string name = r.text();
    std::uint64_t kind = r.u64();
    core::Column column;
    if (kind == 0) {
      std::size_t n = r.length(8);
      core::DateColumn v(n);
      for (auto& d : v) d = core::DateTime{core::Micros{r.i64()}};
      column = std::move(v);
    } else if (kind == 1) {
      column = r.doubles();
    } else if (kind == 2) {
      std::size_t n = r.length(8);
      core::TextColumn v(n);
      for (auto& s : v) s = r.text();
      column = std::move(v);
    } else {
      Reader::fail("unknown column kind");
    }
    // This has to come before the insertion: insert_or_assign would silently replace the earlier
    // column.
    if (t.columns.contains(name)) Reader::fail("duplicate column");
    // The first column sets the row count and later ones must match it: three dates followed by
    // two numbers is refused. The empty test is there because a table without columns has no row
    // count to compare with.
    if (!t.columns.empty() && core::column_size(column) != t.num_rows()) Reader::fail("ragged table");
    t.columns.insert_or_assign(name, std::move(column));
  }
  return t;
}

void write_output(Writer& w, const SimulationOutput& output) {
  w.u64(output.size());
  for (const auto& [name, value] : output) {
    w.text(name);
    // As in write_table, the number is a position in a variant: read_output expects 0 for a table,
    // 1 for a series and 2 for an array.
    w.u64(value.index());
    if (const auto* t = std::get_if<core::Table>(&value)) {
      write_table(w, *t);
    } else if (const auto* s = std::get_if<core::Series>(&value)) {
      w.doubles(*s);
    } else {
      const auto& a = std::get<core::Array2D>(value);
      w.u64(a.rows);
      w.u64(a.cols);
      w.doubles(a.data);
    }
  }
}

SimulationOutput read_output(Reader& r) {
  SimulationOutput output;
  std::size_t n = r.length(16);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = r.text();
    std::uint64_t kind = r.u64();
    if (kind == 0) {
      output.insert_or_assign(name, read_table(r));
    } else if (kind == 1) {
      output.insert_or_assign(name, r.doubles());
    } else if (kind == 2) {
      core::Array2D a;
      a.rows = r.u64();
      a.cols = r.u64();
      a.data = r.doubles();
      // The division comes first because the product below can wrap round. With rows and cols both
      // 2^32 and no data, rows * cols is 0 in 64 bits and would match the empty data, while 0 /
      // 2^32 is 0, not cols, and fails here.
      if (a.rows != 0 && a.cols != a.data.size() / a.rows) Reader::fail("array shape");
      // Catches what the division rounds away: 2 rows, 3 columns and 7 values pass above, since 7
      // / 2 is 3, but 6 is not 7. With zero rows it demands empty data.
      if (a.rows * a.cols != a.data.size()) Reader::fail("array shape");
      output.insert_or_assign(name, std::move(a));
    } else {
      Reader::fail("unknown output kind");
    }
  }
  return output;
}

// Writes the number of generations, then each generation's number followed by whatever write_item
// appends for its value.
template <typename V, typename WriteItem>
void write_generations(Writer& w, const core::OrderedMap<int, V>& map, WriteItem write_item) {
  w.u64(map.size());
  for (const auto& [generation, value] : map) {
    w.i64(generation);
    write_item(value);
  }
}

// read_item takes no argument: the caller's lambda holds the same reader and must consume exactly
// one value's bytes, or the next generation number is read from the wrong place.
template <typename V, typename ReadItem>
core::OrderedMap<int, V> read_generations(Reader& r, ReadItem read_item) {
  core::OrderedMap<int, V> map;
  std::size_t n = r.length(8);
  for (std::size_t i = 0; i < n; ++i) {
    int generation = static_cast<int>(r.i64());
    map.insert_or_assign(generation, read_item());
  }
  return map;
}

void write_prior(Writer& w, const calibration::Prior& prior) {
  w.u64(static_cast<std::uint64_t>(prior.family()));
  w.u64(static_cast<std::uint64_t>(prior.num_params()));
  for (int i = 0; i < prior.num_params(); ++i) w.f64(prior.params()[i]);
}

calibration::PriorPtr read_prior(Reader& r) {
  using F = calibration::Prior::Family;
  auto family = static_cast<F>(r.u64());
  std::size_t n = r.length(8);
  // Must stay ahead of the loop, which would otherwise write past the four slots of p.
  if (n > 4) Reader::fail("prior parameters");
  double p[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) p[i] = r.f64();
  // A number that matches no family falls out of the switch and reaches the fail call below. A new
  // family needs a case here as well as in calibration::Prior.
  switch (family) {
    case F::Uniform:
      return calibration::Prior::uniform(p[0], p[1]);
    case F::TruncatedNormal:
      return calibration::Prior::truncated_normal(p[0], p[1], p[2], p[3]);
    case F::Gamma:
      return calibration::Prior::gamma(p[0], p[1], p[2]);
    case F::DiscreteUniform:
      // The bounds of a discrete prior travel as doubles like the other parameters and become
      // whole numbers again here.
      return calibration::Prior::discrete_uniform(static_cast<long>(p[0]), static_cast<long>(p[1]));
  }
  Reader::fail("unknown prior family");
}

}  // namespace

std::string encode_calibration_results(const CalibrationResults& results) {
  Writer w;
  // An optional field is preceded by 1 or 0, and the decoder reads the field only after a nonzero
  // flag. The observed data below works the same way.
  w.u64(results.calibration_strategy.has_value());
  if (results.calibration_strategy) w.text(*results.calibration_strategy);
  write_generations(w, results.posterior_distributions, [&](const core::Table& t) { write_table(w, t); });
  write_generations(w, results.selected_trajectories, [&](const std::vector<SimulationOutput>& outputs) {
    w.u64(outputs.size());
    for (const auto& o : outputs) write_output(w, o);
  });
  write_generations(w, results.distances, [&](const std::vector<double>& v) { w.doubles(v); });
  write_generations(w, results.weights, [&](const std::vector<double>& v) { w.doubles(v); });
  w.u64(results.observed_data.has_value());
  if (results.observed_data) write_output(w, *results.observed_data);
  w.u64(results.priors.size());
  for (const auto& [name, prior] : results.priors) {
    w.text(name);
    // The pointer is followed without a test, so each prior in the results must be set.
    write_prior(w, *prior);
  }
  w.u64(results.diagnostics.size());
  for (const auto& d : results.diagnostics) {
    w.i64(d.worker);
    w.i64(d.generation);
    w.f64(d.tolerance);
    w.i64(d.accepted);
    w.i64(d.simulations);
    w.i64(d.discarded);
    w.f64(d.effective_sample_size);
    w.f64(d.seconds);
  }
  return w.take();
}

// Mirrors encode_calibration_results step by step. The lambdas share the one reader, so the calls
// must run in the order the fields were written.
CalibrationResults decode_calibration_results(const std::string& bytes) {
  Reader r(bytes);
  CalibrationResults results;
  if (r.u64()) results.calibration_strategy = r.text();
  results.posterior_distributions = read_generations<core::Table>(r, [&] { return read_table(r); });
  results.selected_trajectories = read_generations<std::vector<SimulationOutput>>(r, [&] {
    std::vector<SimulationOutput> outputs(r.length(8));
    for (auto& o : outputs) o = read_output(r);
    return outputs;
  });
  results.distances = read_generations<std::vector<double>>(r, [&] { return r.doubles(); });
  results.weights = read_generations<std::vector<double>>(r, [&] { return r.doubles(); });
  if (r.u64()) results.observed_data = read_output(r);
  std::size_t priors = r.length(16);
  for (std::size_t i = 0; i < priors; ++i) {
    std::string name = r.text();
    results.priors.insert_or_assign(name, read_prior(r));
  }
  // An entry is the eight fields read below, eight bytes each, which makes the 64.
  results.diagnostics.resize(r.length(64));
  for (auto& d : results.diagnostics) {
    d.worker = static_cast<int>(r.i64());
    d.generation = static_cast<int>(r.i64());
    d.tolerance = r.f64();
    d.accepted = r.i64();
    d.simulations = r.i64();
    d.discarded = r.i64();
    d.effective_sample_size = r.f64();
    d.seconds = r.f64();
  }
  r.expect_end();
  return results;
}

std::string encode_generation_plan(const calibration::GenerationPlan& plan) {
  Writer w;
  w.i64(plan.generation);
  w.f64(plan.epsilon);
  w.u64(static_cast<std::uint64_t>(plan.rule));
  w.u64(plan.particles.rows);
  w.u64(plan.particles.cols);
  w.doubles(plan.particles.data);
  w.doubles(plan.weights);
  return w.take();
}

calibration::GenerationPlan decode_generation_plan(const std::string& bytes) {
  Reader r(bytes);
  calibration::GenerationPlan plan;
  plan.generation = r.i64();
  plan.epsilon = r.f64();
  const std::uint64_t rule = r.u64();
  // Checked before the cast, so that no value above the known rules gets into the plan. The test
  // relies on `every` being the highest enumerator; a rule added after it would be refused.
  if (rule > static_cast<std::uint64_t>(calibration::AcceptRule::every)) Reader::fail("unknown acceptance rule");
  plan.rule = static_cast<calibration::AcceptRule>(rule);
  const std::uint64_t rows = r.u64();
  const std::uint64_t cols = r.u64();
  plan.particles.data = r.doubles();
  // The same two-step shape test as in read_output, here dividing by the columns. A matrix of 5
  // rows and no columns passes as long as it has no data.
  if (cols != 0 && rows != plan.particles.data.size() / cols) Reader::fail("particle matrix shape");
  if (rows * cols != plan.particles.data.size()) Reader::fail("particle matrix shape");
  plan.particles.rows = static_cast<std::size_t>(rows);
  plan.particles.cols = static_cast<std::size_t>(cols);
  plan.weights = r.doubles();
  r.expect_end();
  return plan;
}

std::string encode_batch_request(std::int64_t first, std::int64_t count) {
  Writer w;
  w.i64(first);
  w.i64(count);
  return w.take();
}

std::pair<std::int64_t, std::int64_t> decode_batch_request(const std::string& bytes) {
  Reader r(bytes);
  const std::int64_t first = r.i64();
  const std::int64_t count = r.i64();
  r.expect_end();
  // A count of zero is accepted; only negative numbers are refused.
  if (first < 0 || count < 0) Reader::fail("negative batch");
  return {first, count};
}

namespace {

// One bit each, so that they combine in a single number: a candidate both simulated and accepted
// is sent as 3, one simulated and then failed as 5.
constexpr std::uint64_t kSimulated = 1;
constexpr std::uint64_t kAccepted = 2;
constexpr std::uint64_t kFailed = 4;

}  // namespace

std::string encode_candidate_results(const std::vector<calibration::CandidateResult>& results) {
  Writer w;
  w.u64(results.size());
  for (const auto& c : results) {
    w.i64(c.index);
    w.u64((c.simulated ? kSimulated : 0u) | (c.accepted ? kAccepted : 0u) | (c.error ? kFailed : 0u));
    if (c.error) {
      const ErrorText text = error_text(c.error);
      w.text(text.kind);
      w.text(text.message);
      // A failed candidate ends after its error text, with no distance, weight, parameters or
      // output. The decoder skips the same fields when it sees kFailed.
      continue;
    }
    w.f64(c.distance);
    w.f64(c.log_weight);
    w.doubles(c.theta);
    write_output(w, c.output);
  }
  return w.take();
}

std::vector<calibration::CandidateResult> decode_candidate_results(const std::string& bytes) {
  Reader r(bytes);
  // The smallest candidate counted on here is 16 bytes, its index and its flags.
  std::vector<calibration::CandidateResult> results(r.length(16));
  for (auto& c : results) {
    c.index = r.i64();
    const std::uint64_t flags = r.u64();
    c.simulated = (flags & kSimulated) != 0;
    c.accepted = (flags & kAccepted) != 0;
    if ((flags & kFailed) != 0) {
      std::string kind = r.text();
      std::string message = r.text();
      c.error = worker_error(kind, message);
      continue;
    }
    c.distance = r.f64();
    c.log_weight = r.f64();
    c.theta = r.doubles();
    c.output = read_output(r);
  }
  r.expect_end();
  return results;
}

// Rethrowing is how the exception's type is found. `error` must hold an exception, since
// rethrowing a null pointer is undefined; encode_candidate_results calls this only when the error
// is set. core::Error is caught first because it brings its own kind, while other exceptions get
// "error".
ErrorText error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const core::Error& e) {
    return {e.kind(), e.what()};
  } catch (const std::exception& e) {
    return {"error", e.what()};
  } catch (...) {
    return {"error", "unknown error"};
  }
}

// The names compared must equal what kind() returns for these classes, or the class is lost on the
// way. A kind not listed is kept in the text: "error" with "bad allocation" becomes a RuntimeError
// saying "error: bad allocation".
std::exception_ptr worker_error(const std::string& kind, const std::string& message) {
  if (kind == "invalid value") return std::make_exception_ptr(core::InvalidValueError(message));
  if (kind == "missing key") return std::make_exception_ptr(core::MissingKeyError(message));
  if (kind == "file not found") return std::make_exception_ptr(core::FileNotFoundError(message));
  if (kind == "index error") return std::make_exception_ptr(core::IndexError(message));
  if (kind == "runtime error") return std::make_exception_ptr(core::RuntimeError(message));
  return std::make_exception_ptr(core::RuntimeError(kind + ": " + message));
}

}  // namespace forecast
