/*
 * Reads and writes the plotting section and its four kinds of sub-record as JSON, and builds its
 * field-rule table. Every Decode chains ObjectReader::Get calls and returns the reader's error.
 * The matching WriteValue writes the same keys in the same order. PlotSettings reuses
 * PlotConfiguration for four of its plots. PlotSettingsRules adds checks only for the sub-records
 * that are present, and Settings.cpp nests them under "plotting".
 */
#include "dto/PlotSettings.hpp"

namespace dto {

helpers::Error Decode(const helpers::json::Value& v, PlotConfiguration& out) {
  helpers::json::ObjectReader r(v, "dto.PlotConfiguration");
  r.Get("ylog", out.YLog)
      .Get("yscales_auto", out.YscalesAuto)
      .Get("yscales_min", out.YscalesMin)
      .Get("yscales_max", out.YscalesMax)
      .Get("x_grid", out.XGrid)
      .Get("y_grid", out.YGrid)
      .Get("time_window", out.TimeWindow);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, ColorMapSettings& out) {
  helpers::json::ObjectReader r(v, "dto.ColorMapSettings");
  r.Get("ymax", out.YMax).Get("colormapStyle", out.ColormapStyle);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, CameraPlotSettings& out) {
  helpers::json::ObjectReader r(v, "dto.CameraPlotSettings");
  // "map" is a two-level optional, so it is read into a plain optional first. The outer level is
  // set only when the reader produced a map; otherwise out.Map keeps its previous value.
  std::optional<CameraMap> map;
  r.Get("aspectRatio", out.AspectRatio)
      .Get("custom", out.Custom)
      .Get("cols", out.Cols)
      .Get("rows", out.Rows)
      .Get("map", map);
  // Moving the filled optional in sets both levels. A decoded map is never in the "given, but
  // none" state.
  if (map) out.Map.emplace(std::move(map));
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, TemperaturePlotSettings& out) {
  helpers::json::ObjectReader r(v, "dto.TemperaturePlotSettings");
  r.Get("yscales_auto_voltage", out.YscalesAutoVoltage)
      .Get("yscales_min_voltage", out.YscalesMinVoltage)
      .Get("yscales_max_voltage", out.YscalesMaxVoltage)
      .Get("yscales_auto_temp", out.YscalesAutoTemp)
      .Get("yscales_min_temp", out.YscalesMinTemp)
      .Get("yscales_max_temp", out.YscalesMaxTemp)
      .Get("time_window", out.TimeWindow);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, PlotSettings& out) {
  helpers::json::ObjectReader r(v, "dto.PlotSettings");
  r.Get("high_performance_mode", out.HighPerformanceMode)
      .Get("normalized", out.Normalized)
      .Get("legend_enabled", out.LegendEnabled)
      .Get("HomeCountsLine", out.HomeCountsLine)
      .Get("HomeCountsBar", out.HomeCountsBar)
      .Get("IVCounts", out.IVCounts)
      .Get("IVVoltage", out.IVVoltage)
      .Get("HomeWaterfall", out.HomeWaterfall)
      .Get("CameraPlot", out.CameraPlot)
      .Get("temperaturePlotSettings", out.TemperaturePlotSettings);
  return r.Err();
}

void WriteValue(helpers::json::Writer& w, const PlotConfiguration& v) {
  w.BeginObject();
  w.Member("ylog", v.YLog);
  w.Member("yscales_auto", v.YscalesAuto);
  w.Member("yscales_min", v.YscalesMin);
  w.Member("yscales_max", v.YscalesMax);
  w.Member("x_grid", v.XGrid);
  w.Member("y_grid", v.YGrid);
  w.Member("time_window", v.TimeWindow);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const ColorMapSettings& v) {
  w.BeginObject();
  w.Member("ymax", v.YMax);
  w.Member("colormapStyle", v.ColormapStyle);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const CameraPlotSettings& v) {
  w.BeginObject();
  w.Member("aspectRatio", v.AspectRatio);
  w.Member("custom", v.Custom);
  w.Member("cols", v.Cols);
  w.Member("rows", v.Rows);
  // The outer level decides whether "map" appears at all. An empty inner level writes "map": null.
  // A filled map is written through its own overload.
  if (v.Map) {
    w.Key("map");
    if (*v.Map) {
      WriteValue(w, **v.Map);
    } else {
      w.Null();
    }
  }
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const TemperaturePlotSettings& v) {
  w.BeginObject();
  w.Member("yscales_auto_voltage", v.YscalesAutoVoltage);
  w.Member("yscales_min_voltage", v.YscalesMinVoltage);
  w.Member("yscales_max_voltage", v.YscalesMaxVoltage);
  w.Member("yscales_auto_temp", v.YscalesAutoTemp);
  w.Member("yscales_min_temp", v.YscalesMinTemp);
  w.Member("yscales_max_temp", v.YscalesMaxTemp);
  w.Member("time_window", v.TimeWindow);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const PlotSettings& v) {
  w.BeginObject();
  w.Member("high_performance_mode", v.HighPerformanceMode);
  w.Member("normalized", v.Normalized);
  w.Member("legend_enabled", v.LegendEnabled);
  w.Member("HomeCountsLine", v.HomeCountsLine);
  w.Member("HomeCountsBar", v.HomeCountsBar);
  w.Member("IVCounts", v.IVCounts);
  w.Member("IVVoltage", v.IVVoltage);
  w.Member("HomeWaterfall", v.HomeWaterfall);
  w.Member("CameraPlot", v.CameraPlot);
  w.Member("temperaturePlotSettings", v.TemperaturePlotSettings);
  w.EndObject();
}

std::vector<FieldCheck> PlotSettingsRules(const PlotSettings& v) {
  // The table starts empty. A PlotSettings with neither CameraPlot nor temperaturePlotSettings
  // yields no checks at all.
  std::vector<FieldCheck> table;
  if (v.CameraPlot) {
    AppendNested(table, true, "CameraPlot",
                 {
                     {"cols", FieldOf(v.CameraPlot->Cols), "required,gte=1"},
                     {"rows", FieldOf(v.CameraPlot->Rows), "required,gte=1"},
                 });
  }
  if (v.TemperaturePlotSettings) {
    AppendNested(
        table, true, "temperaturePlotSettings",
        {{"time_window", FieldOf(v.TemperaturePlotSettings->TimeWindow), "omitempty,oneof=1h 8h day 3days max"}});
  }
  return table;
}

}  // namespace dto
