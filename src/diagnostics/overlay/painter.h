#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics/overlay/geometry.h"

struct _cairo;

namespace diagnostics {

struct Colour {
  bool operator==(const Colour&) const = default;

  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
};

inline constexpr Colour kBlack = {0, 0, 0};
inline constexpr Colour kWhite = {1, 1, 1};
inline constexpr Colour kGrey = {0.5, 0.5, 0.5};
inline constexpr Colour kRed = {1, 0, 0};
inline constexpr Colour kGreen = {0, 1, 0};

struct Title {
  std::string text;
  std::string meaning = {};  // Drawn instead if no font has the glyphs of `text`.
};

enum class Align { kLeft, kCentre, kRight };

struct TextStyle {
  double size;
  Colour colour = kBlack;
  Align align = Align::kCentre;
  const char* family = "sans-serif";
};

// Draws into a picture that starts transparent. One thread at a time.
class Painter {
 public:
  Painter(int width, int height);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  void Fill(const Rect& rect, Colour colour, double corner_radius = 0);
  void Line(Point from, Point to, Colour colour, double width, bool dashed = false);
  // One line, centred vertically, and made smaller if it would not fit the width.
  void Text(const Title& title, const Rect& rect, const TextStyle& style);

  // Runs `draw` with the origin of `frame` as its own and clipped to it, then shows the result at
  // `alpha`, scaled about the frame's centre.
  void Layer(const Rect& frame, const std::function<void()>& draw, double alpha = 1,
             double scale = 1);

  // Rows without padding; alpha is not premultiplied.
  std::vector<uint8_t> Rgba() const;

 private:
  bool ChooseFontFor(const std::string& text, const char* family);

  _cairo* cairo_;
};

}  // namespace diagnostics
