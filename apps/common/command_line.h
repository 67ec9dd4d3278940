// How the project's programs read their command lines, so that every one answers a line it cannot
// use the same way: one line on standard error that names the program and what is wrong, a flag
// it does not know before an argument found missing, and exit code 2. For the main() of every
// program of the build, the tools and benchmarks too, over CLI11; the libraries take no command
// lines, so this stands beside them.

#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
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

// The arguments of the line that `app` and its subcommands did not take, in their order. A "--"
// that ends the options is none of them: what follows it is read as positional arguments.
inline std::vector<std::string> Unknown(const CLI::App& app) {
  std::vector<std::string> unknown = app.remaining(false);
  // The parser keeps the end of the options among them; it is the first "--" of the line.
  if (app.remaining_size(false) < unknown.size()) unknown.erase(std::ranges::find(unknown, "--"));
  for (const CLI::App* subcommand : app.get_subcommands()) {
    const std::vector<std::string> more = Unknown(*subcommand);
    unknown.insert(unknown.end(), more.begin(), more.end());
  }
  return unknown;
}

// Why `app` refused its command line. The arguments it does not know, its subcommands' too, are
// named first, since a missing one often follows from them.
inline std::string WhyRefused(const CLI::App& app, const CLI::ParseError& error) {
  const std::vector<std::string> unknown = Unknown(app);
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
// for more of its values until the next flag. Lists of positional arguments are read so by
// PositionalListsTakeEachArgumentWhole.
inline void TakeOneArgumentEachTime(CLI::App& app) {
  for (CLI::Option* option : app.get_options()) {
    if (!option->get_positional() &&
        option->get_items_expected_max() >= CLI::detail::expected_max_vector_size) {
      option->allow_extra_args(false);
    }
  }
  for (CLI::App* subcommand : app.get_subcommands({})) TakeOneArgumentEachTime(*subcommand);
}

// While it lives, each list of positional arguments of `app` and of its subcommands takes every
// positional argument as one value, whatever it holds. The parser splits a value in brackets for
// a list that may take more arguments than it needs, one level of its own calls a bracket, as it
// does for flags; made to need more than the line holds, a list takes each argument whole, one by
// one, and takes them all. Meanwhile it is not required, so that the parser holds no argument
// back for it; a required one given nothing is refused after the parse in the parser's words.
// Its settings are back once this goes, before any help is printed.
class PositionalListsTakeEachArgumentWhole {
 public:
  PositionalListsTakeEachArgumentWhole(CLI::App& app, int argc) { Change(app, argc); }
  ~PositionalListsTakeEachArgumentWhole() {
    for (const Kept& kept : kept_) {
      kept.option->allow_extra_args(true)
          ->expected(kept.least, kept.most)
          ->multi_option_policy(kept.policy)
          ->required(kept.required);
    }
  }
  PositionalListsTakeEachArgumentWhole(const PositionalListsTakeEachArgumentWhole&) = delete;
  PositionalListsTakeEachArgumentWhole& operator=(const PositionalListsTakeEachArgumentWhole&) =
      delete;

  // Throws CLI::RequiredError for the first required list that was given nothing.
  void RefuseMissing() const {
    for (const Kept& kept : kept_) {
      if (kept.required && kept.option->count() == 0) {
        throw CLI::RequiredError(kept.option->get_name());
      }
    }
  }

 private:
  struct Kept {
    CLI::Option* option;
    int least;
    int most;
    CLI::MultiOptionPolicy policy;
    bool required;
  };

  void Change(CLI::App& app, int argc) {
    for (CLI::Option* option : app.get_options()) {
      if (!option->get_positional() || !option->get_allow_extra_args() ||
          option->get_items_expected_max() < CLI::detail::expected_max_vector_size) {
        continue;
      }
      kept_.push_back({option, option->get_expected_min(), option->get_expected_max(),
                       option->get_multi_option_policy(), option->get_required()});
      option->allow_extra_args(false)
          ->expected(std::max(argc, 1), option->get_expected_max())
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->required(false);
    }
    for (CLI::App* subcommand : app.get_subcommands({})) Change(*subcommand, argc);
  }

  std::vector<Kept> kept_;
};

// Parses the command line into `app`, which holds its arguments unknown to it, and its
// subcommands', as errors once everything else is read; an option given more than once, and a
// list of positional arguments, takes one argument each time. Throws CLI::Success after --help or
// --version and CLI::ParseError for a line that cannot be used, whose reason WhyRefused gives.
inline void ParseOrThrow(CLI::App& app, int argc, char** argv) {
  app.allow_extras();
  for (CLI::App* subcommand : app.get_subcommands({})) subcommand->allow_extras();
  TakeOneArgumentEachTime(app);
  const PositionalListsTakeEachArgumentWhole lists(app, argc);
  app.parse(argc, argv);
  if (const std::vector<std::string> unknown = Unknown(app); !unknown.empty()) {
    throw CLI::ExtrasError(unknown);
  }
  lists.RefuseMissing();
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

// Whether standard output has taken all that it was given; if not, on a full disk or a closed
// file, says so on standard error in `program`'s name. For the end of main().
inline bool OutputIsWritten(const std::string& program) {
  std::cout.flush();
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && std::ferror(stdout) == 0 && !std::cout.fail()) return true;
  std::fprintf(stderr, "%s: its output could not be written%s%s\n", program.c_str(),
               error != 0 ? ": " : "", error != 0 ? std::strerror(error) : "");
  return false;
}

// The exit code of a program once standard output has taken what it was given: a program whose
// result goes there (a JSON line, a summary, a help text) and was lost says so and exits with 1 in
// place of 0. For the end of main().
inline int ExitCodeOnceOutputIsWritten(const CLI::App& app, int exit_code) {
  return OutputIsWritten(app.get_name()) || exit_code != 0 ? exit_code : 1;
}

}  // namespace command_line
