#pragma once

// The start-up of the shared packages, in their fixed order, before the tool's own start-up. One
// explicit call instead of static initialisers, whose order across files C++ does not define.
//
//   1  models/pkg/primitivehelper/deepcopy  copier table and the empty registry of immutable types
//   2  models/pkg/primitivehelper           the date-time type registered as immutable
//   3  pkg/datetimehelper                   usTimeZones, then dateParserSettings
//   4  models/pkg/dateparser                nothing
//   5  models/generated/proto               the device message schema registered with the message runtime
//   6  models/pkg/models                    the platform record types: enumerations, patterns, link tables
//   7  pkg/events                           eventEmitter
//   8  pkg/log                              nothing (the facade needs no start-up)
//   9  pkg/store                            bucketIndexes; the store shutdown handler (the first
//                                           registration: the cleanup registry blocks SIGINT and SIGTERM
//                                           and starts its signal task here)
//  10  pkg/models                           statusSet, maps, channels, emailPattern; longLivedCache; the
//                                           models shutdown handler; shortLivedCache (each cache starts its
//                                           reaping task)
//  11  pkg/mqtt                             clientCache; the disconnectAllClients and klShutdown handlers;
//                                           MQTTReceiver registered as "mqtt-receiver"
//
// Must run on the main thread before any other thread exists, since step 9 blocks the two signals on
// the calling thread and every thread started afterwards inherits that.

#include <string>
#include <vector>

namespace zelkctl::runtime {

// Runs steps 1 to 11 once; later calls do nothing.
void startSharedRuntime();

// What the start-up did so far, in order: each step's package path (as in the table above), then each
// cleanup handler it registered ("handler <name>"), "signal task" when it started the signal task, and each
// log receiver it registered ("receiver <name>").
std::vector<std::string> startupTrace();

}  // namespace zelkctl::runtime
