/*
 * Checks the command line from argument list to printed text. Some tests call parse and inspect
 * the options, others go through run with a captured stream and a record path, and the last one
 * exercises the line wrapping of the usage texts. The usage constants are compared character by
 * character, so a change to the command table or to the wrapping has to be repeated in them.
 */
#include "zelkctl/cli.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <sstream>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "zelkctl/argparse.hpp"
#include "zelkctl/commands.hpp"
#include "zelkctl/outcome_record.hpp"
#include "zelkctl/run.hpp"

namespace zelkctl::cli {
namespace {

// The commands appear in table order. The text ends with an empty line, which the comparisons
// include.
const char* const kProgramUsage = R"(usage: zelkctl <Command> [-h|--help]

               Zelk Control CLI Tool

Commands:

  uninstall        Uninstall Zelk
  start            Start Zelk
  stop             Stop Zelk
  version          Output zelkctl version
  install          Install Zelk
  change-password  Change Zelk Password

Arguments:

  -h  --help  Print help information

)";

// Also pins the wrapping of the head: the piece for --identifier-filepath is split between the
// name and its "<value>", because a piece may break at a space when it doesn't fit.
const char* const kInstallUsage = R"(usage: zelkctl install [-h|--help] [-b|--bootstrap "<value>"] [-s|--stage]
               [-I|--integration] [-t|--no-start] [-p|--platform "<value>"]
               [-n|--network-configurer "<value>"] [-d|--install-dir "<value>"]
               [-i|--install-version "<value>"] [-f|--identifier-filepath
               "<value>"] [-c|--company-id "<value>"] [-u|--unique-id
               "<value>"] [-P|--password "<value>"]

               Install Zelk

Arguments:

  -h  --help                 Print help information
  -b  --bootstrap            Bootstrap filepath
  -s  --stage                Connect to staging environment (if not specified,
                             defaults to production)
  -I  --integration          Connect to integration environment (testing only)
  -t  --no-start             Do not start Zelk or check connectivity
  -p  --platform             Platform (default: 'generic')
  -n  --network-configurer   Network configurer (default: 'auto')
  -d  --install-dir          Installation directory (default: '/opt')
  -i  --install-version      Zelk version to install (default: 'latest')
  -f  --identifier-filepath  Identifier filepath
  -c  --company-id           Company ID
  -u  --unique-id            Unique ID
  -P  --password             New password

)";

const char* const kChangePasswordUsage = R"(usage: zelkctl change-password [-h|--help] [-d|--install-dir "<value>"]
               [-t|--no-start] [-P|--password "<value>"]

               Change Zelk Password

Arguments:

  -h  --help         Print help information
  -d  --install-dir  Installation directory (default: '/opt')
  -t  --no-start     Do not start Zelk or check connectivity
  -P  --password     New password

)";

// A command without options of its own still lists the help option.
const char* const kStopUsage = R"(usage: zelkctl stop [-h|--help]

               Stop Zelk

Arguments:

  -h  --help  Print help information

)";

struct Outcome {
  int status;
  std::string output;
  // Empty when no file was found at the record path after the run.
  std::optional<OutcomeRecord> record;  // the outcome record the run left
};

// Runs the tool inside the test process. Each call gets a temporary directory for its record, so a
// record found there comes from this run and not from an earlier one.
Outcome runTool(const std::vector<std::string>& args) {
  std::ostringstream out;
  const testsupport::TempDir records;
  const std::string recordPath = records / "last-run.json";
  const int status = run(args, out, recordPath);
  std::optional<OutcomeRecord> record;
  if (testsupport::exists(recordPath)) record = decodeOutcomeRecord(testsupport::readFile(recordPath));
  return {status, out.str(), record};
}

// Help wins over whatever else is wrong: "relative" and "stray" next to --help raise no error.
// With "-h install" the help belongs to the command even though the option stands before it.
TEST(CommandLine, help_prints_the_usage_of_the_command_it_belongs_to_and_ends_with_zero) {
  const struct {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"--help"}, kProgramUsage},        {{"-h"}, kProgramUsage},
      {{"install", "-h"}, kInstallUsage}, {{"install", "--help", "-d", "relative", "stray"}, kInstallUsage},
      {{"-h", "install"}, kInstallUsage}, {{"change-password", "--help"}, kChangePasswordUsage},
      {{"stop", "-h"}, kStopUsage},
  };
  for (const auto& c : cases) {
    const Outcome outcome = runTool(c.args);
    EXPECT_EQ(outcome.status, 0) << c.args.front();
    // The added line break is the one parse puts after help text.
    EXPECT_EQ(outcome.output, c.usage + "\n") << c.args.front();
  }
}

TEST(CommandLine, parse_errors_print_the_usage_headed_by_the_message_and_end_with_one) {
  // An unknown command reads the same as a missing one. Unknown arguments are gathered into one
  // message, and an option of another command counts as unknown, as -d does for stop. A flag
  // refuses a value, so --stage=yes is unknown as a whole. The short and long names are one
  // option, so -d with --install-dir is a repetition.
  const struct {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{}, std::string("[sub]Command required\n") + kProgramUsage},
      {{"instal"}, std::string("[sub]Command required\n") + kProgramUsage},
      {{"install", "extra", "-x"}, std::string("unknown arguments extra -x\n") + kInstallUsage},
      {{"stop", "now"}, std::string("unknown arguments now\n") + kStopUsage},
      {{"stop", "-d", "/opt"}, std::string("unknown arguments -d /opt\n") + kStopUsage},
      {{"install", "--stage=yes"}, std::string("unknown arguments --stage=yes\n") + kInstallUsage},
      {{"install", "-d"}, std::string("[-d|--install-dir] must be followed by a value\n") + kInstallUsage},
      {{"install", "-d", "/a", "--install-dir=/b"},
       std::string("[-d|--install-dir] can only be present once\n") + kInstallUsage},
      {{"change-password", "-p", "x"}, std::string("unknown arguments -p x\n") + kChangePasswordUsage},
  };
  for (const auto& c : cases) {
    const Outcome outcome = runTool(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, c.output);
  }
}

TEST(CommandLine, options_take_values_in_both_forms_and_short_names_are_case_sensitive) {
  // --platform and -p name the same option, so the whole line is refused although each argument
  // would be fine alone.
  const ParseOutcome outcome =
      parse({"install", "-i", "4.1.38", "-I", "--platform=rpi", "-p", "ignored-twice-is-an-error-so-not-here", "-P",
             "-secret=1", "-t", "--company-id", "ACME", "-u="});
  ASSERT_EQ(outcome.kind, ParseOutcome::Kind::exit);  // -p twice

  // "-secret=1" follows -P and is taken as its value despite the leading dash. "-u=" is a value
  // too, an empty one.
  const ParseOutcome ok = parse({"install", "-i", "4.1.38", "-I", "--platform=rpi", "-P", "-secret=1", "-t",
                                 "--company-id", "ACME", "-u=", "--network-configurer", "nmcli"});
  ASSERT_EQ(ok.kind, ParseOutcome::Kind::run) << ok.output;
  const InstallOptions& o = ok.commandLine.install;
  // Compares addresses: the outcome points at the row in the command table, not at a copy.
  EXPECT_EQ(ok.commandLine.command, findCommand("install"));
  EXPECT_EQ(o.installVersion, "4.1.38");
  EXPECT_TRUE(o.integration);
  EXPECT_FALSE(o.stage);
  EXPECT_EQ(o.platform, "rpi");
  EXPECT_EQ(o.password, "-secret=1");
  EXPECT_TRUE(o.noStart);
  EXPECT_EQ(o.companyId, "ACME");
  // An option given as empty looks the same here as one not given, such as installDir below.
  EXPECT_EQ(o.uniqueId, "");
  EXPECT_EQ(o.networkConfigurer, "nmcli");
  EXPECT_EQ(o.installDir, "");
  EXPECT_EQ(o.bootstrap, "");

  // -d and -t exist for install too, but here they must end up in the change-password options.
  const ParseOutcome cp = parse({"change-password", "-t", "-d", "/data", "--password", "pw"});
  ASSERT_EQ(cp.kind, ParseOutcome::Kind::run);
  EXPECT_EQ(cp.commandLine.command, findCommand("change-password"));
  EXPECT_EQ(cp.commandLine.changePassword.installDir, "/data");
  EXPECT_TRUE(cp.commandLine.changePassword.noStart);
  EXPECT_EQ(cp.commandLine.changePassword.password, "pw");
}

TEST(CommandLine, every_row_of_the_command_table_parses_to_itself_and_its_secrets_are_located) {
  for (const CommandSpec& row : commandTable()) {
    // The bare name has to parse for each row, so an option that a command cannot do without has
    // to be checked after parsing, not by the parser.
    const ParseOutcome named = parse({std::string(row.name)});
    ASSERT_EQ(named.kind, ParseOutcome::Kind::run) << row.name;
    EXPECT_EQ(named.commandLine.command, &row);
    EXPECT_TRUE(named.secretPositions.empty()) << row.name;
    for (const OptionSpec& option : row.options) {
      if (option.visibility != Visibility::blanked) continue;
      const std::string longForm = "--" + std::string(option.longName);
      // The braces build a text of two characters, the dash and the short name. The value is the
      // argument at index 3, after the command, -t and the option, and it starts at offset 0.
      const ParseOutcome apart = parse({std::string(row.name), "-t", std::string{'-', option.shortName}, "s3cret"});
      EXPECT_EQ(apart.secretPositions, (std::vector<std::pair<std::size_t, std::size_t>>{{3, 0}})) << row.name;
      // Here the value shares its argument with the name. For --password, 10 characters long, the
      // offset is 11, just past the equals sign.
      const ParseOutcome joined = parse({std::string(row.name), longForm + "=s3cret"});
      EXPECT_EQ(joined.secretPositions, (std::vector<std::pair<std::size_t, std::size_t>>{{1, longForm.size() + 1}}))
          << row.name;
    }
  }
}

TEST(CommandLine, both_environments_are_refused) {
  // Parsing accepts the two flags together. The refusal comes later in the run, which is why no
  // usage text is printed.
  const Outcome outcome = runTool({"install", "-s", "-I"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output,
            "Cannot specify multiple environments, both 'integration (-i)' and 'stage (-s)' were specified.\n");
  // Only root takes the run lock, and only a run that holds it leaves a record.
  if (::geteuid() != 0) {
    EXPECT_EQ(outcome.record, std::nullopt);
    return;
  }
  ASSERT_TRUE(outcome.record.has_value());
  EXPECT_EQ(outcome.record->command, "install");
  // The refusal comes before anything on the device was changed, and the record has to say so.
  EXPECT_EQ(outcomeText(outcome.record->outcome), "failed-unchanged");
  EXPECT_EQ(outcome.record->status, 1);
  // The tool runs in this process, so the recorded process is the test itself.
  EXPECT_EQ(outcome.record->pid, ::getpid());
  // The record keeps the message without the line break that the printed text ends with.
  EXPECT_EQ(outcome.record->message,
            "Cannot specify multiple environments, both 'integration (-i)' and 'stage (-s)' were specified.");
  EXPECT_TRUE(outcome.record->ended.has_value());
}

TEST(CommandLine, a_run_that_changes_nothing_leaves_no_outcome_record) {
  // Help, a command that only reports, and a parse error. Unlike the test above, this holds for
  // root as well.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"install", "--help"},
                                               std::vector<std::string>{"version"}, std::vector<std::string>{"bad"}}) {
    EXPECT_EQ(runTool(args).record, std::nullopt) << args.front();
  }
}

TEST(CommandLine, invalid_command_usage_is_the_program_usage) {
  EXPECT_EQ(programUsage("Invalid command"), std::string("Invalid command\n") + kProgramUsage);
}

TEST(Wrapping, pieces_wrap_at_eighty_columns_and_split_only_with_room) {
  // 70 characters leave room for a short word, yet stay below the 72 from which a line is no
  // longer filled by splitting.
  const std::string line70(70, 'x');
  // Fits: 70 + 1 + 8 = 79 < 80.
  EXPECT_EQ(argparse::appendWrapped(line70, "12345678", 4, argparse::Split::words), line70 + " 12345678");
  // Does not fit, may split and the line is shorter than 72: words go one by one.
  EXPECT_EQ(argparse::appendWrapped(line70, "aaaa bbbbbbbbb", 4, argparse::Split::words),
            line70 + " aaaa\n     bbbbbbbbb");
  // Does not fit and may not split: a new indented line.
  EXPECT_EQ(argparse::appendWrapped(line70, "aaaa bbbbbbbbb", 4, argparse::Split::never),
            line70 + "\n     aaaa bbbbbbbbb");
  // A line of 72 or more is not filled up by splitting.
  const std::string line72(72, 'x');
  // "aa" would end at 72 + 1 + 2 = 75 and fit, yet the whole piece moves down because the line has
  // already reached 72. An indent of 2 gives 3 spaces.
  EXPECT_EQ(argparse::appendWrapped(line72, "aa bbbbbbbbb", 2, argparse::Split::words), line72 + "\n   aa bbbbbbbbb");
}

}  // namespace
}  // namespace zelkctl::cli
