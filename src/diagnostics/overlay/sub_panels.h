// The three full-width panels of the overlay. Positions are relative to the panel. Not thread-safe.

#pragma once

#include <array>
#include <deque>
#include <optional>
#include <string>

#include "diagnostics/overlay/debug_info.h"
#include "diagnostics/overlay/line_chart_view.h"

namespace diagnostics {

// Base of the panels: it keeps size and scroll offset, and draws background, clipped content,
// close button and then the panel's own buttons.
class SubPanel {
 public:
  virtual ~SubPanel() = default;

  virtual void Resize(double width, double height);
  // Moves with the right edge: in a panel 300 wide it spans 240 to 270.
  Rect close_button() const { return {width_ - 60, 30, 30, 30}; }
  // Anywhere but on the close button.
  virtual void Tap(Point /*at*/) {}
  // Scrolls.
  virtual void Drag(Point at, Point step);
  void Draw(Painter& painter) const;

 protected:
  static void DrawButton(Painter& painter, const Rect& frame, const std::string& title);

  // Must match the height that DrawContent really fills, since scroll() takes its limit from it.
  virtual double ContentHeight() const = 0;
  // With the top of the content at `top`; the painter clips it.
  virtual void DrawContent(Painter& painter, double top) const = 0;
  virtual void DrawButtons(Painter& /*painter*/) const {}

  Rect viewport() const;
  double scroll() const;
  void ScrollToEnd();

 private:
  double width_ = 0;
  double height_ = 0;
  double scroll_ = 0;  // May lie beyond the end.
};

// Shows lines of text in one style, one row for each line, without wrapping.
class TextPanel : public SubPanel {
 public:
  std::string text() const;

 protected:
  explicit TextPanel(TextStyle style) : style_(style) {}

  void Append(const std::string& text);
  // Append leaves no newline inside a line, which keeps one line to one row and ContentHeight
  // right.
  std::deque<std::string> lines_;

 private:
  double ContentHeight() const override;
  void DrawContent(Painter& painter, double top) const override;

  const TextStyle style_;
};

class NexoPushDebugLogView final : public TextPanel {
 public:
  // Counts lines, not entries: an entry with two newlines uses up three.
  static constexpr size_t kMaxLines = 1000;

  NexoPushDebugLogView();
  void addDebugLog(const std::string& entry);
  void clearData();
  void Tap(Point at) override;

 private:
  void DrawButtons(Painter& painter) const override;
};

class NexoPushDebugTextView final : public TextPanel {
 public:
  NexoPushDebugTextView();
  void updateData(const std::optional<NexoPushDebugInfo>& info);
};

class NexoPushDebugChartView final : public SubPanel {
 public:
  // Indexes charts_, so the order must be that of the constructor's list. kChartCount is the
  // array's size and no valid argument for chart().
  enum Chart { kPts, kVideoFps, kAudioFps, kVideoBitrate, kAudioBitrate, kChartCount };

  NexoPushDebugChartView();
  void updateData(const std::optional<NexoPushDebugInfo>& info);
  const NexoPushLineChartView& chart(Chart which) const { return charts_[which]; }

  void Resize(double width, double height) override;
  void Tap(Point at) override;
  void Drag(Point at, Point step) override;

 private:
  double ContentHeight() const override;
  void DrawContent(Painter& painter, double top) const override;
  void DrawButtons(Painter& painter) const override;

  std::array<NexoPushLineChartView, kChartCount> charts_;
  // Upper end of the PTS chart's range; it grows in steps and must stay in line with what that
  // chart was last given.
  double pts_max_value_;
  bool paused_ = false;
};

}  // namespace diagnostics
