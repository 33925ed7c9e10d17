/*
 * Questions the user on the terminal and turns the answers into a CliOptions record, the same type
 * the command line yields. One pass asks for the address, connection, hardware and advanced
 * settings in that order, since the GPU answers shape the suggested thread count, then shows a
 * summary to accept. Refusing it starts a new pass from default options, while a failed write, a
 * failed prompt or a number that does not parse ends the whole setup with an error.
 */
#include "app/interactive_setup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/style.h"
#include "miner/system_info.h"

namespace brenlow {

namespace {

using Status_ = Result<void, AppError>;

// Holds the options of the pass under way in o_, which one_pass fills and run hands out. The
// terminal and the plugin paths are kept by reference, so both must outlive the object.
class Setup {
 public:
  Setup(const SetupTerminal& t, const std::vector<std::string>& paths) : t_(t), paths_(paths) {}

  Result<CliOptions, AppError> run() {
    for (;;) {
      auto pass = one_pass();
      if (!pass.ok()) return std::move(pass).error();
      // Moves the options out, so a Setup serves for one accepted run; a false pass goes round the
      // loop again.
      if (*pass) return std::move(o_);
    }
  }

 private:
  // SGR codes for the setup's styles.
  std::string styled(std::string_view text, std::string_view codes) const {
    // With colors on, styled("Enter", "1") gives the text between ESC[1m and the reset ESC[0m;
    // with colors off the text comes back bare, so callers need no check of their own.
    if (!t_.colors || codes.empty()) return std::string(text);
    return "\x1b[" + std::string(codes) + "m" + std::string(text) + "\x1b[0m";
  }

  Status_ raw(std::string_view text) {
    // Flushed on each write because prompts may go out through another descriptor: left in the
    // buffer, an explanation could appear after the question it belongs to. A short write counts
    // as a failure, and EIO stands in when errno holds nothing.
    if (std::fwrite(text.data(), 1, text.size(), t_.out) != text.size() || std::fflush(t_.out) != 0) {
      return AppError::os(OsError{errno != 0 ? errno : EIO});
    }
    return {};
  }
  // A line; `blank` adds an empty line after it.
  Status_ line(std::string_view text, bool blank = true) {
    std::string s(text);
    s += blank ? "\n\n" : "\n";
    return raw(s);
  }

  Prompter& p() { return *t_.prompter; }

  // One pass: true when the user accepted the settings.
  Result<bool, AppError> one_pass() {
// Leaves one_pass with the error of a failed step. The do/while wrapper makes it a single
// statement, so it can follow an if without braces.
#define TRY(expr)                                      \
  do {                                                 \
    auto _r = (expr);                                  \
    if (!_r.ok()) return std::move(_r).error();        \
  } while (0)
// Declares var in the enclosing scope with the answer, or leaves one_pass with the error. As it
// expands to several statements, it needs a braced block when used under a condition, and each
// name can be used once per scope.
#define ASK(var, expr)                                 \
  auto var##_r = (expr);                               \
  if (!var##_r.ok()) return std::move(var##_r).error(); \
  auto var = std::move(var##_r).value()

    // Drops the answers of a refused pass; without this, a device list or password from the
    // earlier round would survive into a pass that never asks for it.
    o_ = CliOptions{};
    // Clears the screen and moves the cursor to the top left. Sent through raw, as line would add
    // newlines and push the heading down.
    TRY(raw("\r\x1b[2J\r\x1b[H"));
    const std::string rule(61, '=');
    TRY(line(styled(rule, "1;36")));
    TRY(line(styled(" Welcome to Quarn-Miner v3.0.0", "1;32")));
    TRY(line(styled(rule, "1;36")));
    TRY(line("This is an interactive setup for Quarn-Miner. You'll be guided through configuring the miner."));
    TRY(line("Press " + styled("Enter", "1") + " to accept defaults, or provide your own values."));
    TRY(line(styled("Let's get started!", "3")));
    TRY(line(""));

    TRY(line(styled("[1/4] Mining Address Configuration", "1;33")));
    TRY(line("Your mining address is where your rewards will be sent. It must start with 'quarn:'."));
    // The validator answers with nothing for a valid address and with the message to show
    // otherwise, the reverse sense of a Status that is ok.
    ASK(address, p().input("Enter your Quarn mining address", std::nullopt, false,
                           [](const std::string& v) -> std::optional<std::string> {
                             auto r = validate_mining_address(v);
                             if (r.ok()) return std::nullopt;
                             return r.error().message;
                           }));
    o_.mining_address = address;

    TRY(line(styled("[2/4] Connection Settings", "1;33")));
    TRY(line("Choose whether to connect to a stratum pool or a Quarn node."));
    ASK(kind, p().select("Select connection type", {"Stratum Pool", "Quarn Node"}));
    // The index follows the order of the choices given to select, so 1 is the node; reordering the
    // list means changing this test.
    if (kind == 1) {
      TRY(line("Configuring Quarn node connection..."));
      ASK(node, p().input("Enter Quarn node address (e.g., 127.0.0.1)", std::string("127.0.0.1")));
      ASK(testnet, p().confirm("Use testnet? (default: no)", false));
      o_.testnet = testnet;
      // The testnet answer has to come first, as it picks the default port offered next.
      const std::string def = testnet ? "7210" : "7110";
      ASK(port_text, p().input("Enter Quarn node port (default: " + def + ")", def));
      auto port = parse_u16(port_text);
      if (!port.ok()) return AppError::text("Invalid port");
      o_.port = *port;
      // The scheme written here is what run_client later uses to choose the client. The port is
      // printed from the parsed number, so an entry of "+7110" still ends as ":7110".
      o_.quarn_address = "grpc://" + node + ":" + std::to_string(*port);
    } else {
      TRY(line("Configuring Stratum pool connection..."));
      const std::string host(kExamplePoolHost);
      ASK(server, p().input("Enter stratum pool server address (e.g., " + host + ")", host));
      ASK(port_text, p().input("Enter stratum pool port (default: 6969)", std::string("6969")));
      auto port = parse_u16(port_text);
      if (!port.ok()) return AppError::text("Invalid stratum port");
      ASK(worker, p().input("Enter stratum worker name (e.g., worker1)"));
      ASK(want_password, p().confirm("Do you want to set a stratum password?", false));
      // Without a password the option stays unset rather than becoming an empty string.
      if (want_password) {
        ASK(password, p().password("Enter stratum password"));
        o_.stratum_password = std::move(password);
      }
      // Server and port are kept in their own fields as well as joined into quarn_address, the
      // text run_client connects to.
      o_.stratum_server = server;
      o_.stratum_port = *port;
      o_.stratum_worker = worker;
      o_.quarn_address = "stratum+tcp://" + server + ":" + std::to_string(*port);
    }

    TRY(line(styled("[3/4] Mining Hardware Configuration", "1;33")));
    // Looks for the word anywhere in a plugin's path, case included; the CUDA and OpenCL questions
    // are asked only when some path matches.
    auto contains = [&](std::string_view word) {
      for (const auto& path : paths_)
        if (path.find(word) != std::string::npos) return true;
      return false;
    };
    if (paths_.empty()) {
      // Both flags are set together so that the later steps see no GPU: the thread suggestion then
      // reserves no CPU and the summary reads "Disabled".
      o_.cuda_disable = o_.opencl_amd_disable = true;
      TRY(line(styled("No GPU plugins found (libquarncuda or libquarnopencl). GPU mining disabled.", "33")));
    } else {
      std::string joined;
      for (const auto& path : paths_) joined += (joined.empty() ? "" : ", ") + path;
      ASK(gpu, p().confirm("Enable GPU mining? (Detected plugins: " + joined + ")", true));
      if (!gpu) {
        o_.cuda_disable = o_.opencl_amd_disable = true;
        TRY(line(styled("GPU mining disabled.", "33")));
      } else {
        // cuda_on outlives the CUDA questions so that the OpenCL branch below can tell whether any
        // GPU kind was accepted.
        bool cuda_on = false;
        bool cuda = false;
        if (contains("cuda")) {
          ASK(answer, p().confirm("Enable CUDA for NVIDIA GPUs?", true));
          cuda = answer;
        }
        if (!cuda) {
          o_.cuda_disable = true;
        } else {
          o_.cuda_disable = false;
          cuda_on = true;
          ASK(customise, p().confirm("Customize CUDA settings?", false));
          // Declining leaves the CliOptions defaults in place: workload 128, "lean" nonces, and no
          // device list, clock locks or power limits.
          if (customise) {
            ASK(device, p().input("Enter CUDA device IDs (e.g., 0,1,2 or empty for all)", std::nullopt, true));
            if (!device.empty()) o_.cuda_device = device;
            ASK(workload, p().input("Enter CUDA workload (nonce ratio, default: 128)", std::string("128")));
            auto w = parse_u32(workload);
            if (!w.ok()) return AppError::text("Invalid CUDA workload");
            o_.cuda_workload = *w;
            // An empty answer to the clock and power questions is stored as "0", so these three
            // options hold a value after customizing, whereas an empty device list leaves its
            // option unset.
            auto zero_if_empty = [](std::string v) { return v.empty() ? std::string("0") : v; };
            ASK(core, p().input("Enter CUDA core clock locks (e.g., ,1200, or empty for default: 0)", std::nullopt,
                                true));
            o_.cuda_lock_core_clocks = zero_if_empty(core);
            ASK(mem, p().input("Enter CUDA memory clock locks (e.g., ,810, or empty for default: 0)", std::nullopt,
                               true));
            o_.cuda_lock_mem_clocks = zero_if_empty(mem);
            ASK(power, p().input("Enter CUDA power limits (e.g., ,150, or empty for default: 0)", std::nullopt, true));
            o_.cuda_power_limits = zero_if_empty(power);
            ASK(no_blocking, p().confirm("Enable CUDA no-blocking sync? (Higher CPU usage, fewer red blocks)", false));
            o_.cuda_no_blocking_sync = no_blocking;
            ASK(absolute, p().confirm("Use absolute CUDA workload values instead of ratio?", false));
            o_.cuda_workload_absolute = absolute;
            ASK(gen, p().select("Select CUDA nonce generation method", {"lean", "xoshiro"}));
            // Index 0 is "lean", matching the order of the choices above.
            o_.cuda_nonce_gen = gen == 0 ? "lean" : "xoshiro";
          }
        }
        bool opencl = false;
        if (contains("opencl")) {
          ASK(answer, p().confirm("Enable OpenCL for AMD GPUs or other devices?", true));
          opencl = answer;
        }
        if (opencl) {
          ASK(customise, p().confirm("Customize OpenCL settings?", false));
          // Accepting OpenCL without customizing keeps AMD mining on; customizing lets the user
          // turn that part off on its own.
          if (!customise) {
            o_.opencl_amd_disable = false;
          } else {
            ASK(amd_off, p().confirm("Disable AMD-specific OpenCL mining?", false));
            o_.opencl_amd_disable = amd_off;
            ASK(platform, p().input("Enter OpenCL platform ID (e.g., 0, or empty for default)", std::nullopt, true));
            if (!platform.empty()) o_.opencl_platform = platform;
            ASK(device, p().input("Enter OpenCL device IDs (e.g., 0,1,2 or empty for all)", std::nullopt, true));
            if (!device.empty()) o_.opencl_device = device;
            ASK(workload, p().input("Enter OpenCL workload (nonce ratio, default: 128)", std::string("128")));
            auto w = parse_u32(workload);
            if (!w.ok()) return AppError::text("Invalid OpenCL workload");
            o_.opencl_workload = *w;
            ASK(no_binary, p().confirm("Disable fetching of precompiled AMD kernel for OpenCL?", false));
            o_.opencl_no_amd_binary = no_binary;
            ASK(absolute, p().confirm("Use absolute OpenCL workload values instead of ratio?", false));
            o_.opencl_workload_absolute = absolute;
            ASK(gen, p().select("Select OpenCL nonce generation method", {"lean", "xoshiro"}));
            o_.opencl_nonce_gen = gen == 0 ? "lean" : "xoshiro";
          }
        } else {
          o_.opencl_amd_disable = true;
          // The warning is for the case where both kinds ended up off; with CUDA accepted,
          // declining OpenCL only sets its own flag.
          if (!cuda_on) {
            o_.cuda_disable = true;
            TRY(line(styled("Warning: Neither CUDA nor OpenCL enabled. GPU mining disabled.", "33")));
          }
        }
      }
    }
    const std::uint16_t cpus = t_.cpu_count;
    // Computed after the GPU questions because it depends on both disable flags.
    const std::string suggested = std::to_string(suggested_cpu_threads(cpus, o_.cuda_disable, o_.opencl_amd_disable));
    ASK(threads_text, p().input("Enter number of CPU threads (default: " + suggested + ", max: " +
                                    std::to_string(cpus) + ")",
                                suggested));
    auto threads = parse_u16(threads_text);
    if (!threads.ok()) return AppError::text("Invalid number of threads");
    std::uint16_t n = *threads;
    // Too many threads are reduced instead of refused: 20 on a machine with 16 becomes 16. The
    // warning is written before n changes, so it can name both numbers. Zero passes unchanged.
    if (n > cpus) {
      TRY(line(styled("Warning: Specified threads (" + std::to_string(n) + ") exceed available (" +
                          std::to_string(cpus) + "). Using " + std::to_string(cpus) + ".",
                      "33")));
      n = cpus;
    }
    o_.num_threads = n;

    TRY(line(styled("[4/4] Advanced Settings", "1;33")));
    ASK(not_synced, p().confirm("Mine even when not synced? (default: no)", false));
    o_.mine_when_not_synced = not_synced;
    ASK(debug, p().confirm("Enable debug logging for detailed output? (default: no)", false));
    o_.debug = debug;

    TRY(line(styled("Configuration Summary", "1;36")));
    // Returns the Status of the write, so each summary line goes through TRY like the other
    // output.
    auto summary = [&](std::string_view label, const std::string& v) { return line(std::string(label) + styled(v, "32")); };
    auto yes_no = [](bool b) { return std::string(b ? "true" : "false"); };
    TRY(summary("Mining Address: ", o_.mining_address));
    TRY(summary("Connection: ", o_.quarn_address));
    TRY(summary("GPU Mining: ", o_.cuda_disable && o_.opencl_amd_disable ? "Disabled" : "Enabled"));
    TRY(summary("CUDA Enabled: ", yes_no(!o_.cuda_disable)));
    TRY(summary("OpenCL Enabled: ", yes_no(!o_.opencl_amd_disable)));
    // Reading the optional directly relies on num_threads having been assigned above on each path
    // that gets here.
    TRY(summary("CPU Threads: ", std::to_string(*o_.num_threads)));
    TRY(summary("Mine When Not Synced: ", yes_no(o_.mine_when_not_synced)));
    TRY(summary("Debug Logging: ", yes_no(o_.debug)));

    ASK(accepted, p().confirm("Is this configuration correct? (Select 'No' to restart configuration)", true));
    if (!accepted) TRY(line("Restarting configuration..."));
    // False sends run into another pass; true lets it hand out o_.
    return accepted;
#undef ASK
#undef TRY
  }

  const SetupTerminal& t_;
  const std::vector<std::string>& paths_;
  CliOptions o_;
};

}  // namespace

// Holds back CPUs according to how many GPU kinds are in use: 4 for both, 2 for one, none without
// a GPU. With 8 CPUs that suggests 4, 6 or 8 threads. The difference is taken as a signed int so
// that 2 CPUs with both kinds on give -2, raised to 0, and not a huge unsigned count.
std::uint16_t suggested_cpu_threads(std::uint16_t cpus, bool cuda_disable, bool opencl_amd_disable) {
  const int off = (cuda_disable ? 1 : 0) + (opencl_amd_disable ? 1 : 0);
  const int reserve = off == 0 ? 4 : (off == 1 ? 2 : 0);
  const int d = static_cast<int>(cpus) - reserve;
  return static_cast<std::uint16_t>(d < 0 ? 0 : d);
}

Result<CliOptions, AppError> run_interactive_setup(const SetupTerminal& terminal,
                                                   const std::vector<std::string>& plugin_paths) {
  // The temporary Setup lives until run returns, and the result owns its data, so nothing refers
  // back to it.
  return Setup(terminal, plugin_paths).run();
}

Result<CliOptions, AppError> run_interactive_setup(const std::vector<std::string>& plugin_paths) {
  // The setup's styles follow the reports' colour rule and also need a capable terminal.
  const char* term = std::getenv("TERM");
  // The null test must stay ahead of the comparison, since a string_view cannot be built from a
  // null pointer.
  const bool colors = style::stdout_colors_enabled() && term != nullptr && std::string_view(term) != "dumb";
  // Prompts read standard input and write to standard error, while the explanations go to standard
  // output. The prompter is a local that the terminal record points to, so it has to be declared
  // first and stay alive through the call below.
  Prompter prompter(STDIN_FILENO, STDERR_FILENO, colors);
  const SetupTerminal terminal{stdout, &prompter, usable_cpu_count(), colors};
  return run_interactive_setup(terminal, plugin_paths);
}

}  // namespace brenlow
