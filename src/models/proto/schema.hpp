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

// Start-up step: registers the schema with the protobuf runtime. The generated code of each file hands the
// file's encoded descriptor to the runtime's generated database as the program loads; the runtime builds the
// descriptor objects of a file (its messages, enumerations and services, after the files it imports) from
// there when they are first asked for. This step keeps all nine files in the program and checks, in
// `schemaFiles` order, that each is registered under its name; it builds no descriptor, since building all
// nine costs more than a millisecond in every process. A file missing is a defect of this program
// (std::logic_error). Safe to call more than once.
void registerSchema();

}  // namespace zelkctl::proto
