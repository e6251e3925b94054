// The JSON-RPC envelope and the params of "setSettings". Oracles: a request
// that decodes writes back as a request that decodes to the same method, id
// and params (the written text a fixpoint); params that decode and pass the
// declared rules write, and the written form decodes and writes again to the
// same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "dto/Settings.hpp"
#include "dto/Validate.hpp"
#include "helpers/Json.hpp"
#include "rpc/Request.hpp"

namespace json = helpers::json;
using fuzzsupport::Require;

namespace {

std::string Written(const rpc::Request& r) {
  auto text = json::Encode(r);
  Require(text.Ok(), "decoded request not writable: " + (text.Ok() ? std::string() : text.Err().Text()));
  return *text;
}

std::string ParamsText(const rpc::Request& r) {
  if (!r.Params) return "<none>";
  json::Writer w;
  WriteValue(w, *r.Params);
  return *w.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Quiet();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = rpc::DecodeRequest(body);
  if (!req) return 0;

  const std::string once = Written(*req);
  auto again = rpc::DecodeRequest(once);
  Require(again.Ok(), "written request does not decode: " + once);
  Require(again->Method == req->Method && again->ID == req->ID && ParamsText(*again) == ParamsText(*req),
          "written request decodes differently: " + once);
  Require(Written(*again) == once, "writing a request is not a fixpoint: " + once);

  if (!req->Params) return 0;
  dto::SettingsPost post;
  if (dto::Decode(*req->Params, post)) return 0;
  if (dto::CheckFields(dto::SettingsPostRules(post))) return 0;
  auto text = json::Encode(post);
  Require(text.Ok(), "setSettings params not writable: " + (text.Ok() ? std::string() : text.Err().Text()));
  dto::SettingsPost second;
  const helpers::Error e = json::DecodeText(*text, second);
  Require(!e, "written params do not decode: " + e.Text());
  Require(!dto::CheckFields(dto::SettingsPostRules(second)), "written params break the rules: " + *text);
  auto twice = json::Encode(second);
  Require(twice.Ok() && *twice == *text, "params not a fixpoint: " + *text);
  return 0;
}
