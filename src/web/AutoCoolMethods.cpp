#include "web/MethodTable.hpp"

namespace web {

// The methods of cooldown.
void AddAutoCoolMethods(MethodMap& table) { (void)table; }

}  // namespace web
