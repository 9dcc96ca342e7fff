/*
 * Turns a PerfMonitor snapshot and the settings into the performance overlay's list of PerfItem
 * entries without drawing anything. A local Builder appends headers, rows, coloured rows, texts
 * and plots in display order. BuildPerfItems picks what to show from the overlay mode: nothing for
 * Off, one line of chained texts for Minimal, and sections for the other modes, with extra rows in
 * Full and Graphs and plots in Graphs only. Every formatted value goes through Cut, and outside
 * strings go through DisplayText first, so each value has a bounded length and holds valid UTF-8.
 * The colour thresholds come from LevelColor, and PlaceCorner gives the corner anchor the drawing
 * code uses.
 */
#include "client/overlay/perf_overlay.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "client/controllers/usboc_client.h"
#include "client/overlay/display_text.h"
#include "client/settings/presets.h"

namespace orvane {
namespace {

// printf into a buffer of `room` bytes, cut to it as the overlay's fixed buffers cut, then made
// valid UTF-8 (a cut may split a character).
__attribute__((format(printf, 2, 3))) std::string Cut(std::size_t room, const char* format, ...) {
  std::string buffer(room, '\0');
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer.data(), room, format, args);
  va_end(args);
  // vsnprintf writes at most room - 1 characters plus a terminator, so the string is trimmed back
  // to the terminator. For example, room 64 and "%.0f FPS" with 144.2 leaves "144 FPS" (7 bytes)
  // instead of 64 bytes with trailing zeros.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return DisplayText(buffer, room);
}

// Outside texts as format arguments.
std::string Safe(const std::string& text) { return DisplayText(text, 120); }

// The label and value are taken by value and moved in, so callers can pass temporaries or literals
// without an extra copy.
PerfItem Item(PerfItem::Kind kind, std::string label, std::string value = {}) {
  PerfItem item;
  item.kind = kind;
  item.label = std::move(label);
  item.value = std::move(value);
  return item;
}

// Collects items in the order they are added, which is the order they are drawn. BuildPerfItems
// moves `items` out when it returns.
class Builder {
 public:
  std::vector<PerfItem> items;

  void Header(const char* title) { items.push_back(Item(PerfItem::Kind::Header, title)); }
  void Row(const char* label, std::string value) {
    items.push_back(Item(PerfItem::Kind::Row, label, std::move(value)));
  }
  void Colored(const char* label, Rgba colour, std::string value) {
    PerfItem item = Item(PerfItem::Kind::Row, label, std::move(value));
    item.coloured = true;
    item.colour = colour;
    items.push_back(std::move(item));
  }
  void Text(std::string value, bool sameLine, const Rgba* colour = nullptr) {
    PerfItem item = Item(PerfItem::Kind::Text, {}, std::move(value));
    item.sameLine = sameLine;
    // The comma operator sets both fields under the one condition; without a colour the item keeps
    // the default text colour.
    if (colour != nullptr) item.coloured = true, item.colour = *colour;
    items.push_back(std::move(item));
  }
  void Plot(const char* id, std::vector<float> values, std::string overlay, float max) {
    PerfItem item = Item(PerfItem::Kind::Plot, id, std::move(overlay));
    item.plot = std::move(values);
    item.plotMax = max;
    items.push_back(std::move(item));
  }
};

// Reads the last `count` entries of the ring buffer that end just before writeIndex, oldest first.
// Example: size 4, count 2, writeIndex 2 gives start (2+4-2)%4 = 0, so values[0], values[1]. With
// size 4 and count 6, count is capped at 4 and the start is writeIndex itself, the oldest slot.
std::vector<float> InTimeOrder(const PerfMonitor::History& h) {
  std::vector<float> out;
  const std::size_t size = h.values.size();
  if (size == 0) return out;
  const std::uint64_t count = std::min<std::uint64_t>(h.count, size);
  std::uint64_t i = (h.writeIndex + size - count % size) % size;
  for (std::uint64_t n = 0; n < count; ++n, i = (i + 1) % size) out.push_back(h.values[i]);
  return out;
}

// Adds nothing with fewer than two samples, since a line needs two points. `format` must take
// three doubles: last, min and max. The top of the plot is 15% above the peak but never below
// `floor`. Example: max 60 fps with floor 30 gives 69; max 20 gives 30.
void PlotHistory(Builder& b, const char* id, const PerfMonitor::History& h, const char* format, float floor) {
  if (h.count < 2) return;
  float min = 0, max = 0;
  h.MinMax(min, max);
  std::string overlay = Cut(96, format, static_cast<double>(h.Last()), static_cast<double>(min),
                            static_cast<double>(max));
  b.Plot(id, InTimeOrder(h), std::move(overlay), std::max(floor, 1.15f * max));
}

Rgba ZeroGreenElseYellow(bool zero) { return zero ? kPerfGreen : kPerfYellow; }

}  // namespace

// Thresholds are inclusive and rise toward `bad`. For metrics where higher is better, callers
// negate the value and both thresholds.
Rgba LevelColor(float value, float warn, float bad) {
  if (value >= bad) return kPerfRed;
  if (value >= warn) return kPerfYellow;
  return kPerfGreen;
}

// The pivot says which edge of the window sits on the point: (1,0) puts the window's top-right
// corner there. Any corner value not listed falls to the top-left placement.
CornerPlacement PlaceCorner(OverlayCorner corner, float x, float y, float w, float h) {
  constexpr float kMargin = 12;
  switch (corner) {
    case OverlayCorner::TopRight: return {x + w - kMargin, y + kMargin, 1, 0};
    case OverlayCorner::BottomLeft: return {x + kMargin, y + h - kMargin, 0, 1};
    case OverlayCorner::BottomRight: return {x + w - kMargin, y + h - kMargin, 1, 1};
    default: return {x + kMargin, y + kMargin, 0, 0};
  }
}

// Indexes by the raw enum value, so the table order must match the upscaler enum. Values outside
// 0..7 give "?".
const char* UpscalerLabel(std::int32_t mode) {
  static const char* const kNames[] = {"Off", "RTX Video Super Resolution", "ML Stream SR", "Maxine VSR",
                                       "FSR 1", "NIS", "Vendor HW scaler", "Lanczos"};
  return mode >= 0 && mode < 8 ? kNames[mode] : "?";
}

// Same scheme as UpscalerLabel, with six entries (0..5).
const char* FrameGenLabel(std::int32_t mode) {
  static const char* const kNames[] = {"Off", "Optical flow interpolation", "NVIDIA Optical Flow FRUC",
                                       "RIFE (TensorRT)", "RIFE (DirectML)", "Optical flow extrapolation"};
  return mode >= 0 && mode < 6 ? kNames[mode] : "?";
}

std::vector<PerfItem> BuildPerfItems(const PerfMonitor& m, const Settings& settings) {
  const PerfSettings& perf = settings.perf;
  Builder b;
  // Off returns an empty list, which DrawPerfOverlay also treats as no window.
  if (perf.mode == PerfOverlayMode::Off) return {};
  // Any mode other than Off, Minimal, Full and Graphs shows only the sections' basic rows.
  const bool full = perf.mode == PerfOverlayMode::Full || perf.mode == PerfOverlayMode::Graphs;
  bool anyStage = false;
  for (bool present : m.stagePresent) anyStage = anyStage || present;
  // A latency figure exists when there is a measured end-to-end value or when at least one
  // pipeline stage has reported.
  const bool latencyAvailable = m.measuredLatencyMs >= 0 || anyStage;
  const float latency = m.ClientLatency();
  const Rgba latencyColour = LevelColor(latency, perf.latencyWarnMs, perf.latencyBadMs);
  const double lat = latency;

  // Minimal builds one line: the first text starts it and every later one passes sameLine.
  if (perf.mode == PerfOverlayMode::Minimal) {
    b.Text(Cut(64, "%.0f FPS", static_cast<double>(m.displayedFps)), false);
    if (latencyAvailable) {
      b.Text(Cut(64, "| %.1f ms", lat), true, &latencyColour);
    } else {
      b.Text("| -- ms", true, &kPerfGrey);
    }
    if (m.statsValid) {
      b.Text(Cut(64, "| ping %.0f ms", static_cast<double>(m.pingMs)), true);
      const Rgba loss = LevelColor(m.packetLossPct, 0.5f, 2.0f);
      b.Text(Cut(64, "| loss %.1f%%", static_cast<double>(m.packetLossPct)), true, &loss);
    } else {
      b.Text(m.video.valid ? "| net --" : "| not connected", true, &kPerfGrey);
    }
    return std::move(b.items);
  }

  b.Header("FPS & frame timing");
  b.Row("Displayed FPS", Cut(128, "%.1f", static_cast<double>(m.displayedFps)));
  if (settings.post.frameGen != FrameGenMode::Off) {
    b.Row("  of which generated", Cut(128, "%.1f", static_cast<double>(m.generatedFps)));
  }
  if (m.video.valid) {
    b.Row("Stream / decoded FPS",
          Cut(128, "%.1f / %.1f", static_cast<double>(m.video.streamFps), static_cast<double>(m.video.decodedFps)));
  }
  b.Row("Frame time (avg)", Cut(128, "%.2f ms", static_cast<double>(m.avgFrameTimeMs)));
  if (full) {
    b.Row("1% / 0.1% low", Cut(128, "%.1f / %.1f FPS", static_cast<double>(m.low1Fps), static_cast<double>(m.low01Fps)));
    b.Colored("Hitches (>2.5x avg)", ZeroGreenElseYellow(m.hitches == 0), Cut(128, "%u", m.hitches));
    if (m.video.valid) {
      b.Colored("Frames skipped", ZeroGreenElseYellow(m.framesSkipped == 0),
                Cut(128, "%llu", static_cast<unsigned long long>(m.framesSkipped)));
    }
  }

  b.Header("Latency");
  if (latencyAvailable) {
    b.Colored(m.measuredLatencyMs >= 0 ? "Client latency (rx->screen)" : "Total client latency", latencyColour,
              Cut(128, "%.2f ms", lat));
  } else {
    b.Colored("Total client latency", kPerfGrey, "-- (no stream)");
  }
  if (m.statsValid) b.Row("Ping (RTT)", Cut(128, "%.1f ms", static_cast<double>(m.pingMs)));
  if (full) {
    for (int s = 0; s < kLatencyStageCount; ++s) {
      // The stage label is indented with two spaces under the Latency header. A stage without data
      // shows a grey "--" rather than zero.
      PerfItem item = Item(PerfItem::Kind::Row, Cut(48, "  %s", LatencyStageName(static_cast<LatencyStage>(s))));
      if (m.stagePresent[s]) {
        item.value = Cut(128, "%.2f ms", static_cast<double>(m.stageMs[s]));
      } else {
        item.value = "--";
        item.coloured = true;
        item.colour = kPerfGrey;
      }
      b.items.push_back(std::move(item));
    }
  }

  b.Header("Controller");
  const ControllerStatus& c = m.controller;
  if (c.connected) {
    b.Row("Device", Cut(128, "%s", Safe(c.name).c_str()));
    // The device is treated as a direct-report controller whenever its name contains "direct".
    // Direct controllers are labelled by report rate and get the extra timing rows.
    const bool direct = c.name.find("direct") != std::string::npos;
    const double rate = c.reportRateHz;
    // Negated so that a low rate is bad: 1000 Hz gives -1000, green; 300 Hz gives -300, yellow;
    // 150 Hz gives -150, red.
    b.Colored(direct ? "Report rate" : "Poll rate", LevelColor(-c.reportRateHz, -400.0f, -200.0f),
              Cut(128, "%.0f Hz (%.2f ms)", rate, rate > 0 ? 1000.0 / rate : 0.0));
    if (full) {
      b.Row("Max interval", Cut(128, "%.2f ms", static_cast<double>(c.largestIntervalMs)));
      if (direct) {
        b.Row("New samples", Cut(128, "%.0f Hz", static_cast<double>(c.newSampleRateHz)));
        b.Row("Updates sent", Cut(128, "%.0f /s", static_cast<double>(c.sentStateRateHz)));
        b.Row("Interval jitter", Cut(128, "%.2f ms", static_cast<double>(c.reportJitterMs)));
        b.Row("Report -> sent", Cut(128, "%.0f us", static_cast<double>(c.processingTimeUs)));
        const int health = usboc::RateHealth(c);
        // RateHealth values 3 and 4 are shown as unstable and 2 as overclocked; any other value
        // reads as stock.
        if (health == 3 || health == 4) {
          b.Colored("Rate health", kPerfRed, "unstable");
        } else {
          b.Colored("Rate health", kPerfGreen, health == 2 ? "overclocked" : "stock");
        }
      }
    }
  } else {
    b.Text("no controller", false, &kPerfGrey);
  }

  b.Header("Network");
  if (m.statsValid) {
    b.Row("Bitrate (now / avg)", Cut(128, "%.1f / %.1f Mbps", static_cast<double>(m.bitrateNowMbps),
                                     static_cast<double>(m.bitrateAvgMbps)));
    b.Colored("Packet loss", LevelColor(m.packetLossPct, 0.5f, 2.0f),
              Cut(128, "%.2f %%", static_cast<double>(m.packetLossPct)));
    b.Colored("Jitter", LevelColor(m.jitterMs, 2.0f, 5.0f), Cut(128, "%.2f ms", static_cast<double>(m.jitterMs)));
    if (full) {
      b.Row("FEC recoveries", Cut(128, "%u", m.fecRecoveries));
      b.Row("Recovery frames req.", Cut(128, "%u", m.recoveryFramesRequested));
      b.Row("Connection", Cut(128, "%s%s", m.localNetwork ? "LAN" : "Internet", m.wifiSignal >= 0 ? " (Wi-Fi)" : ""));
      if (m.wifiSignal >= 0) {
        // Converted to a shortfall from 100 so higher signal is better: 60% signal gives 40,
        // yellow; 40% gives 60, red.
        b.Colored("Wi-Fi signal", LevelColor(static_cast<float>(100 - m.wifiSignal), 30.0f, 50.0f),
                  Cut(128, "%d %%", m.wifiSignal));
      }
    }
  } else {
    b.Text(m.video.valid ? "waiting for stats..." : "not connected", false, &kPerfGrey);
  }

  b.Header("Video");
  if (m.video.valid) {
    b.Row("Console", Cut(128, "%s", Safe(m.video.console).c_str()));
    b.Row("Codec", Cut(128, "%s%s", Safe(m.video.codec).c_str(), m.video.hdr ? " HDR" : ""));
    if (!m.video.decoder.empty()) b.Row("Decoder", Cut(128, "%s", Safe(m.video.decoder).c_str()));
  }
  // Until a decoded frame gives a size, only the output size is shown.
  if (m.video.width > 0 && m.video.height > 0) {
    b.Row("Resolution", Cut(128, "%ux%u -> %ux%u", m.video.width, m.video.height, m.outputWidth, m.outputHeight));
  } else {
    b.Row("Resolution", Cut(128, "no picture yet -> %ux%u", m.outputWidth, m.outputHeight));
  }
  b.Row("Mode", std::string(PresetDisplayName(settings.preset)));
  if (m.picture.valid) {
    if (m.picture.compareRaw) b.Colored("A/B compare", kPerfYellow, "raw stream (all processing off)");
    b.Row("Upscaler", Cut(128, "%s", Safe(m.picture.upscaler).c_str()));
    b.Row("Cleanup / sharpen",
          Cut(128, "%s / %s", Safe(m.picture.cleanup).c_str(), Safe(m.picture.sharpening).c_str()));
    b.Row("HDR", Cut(128, "%s", Safe(m.picture.hdrPath).c_str()));
    b.Row("Frame generation", Cut(128, "%s", Safe(m.picture.frameGen).c_str()));
    // The notice has no Cut here, so its length depends only on DisplayText's default.
    if (!m.picture.notice.empty()) b.Text(DisplayText(m.picture.notice), false, &kPerfYellow);
  } else {
    b.Row("Upscaler", UpscalerLabel(static_cast<std::int32_t>(settings.post.upscaler)));
    b.Row("Frame generation", FrameGenLabel(static_cast<std::int32_t>(settings.post.frameGen)));
  }

  if (full) {
    b.Header("Display path");
    if (m.composed) {
      b.Colored("Present mode", kPerfYellow, "Composed (adds latency)");
    } else {
      b.Colored("Present mode", kPerfGreen, "Independent flip");
    }
    // Coloured by the tearing state; the variable-refresh state has no measurement behind it.
    b.Colored("Tearing / VRR", m.tearingOn ? kPerfGreen : kPerfYellow,
              Cut(128, "%s / %s", m.tearingOn ? "on" : (m.tearingSupported ? "off" : "unsupported"),
                  m.vrrActive ? "active" : "unknown"));
    // A null lowLatencyText gives an empty value rather than passing null to %s.
    b.Row("Low-latency SDK", Cut(128, "%s", m.lowLatencyText != nullptr ? m.lowLatencyText : ""));
    b.Header("Hardware");
    b.Row("GPU", Cut(128, "%s", Safe(m.gpuName).c_str()));
  }

  // Skipped until two frame gaps exist, so a plot always has a line.
  if (perf.mode == PerfOverlayMode::Graphs && m.gapCount >= 2) {
    b.Header("Graphs (last 60 s)");
    const std::size_t ring = m.frameGaps.size();
    const std::uint64_t count = std::min<std::uint64_t>(m.gapCount, ring);
    const std::uint64_t shown = std::min<std::uint64_t>(count, 400);
    std::vector<float> gaps;
    gaps.reserve(shown);
    // Starts at the oldest stored gap, then skips to the newest 400. Example: ring 1000, gapCount
    // 5000, gapWriteIndex 300 gives count 1000, shown 400, start (300+1000-0+600)%1000 = 900. That
    // reads slots 900..999 and then 0..299.
    std::uint64_t start = (m.gapWriteIndex + ring - count % ring + (count - shown)) % ring;
    for (std::uint64_t n = 0; n < shown; ++n) gaps.push_back(m.frameGaps[(start + n) % ring]);
    b.Plot("##ft", std::move(gaps), Cut(96, "frame time %.1f ms", static_cast<double>(m.avgFrameTimeMs)),
           std::max(1.0f, 3.0f * m.avgFrameTimeMs));
    PlotHistory(b, "##fps", m.fpsHistory, "fps %.0f  (min %.0f, max %.0f)", 30);
    if (latencyAvailable) {
      PlotHistory(b, "##lat", m.latencyHistory, "client latency %.1f ms  (%.1f - %.1f)", perf.latencyWarnMs);
    }
    if (m.statsValid) {
      PlotHistory(b, "##br", m.bitrateHistory, "bitrate %.1f Mbps  (%.1f - %.1f)", 5);
      PlotHistory(b, "##ping", m.pingHistory, "ping %.1f ms  (%.1f - %.1f)", 5);
      PlotHistory(b, "##loss", m.lossHistory, "packet loss %.2f%%  (%.2f - %.2f)", 1);
    }
  }
  return std::move(b.items);
}

}  // namespace orvane
