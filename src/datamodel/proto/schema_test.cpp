/*
 * Exercises the generated message code through the protobuf runtime: which files, types and
 * services the generated pool holds, and how messages behave on the wire and in JSON. The tests
 * that look up files and services call registerSchema, which only checks; the lookups that follow
 * make the pool build the descriptors. The failure cases call detail::checkSchemaFiles with
 * altered lists instead, so the real pool stays untouched. The message tests need no such step,
 * and some compare serialized bytes with ones assembled through lengthDelimited.
 */
#include "datamodel/proto/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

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
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// One field on the wire: tag byte(s) then a length-delimited or varint payload.
std::string lengthDelimited(int number, const std::string& payload) {
  // Wire type 2 marks a length-delimited field. Tag and length take one byte each here, so the
  // number must be at most 15 and the payload shorter than 128 bytes. For example, number 2 with
  // "cam" gives 0x12 0x03 and the three letters.
  return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(payload.size()) + payload;
}

TEST(Schema, every_file_is_in_the_pool_with_its_types_after_the_files_it_imports) {
  registerSchema();
  // The file of one type of each schema file, in `kSchemaFiles` order.
  using FileOf = const FileDescriptor* (*)();
  // Three files are reached through an enumeration, whose descriptor comes from a free function
  // instead of a static member.
  const std::array<FileOf, kSchemaFiles.size()> fileOfType = {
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
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (std::size_t i = 0; i < kSchemaFiles.size(); ++i) {
    const auto* file = pool->FindFileByName(std::string(kSchemaFiles[i]));
    ASSERT_NE(file, nullptr) << kSchemaFiles[i];
    // A pool keeps one descriptor per file, so comparing pointers proves that the type's generated
    // code and the pool mean the same file.
    EXPECT_EQ(fileOfType[i](), file) << kSchemaFiles[i];
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    for (int d = 0; d < file->dependency_count(); ++d) {
      const std::string dependency = file->dependency(d)->name();
      const auto position = std::find(kSchemaFiles.begin(), kSchemaFiles.end(), dependency);
      // Imports from outside the list, such as google/protobuf/struct.proto, have no position and
      // are skipped. For devices.proto, at index 4, the import proto/base.proto is at 0, and 0 < 4
      // holds.
      if (position != kSchemaFiles.end()) {
        EXPECT_LT(position - kSchemaFiles.begin(), static_cast<long>(i))
            << kSchemaFiles[i] << " imports " << dependency;
      }
    }
  }
  EXPECT_EQ(pool->FindFileByName("proto/base.proto")->package(), "nimbry.internal.devices");
  EXPECT_EQ(pool->FindFileByName("proto/testevent.proto")->package(), "nimbry.testevents");
  const auto* devicesFile = pool->FindFileByName("proto/devices.proto");
  ASSERT_EQ(devicesFile->dependency_count(), 3);
  EXPECT_EQ(devicesFile->dependency(0)->name(), "google/protobuf/struct.proto");
  EXPECT_EQ(devicesFile->dependency(2)->name(), "proto/base.proto");
}

TEST(Schema, a_file_missing_from_the_pool_or_naming_another_file_fails_the_start) {
  std::array<std::string_view, kSchemaFiles.size()> generated = kSchemaFiles;
  const std::vector<std::string> all(kSchemaFiles.begin(), kSchemaFiles.end());
  EXPECT_NO_THROW(detail::checkSchemaFiles(generated, all));

  struct Case {
    std::size_t missing;   // index of the file left out of the pool, or none
    std::size_t misnamed;  // index of the file whose generated code names "proto/other.proto", or none
    const char* message;
  };
  // One past the last index, 9, so it matches no file and leaves the list it stands for unchanged.
  constexpr std::size_t none = kSchemaFiles.size();
  // With file 5 missing and file 4 misnamed, the check walks the list in order and throws at 4,
  // before it looks for 5.
  const Case cases[] = {
      {0, none, "schema file proto/base.proto is not in the generated pool"},
      {8, none, "schema file proto/testevent.proto is not in the generated pool"},
      {none, 4, "schema file proto/devices.proto does not hold the types of proto/other.proto"},
      {5, 4, "schema file proto/devices.proto does not hold the types of proto/other.proto"},  // first in order
  };
  for (const Case& c : cases) {
    // Both lists start afresh, or the name changed by one case would still be wrong in the next.
    generated = kSchemaFiles;
    std::vector<std::string> registered = all;
    if (c.missing != none) registered.erase(registered.begin() + static_cast<long>(c.missing));
    if (c.misnamed != none) generated[c.misnamed] = "proto/other.proto";
    try {
      detail::checkSchemaFiles(generated, registered);
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Schema, declares_the_five_services) {
  registerSchema();
  const std::string package = "nimbry.internal.devices.";
  struct Case {
    const char* service;
    const char* method;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"ConfigurationService", "FindId", package + "FindIdConfigurationRequest",
       package + "FindIdConfigurationResponse"},
      {"DeviceDataService", "UpdateDeviceData", package + "UpdateDeviceDataRequest", "google.protobuf.Empty"},
      {"DeviceTypeService", "FindId", package + "FindDeviceTypeIdRequest", package + "FindDeviceTypeIdResponse"},
      {"DeviceService", "FindDiscoveredDeviceByUniqueId", package + "FindDiscoveredDeviceByUniqueIdRequest",
       package + "FindDiscoveredDeviceByUniqueIdResponse"},
      {"SettingService", "CreateSetting", package + "CreateSettingRequest", package + "CreateSettingResponse"},
  };
  for (const Case& c : cases) {
    // The pool wants the service's full name, the service only the method's short one; both return
    // null when nothing matches.
    const auto* service = DescriptorPool::generated_pool()->FindServiceByName(package + c.service);
    ASSERT_NE(service, nullptr) << c.service;
    const auto* method = service->FindMethodByName(c.method);
    ASSERT_NE(method, nullptr) << c.method;
    EXPECT_EQ(method->input_type()->full_name(), c.input);
    EXPECT_EQ(method->output_type()->full_name(), c.output);
  }
  EXPECT_EQ(DescriptorPool::generated_pool()->FindServiceByName(package + "DeviceService")->method_count(), 6);
  EXPECT_EQ(DescriptorPool::generated_pool()->FindServiceByName(package + "DeviceDataService")->method_count(), 4);
}

TEST(Schema, optional_timestamps_track_presence_and_empty_scalars_are_not_written) {
  devices::Device device;
  // A plain proto3 string has no presence: setting it to empty equals leaving it unset, so nothing
  // is written.
  device.set_name("");
  EXPECT_EQ(device.ByteSizeLong(), 0u);

  device.mutable_promoted_at();  // set to the empty timestamp
  const std::string wire = device.SerializeAsString();
  // Presence alone costs two bytes: the tag 5 << 3 | 2 = 0x2A and a length of 0.
  EXPECT_EQ(wire, lengthDelimited(5, ""));

  devices::Device read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_TRUE(read.has_promoted_at());
  EXPECT_FALSE(read.has_discovered_at());
  EXPECT_EQ(read.promoted_at().seconds(), 0);
  EXPECT_FALSE(read.has_cell_usage());
  EXPECT_EQ(read.cell_usage().total(), 0u);  // an absent message reads as its empty value
}

TEST(Schema, a_device_round_trips_with_maps_lists_and_nested_messages) {
  devices::Device device;
  device.set_unique_id("dev-1");
  device.set_active(true);
  device.mutable_base()->set_id("d1");
  device.mutable_base()->mutable_created_at()->set_seconds(1682928000);
  (*device.mutable_metadata())["site"] = "north";
  (*(*device.mutable_connections_status())["wan"].mutable_m())["state"] = "up";
  device.add_tags("a");
  device.add_tags("b");
  device.add_status_messages()->set_message("ok");
  device.set_health_status(devices::DEVICE_HEALTH_STATUS_NEEDS_ATTENTION);
  device.mutable_cell_usage()->set_total(1u << 20);

  devices::Device read;
  ASSERT_TRUE(read.ParseFromString(device.SerializeAsString()));

  // Protobuf promises no order for map entries. The byte comparison holds because each map here
  // has a single entry.
  EXPECT_EQ(read.SerializeAsString(), device.SerializeAsString());
  EXPECT_EQ(read.unique_id(), "dev-1");
  EXPECT_EQ(read.metadata().at("site"), "north");
  EXPECT_EQ(read.connections_status().at("wan").m().at("state"), "up");
  EXPECT_EQ(read.tags_size(), 2);
  EXPECT_EQ(read.status_messages(0).message(), "ok");
  EXPECT_EQ(read.base().created_at().seconds(), 1682928000);
  EXPECT_EQ(read.cell_usage().total(), 1u << 20);
  EXPECT_EQ(devices::DeviceHealthStatus_Name(read.health_status()), "DEVICE_HEALTH_STATUS_NEEDS_ATTENTION");
}

TEST(Schema, json_names_are_lower_camel_case) {
  devices::Device device;
  device.set_lwm2m_bootstrap_psk_identity("id");
  device.set_zelk_version("4.1.38");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(device, &json).ok());
  // Each underscore goes and the letter after it becomes a capital; digits stay as they are.
  // Fields that were not set do not appear.
  EXPECT_EQ(json, R"({"lwm2mBootstrapPskIdentity":"id","zelkVersion":"4.1.38"})");
  EXPECT_EQ(devices::Device::descriptor()->FindFieldByName("unique_id")->json_name(), "uniqueId");
}

TEST(Schema, setting_one_test_event_clears_the_other) {
  testevents::AllTestEvents events;
  events.mutable_test_event_a()->set_id("a");
  EXPECT_EQ(events.TestEvent_case(), testevents::AllTestEvents::kTestEventA);
  // Both events are members of one oneof, so creating the second destroys the first together with
  // its id.
  events.mutable_test_event_b()->set_name("b");
  EXPECT_EQ(events.TestEvent_case(), testevents::AllTestEvents::kTestEventB);
  EXPECT_FALSE(events.has_test_event_a());
  EXPECT_EQ(events.test_event_a().id(), "");  // the missing member reads as its empty value
  // Asking for the mutable event is enough to select it, so event b is dropped here although only
  // a field two levels down is assigned.
  events.mutable_test_event_a()->mutable_cloud_event()->set_spec_version("1.0");
  EXPECT_FALSE(events.has_test_event_b());

  testevents::AllTestEvents read;
  ASSERT_TRUE(read.ParseFromString(events.SerializeAsString()));
  EXPECT_EQ(read.test_event_a().cloud_event().spec_version(), "1.0");
}

TEST(Schema, unknown_fields_and_enumeration_numbers_are_kept) {
  devices::Actions actions;
  EXPECT_EQ(actions.SerializeAsString(), "");
  ASSERT_TRUE(actions.ParseFromString(lengthDelimited(3, "xyz")));
  EXPECT_EQ(actions.SerializeAsString(), lengthDelimited(3, "xyz"));

  // Tags 11 and 13 are not fields of DiscoveredDevice.
  const std::string unknown = lengthDelimited(11, "r1") + std::string("\x68\x07", 2);  // field 13, varint 7
  // Field 13 with wire type 0 has the tag 13 << 3 = 104 = 0x68, followed by the value 7.
  devices::DiscoveredDevice discovered;
  ASSERT_TRUE(discovered.ParseFromString(lengthDelimited(2, "cam") + unknown));
  EXPECT_EQ(discovered.name(), "cam");
  // The two unknown fields are counted, the known name is not. They are written after the known
  // fields, which is where the input had them, so the bytes match.
  EXPECT_EQ(discovered.GetReflection()->GetUnknownFields(discovered).field_count(), 2);
  EXPECT_EQ(discovered.SerializeAsString(), lengthDelimited(2, "cam") + unknown);

  devices::Device device;
  // Field 30 needs a two-byte tag: 30 << 3 = 240, which as a varint is 0xF0 0x01. Proto3
  // enumerations are open, so parsing keeps a number even if it has no name.
  ASSERT_TRUE(device.ParseFromString(std::string("\xf0\x01\x09", 3)));  // field 30 (provision_status) = 9
  EXPECT_EQ(static_cast<int>(device.provision_status()), 9);
  EXPECT_EQ(device.SerializeAsString(), std::string("\xf0\x01\x09", 3));
}

TEST(Schema, enumerations_offer_their_name_tables) {
  EXPECT_EQ(devices::DType_Name(devices::DTYPE_LWM2M), "DTYPE_LWM2M");
  devices::LogLevel level{};
  ASSERT_TRUE(devices::LogLevel_Parse("LOG_LEVEL_WARN", &level));
  // The variable starts at 0, so the 4 can only come from parsing the name.
  EXPECT_EQ(level, 4);
  EXPECT_EQ(devices::UIDReferant::ReferantType_descriptor()->full_name(),
            "nimbry.internal.devices.UIDReferant.ReferantType");
  EXPECT_EQ(devices::UIDReferant::ReferantType_descriptor()->FindValueByNumber(2)->name(),
            "REFERANT_TYPE_DISCOVERED_DEVICE");
}

}  // namespace
}  // namespace zelkctl::proto
