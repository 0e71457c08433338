#pragma once

// The start-up of the shared packages, in their fixed order, before the tool's own start-up. One
// explicit call instead of static initialisers, whose order across files C++ does not define.
//
//   1  deepcopy         copier table and the empty registry of immutable types
//   2  primitivehelper  the date-time type registered as immutable
//   3  datetimehelper   usTimeZones, then dateParserSettings
//   4  dateparser       nothing
//   5  proto            the device message schema registered with the message runtime
//   6  models           the platform record types: enumerations, patterns, tables
//   7  events           eventEmitter
//   8  log              nothing (the facade needs no start-up)
//   9  store            bucketIndexes; the store shutdown handler (the first registration: the cleanup
//                       registry blocks SIGINT and SIGTERM and starts its signal task here)
//  10  agentmodels      statusSet, maps, channels, emailPattern; longLivedCache; the models shutdown
//                       handler; shortLivedCache (each cache starts its reaping task)
//  11  mqtt             clientCache; disconnectAllClients and klShutdown handlers; "mqtt-receiver"
//
// Must run on the main thread before any other thread exists, since step 9 blocks the two signals on
// the calling thread and every thread started afterwards inherits that.

#include <string>
#include <vector>

namespace zelkctl::runtime {

// Runs steps 1 to 11 once; later calls do nothing.
void startSharedRuntime();

// What the start-up did so far, in order: each step's package name, each cleanup handler as
// "handler <name>" after the step that registered it, and "signal task" after the step that started it.
std::vector<std::string> startupTrace();

}  // namespace zelkctl::runtime
