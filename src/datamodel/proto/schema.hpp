#pragma once

// The device message schema: nine .proto files under proto/, compiled into the zelkctl_proto library.
// Include the generated headers as "proto/<name>.pb.h"; the C++ namespaces follow the packages
// (nimbry::internal::devices, nimbry::testevents).

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zelkctl::proto {

// The schema files in registration order: every file comes after the files it imports.
inline constexpr std::array<std::string_view, 9> kSchemaFiles = {
    "proto/base.proto",         "proto/configuration.proto", "proto/device_data.proto",
    "proto/device_types.proto", "proto/devices.proto",       "proto/settings.proto",
    "proto/testevent_a.proto",  "proto/testevent_b.proto",   "proto/testevent.proto",
};

// Start-up step: registers the schema with the protobuf runtime. The generated code of each file hands the
// file's encoded descriptor to the generated pool's database as the program loads; this step checks, in
// `kSchemaFiles` order, that the database holds each file and that the generated code of the file's types
// names that file. It builds no descriptors: the pool builds a file's descriptors, and those of the files it
// imports, when something first asks for them (a type's descriptor(), reflection, JSON). A file missing or
// mismatched is a defect of this program (std::logic_error). Call it while the process has one thread: it
// reads the database outside the pool's lock. Safe to call more than once.
void registerSchema();

namespace detail {

// The checks of registerSchema(): `generatedNames[i]` is the file the generated code of the types of
// `kSchemaFiles[i]` names, `registered` the files the generated pool holds. Throws std::logic_error for the
// first file of `kSchemaFiles` that `registered` lacks or whose generated code names another file.
void checkSchemaFiles(const std::array<std::string_view, kSchemaFiles.size()>& generatedNames,
                      const std::vector<std::string>& registered);

}  // namespace detail

}  // namespace zelkctl::proto
