#pragma once

// The device message schema: nine .proto files under proto/, compiled into the zelkctl_proto library.
// Include the generated headers as "proto/<name>.pb.h"; the C++ namespaces follow the packages
// (nimbry::internal::devices, nimbry::testevents).

#include <array>
#include <string_view>

namespace zelkctl::proto {

// The schema files in registration order: every file comes after the files it imports.
inline constexpr std::array<std::string_view, 9> kSchemaFiles = {
    "proto/base.proto",         "proto/configuration.proto", "proto/device_data.proto",
    "proto/device_types.proto", "proto/devices.proto",       "proto/settings.proto",
    "proto/testevent_a.proto",  "proto/testevent_b.proto",   "proto/testevent.proto",
};

// Start-up step: registers the schema with the protobuf runtime. The generated code of each file hands the
// file's encoded descriptor to the generated pool as the program loads; this step asks the pool for each file
// by name, in `kSchemaFiles` order, which builds the file's descriptors (its messages, enumerations and
// services, after the files it imports), and checks that each file holds its types. A file missing is a
// defect of this program (std::logic_error). Safe to call more than once.
void registerSchema();

}  // namespace zelkctl::proto
