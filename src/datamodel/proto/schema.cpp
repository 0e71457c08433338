#include "datamodel/proto/schema.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "proto/base.pb.h"
#include "proto/configuration.pb.h"
#include "proto/device_data.pb.h"
#include "proto/device_types.pb.h"
#include "proto/devices.pb.h"
#include "proto/settings.pb.h"
#include "proto/testevent.pb.h"
#include "proto/testevent_a.pb.h"
#include "proto/testevent_b.pb.h"

namespace zelkctl::proto {
namespace {

using google::protobuf::internal::DescriptorTable;

// The generated table of each schema file, in `kSchemaFiles` order, as declared by the header of the file's
// types: the descriptors of those types come from the file this table names. Nothing else in the program
// names the generated code of every file, so these references are what keeps each file's code, and with it
// the file's registration with the generated pool, in the program.
const std::array<const DescriptorTable*, kSchemaFiles.size()> kGeneratedTables = {
    &descriptor_table_proto_2fbase_2eproto,          &descriptor_table_proto_2fconfiguration_2eproto,
    &descriptor_table_proto_2fdevice_5fdata_2eproto, &descriptor_table_proto_2fdevice_5ftypes_2eproto,
    &descriptor_table_proto_2fdevices_2eproto,       &descriptor_table_proto_2fsettings_2eproto,
    &descriptor_table_proto_2ftestevent_5fa_2eproto, &descriptor_table_proto_2ftestevent_5fb_2eproto,
    &descriptor_table_proto_2ftestevent_2eproto,
};

}  // namespace

namespace detail {

void checkSchemaFiles(const std::array<std::string_view, kSchemaFiles.size()>& generatedNames,
                      const std::vector<std::string>& registered) {
  for (std::size_t i = 0; i < kSchemaFiles.size(); ++i) {
    const std::string_view name = kSchemaFiles[i];
    if (std::find(registered.begin(), registered.end(), name) == registered.end()) {
      throw std::logic_error(fmt::format("schema file {} is not in the generated pool", name));
    }
    if (generatedNames[i] != name) {
      throw std::logic_error(fmt::format("schema file {} does not hold the types of {}", name, generatedNames[i]));
    }
  }
}

}  // namespace detail

void registerSchema() {
  std::array<std::string_view, kSchemaFiles.size()> generatedNames;
  for (std::size_t i = 0; i < kSchemaFiles.size(); ++i) generatedNames[i] = kGeneratedTables[i]->filename;
  // The generated pool reads the files from this database when it first builds one; listing its files builds
  // nothing.
  std::vector<std::string> registered;
  if (!google::protobuf::DescriptorPool::internal_generated_database()->FindAllFileNames(&registered)) {
    throw std::logic_error("the generated pool does not list its schema files");
  }
  detail::checkSchemaFiles(generatedNames, registered);
}

}  // namespace zelkctl::proto
