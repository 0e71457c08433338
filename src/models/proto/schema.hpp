#pragma once

// The device message schema: nine .proto files under proto/, compiled into the zelkctl_proto library.
// Include the generated headers as "proto/<name>.pb.h"; the C++ namespaces follow the packages
// (nimbry::internal::devices, nimbry::testevents).

#include <array>
#include <string_view>

namespace zelkctl::proto {

// The schema files in registration order: every file comes after the files it imports.
inline constexpr std::array<std::string_view, 9> schemaFiles = {
    "proto/base.proto",         "proto/configuration.proto", "proto/device_data.proto",
    "proto/device_types.proto", "proto/devices.proto",       "proto/settings.proto",
    "proto/testevent_a.proto",  "proto/testevent_b.proto",   "proto/testevent.proto",
};

// Start-up step: builds the descriptor of every schema file, with its messages, enumerations and
// services, in the runtime's generated pool, in `schemaFiles` order. Safe to call more than once.
void registerSchema();

}  // namespace zelkctl::proto
