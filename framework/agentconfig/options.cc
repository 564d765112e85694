/*
 * Declares command-line options and parses them with CLI11, keeping the outcome for later queries.
 * Text and Bool fill three parallel vectors, in which one index stands for one option; Find
 * supplies that index to Given and ValueOf. Parse builds a fresh CLI11 app from the declarations,
 * rewrites some arguments to suit that library, and copies the results back only after success.
 * All options therefore have to be declared before Parse runs. Boolean spellings are checked with
 * ToBool, the same conversion the loader applies to its other sources.
 */
#include "framework/agentconfig/options.h"

#include <algorithm>
#include <deque>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "framework/agentconfig/loader.h"
#include "framework/agentconfig/quote.h"

namespace agentconfig {

const utils::Error& ErrHelp() {
  static const utils::Error e = utils::Error::New("help requested");
  return e;
}

// The three vectors must grow together; an option missing from one of them would shift the index
// of all later ones.
void OptionSet::Text(std::string name, std::string help) {
  specs_.push_back({std::move(name), OptionKind::Text, std::move(help)});
  given_.push_back(false);
  values_.emplace_back(std::string());
}

void OptionSet::Bool(std::string name, std::string help) {
  specs_.push_back({std::move(name), OptionKind::Bool, std::move(help)});
  given_.push_back(false);
  values_.emplace_back(false);
}

// `index` may be null when only the spec is wanted. The pointer refers into specs_, so a later
// declaration may invalidate it.
const OptionSpec* OptionSet::Find(std::string_view name, size_t* index) const {
  for (size_t i = 0; i < specs_.size(); ++i) {
    if (specs_[i].name == name) {
      if (index) *index = i;
      return &specs_[i];
    }
  }
  return nullptr;
}

bool OptionSet::Given(std::string_view name) const {
  size_t i = 0;
  return Find(name, &i) && given_[i];
}

Value OptionSet::ValueOf(std::string_view name) const {
  size_t i = 0;
  if (!Find(name, &i)) return nullptr;
  return values_[i];
}

utils::Error OptionSet::Parse(std::span<const std::string> args) {
  CLI::App app;
  app.set_help_flag("-h,--help");
  std::vector<std::string> ignored;
  // A positional list that soaks up plain arguments; without it the parser would reject them as
  // unexpected.
  app.add_option("args", ignored);

  // CLI11 keeps references to these variables until it parses. A deque leaves its elements in
  // place as it grows, where a vector could move them, and a vector<bool> has no real bool to
  // refer to.
  std::deque<std::string> texts;
  std::deque<bool> flags;
  std::vector<CLI::Option*> opts;
  for (const auto& s : specs_) {
    if (s.kind == OptionKind::Text) {
      // Without TakeLast a repeated option would be an error; with it, "--name a --name b" gives
      // "b".
      opts.push_back(app.add_option("--" + s.name, texts.emplace_back(), s.help)
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
    } else {
      opts.push_back(app.add_flag("--" + s.name, flags.emplace_back(false), s.help));
    }
  }

  // The parser refuses "--key=" as a missing value; an explicitly empty text is a value here, so
  // hand it over as "--key" "". A boolean's value is checked here: the parser would take "yes",
  // "2" or even "" as true, where the environment and the file refuse them. The parser takes its
  // arguments in reverse order.
  std::vector<std::string> reversed;
  reversed.reserve(args.size() + 1);
  bool options_ended = false;
  for (const auto& a : args) {
    // Whatever follows a bare "--" is positional, so a later "--name=" is passed on untouched.
    if (a == "--") options_ended = true;
    const OptionSpec* spec = nullptr;
    std::string_view value;
    if (!options_ended && a.starts_with("--")) {
      // Position 2 would mean an empty name, as in "--=x"; that is left for the parser to judge.
      if (size_t eq = a.find('='); eq != std::string::npos && eq > 2) {
        spec = Find(std::string_view(a).substr(2, eq - 2), nullptr);
        value = std::string_view(a).substr(eq + 1);
      }
    }
    if (spec && spec->kind == OptionKind::Text && value.empty()) {
      // The value is empty, so the last character is the '='. The arguments "--name=" and "x"
      // become "--name", "" and "x", and the final reversal gives "x", "" and "--name".
      reversed.push_back(a.substr(0, a.size() - 1));
      reversed.emplace_back();
    } else if (spec && spec->kind == OptionKind::Bool) {
      // The empty text, false in a file and "not set" in the environment, is no value here.
      auto b = ToBool(spec->name, Value(std::string(value)));
      if (!b || value.empty()) {
        return utils::Errorf("invalid argument {} for \"--{}\" flag: expected 1, t, T, TRUE, true, True, 0, f, F, "
                             "FALSE, false or False",
                             QuoteCut(value), spec->name);
      }
      // Accepted spellings are reduced to two, so "--debug=T" reaches the parser as
      // "--debug=true".
      reversed.push_back("--" + spec->name + (*b ? "=true" : "=false"));
    } else {
      // Undeclared options also pass through here, which leaves the error message to the parser.
      reversed.push_back(a);
    }
  }
  std::reverse(reversed.begin(), reversed.end());

  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to come first or a help request
    // would be reported as a failure.
    return ErrHelp();
  } catch (const CLI::ParseError& e) {
    return utils::Error::New(e.what());
  } catch (const std::exception& e) {
    return utils::Error::New(e.what());
  }

  // Each deque was filled in declaration order, so one counter per kind finds the variable again:
  // for Text a, Bool b, Text c these are texts[0], flags[0] and texts[1].
  size_t ti = 0, fi = 0;
  for (size_t i = 0; i < specs_.size(); ++i) {
    given_[i] = opts[i]->count() > 0;
    if (specs_[i].kind == OptionKind::Text) {
      values_[i] = texts[ti++];
    } else {
      values_[i] = flags[fi++];
    }
  }
  return {};
}

// Names are padded to 26 columns; a longer one is not cut and pushes its help text to the right.
// The "-h, " of the last line fills the same six-column margin as the other rows.
std::string OptionSet::Usage(std::string_view program,
                             const std::function<std::optional<std::string>(std::string_view)>& defaultOf) const {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& s : specs_) {
    std::string left = "--" + s.name + (s.kind == OptionKind::Text ? " string" : "");
    out += fmt::format("      {:<26} {}", left, s.help);
    if (defaultOf) {
      if (auto d = defaultOf(s.name); d && !d->empty()) out += fmt::format(" (default \"{}\")", *d);
    }
    out += '\n';
  }
  out += fmt::format("  -h, {:<26} {}\n", "--help", "show this list of options");
  return out;
}

}  // namespace agentconfig
