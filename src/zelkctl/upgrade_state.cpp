#include "zelkctl/upgrade_state.hpp"

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/own_file.hpp"
#include "common/path.hpp"

namespace zelkctl {

namespace {

constexpr std::size_t kMaxStateSize = 64 * 1024;

// The names the state file gives to the values of an enumeration, one row each.
template <class Enum>
struct Named {
  Enum value;
  std::string_view text;
};

constexpr Named<UpgradeCommand> kCommands[] = {
    {UpgradeCommand::install, "install"},
    {UpgradeCommand::changePassword, "change-password"},
};

constexpr Named<UpgradeStep> kSteps[] = {
    {UpgradeStep::stopped, "stopped"},
    {UpgradeStep::backupTaken, "backup-taken"},
    {UpgradeStep::treeRemoved, "tree-removed"},
    {UpgradeStep::installing, "installing"},
    {UpgradeStep::configBackupTaken, "config-backup-taken"},
    {UpgradeStep::configWritten, "config-written"},
};

template <class Enum, std::size_t N>
std::string_view textOf(const Named<Enum> (&table)[N], Enum value) {
  for (const Named<Enum>& row : table) {
    if (row.value == value) return row.text;
  }
  return {};
}

template <class Enum, std::size_t N>
std::optional<Enum> valueOf(const Named<Enum> (&table)[N], std::string_view text) {
  for (const Named<Enum>& row : table) {
    if (row.text == text) return row.value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view upgradeStepText(UpgradeStep step) { return textOf(kSteps, step); }

std::string upgradeStatePath() { return path::join({tempDir(), "zelk.upgrade.state"}); }

std::string encodeUpgradeRecord(const UpgradeRecord& record) {
  // A step this version does not know is written as empty text, which reads back the same.
  const std::string_view step = record.step ? upgradeStepText(*record.step) : std::string_view();
  const nlohmann::json value = {
      {"command", textOf(kCommands, record.command)},
      {"pid", record.pid},
      {"install_dir", record.installDir},
      {"init_system", record.initSystem},
      {"unit_enabled", record.unitEnabled},
      {"step", step},
      // Written empty, as it has been since the bundle is unpacked as it downloads and no inflated tar is
      // ever kept, so that the file stays what earlier versions read; its value is ignored when read.
      {"unpacked_tar", ""},
  };
  return value.dump(2) + "\n";
}

std::optional<UpgradeRecord> decodeUpgradeRecord(const std::string& text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  UpgradeRecord record;
  std::string command;
  try {
    command = value.at("command").get<std::string>();
    // A fraction or a number out of range is no process (converting one would be undefined).
    const nlohmann::json& pid = value.at("pid");
    if (!pid.is_number_integer() || pid.get<std::int64_t>() < 0 ||
        pid.get<std::int64_t>() > std::numeric_limits<long>::max()) {
      return std::nullopt;
    }
    record.pid = static_cast<long>(pid.get<std::int64_t>());
    record.installDir = value.at("install_dir").get<std::string>();
    record.initSystem = value.at("init_system").get<std::string>();
    record.unitEnabled = value.at("unit_enabled").get<bool>();
    record.step = valueOf(kSteps, value.at("step").get<std::string>());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // A command this version does not know is no run of it; an unknown step is kept as unknown.
  const std::optional<UpgradeCommand> known = valueOf(kCommands, command);
  if (!known) return std::nullopt;
  record.command = *known;
  if (record.installDir.empty() || record.installDir.front() != '/') return std::nullopt;
  return record;
}

Status writeUpgradeState(const UpgradeRecord& record) {
  return replaceFile(upgradeStatePath(), encodeUpgradeRecord(record), 0600);
}

std::optional<UpgradeRecord> readUpgradeState() {
  const Result<std::string> text = readOwnFile(upgradeStatePath(), kMaxStateSize);
  if (!text) {
    // A symbolic link, another user's file or anything else that cannot be read this way is not ours.
    if (text.error().kind() != Error::Kind::not_found) removeUpgradeState();
    return std::nullopt;
  }
  auto record = decodeUpgradeRecord(*text);
  if (!record) removeUpgradeState();
  return record;
}

void removeUpgradeState() { (void)::unlink(upgradeStatePath().c_str()); }

}  // namespace zelkctl
