// The camera map as uploaded: a JSON object from tile number to channel rank.
// Oracles: a map that does not load leaves the stored map as it was; a map
// that loads is downloaded as a text that loads again to the same map and
// downloads again to the same text; the camera form that carries it in the
// settings document reads back to the same map.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "dto/PlotSettings.hpp"
#include "helpers/Json.hpp"
#include "shared/PlotSettings.hpp"

using fuzzsupport::Require;

namespace {

const dto::CameraMap kBefore = {{1, 7}, {2, 3}};

std::optional<dto::CameraMap> MapOf(const shared::CameraPlotSettings& cam) {
  const dto::CameraPlotSettings cfg = cam.GetConfig();
  Require(cfg.Map.has_value(), "the camera form lacks its map member");
  return *cfg.Map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Quiet();
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  shared::CameraPlotSettings cam;
  cam.SetChannelNumber(12);
  {
    auto before = helpers::json::Encode(kBefore);
    Require(before.Ok() && !cam.LoadMap(*before), "the starting map");
  }
  if (cam.LoadMap(raw)) {
    Require(MapOf(cam) == kBefore, "a refused map changed the stored one");
    return 0;
  }
  const std::optional<dto::CameraMap> loaded = MapOf(cam);

  if (loaded && !loaded->empty()) {
    auto download = helpers::json::Encode(*loaded, true);
    Require(download.Ok(), "a loaded map cannot be downloaded");
    shared::CameraPlotSettings again;
    const helpers::Error e = again.LoadMap(*download);
    Require(!e, "the downloaded map does not load: " + e.Text());
    Require(MapOf(again) == loaded, "the downloaded map loads as another map");
    auto second = helpers::json::Encode(*MapOf(again), true);
    Require(second.Ok() && *second == *download, "downloading a loaded map is no fixpoint");
  }

  // Through the settings document's camera form.
  auto form = helpers::json::Encode(cam.GetConfig(), true);
  Require(form.Ok(), "the camera form is not writable");
  dto::CameraPlotSettings decoded;
  const helpers::Error e = helpers::json::DecodeText(*form, decoded);
  Require(!e, "the written camera form does not decode: " + e.Text());
  shared::CameraPlotSettings fromDoc;
  fromDoc.SetChannelNumber(12);
  const helpers::Error applied = fromDoc.ParseConfig(decoded);
  Require(!applied, "the written camera form is refused: " + applied.Text());
  // A null map is written as null, which reads as "not given": the map
  // already there (an empty one) stays.
  Require(MapOf(fromDoc) == (loaded ? loaded : std::optional<dto::CameraMap>(dto::CameraMap{})),
          "the camera form reads back with another map");
  return 0;
}
