#include "models/proto/schema.hpp"

#include <google/protobuf/descriptor.h>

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

// One message of each schema file, in `schemaFiles` order. Asking a message for its descriptor builds
// its whole file (after the files it imports) in the generated pool; naming it here also keeps the
// file's object code in the link.
using DescriptorOf = const google::protobuf::Descriptor* (*)();
constexpr std::array<DescriptorOf, schemaFiles.size()> fileRepresentatives = {
    &devices::Base::descriptor,          &devices::Configuration::descriptor, &devices::DeviceData::descriptor,
    &devices::DeviceType::descriptor,    &devices::Device::descriptor,        &devices::Setting::descriptor,
    &testevents::TestEventA::descriptor, &testevents::TestEventB::descriptor, &testevents::AllTestEvents::descriptor,
};

}  // namespace

void registerSchema() {
  for (DescriptorOf descriptorOf : fileRepresentatives) static_cast<void>(descriptorOf());
}

}  // namespace zelkctl::proto
