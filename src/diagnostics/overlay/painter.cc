/*
 * Paints onto an in-memory Cairo image and hands it out as RGBA bytes. Cairo remembers colour,
 * dashes, font and path between calls, so each drawing method sets afresh what it depends on.
 * `Fill`, `Line` and `Text` use the coordinates of the layer they are called in; `Layer` changes
 * position, scale and clipping for the length of its callback and then restores them, so layers
 * can be nested.
 */
#include "diagnostics/overlay/painter.h"

#include <cairo.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <numbers>
#include <span>

namespace diagnostics {
namespace {

constexpr const char* kChineseFamilies[] = {"Noto Sans CJK SC", "WenQuanYi Micro Hei"};

void SetColour(cairo_t* cairo, Colour colour) {
  cairo_set_source_rgba(cairo, colour.red, colour.green, colour.blue, colour.alpha);
}

// Cairo stops drawing for good once it has been given text that is not UTF-8.
std::string AsciiOnly(std::string text) {
  // Works byte by byte, so a character that takes three bytes in UTF-8 becomes three question
  // marks; control characters are replaced too.
  std::ranges::replace_if(
      text, [](unsigned char c) { return c < ' ' || c > '~'; }, '?');
  return text;
}

}  // namespace

Painter::Painter(int width, int height) {
  cairo_surface_t* const surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_ = cairo_create(surface);
  // The context holds its own reference to the surface, so giving up this one leaves
  // `cairo_destroy` to free both.
  cairo_surface_destroy(surface);
}

Painter::~Painter() { cairo_destroy(cairo_); }

void Painter::Fill(const Rect& rect, Colour colour, double corner_radius) {
  constexpr double kQuarter = std::numbers::pi / 2;
  // Its corners are the centres of the rounding arcs. A 25 by 15 button with radius 7 leaves 11 by
  // 1; the radius must not exceed half the shorter side, or the corners would change places. With
  // radius 0 the arcs shrink to the corners themselves.
  const Rect inner = rect.GrownBy(-corner_radius);
  const Point corners[] = {{inner.right(), inner.bottom()},
                           {inner.x, inner.bottom()},
                           {inner.x, inner.y},
                           {inner.right(), inner.y}};
  cairo_new_path(cairo_);
  // Cairo links each arc to the end of the one before with a straight line, which draws the sides.
  // The corners are listed clockwise from the bottom right to match angles that start at 0 and
  // turn clockwise, as y points down.
  for (double angle = 0; const Point corner : corners) {
    cairo_arc(cairo_, corner.x, corner.y, corner_radius, angle, angle + kQuarter);
    angle += kQuarter;
  }
  SetColour(cairo_, colour);
  cairo_fill(cairo_);
}

void Painter::Line(Point from, Point to, Colour colour, double width, bool dashed) {
  constexpr double kDashes[] = {3, 1};
  // A count of zero switches dashing off, which is needed because an earlier dashed line leaves
  // its pattern set.
  cairo_set_dash(cairo_, kDashes, dashed ? std::size(kDashes) : 0, 0);
  // Square caps add half the width at both ends, so the joints of a chart line have no notch. On
  // dashes of width 1 they would fill the one-pixel gaps.
  cairo_set_line_cap(cairo_, dashed ? CAIRO_LINE_CAP_BUTT : CAIRO_LINE_CAP_SQUARE);
  cairo_set_line_width(cairo_, width);
  cairo_new_path(cairo_);
  cairo_move_to(cairo_, from.x, from.y);
  cairo_line_to(cairo_, to.x, to.y);
  SetColour(cairo_, colour);
  cairo_stroke(cairo_);
}

void Painter::Text(const Title& title, const Rect& rect, const TextStyle& style) {
  const auto has_glyphs = [&](const char* family) { return ChooseFontFor(title.text, family); };
  std::string text = title.text;
  // Trying a family also selects it, and the search stops at the first one with all the glyphs, so
  // that font is in place for drawing. If none fits, the text is replaced by its meaning; a title
  // without a meaning goes straight to the style's own font.
  if (title.meaning.empty() || std::ranges::none_of(kChineseFamilies, has_glyphs)) {
    text = AsciiOnly(title.meaning.empty() ? title.text : title.meaning);
    ChooseFontFor(text, style.family);
  }

  cairo_text_extents_t extents;
  cairo_set_font_size(cairo_, style.size);
  cairo_text_extents(cairo_, text.c_str(), &extents);
  // Text that is too wide gets a smaller whole size: 14 with an advance of 200 in a width of 160
  // becomes floor(11.2) = 11. It is then measured again, because the alignment below uses the
  // advance.
  if (extents.x_advance > rect.width && rect.width >= 1) {
    cairo_set_font_size(cairo_,
                        std::max(1.0, std::floor(style.size * rect.width / extents.x_advance)));
    cairo_text_extents(cairo_, text.c_str(), &extents);
  }
  cairo_font_extents_t font;
  cairo_font_extents(cairo_, &font);
  // The alignment's number counts halves of the spare width: 0 adds nothing, 1 centres the text
  // and 2 moves it to the right edge.
  const double spare = (rect.width - extents.x_advance) * static_cast<int>(style.align) / 2;
  // Cairo places text by its baseline. With an ascent of 12 and a descent of 4 the baseline goes 4
  // below the centre, so the text spans 8 on either side.
  cairo_move_to(cairo_, rect.x + spare, rect.centre().y + (font.ascent - font.descent) / 2);
  SetColour(cairo_, style.colour);
  cairo_show_text(cairo_, text.c_str());
}

// Returns whether the font has a glyph for every character.
bool Painter::ChooseFontFor(const std::string& text, const char* family) {
  cairo_select_font_face(cairo_, family, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_glyph_t* glyphs = nullptr;
  int count = 0;
  cairo_scaled_font_text_to_glyphs(cairo_get_scaled_font(cairo_), 0, 0, text.c_str(), -1, &glyphs,
                                   &count, nullptr, nullptr, nullptr);
  // Index 0 is the glyph that fonts show for a character they lack.
  const bool complete =
      std::ranges::count(std::span(glyphs, count), 0UL, &cairo_glyph_t::index) == 0;
  cairo_glyph_free(glyphs);
  return complete;
}

void Painter::Layer(const Rect& frame, const std::function<void()>& draw, double alpha,
                    double scale) {
  constexpr double kSmallestScale = 0.01;  // Zero would be an error to Cairo.
  if (scale < kSmallestScale) return;
  cairo_save(cairo_);
  // Scales about the frame's centre, while the callback still draws from (0, 0). For the frame
  // {100, 100, 200, 240} at scale 0.5, that corner lands at (150, 160).
  cairo_translate(cairo_, frame.centre().x, frame.centre().y);
  cairo_scale(cairo_, scale, scale);
  cairo_translate(cairo_, -frame.width / 2, -frame.height / 2);
  cairo_new_path(cairo_);
  cairo_rectangle(cairo_, 0, 0, frame.width, frame.height);
  cairo_clip(cairo_);
  // The callback's drawing is collected first and faded as a whole; fading each shape separately
  // would let the ones beneath show through.
  if (alpha < 1) cairo_push_group(cairo_);
  draw();
  if (alpha < 1) {
    cairo_pop_group_to_source(cairo_);
    cairo_paint_with_alpha(cairo_, alpha);
  }
  cairo_restore(cairo_);
}

std::vector<uint8_t> Painter::Rgba() const {
  cairo_surface_t* const surface = cairo_get_target(cairo_);
  // Cairo may hold back drawing, so it has to be flushed before the pixels are read directly.
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  // Starting with a `size_t` keeps the whole product out of `int`, where a large picture could
  // overflow.
  std::vector<uint8_t> rgba(size_t{4} * width * height);
  // libyuv names formats by word, so on a little-endian machine its ABGR is the byte order R, G,
  // B, A. The source rows may be padded, hence the separate stride; the result is packed tightly.
  libyuv::ARGBToABGR(cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface),
                     rgba.data(), 4 * width, width, height);
  // Cairo stores colours multiplied by alpha, and this divides them again, in place:
  // half-transparent white goes from 128, 128, 128, 128 to 255, 255, 255, 128.
  libyuv::ARGBUnattenuate(rgba.data(), 4 * width, rgba.data(), 4 * width, width, height);
  return rgba;
}

}  // namespace diagnostics
