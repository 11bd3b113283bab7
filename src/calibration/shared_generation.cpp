/*
 * Runs an ABC calibration whose candidates are evaluated by workers behind a CandidateTransport,
 * while the results are consumed strictly in candidate order. calibrate_shared picks a strategy;
 * each one fills a GenerationPlan, hands it to a PrefixCollector with a walk function, and gathers
 * what the walk keeps in a Kept before turning it into results and diagnostics. Because the walk
 * goes by index, the kept set does not depend on which worker answers first, save where a time
 * limit ends the run. Saved progress has to be restored before the first batch goes out, since it
 * sets where the work begins.
 */
#include "calibration/shared_generation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "calibration/fruitless_guard.hpp"
#include "calibration/strategy_options.hpp"
#include "core/errors.hpp"
#include "core/quantile.hpp"

namespace calibration {

namespace {

constexpr std::int64_t kNoCap = std::numeric_limits<std::int64_t>::max();

// What the walk over the candidates in index order says after each one.
enum class Step {
  next,       // go on with the next candidate
  stop_keep,  // this candidate was the last the generation needs
  stop_drop,  // the generation ended before this candidate, which is discarded
};

// Hands candidates 0, 1, ... to the workers in batches and walks their results in index
// order, whatever order they come back in. Each worker holds up to two batches, so that it starts
// its next batch while the coordinator takes in the last one. With a target (the accepted
// candidates the walk is expected to need), batches are sized from the acceptance rate seen so far
// so that about as many candidates are out as the generation still needs: little work lands past
// its end, and no worker waits while others finish large batches. Candidates at or past `cap` are
// never sent.
class PrefixCollector {
 public:
  // max_batch is raised to at least 1, because a batch of zero candidates would never move `next`
  // forward. The transport is held by reference and must outlive the collector.
  PrefixCollector(CandidateTransport& transport, std::int64_t max_batch)
      : transport_(transport), max_batch_(std::max<std::int64_t>(1, max_batch)) {}

  // Returns the number of simulations evaluated and discarded. The walk starts at candidate
  // `first` (a calibration going on after a stop walked the ones before).
  template <typename Walk>
  std::int64_t run(const GenerationPlan& plan, std::optional<std::int64_t> target, std::int64_t cap,
                   double expected_rate, Walk&& walk, std::int64_t first = 0) {
    // The transport gets the plan before any batch, and the state is reset since one collector
    // serves all the generations of an SMC run.
    transport_.start_generation(plan);
    state_ = State{};
    state_.target = target;
    state_.cap = cap;
    state_.expected_rate = expected_rate;
    state_.next = first;
    state_.walked = first;
    held_.assign(static_cast<std::size_t>(transport_.workers()), 0);
    state_.done = cap <= first;
    dispatch();
    // Loops until every batch sent has come back, even after the walk is done. Late results are
    // counted as discarded, and no batch of this generation is left to mix with the next one.
    while (state_.out > 0) {
      CandidateTransport::Batch batch = transport_.receive();
      --held_[static_cast<std::size_t>(batch.worker)];
      --state_.out;
      take(std::move(batch.results));
      walk_ready(walk);
      dispatch();
    }
    // All batches are back here. If the walk has neither stopped nor reached the cap, some index
    // below `next` never came, and whatever follows it is stuck in `waiting`.
    if (!state_.done && state_.walked < std::min(state_.cap, state_.next)) {
      throw core::RuntimeError("A shared generation lost candidate " + std::to_string(state_.walked));
    }
    return state_.discarded;
  }

 private:
  // Counters of one run. Candidates below `walked` are settled; those from `walked` up to `next`
  // are out with a worker or held in `waiting`.
  struct State {
    std::optional<std::int64_t> target;
    std::int64_t cap = 0;
    double expected_rate = 1.0;
    bool done = false;
    int out = 0;                // batches out
    std::int64_t next = 0;      // next candidate to send
    std::int64_t walked = 0;    // candidates walked
    std::int64_t received = 0;  // results received
    std::int64_t accepted_received = 0;
    std::int64_t discarded = 0;
    std::map<std::int64_t, CandidateResult> waiting;  // received, not walked yet
  };

  // Candidates still worth sending: all up to the cap without a target; else those that the
  // acceptance rate says will bring the accepted candidates to the target, less those out.
  double still_wanted() const {
    // Worked for a walk from candidate 0 with target 100 and expected rate 0.5: before any result
    // the rate is 8/16 and 200 are wanted. With 100 sent, 40 received and 10 accepted, the rate is
    // 18/56, the 60 out should bring about 19.3 more, and (100 - 29.3) / 0.321 gives 220.
    const State& s = state_;
    if (!s.target) return static_cast<double>(s.cap - s.next);
    // the rate seen so far, steadied by a few pseudo-candidates at the expected rate
    constexpr double kPrior = 16.0;
    // The floor keeps the divisor above zero when the expected rate is 0 and nothing has been
    // accepted.
    const double rate =
        std::max(1e-4, (static_cast<double>(s.accepted_received) + kPrior * s.expected_rate) / (s.received + kPrior));
    const auto outstanding = static_cast<double>(s.next - s.received);
    const double accepted_expected = static_cast<double>(s.accepted_received) + outstanding * rate;
    return (static_cast<double>(*s.target) - accepted_expected) / rate;
  }

  // Fills every worker to one batch, then to two.
  void dispatch() {
    const int workers = static_cast<int>(held_.size());
    const int slots = workers * kBatchesPerWorker;
    // Going by depth gives each idle worker a first batch before any worker gets a second.
    for (int depth = 1; depth <= kBatchesPerWorker; ++depth) {
      for (int w = 0; w < workers; ++w) {
        State& s = state_;
        if (s.done || s.next >= s.cap) return;
        if (held_[static_cast<std::size_t>(w)] >= depth) continue;
        const double wanted = still_wanted();
        // Sending stops once enough candidates seem to be out. With none out, one more must go all
        // the same, or run would leave its loop before the target is met.
        if (wanted <= 0.0 && s.out > 0) return;
        // 220 wanted with 4 workers means 8 slots, so ceil(27.5) = 28 candidates, then cut to
        // max_batch and to what is left below the cap.
        const auto share = static_cast<std::int64_t>(std::ceil(std::max(wanted, 1.0) / slots));
        const std::int64_t size = std::min({std::max<std::int64_t>(1, share), max_batch_, s.cap - s.next});
        transport_.send(w, s.next, size);
        ++held_[static_cast<std::size_t>(w)];
        ++s.out;
        s.next += size;
      }
    }
  }

  void take(std::vector<CandidateResult>&& results) {
    State& s = state_;
    for (CandidateResult& r : results) {
      ++s.received;
      if (r.accepted) ++s.accepted_received;
      // After the end a result is only counted, and one that was never simulated cost no
      // simulation, so it stays out of the discarded total.
      if (s.done) {
        if (r.simulated) ++s.discarded;
      } else {
        s.waiting.emplace(r.index, std::move(r));
      }
    }
  }

  template <typename Walk>
  void walk_ready(Walk& walk) {
    State& s = state_;
    // If candidates 4 to 7 arrive before 0 to 3 they stay in `waiting`; the arrival of 0 to 3 then
    // lets all eight be walked in one go.
    while (!s.done && !s.waiting.empty() && s.waiting.begin()->first == s.walked) {
      CandidateResult r = std::move(s.waiting.begin()->second);
      s.waiting.erase(s.waiting.begin());
      ++s.walked;
      // An error is raised only when the walk reaches its candidate. One that lies past the end of
      // the generation is dropped with its result, as a walk in order would never have met it.
      if (r.error) std::rethrow_exception(r.error);
      // Read before the move, since the walk may empty r.
      const bool simulated = r.simulated;
      const Step step = walk(std::move(r));
      if (step == Step::next) continue;
      s.done = true;
      if (step == Step::stop_drop && simulated) ++s.discarded;
      for (const auto& [index, later] : s.waiting) {
        if (later.simulated) ++s.discarded;
      }
      s.waiting.clear();
    }
    // Reaching the cap ends the generation without a stop from the walk, which is how a
    // top-fraction pass finishes.
    if (!s.done && s.walked == s.cap) s.done = true;
  }

  CandidateTransport& transport_;
  std::int64_t max_batch_;
  static constexpr int kBatchesPerWorker = 2;
  std::vector<int> held_;  // batches out per worker
  State state_;
};

// The kept candidates of one generation, in index order.
struct Kept {
  // Parallel vectors: entry k of each belongs to the same candidate, so they must grow together.
  // `simulations` is counted by the walk and includes rejected candidates.
  std::vector<std::vector<double>> thetas;
  std::vector<double> distances, log_weights;
  std::vector<SimulationOutput> outputs;
  std::vector<std::int64_t> indices;
  std::int64_t simulations = 0;

  void add(CandidateResult&& r) {
    indices.push_back(r.index);
    thetas.push_back(std::move(r.theta));
    distances.push_back(r.distance);
    log_weights.push_back(r.log_weight);
    outputs.push_back(std::move(r.output));
  }
  std::int64_t size() const { return static_cast<std::int64_t>(distances.size()); }
  core::Array2D particles(std::size_t num_params) const {
    core::Array2D out(thetas.size(), num_params);
    for (std::size_t r = 0; r < thetas.size(); ++r) std::copy(thetas[r].begin(), thetas[r].end(), out.row(r));
    return out;
  }
};

// w_i = exp(l_i - max) / sum_j exp(l_j - max), as the serial generation normalises.
std::vector<double> normalised(const std::vector<double>& log_weights) {
  // The largest term becomes exp(0) = 1, so the sum cannot underflow to zero: -1000 and -1001 give
  // 1 and 0.368, then 0.731 and 0.269, where exp(-1000) itself is 0 in a double.
  double top = -std::numeric_limits<double>::infinity();
  for (double v : log_weights) top = std::max(top, v);
  std::vector<double> weights(log_weights.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < log_weights.size(); ++i) {
    weights[i] = std::exp(log_weights[i] - top);
    sum += weights[i];
  }
  for (double& w : weights) w /= sum;
  return weights;
}

double rate_of(std::int64_t accepted, std::int64_t simulations) {
  return simulations == 0 ? 0.0 : static_cast<double>(accepted) / static_cast<double>(simulations);
}

// Where a rejection or top-fraction pass stands after `simulations` candidates, for a checkpoint.
PassProgress pass_progress(const std::string& strategy, std::int64_t simulations, double elapsed, ABCSampler& sampler,
                           const Kept& kept) {
  PassProgress p;
  p.strategy = strategy;
  p.simulations = simulations;
  p.elapsed_seconds = elapsed;
  p.rng_state = sampler.rng().state();
  // Rows are laid end to end, and restore_kept splits them again by the number of parameters.
  // Outputs are not saved, so a resumed pass makes them again with Remaker.
  for (const auto& theta : kept.thetas) p.values.insert(p.values.end(), theta.begin(), theta.end());
  p.distances = kept.distances;
  p.indices = kept.indices;
  return p;
}

// The kept candidates of a pass's progress, put back into `kept` without their outputs, and the
// sampler's counts and generator where they stood.
void restore_kept(ABCSampler& sampler, const PassProgress& p, const std::string& strategy, Kept& kept) {
  kept.thetas = pass_rows(p, strategy, sampler.param_names.size());
  kept.distances = p.distances;
  kept.indices = p.indices;
  // Fillers that keep these vectors as long as `thetas`, so that entries added later still line
  // up. The callers put remade outputs in their place when building the results.
  kept.log_weights.assign(p.distances.size(), 0.0);
  kept.outputs.assign(p.distances.size(), SimulationOutput{});
  sampler.tally.counted = p.simulations;
  sampler.rng() = core::Rng::from_state(p.rng_state);
}

// The outputs of candidates walked before a stop, evaluated again in this process: a candidate's
// result depends on the plan and its index alone, so they are the outputs it had.
class Remaker {
 public:
  // The evaluator is built in the initialiser list, before the body can test for a seed.
  // value_or(0) only lets that happen; the seed is checked before the plan is started.
  Remaker(const ABCSampler& sampler, const std::string& strategy, const Options& options, const GenerationPlan& plan)
      : evaluator_(sampler, sampler.seed().value_or(0), strategy, options) {
    if (!sampler.seed()) refuse_progress("the run has no seed");
    evaluator_.start(plan);
  }
  SimulationOutput output(std::int64_t index) {
    CandidateResult r = evaluator_.evaluate(index);
    if (r.error) std::rethrow_exception(r.error);
    return std::move(r.output);
  }

 private:
  CandidateEvaluator evaluator_;
};

// Each generation is one run of the collector that ends at the candidate accepted as number
// num_particles. Its particles and weights go into the plan for the next generation, and its
// distances into the next epsilon.
SharedCalibration shared_smc(ABCSampler& sampler, CandidateTransport& transport, const Options& options,
                             const SharedSettings& settings) {
  const SmcOptions o = read_smc_options(options);
  smc_perturbations(o, sampler);  // refuses a prior the default kernels cannot serve, as the serial run does
  if (o.verbose) {
    print_progress_line(
        fmt::format("Starting ABC-SMC with {} particles and {} generations", o.num_particles, o.num_generations));
  }
  PrefixCollector collector(transport, settings.max_batch);
  const std::size_t num_params = sampler.param_names.size();
  double run_start = sampler.now();
  SharedCalibration shared;
  CalibrationResults& record = shared.results;
  GenerationPlan plan;
  std::vector<double> previous_distances;
  double expected_rate = 1.0;
  std::int64_t first = 0;
  if (sampler.resume_smc_from) {
    // the candidates of the generations to come follow from the last generation alone
    const SmcProgress& progress = *sampler.resume_smc_from;
    restore_last_generation(progress, sampler.param_names, o.num_generations, plan.particles, plan.weights,
                            previous_distances);
    first = progress.generations_done;
    record = progress.record;
    shared.simulations = progress.total_simulations;
    for (const auto& row : record.diagnostics) shared.discarded += row.discarded;
    if (!record.diagnostics.empty()) expected_rate = record.diagnostics.back().acceptance_rate();
    sampler.tally.counted = shared.simulations;
    sampler.tally.discarded = shared.discarded;
    // Moves the start back so that time spent before the stop counts: with 120 s recorded, now() -
    // run_start begins at 120.
    run_start -= progress.elapsed_seconds;
    sampler.rng() = core::Rng::from_state(progress.rng_state);
  }
  for (std::int64_t g = first; g < o.num_generations; ++g) {
    const double generation_start = sampler.now();
    const double epsilon = generation_epsilon(o, g, previous_distances);
    refuse_stalled_tolerance(g, epsilon, previous_distances);
    if (o.verbose) {
      print_progress_line(fmt::format("\nGeneration {}/{} (epsilon: {:.6f})", g + 1, o.num_generations, epsilon));
    }
    plan.generation = g;
    plan.epsilon = epsilon;
    plan.rule = g == 0 ? AcceptRule::at_most : AcceptRule::below;

    Kept kept;
    FruitlessGuard guard(sampler.fruitless_limits, epsilon, sampler.priors);
    const std::int64_t discarded =
        collector.run(plan, o.num_particles, kNoCap, expected_rate, [&](CandidateResult&& r) {
          // A candidate outside the prior was not simulated, so it enters neither the simulation
          // count nor the reported acceptance rate.
          if (!r.simulated) {
            guard.outside_prior();
            return Step::next;
          }
          ++kept.simulations;
          ++sampler.tally.counted;
          if (!r.accepted) {
            guard.rejected(r.distance);
            return Step::next;
          }
          guard.accepted();
          kept.add(std::move(r));
          // The accepted candidate that fills the generation is its last, so the end falls at the
          // same index whatever the batch sizes.
          return kept.size() == o.num_particles ? Step::stop_keep : Step::next;
        });
    std::vector<double> weights =
        g == 0 ? std::vector<double>(kept.distances.size(), 1.0 / static_cast<double>(o.num_particles))
               : normalised(kept.log_weights);
    const std::int64_t accepted = kept.size();
    shared.simulations += kept.simulations;
    shared.discarded += discarded;
    sampler.tally.discarded += discarded;
    // Starts the batch sizing of the next generation; it affects how much is sent, not which
    // candidates are kept.
    expected_rate = rate_of(accepted, kept.simulations);
    core::Array2D particles = kept.particles(num_params);
    core::Table table = particles_table(particles, sampler.param_names);
    if (g == 0) {
      // Generation 0 creates the record and later ones add to it under their zero-based number,
      // whereas the diagnostics rows count from 1. Distances are copied, since they are still
      // needed for the next epsilon.
      record = sampler._create_results("smc", std::move(table), weights, kept.distances, std::move(kept.outputs));
    } else {
      const int number = static_cast<int>(g);
      record.posterior_distributions.insert_or_assign(number, std::move(table));
      record.distances.insert_or_assign(number, kept.distances);
      record.weights.insert_or_assign(number, weights);
      record.selected_trajectories.insert_or_assign(number, std::move(kept.outputs));
    }
    GenerationDiagnostics row = diagnose_generation(static_cast<int>(g + 1), epsilon, kept.simulations, weights,
                                                    sampler.now() - generation_start);
    row.discarded = discarded;
    record.diagnostics.push_back(row);
    previous_distances = std::move(kept.distances);
    plan.particles = std::move(particles);
    plan.weights = std::move(weights);

    if (o.verbose) {
      print_progress_line(fmt::format("\tAccepted {}/{} (acceptance rate: {:.2f}%)", accepted, kept.simulations,
                                      rate_of(accepted, kept.simulations) * 100.0));
      print_progress_line("\tElapsed time: " + format_elapsed(sampler.now() - generation_start));
    }
    // Checked between generations only, so the time limit and the budget do not cut one short, and
    // a run may pass them by up to a generation's work.
    if (sampler._check_stopping_conditions(epsilon, o.minimum_epsilon, run_start, o.max_time, shared.simulations,
                                           o.total_simulations_budget)) {
      break;
    }
    // No progress is reported after the final generation or an early stop, since the loop has
    // nothing left to do.
    if (sampler.on_smc_progress && g + 1 < o.num_generations) {
      sampler.on_smc_progress(SmcProgress{g + 1, shared.simulations, sampler.now() - run_start, sampler.rng().state(),
                                          without_outputs(record)});
    }
  }
  return shared;
}

SharedCalibration shared_rejection(ABCSampler& sampler, CandidateTransport& transport, const Options& options,
                                   const SharedSettings& settings) {
  const RejectionOptions o = read_rejection_options(options);
  if (o.verbose) {
    print_progress_line(fmt::format("Starting ABC rejection sampling with {} particles and epsilon threshold {}",
                                    o.num_particles, epsilon_text(o.epsilon)));
  }
  double start = sampler.now();
  const bool limited = (o.max_time && *o.max_time != 0.0) || (o.budget && *o.budget != 0);
  FruitlessGuard guard(sampler.fruitless_limits, o.epsilon.value, sampler.priors, !limited);
  GenerationPlan plan;
  plan.epsilon = o.epsilon.value;
  plan.rule = AcceptRule::below;
  Kept kept;
  std::int64_t& count = kept.simulations;
  if (sampler.resume_pass_from) {
    // every candidate walked was counted: the next to walk is candidate `simulations`
    const PassProgress& p = *sampler.resume_pass_from;
    restore_kept(sampler, p, "rejection", kept);
    if (kept.size() >= o.num_particles) {
      refuse_progress(fmt::format("it holds {} accepted particles of {}", kept.size(), o.num_particles));
    }
    Remaker remaker(sampler, "rejection", options, plan);
    // The restored particles were all accepted and will be in the results, so their outputs are
    // remade at once. shared_top_fraction waits until it knows which ones are selected.
    for (std::size_t k = 0; k < kept.indices.size(); ++k) kept.outputs[k] = remaker.output(kept.indices[k]);
    count = p.simulations;
    guard.carry_over(p.nan_run, p.rejected_run);
    start = sampler.now() - p.elapsed_seconds;
  }
  // the serial loop runs budget + 1 simulations and stops at its check before the next one
  const std::int64_t cap = o.budget && *o.budget > 0 ? *o.budget + 2 : kNoCap;
  SharedCalibration shared;
  if (o.num_particles > 0) {
    PrefixCollector collector(transport, settings.max_batch);
    // The collector counts acceptances from zero in each run, so its target is what is still
    // missing: 100 asked and 30 restored gives 70.
    const std::int64_t wanted = o.num_particles - kept.size();
    shared.discarded = collector.run(
        plan, wanted, cap, 0.5,
        [&](CandidateResult&& r) {
          // Asked before the candidate is counted, so a stop drops a result that was already
          // computed. With a budget of 100 the cap is 102: candidates 0 to 100 are the 101
          // simulations, and candidate 101 is there for this check to turn away.
          if (sampler._check_stopping_conditions(std::nullopt, std::nullopt, start, o.max_time, count, o.budget)) {
            return Step::stop_drop;
          }
          ++count;
          ++sampler.tally.counted;
          Step step = Step::next;
          if (r.accepted) {
            guard.accepted();
            kept.add(std::move(r));
            if (kept.size() == o.num_particles) step = Step::stop_keep;
          } else {
            guard.rejected(r.distance);
          }
          if (o.verbose && count % o.interval == 0) {
            print_progress_line(fmt::format("\tSimulations: {}, Accepted: {}, Acceptance rate: {}%", count, kept.size(),
                                            rate_text(kept.size(), count)));
          }
          // A full set is not saved, because the resume path above refuses one that already holds
          // num_particles.
          if (sampler.on_pass_progress && count % o.interval == 0 && kept.size() < o.num_particles) {
            PassProgress p = pass_progress("rejection", count, sampler.now() - start, sampler, kept);
            p.nan_run = guard.nan_run();
            p.rejected_run = guard.rejected_run();
            sampler.on_pass_progress(p);
          }
          return step;
        },
        count);
  }
  if (o.verbose) {
    print_progress_line(fmt::format("\tFinal: {} particles accepted from {} simulations ({}% acceptance rate)",
                                    kept.size(), count, rate_text(kept.size(), count)));
  }
  shared.simulations = count;
  sampler.tally.discarded += shared.discarded;
  // Divided by the number kept, which is below num_particles when a limit ended the pass.
  std::vector<double> weights(kept.distances.size(), 1.0 / static_cast<double>(kept.distances.size()));
  GenerationDiagnostics row = diagnose_generation(1, o.epsilon.value, count, weights, sampler.now() - start);
  row.discarded = shared.discarded;
  // particles() reads only `thetas`, which none of the moves in this call touch, so the order in
  // which the arguments are evaluated has no effect.
  shared.results = sampler._create_results(
      "rejection", particles_table(kept.particles(sampler.param_names.size()), sampler.param_names), std::move(weights),
      std::move(kept.distances), std::move(kept.outputs));
  shared.results.diagnostics.push_back(row);
  return shared;
}

// Simulates nsim candidates, keeps them all and selects by distance afterwards. As none is
// skipped, the position in `all` equals the candidate index, and both the resume check and the
// remaking of outputs rest on that.
SharedCalibration shared_top_fraction(ABCSampler& sampler, CandidateTransport& transport, const Options& options,
                                      const SharedSettings& settings) {
  const TopFractionOptions o = read_top_fraction_options(options);
  if (o.verbose) {
    print_progress_line(
        fmt::format("Starting ABC top fraction selection with {} simulations and top {}% selected", o.nsim, o.percent));
  }
  // A tenth of the run: 250 simulations report every 25. The minimum of 1 avoids a modulo by zero
  // when nsim is below 10.
  const std::int64_t interval = std::max<std::int64_t>(1, o.nsim / 10);
  double start = sampler.now();
  GenerationPlan plan;
  plan.rule = AcceptRule::every;
  Kept all;
  std::int64_t resumed = 0;  // candidates walked before a stop, whose outputs are remade when selected
  if (sampler.resume_pass_from) {
    const PassProgress& p = *sampler.resume_pass_from;
    restore_kept(sampler, p, "top_fraction", all);
    if (p.simulations >= o.nsim) refuse_progress(fmt::format("it holds {} simulations of {}", p.simulations, o.nsim));
    for (std::size_t k = 0; k < all.indices.size(); ++k) {
      if (all.indices[k] != static_cast<std::int64_t>(k)) refuse_progress("it does not hold every simulation so far");
    }
    if (all.size() != p.simulations) refuse_progress("it does not hold every simulation so far");
    resumed = p.simulations;
    start = sampler.now() - p.elapsed_seconds;
  }
  PrefixCollector collector(transport, settings.max_batch);
  SharedCalibration shared;
  // There is no target, so batches are sized from what is left below the cap; the walk always
  // answers next and the pass ends at nsim.
  shared.discarded = collector.run(
      plan, std::nullopt, o.nsim, 1.0,
      [&](CandidateResult&& r) {
        all.add(std::move(r));
        ++sampler.tally.counted;
        const std::int64_t n = all.size();
        if (o.verbose && n % interval == 0) {
          print_progress_line(fmt::format("\tProgress: {}/{} simulations completed ({:.1f}%)", n, o.nsim,
                                          static_cast<double>(n) / static_cast<double>(o.nsim) * 100.0));
        }
        if (sampler.on_pass_progress && n % interval == 0 && n < o.nsim) {
          sampler.on_pass_progress(pass_progress("top_fraction", n, sampler.now() - start, sampler, all));
        }
        return Step::next;
      },
      resumed);
  shared.simulations = all.size();
  sampler.tally.discarded += shared.discarded;
  const double threshold = core::quantile_propagate_nan(all.distances, o.top_fraction);
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < all.distances.size(); ++i) {
    // Ties at the threshold are all taken, so distances 1, 2, 2, 3 with threshold 2 select three.
    // A NaN threshold selects none, as the comparison is false.
    if (all.distances[i] <= threshold) selected.push_back(i);
  }
  if (o.verbose) {
    print_progress_line(fmt::format("\tSelected {} particles (top {}%) with distance threshold {:.6f}", selected.size(),
                                    o.percent, threshold));
  }
  const std::size_t num_params = sampler.param_names.size();
  std::vector<double> weights(selected.size(), 1.0 / static_cast<double>(selected.size()));
  GenerationDiagnostics row = diagnose_generation(1, threshold, o.nsim, weights, sampler.now() - start);
  std::optional<Remaker> remaker;
  if (resumed > 0) remaker.emplace(sampler, "top_fraction", options, plan);
  core::Array2D particles(selected.size(), num_params);
  std::vector<SimulationOutput> outputs;
  std::vector<double> distances;
  for (std::size_t r = 0; r < selected.size(); ++r) {
    std::copy(all.thetas[selected[r]].begin(), all.thetas[selected[r]].end(), particles.row(r));
    const auto index = static_cast<std::int64_t>(selected[r]);
    // With 400 candidates restored, a selected index of 350 is evaluated again, while 450 hands
    // over the output it already has. Only selected candidates pay for a second simulation.
    outputs.push_back(index < resumed ? remaker->output(index) : std::move(all.outputs[selected[r]]));
    distances.push_back(all.distances[selected[r]]);
  }
  row.discarded = shared.discarded;
  shared.results = sampler._create_results("top_fraction", particles_table(particles, sampler.param_names),
                                           std::move(weights), std::move(distances), std::move(outputs));
  shared.results.diagnostics.push_back(row);
  return shared;
}

}  // namespace

// An unknown strategy throws before the sampler is changed. On success the results are stored in
// the sampler as well as returned.
SharedCalibration calibrate_shared(ABCSampler& sampler, CandidateTransport& transport, const std::string& strategy,
                                   const Options& options, const SharedSettings& settings) {
  SharedCalibration shared;
  if (strategy == "smc") {
    shared = shared_smc(sampler, transport, options, settings);
  } else if (strategy == "rejection") {
    shared = shared_rejection(sampler, transport, options, settings);
  } else if (strategy == "top_fraction") {
    shared = shared_top_fraction(sampler, transport, options, settings);
  } else {
    throw core::InvalidValueError("Unknown strategy: " + strategy +
                                  ". Must be one of ['smc', 'rejection', 'top_fraction']");
  }
  sampler.results = shared.results;
  return shared;
}

}  // namespace calibration
