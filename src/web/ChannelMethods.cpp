#include "web/MethodTable.hpp"

namespace web {

// The methods of per-channel fields.
void AddChannelMethods(MethodMap& table) { (void)table; }

}  // namespace web
