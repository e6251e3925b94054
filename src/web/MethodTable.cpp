/*
 * Fills the name-to-handler map once inside a function-local static, so every call returns that
 * same map.
 */
#include "web/MethodTable.hpp"

namespace web {

const MethodMap& MethodTable() {
  static const MethodMap table = [] {
    MethodMap t;
    AddSettingsMethods(t);
    AddChannelMethods(t);
    AddDeviceMethods(t);
    AddRecordingMethods(t);
    AddAutoCoolMethods(t);
    return t;
  }();
  return table;
}

}  // namespace web
