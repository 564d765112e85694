#pragma once
// Protobuf logs every string that is not UTF-8 while parsing; random input makes that a flood.

#include <google/protobuf/stubs/logging.h>

namespace fuzzsupport {

inline void SilenceProtobuf() {
  static bool once = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)once;
}

}  // namespace fuzzsupport
