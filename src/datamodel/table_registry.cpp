/*
 * Keeps the link tables in one process-wide vector, which registerLinkTable() fills and
 * linkTables() and findLinkTable() read without locking, so registration must be over before
 * lookups begin. A TableInfo can also name its key columns and check a row's columns against its
 * own.
 */
#include "datamodel/table_registry.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zelkctl::datamodel {
namespace {

std::vector<TableInfo>& registry() {
  static std::vector<TableInfo> tables;
  return tables;
}

}  // namespace

std::vector<std::string> TableInfo::primaryKey() const {
  std::vector<std::string> key;
  for (const ColumnInfo& info : columns) {
    if (info.primaryKey) key.push_back(info.column);
  }
  return key;
}

Status TableInfo::checkRowColumns(const std::vector<std::string>& rowColumns) const {
  if (discardUnknownColumns) return {};
  for (const std::string& name : rowColumns) {
    const bool known =
        std::any_of(columns.begin(), columns.end(), [&](const ColumnInfo& info) { return info.column == name; });
    if (!known) return fail(fmt::format("can't find column={} in model={}", name, record));
  }
  return {};
}

void registerLinkTable(TableInfo info) {
  auto& tables = registry();
  const auto same =
      std::find_if(tables.begin(), tables.end(), [&](const TableInfo& t) { return t.table == info.table; });
  if (same != tables.end()) {
    *same = std::move(info);
  } else {
    tables.push_back(std::move(info));
  }
}

const std::vector<TableInfo>& linkTables() { return registry(); }

// Points into the vector itself, so registering another table may move the entries and leave an
// earlier result dangling.
const TableInfo* findLinkTable(std::string_view table) {
  for (const TableInfo& info : registry()) {
    if (info.table == table) return &info;
  }
  return nullptr;
}

}  // namespace zelkctl::datamodel
