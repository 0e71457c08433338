/*
 * Lists the protobuf registration record of each schema file and checks its name against
 * `schemaFiles`, throwing at the first mismatch. The two lists are matched by position, so their
 * order has to agree.
 */
#include "models/proto/schema.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <google/protobuf/generated_message_reflection.h>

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

// The runtime's registration record of each schema file, in `schemaFiles` order.
const std::array<const DescriptorTable*, schemaFiles.size()> registrations = {
    &descriptor_table_proto_2fbase_2eproto,          &descriptor_table_proto_2fconfiguration_2eproto,
    &descriptor_table_proto_2fdevice_5fdata_2eproto, &descriptor_table_proto_2fdevice_5ftypes_2eproto,
    &descriptor_table_proto_2fdevices_2eproto,       &descriptor_table_proto_2fsettings_2eproto,
    &descriptor_table_proto_2ftestevent_5fa_2eproto, &descriptor_table_proto_2ftestevent_5fb_2eproto,
    &descriptor_table_proto_2ftestevent_2eproto,
};

}  // namespace

void registerSchema() {
  for (std::size_t i = 0; i < registrations.size(); ++i) {
    // Each entry is dereferenced, and an initializer shorter than `schemaFiles` would leave null
    // pointers at the end, so a new schema file needs an entry in both lists. If devices and
    // settings were swapped in one list, the check would stop at index 4.
    if (registrations[i]->filename != schemaFiles[i]) {
      throw std::logic_error(
          fmt::format("schema file {} is registered as {}", schemaFiles[i], registrations[i]->filename));
    }
  }
}

}  // namespace zelkctl::proto
