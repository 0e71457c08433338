#include "datamodel/proto/schema.hpp"

#include <google/protobuf/descriptor.h>

#include <array>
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

namespace devices = nimbry::internal::devices;
namespace testevents = nimbry::testevents;

using google::protobuf::FileDescriptor;

// The file of one type of each schema file, in `kSchemaFiles` order. Nothing else in the program names the
// generated code of every file, so these references are what keeps each file's code, and with it the file's
// registration with the generated pool, in the program.
using FileOf = const FileDescriptor* (*)();
const std::array<FileOf, kSchemaFiles.size()> kFileOfType = {
    [] { return devices::Map::descriptor()->file(); },
    [] { return devices::Configuration::descriptor()->file(); },
    [] { return devices::DeviceDataType_descriptor()->file(); },
    [] { return devices::DType_descriptor()->file(); },
    [] { return devices::HeartBeatStatus_descriptor()->file(); },
    [] { return devices::Setting::descriptor()->file(); },
    [] { return testevents::TestEventA::descriptor()->file(); },
    [] { return testevents::TestEventB::descriptor()->file(); },
    [] { return testevents::AllTestEvents::descriptor()->file(); },
};

}  // namespace

void registerSchema() {
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  for (std::size_t i = 0; i < kSchemaFiles.size(); ++i) {
    const std::string name(kSchemaFiles[i]);
    const FileDescriptor* file = pool->FindFileByName(name);
    if (file == nullptr) throw std::logic_error(fmt::format("schema file {} is not in the generated pool", name));
    if (kFileOfType[i]() != file) {
      throw std::logic_error(
          fmt::format("schema file {} does not hold the types of {}", name, kFileOfType[i]()->name()));
    }
  }
}

}  // namespace zelkctl::proto
