#pragma once

// The date-time type in the runtime type model: a record "time.Time" whose fields are private, so a
// field-by-field copy would lose the time; init() registers it as immutable.

#include "datamodel/datetime.hpp"
#include "datamodel/deepcopy/value.hpp"

namespace zelkctl::deepcopy {

const Type* dateTimeType();
Value dateTimeValue(const datamodel::DateTime& time);
datamodel::DateTime toDateTime(const Value& value);

}  // namespace zelkctl::deepcopy
