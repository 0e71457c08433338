#include "zelkctl/print_failure.hpp"

#include <string>

#include "common/cancellation.hpp"
#include "zelkctl/initsystem.hpp"
#include "zelkctl/outcome_record.hpp"

namespace zelkctl {

namespace {

// The text that ends a failure: the report of a failed step stands as a paragraph of its own.
std::string_view ending(const Error& error, FailureEnd end) {
  switch (end) {
    case FailureEnd::bare:
      return "";
    case FailureEnd::line:
      return "\n";
    case FailureEnd::step:
      break;
  }
  const bool stepRefused = error == cancellation::cancelledError() || error == unsupportedInitSystem();
  return stepRefused ? "\n" : "\n\n";
}

}  // namespace

void printFailure(std::ostream& out, const Error& error, FailureEnd end) {
  outcome_notes::failure(error.text());
  out << error.text() << ending(error, end);
}

void printFailure(std::ostream& out, std::string_view message, const Error& error, FailureEnd end) {
  const std::string text = std::string(message) + ": " + error.text();
  outcome_notes::failure(text);
  out << text << ending(error, end);
}

void printSuccess(std::ostream& out) { out << "Success.\n"; }

}  // namespace zelkctl
