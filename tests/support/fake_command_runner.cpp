/*
 * Stands in for the real runner: a call is first recorded, then looked up by its exact command
 * line in a table of queued answers. The methods that queue answers fill that table, and execShell
 * and run share it through answerFor, while commandExists consults a separate set of names.
 */
#include "tests/support/fake_command_runner.hpp"

#include <utility>

#include "common/text.hpp"

namespace zelkctl::testsupport {

void FakeCommandRunner::answer(const std::string& line, shell::CommandOutput output) {
  answers_[line].push_back({std::move(output), false});
}

void FakeCommandRunner::succeed(const std::string& line, std::string output) {
  answer(line, {std::move(output), std::nullopt});
}

void FakeCommandRunner::failWith(const std::string& line, std::string error, std::string output) {
  answer(line, {std::move(output), Error(std::move(error))});
}

// Only a flag is stored, since the error text names the program, which answerFor learns from the
// call.
void FakeCommandRunner::timeOut(const std::string& line) { answers_[line].push_back({{"", std::nullopt}, true}); }

void FakeCommandRunner::setDefaultAnswer(shell::CommandOutput output) { defaultAnswer_ = std::move(output); }

void FakeCommandRunner::addProgram(const std::string& name) { programs_.insert(name); }

std::vector<std::string> FakeCommandRunner::callTexts() const {
  std::vector<std::string> texts;
  for (const Call& call : calls_) texts.push_back(call.text);
  return texts;
}

bool FakeCommandRunner::commandExists(const std::string& name) {
  calls_.push_back({"exists: " + name, std::nullopt, shell::Capture::combined});
  return programs_.contains(name);
}

// The "sh: " prefix appears only in the record; the lookup uses the bare command, as run does with
// its joined line.
shell::CommandOutput FakeCommandRunner::execShell(const std::string& command, std::chrono::milliseconds timeout) {
  calls_.push_back({"sh: " + command, timeout, shell::Capture::combined});
  return answerFor(command, "sh", shell::Trim::newlines);
}

shell::CommandOutput FakeCommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                                            std::optional<std::chrono::milliseconds> timeout, shell::Capture capture,
                                            shell::Trim trim) {
  // Program "id" with argument "-u" gives the key "id -u"; no quoting is added.
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  const std::string line = text::join(words, " ");
  calls_.push_back({"run: " + line, timeout, capture});
  return answerFor(line, program, trim);
}

shell::CommandOutput FakeCommandRunner::answerFor(const std::string& line, const std::string& program,
                                                  shell::Trim trim) {
  const auto found = answers_.find(line);
  // The default answer is returned as it was set, without trimming.
  if (found == answers_.end() || found->second.empty()) return defaultAnswer_;
  std::deque<Answer>& queue = found->second;
  // Copied, because pop_front destroys the element.
  const Answer answer = queue.front();
  // With A and B queued, three calls get A, B and B: the last entry stays, so the queue doesn't
  // run empty.
  if (queue.size() > 1) queue.pop_front();
  if (answer.timesOut) return {"", Error("Timeout executing command: " + program, Error::Kind::timeout)};
  // A success is trimmed the way the real runner trims it.
  if (answer.output.ok() && trim == shell::Trim::newlines)
    return {text::trimNewlines(answer.output.output), std::nullopt};
  return answer.output;
}

}  // namespace zelkctl::testsupport
