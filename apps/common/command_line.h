// How the project's programs read their command lines, so that every one answers a line it cannot
// use the same way: one line on standard error that names the program and what is wrong, a flag
// it does not know before an argument found missing, and exit code 2. For the main() of every
// program of the build, the tools and benchmarks too, over CLI11; the libraries take no command
// lines, so this stands beside them.

#pragma once

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace command_line {

// The exit code of a command line that cannot be used.
inline constexpr int kUsageErrorExitCode = 2;

// A number from `lowest` to `highest`, and finite. For options of floating point: CLI::Range lets
// NaN through, and CLI::PositiveNumber and CLI::NonNegativeNumber NaN and infinity too.
inline CLI::Validator Within(double lowest, double highest) {
  std::ostringstream name;
  name << "NUMBER in [" << lowest << " - " << highest << "]";
  return CLI::Validator(
      [lowest, highest](std::string& text) -> std::string {
        double value = 0;
        if (CLI::detail::lexical_cast(text, value) && std::isfinite(value) && value >= lowest &&
            value <= highest) {
          return {};
        }
        std::ostringstream why;
        why << "Value " << text << " not in range [" << lowest << " - " << highest << "]";
        return why.str();
      },
      name.str());
}

// A finite number above 0.
inline CLI::Validator Positive() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        if (CLI::detail::lexical_cast(text, value) && std::isfinite(value) && value > 0) return {};
        return "Value " + text + " is not a finite number above 0";
      },
      "POSITIVE");
}

// Why `app` refused its command line. The arguments it does not know, its subcommands' too, are
// named first, since a missing one often follows from them.
inline std::string WhyRefused(const CLI::App& app, const CLI::ParseError& error) {
  const std::vector<std::string> unknown = app.remaining(true);
  return unknown.empty() ? error.what() : CLI::ExtrasError(unknown).what();
}

// Why a command line of `app` cannot be used, followed by where its options are listed.
inline std::string UsageErrorReason(const CLI::App& app, const std::string& why) {
  return why + " (" + app.get_name() + " --help lists the options)";
}

// Prints "NAME: WHY (NAME --help lists the options)" on standard error, also for a line that the
// program refuses after `app` read it; returns kUsageErrorExitCode.
inline int ReportUsageError(const CLI::App& app, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", app.get_name().c_str(), UsageErrorReason(app, why).c_str());
  return kUsageErrorExitCode;
}

// Makes every flag of `app` that may be given more than once, and of its subcommands, take one
// argument each time it is given, as its value whatever it holds. Otherwise the parser takes a
// value in brackets for a list and splits it, one level of its own calls for each bracket, so
// that one argument of 60,000 runs off the stack; and the arguments after such a flag are taken
// for more of its values until the next flag. A list of positional arguments is left as it is:
// it takes its arguments one by one only so.
inline void TakeOneArgumentEachTime(CLI::App& app) {
  for (CLI::Option* option : app.get_options()) {
    if (!option->get_positional() &&
        option->get_items_expected_max() >= CLI::detail::expected_max_vector_size) {
      option->allow_extra_args(false);
    }
  }
  for (CLI::App* subcommand : app.get_subcommands({})) TakeOneArgumentEachTime(*subcommand);
}

// Parses the command line into `app`, which holds its arguments unknown to it, and its
// subcommands', as errors once everything else is read; an option given more than once takes
// one argument each time. Throws CLI::Success after --help or --version and CLI::ParseError for
// a line that cannot be used, whose reason WhyRefused gives.
inline void ParseOrThrow(CLI::App& app, int argc, char** argv) {
  app.allow_extras();
  for (CLI::App* subcommand : app.get_subcommands({})) subcommand->allow_extras();
  TakeOneArgumentEachTime(app);
  app.parse(argc, argv);
  if (!app.remaining(true).empty()) throw CLI::ExtrasError(app.remaining(true));
}

// Parses as ParseOrThrow does. Returns nothing when the program goes on; otherwise the code it
// exits with: 0 once --help or --version has printed, kUsageErrorExitCode once the reason the
// line cannot be used has.
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    ParseOrThrow(app, argc, argv);
  } catch (const CLI::Success& done) {
    return app.exit(done);
  } catch (const CLI::ParseError& error) {
    return ReportUsageError(app, WhyRefused(app, error));
  }
  return std::nullopt;
}

}  // namespace command_line
