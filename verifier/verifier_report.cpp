/*
 * Holds the verifier's progress flags and turns them into one JSON line. The flags are plain
 * globals that the verifier raises as it advances; snapshotLine reads them at the moment of the
 * call, so a line printed on failure shows how far the run got. Keys have a fixed order, which the
 * tests compare as exact text.
 */
#include "verifier/verifier_report.h"

namespace ondrel::verifier {

bool gCFPlugInCreated = false;
bool gFactoryDiscovered = false;
bool gFactoryUUIDResolved = false;
bool gInstanceCreated = false;
bool gUnknownDriverPresent = false;
bool gQueryInterfaceReturnedDriver = false;
bool gReceivedOwnedObjectsNotification = false;
bool gReceivedDeviceListNotification = false;
int gOwnedDeviceCount = 0;
bool gStreamLayoutVerified = false;
bool gVirtualCableIO = false;

namespace {

// Appends one boolean member. A line longer than the opening brace already has a member, so a
// comma goes first: "{" becomes {"a":true and then {"a":true,"b":false.
void member(std::string& line, const char* key, bool value) {
  line += line.size() > 1 ? ",\"" : "\"";
  line += key;
  line += value ? "\":true" : "\":false";
}

}  // namespace

// Escapes tab, newline, carriage return, quote and backslash, and copies other bytes unchanged, so
// UTF-8 text passes through.
std::string jsonString(const char* text) {
  std::string out = "\"";
  for (const char* p = text ? text : ""; *p != '\0'; ++p) {
    switch (*p) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += *p;
    }
  }
  return out + "\"";
}

void printJSONString(std::FILE* out, const char* text) {
  std::string s = jsonString(text);
  std::fwrite(s.data(), 1, s.size(), out);
}

std::string snapshotLine(const char* message) {
  std::string line = "{";
  member(line, "cfPlugInLoadable", gCFPlugInCreated && gFactoryDiscovered && gFactoryUUIDResolved && gInstanceCreated);
  member(line, "cfPlugInCreated", gCFPlugInCreated);
  member(line, "factoryDiscovered", gFactoryDiscovered);
  member(line, "factoryUUIDResolved", gFactoryUUIDResolved);
  member(line, "instanceCreated", gInstanceCreated);
  member(line, "unknownDriverPresent", gUnknownDriverPresent);
  member(line, "queryInterfaceReturnedDriver", gQueryInterfaceReturnedDriver);
  // A number, so it bypasses member() and brings its own comma, which is right only while another
  // member comes before it.
  line += ",\"ownedDeviceCount\":" + std::to_string(gOwnedDeviceCount);
  member(line, "hostDevicePublicationNotified", gReceivedOwnedObjectsNotification && gReceivedDeviceListNotification);
  member(line, "streamLayout", gStreamLayoutVerified);
  member(line, "virtualCableIO", gVirtualCableIO);
  if (message != nullptr) line += ",\"failureMessage\":" + jsonString(message);
  return line + "}\n";
}

void printSnapshot(std::FILE* out, const char* message) {
  std::string line = snapshotLine(message);
  std::fwrite(line.data(), 1, line.size(), out);
  // Callers may exit or go on to release the driver right after this, so the line is pushed out at
  // once.
  std::fflush(out);
}

}  // namespace ondrel::verifier
