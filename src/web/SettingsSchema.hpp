#pragma once

#include <string>

namespace web {

// A JSON Schema (draft 2020-12) of the settings read form ("getSettings"):
// every record it holds as a definition under "$defs", with its members by
// their JSON keys and JSON types, in declared order. Maps keyed by rank or
// microcontroller id are objects whose keys are decimal digits. Depends only
// on the shape of the form, never on current values; built once.
const std::string& SettingsSchema();

}  // namespace web
