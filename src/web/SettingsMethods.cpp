#include "web/MethodTable.hpp"

namespace web {

// The methods of settings, configuration files and system.
void AddSettingsMethods(MethodMap& table) { (void)table; }

}  // namespace web
