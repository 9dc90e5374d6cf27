/*
 * Implements the scripted runner. On appends rules, RunWithOutput records each argument list and
 * then walks the rules in the order they were added to pick a reply, and Commands, CommandTexts
 * and Clear read or reset the record. One mutex guards both rules and record.
 */
#include "base/mutex.h"
#include "clientnet/testing/scripted_runner.h"

#include <fmt/format.h>

namespace tavro::clientnet {

Error ExitStatus(int code) { return Error::Msg(fmt::format("exit status {}", code)); }

void ScriptedRunner::On(std::string command, RunOutput reply, int times) {
  MutexLock lock(mu_);
  rules_.push_back({std::move(command), std::move(reply), times});
}

RunOutput ScriptedRunner::RunWithOutput(std::string_view program, std::span<const std::string> args) {
  const std::string text = CommandText(program, args);
  MutexLock lock(mu_);
  std::vector<std::string> argv{std::string(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  commands_.push_back(std::move(argv));
  for (Rule& rule : rules_) {
    // A prefix match needs a blank right after the rule text: "netsh interface set" matches "netsh
    // interface set interface x" but not "netsh interface setx".
    const bool match = text == rule.command ||
                       (text.size() > rule.command.size() && text.starts_with(rule.command) &&
                        text[rule.command.size()] == ' ');
    // A rule whose count has run down to 0 is passed over, so a later rule or the empty default
    // answers instead.
    if (!match || rule.times == 0) continue;
    if (rule.times > 0) --rule.times;
    return rule.reply;
  }
  return {};
}

std::vector<std::vector<std::string>> ScriptedRunner::Commands() const {
  MutexLock lock(mu_);
  return commands_;
}

std::vector<std::string> ScriptedRunner::CommandTexts() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& argv : commands_) {
    out.push_back(CommandText(argv[0], std::span(argv).subspan(1)));
  }
  return out;
}

void ScriptedRunner::Clear() {
  MutexLock lock(mu_);
  commands_.clear();
}

}  // namespace tavro::clientnet
