#include "web/MethodTable.hpp"

namespace web {

// The methods of microcontrollers, IV sweeps, temperatures and the debug channel.
void AddDeviceMethods(MethodMap& table) { (void)table; }

}  // namespace web
