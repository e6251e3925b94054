#pragma once

#include <string_view>

namespace web {

class Context;

// Answers with a JSON object of one text member, written by the JSON writer
// so that any text (an echoed query value, a decoder's message) is escaped.
void RespondMember(Context& c, unsigned status, std::string_view key, std::string_view text);
// {"error": text}
inline void RespondError(Context& c, unsigned status, std::string_view text) {
  RespondMember(c, status, "error", text);
}

}  // namespace web
