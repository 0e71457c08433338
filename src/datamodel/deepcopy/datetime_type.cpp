/*
 * Converts between datamodel::DateTime and a three-field record in the runtime type model, and
 * gives that record type formatters that turn a value back into a DateTime before printing it. The
 * field names link the two directions, so they must match in each function.
 */
#include "datamodel/deepcopy/datetime_type.hpp"

namespace zelkctl::deepcopy {
namespace {

std::string dateTimeText(const Value& value) { return datamodel::toText(toDateTime(value)); }
std::string dateTimeSourceText(const Value& value) { return datamodel::toSourceText(toDateTime(value)); }

}  // namespace

const Type* dateTimeType() {
  // Built on the first call and then shared, so the pointer that init() registers as immutable is
  // the same one dateTimeValue() puts on its values.
  static const Type* const type = [] {
    Type* t = structType("time.Time", {{"sec", basicType(Kind::Int64), false},
                                       {"nsec", basicType(Kind::Int32), false},
                                       {"offset", basicType(Kind::Int32), false}});
    t->text = dateTimeText;
    t->sourceText = dateTimeSourceText;
    return t;
  }();
  return type;
}

Value dateTimeValue(const datamodel::DateTime& time) {
  Value value = Value::zero(dateTimeType());
  value.field("sec") = Value::integer(basicType(Kind::Int64), time.seconds);
  value.field("nsec") = Value::integer(basicType(Kind::Int32), time.nanos);
  value.field("offset") = Value::integer(basicType(Kind::Int32), time.offset);
  return value;
}

datamodel::DateTime toDateTime(const Value& value) {
  return datamodel::DateTime{value.field("sec").asInt(), static_cast<std::int32_t>(value.field("nsec").asInt()),
                             static_cast<std::int32_t>(value.field("offset").asInt())};
}

}  // namespace zelkctl::deepcopy
