#pragma once

// Our small table-metadata registry: what the data layer needs to know about each link table (a table
// that joins two others in a many-to-many relation) so that relations through it resolve by table
// name and key columns.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "datamodel/link_records.hpp"

namespace zelkctl::datamodel {

struct ColumnInfo {
  std::string field;   // the record's field
  std::string column;  // the database column
  bool primaryKey = false;
};

struct TableInfo {
  std::string record;  // the record type's name
  std::string table;
  std::vector<ColumnInfo> columns;
  // Whether reading a row ignores columns the record lacks; when false such a row is an error.
  bool discardUnknownColumns = true;

  // The primary key's columns in field order; empty when the table has no primary key.
  std::vector<std::string> primaryKey() const;
  // Fails when `rowColumns` holds a column the record lacks and unknown columns are not discarded:
  // "can't find column=<column> in model=<record>".
  Status checkRowColumns(const std::vector<std::string>& rowColumns) const;
};

// The table information of record `R`, from its layout.
template <class R>
TableInfo tableInfoOf() {
  TableInfo info{std::string(RecordLayout<R>::kRecord),
                 std::string(RecordLayout<R>::kTable),
                 {},
                 RecordLayout<R>::kDiscardUnknownColumns};
  for (const auto& field : RecordLayout<R>::kFields) {
    info.columns.push_back(ColumnInfo{std::string(field.name), std::string(field.column), field.primaryKey});
  }
  return info;
}

// Registers `info` as a link table; registering a table name again replaces its entry in place.
// Registration happens at start-up, before any lookup, on one thread.
void registerLinkTable(TableInfo info);

// The registered link tables, in registration order.
const std::vector<TableInfo>& linkTables();

// The link table named `table`, or null.
const TableInfo* findLinkTable(std::string_view table);

}  // namespace zelkctl::datamodel
