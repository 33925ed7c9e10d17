/*
 * Turns cumulative hash counts into the text of a periodic hashrate report: a status line with
 * per-device lines, or warnings when nothing was hashed. Each tick subtracts the counts remembered
 * from the previous tick, divides by the elapsed seconds and scales the result for display. The
 * remembered counts are the state that ties ticks together, so one report object has to see the
 * samples in order.
 */
#include "miner/hashrate.h"

#include <fmt/format.h>

#include "common/log_text.h"
#include "common/style.h"

namespace brenlow {

using style::Color;

// There is no kilo step: 250000 comes back as 0.25 Mhash/s. From 1e15 up the value is returned
// unscaled.
ScaledRate scale_hashrate(double r) {
  if (r < 1e3) return {r, "hash/s"};
  if (r < 1e9) return {r / 1e6, "Mhash/s"};
  if (r < 1e12) return {r / 1e9, "Ghash/s"};
  if (r < 1e15) return {r / 1e12, "Thash/s"};
  return {r, "hash/s"};
}

// Shows the two largest units, so seconds vanish from one hour on: 3599 gives "59m 59s", 3600
// gives "1h 0m".
std::string format_uptime(std::uint64_t s) {
  if (s > 3599) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

namespace {
// A counter that stood still or went back yields 0; without the comparison the unsigned
// subtraction would wrap to a huge rate. `d` must not be zero.
double rate(std::uint64_t now, std::uint64_t prev, double d) {
  return now > prev ? static_cast<double>(now - prev) / d : 0.0;
}

std::string rate_line(std::string_view label, Color label_color, ScaledRate r, bool colors) {
  return fmt::format("  {} {} {}", style::apply(label, style::plain(label_color), colors),
                     style::apply(fmt::format("{:.2f}", r.value), style::plain(Color::White), colors),
                     style::apply(r.unit, style::plain(Color::White), colors));
}
}  // namespace

HashrateReport::Output HashrateReport::tick(double d, const Sample& s, bool colors) {
  Output out;
  const double cpu_rate = rate(s.cpu, prev_cpu_, d);

  struct GpuLine {
    // Points into the sample's own entries, so these lines must not outlive the call.
    const std::string* id;
    double rate;
  };
  std::vector<GpuLine> gpu_lines;
  gpu_lines.reserve(s.gpu.size());
  double gpu_sum = 0;
  for (const auto& [id, value] : s.gpu) {
    const auto it = prev_gpu_.find(id);
    // A device seen for the first time is measured from 0, so its whole count falls into this
    // interval.
    const double r = rate(value, it == prev_gpu_.end() ? 0 : it->second, d);
    gpu_lines.push_back({&id, r});
    gpu_sum += r;
    prev_gpu_[id] = value;
  }
  // True only when every listed device stood still; one idle device among working ones does not
  // set it.
  const bool gpu_stalled = !gpu_lines.empty() && gpu_sum == 0;
  // Waiting for a new job after trying all of this one's nonces is no fault of the CPU.
  const bool cpu_mined_out = s.cpu_mined_out && cpu_threads_ != 0;
  // Remembering the job keeps the message from repeating on each tick spent waiting on it.
  if (cpu_mined_out && reported_mined_out_ != s.cpu_mined_out->job) {
    reported_mined_out_ = s.cpu_mined_out->job;
    out.mined_out_info = fmt::format("All {} nonces of job {} tried; waiting for new work",
                                     s.cpu_mined_out->nonces, logged(s.cpu_mined_out->job_id));
  }

  if (s.total > prev_total_) {
    const ScaledRate total = scale_hashrate(gpu_sum + cpu_rate);
    out.lines.push_back(fmt::format(
        "{} | {} | {} {} | {}",
        style::apply(fmt::format("{:.2f} {}", total.value, total.unit), style::bold(Color::Green), colors),
        style::apply(fmt::format("Accepted: {} - Rejected: {}", s.accepted, s.rejected),
                     style::plain(Color::Cyan), colors),
        style::apply("Up:", style::plain(Color::BrightBlack), colors),
        style::apply(format_uptime(s.uptime_seconds), style::plain(Color::White), colors),
        style::apply(fmt::format("{} CPU, {} GPU", cpu_threads_, gpu_lines.size()),
                     style::plain(Color::BrightBlack), colors)));
    // The CPU line is dropped when its count did not grow, whereas an idle GPU still shows 0.00.
    if (s.cpu > prev_cpu_ && cpu_threads_ != 0) {
      out.lines.push_back(rate_line(fmt::format("CPU[{}]", cpu_threads_), Color::BrightBlue,
                                    scale_hashrate(cpu_rate), colors));
    }
    for (const auto& g : gpu_lines) {
      out.lines.push_back(rate_line(fmt::format("GPU[{}]", *g.id), Color::BrightMagenta,
                                    scale_hashrate(g.rate), colors));
    }
  } else if (!cpu_mined_out || gpu_stalled) {
    // A mined-out CPU silences this unless GPUs are present and all stalled.
    out.lines.push_back(style::apply(fmt::format("[WARN] No hashes computed in the last {:.2f}s", d),
                                     style::plain(Color::Yellow), colors));
    if (s.cpu <= prev_cpu_ && cpu_threads_ != 0 && !cpu_mined_out) {
      out.cpu_warning = fmt::format(
          "CPU workers ({} threads) stalled. Check CPU load or configuration.", cpu_threads_);
    }
    if (gpu_stalled) {
      out.gpu_warning = fmt::format(
          "GPU workers ({} devices) stalled. Check GPU drivers or workload settings.", gpu_lines.size());
    }
  }
  // Updated last because the comparisons above still need the previous values.
  prev_total_ = s.total;
  prev_cpu_ = s.cpu;
  return out;
}

}  // namespace brenlow
