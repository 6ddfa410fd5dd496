// The verifier's progress record and the one JSON line that reports it.
#pragma once

#include <cstdio>
#include <string>

namespace ondrel::verifier {

// Set as the run advances, never cleared.
extern bool gCFPlugInCreated;
extern bool gFactoryDiscovered;
extern bool gFactoryUUIDResolved;
extern bool gInstanceCreated;
extern bool gUnknownDriverPresent;
extern bool gQueryInterfaceReturnedDriver;
extern bool gReceivedOwnedObjectsNotification;
extern bool gReceivedDeviceListNotification;
extern int gOwnedDeviceCount;
extern bool gStreamLayoutVerified;
extern bool gVirtualCableIO;

// Text as a JSON string; null gives "".
std::string jsonString(const char* text);
void printJSONString(std::FILE* out, const char* text);
// The JSON line, with "failureMessage" only when message is not null.
std::string snapshotLine(const char* message);
// Writes the line with a single write.
void printSnapshot(std::FILE* out, const char* message);

}  // namespace ondrel::verifier
