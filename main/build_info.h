#pragma once
// Build identification printed by the banner, fixed when the build is configured.

namespace entry {

extern const char* const kVersion;    // "v" and the project version
extern const char* const kCommit;     // short source revision, or "unknown"
extern const char* const kBuildDate;  // dd.mm.yyyy hh:mm:ss

}  // namespace entry
