/*
 * Provides the single process-wide change count shared by the settings sections.
 */
#include "shared/KeptJSON.hpp"

namespace shared {

ChangeCount& SectionChanges() {
  static ChangeCount count;
  return count;
}

}  // namespace shared
