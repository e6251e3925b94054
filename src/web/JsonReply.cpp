/*
 * Builds a one-member JSON object with the writer and sends it through Respond, falling back to
 * "{}" when Finish yields nothing.
 */
#include "web/JsonReply.hpp"

#include "helpers/Json.hpp"
#include "web/HttpServer.hpp"

namespace web {

void RespondMember(Context& c, unsigned status, std::string_view key, std::string_view text) {
  helpers::json::Writer w;
  w.BeginObject();
  w.Key(key);
  w.String(text);
  w.EndObject();
  auto body = w.Finish();
  c.Respond(status, "application/json", body ? *body : std::string("{}"));
}

}  // namespace web
