// ScriptedRunner: a Runner for tests that runs nothing. It records every
// argument list and answers with canned output, so the Windows backend can
// be checked by its exact command lines and its parsing of real tool output.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "clientnet/runner.h"

namespace tavro::clientnet {

// ExitStatus returns the error a run gives for a non-zero exit code.
Error ExitStatus(int code);

class ScriptedRunner : public Runner {
 public:
  // On makes commands whose CommandText is `command`, or starts with
  // `command` and a blank, answer `reply`. The first matching rule that has
  // answers left is used; `times` < 0 means without limit. Commands that
  // match no rule succeed with empty output.
  void On(std::string command, RunOutput reply, int times = -1);

  RunOutput RunWithOutput(std::string_view program, std::span<const std::string> args) override;

  // Commands returns every run so far, program first, in order.
  std::vector<std::vector<std::string>> Commands() const;
  // CommandTexts returns the same as CommandText strings.
  std::vector<std::string> CommandTexts() const;
  // Clear forgets the recorded runs (the rules stay).
  void Clear();

 private:
  struct Rule {
    std::string command;
    RunOutput reply;
    int times;
  };
  mutable Mutex mu_;
  std::vector<Rule> rules_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> commands_ GUARDED_BY(mu_);
};

}  // namespace tavro::clientnet
