#include "web/MethodTable.hpp"

namespace web {

// The methods of the recording switch.
void AddRecordingMethods(MethodMap& table) { (void)table; }

}  // namespace web
