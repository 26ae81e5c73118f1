// The app's visual tokens: one dark palette, three animation timings, the
// shadow levels and the type faces. Plain constants with no toolkit, so the
// rules that choose a colour are testable on their own; app/ui turns them into
// toolkit colours, fonts and styles.
#pragma once

#include <chrono>
#include <string_view>

namespace tolvane::TV {

// sRGB components as unit fractions.
struct Color {
  std::string_view name;
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  friend constexpr bool operator==(const Color& a, const Color& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
  }
};

constexpr Color rgb8(std::string_view name, int r, int g, int b) { return {name, r / 255.0, g / 255.0, b / 255.0, 1}; }

inline constexpr Color bg = rgb8("bg", 10, 12, 16);
inline constexpr Color panel = rgb8("panel", 16, 19, 26);
inline constexpr Color panel2 = rgb8("panel2", 21, 25, 35);
inline constexpr Color line{"line", 1, 1, 1, 0.08};
inline constexpr Color lineSoft{"lineSoft", 1, 1, 1, 0.05};
inline constexpr Color text = rgb8("text", 236, 238, 241);
inline constexpr Color text2 = rgb8("text2", 180, 185, 194);
inline constexpr Color text3 = rgb8("text3", 127, 133, 144);
inline constexpr Color text4 = rgb8("text4", 127, 133, 144);
inline constexpr Color silver1 = rgb8("silver1", 213, 220, 228);
inline constexpr Color silver2 = rgb8("silver2", 174, 181, 190);
inline constexpr Color silver3 = rgb8("silver3", 134, 142, 151);
inline constexpr Color blue = rgb8("blue", 92, 130, 255);
inline constexpr Color blueDeep = rgb8("blueDeep", 0, 74, 252);
inline constexpr Color positive = rgb8("positive", 126, 226, 168);
inline constexpr Color warning = rgb8("warning", 232, 193, 122);
// Given as unit fractions, not whole 8-bit steps.
inline constexpr Color negative{"negative", 0.93, 0.46, 0.46, 1};

constexpr Color withAlpha(Color color, double alpha) {
  color.alpha = alpha;
  return color;
}

// Ease-out animation timings.
namespace Motion {
inline constexpr std::chrono::milliseconds fast{120};
inline constexpr std::chrono::milliseconds base{180};
inline constexpr std::chrono::milliseconds slow{280};
}  // namespace Motion

// Shadows: black at `opacity`, blurred by `radius`, moved down by `offsetY`.
struct Elevation {
  enum class Level { sm, md, lg, overlay };
  double opacity;
  double radius;
  double offsetY;
};
constexpr Elevation elevation(Elevation::Level level) {
  switch (level) {
    case Elevation::Level::sm: return {0.35, 2, 1};
    case Elevation::Level::md: return {0.35, 8, 4};
    case Elevation::Level::lg: return {0.45, 18, 10};
    case Elevation::Level::overlay: return {0.55, 28, 18};
  }
  return {0.35, 2, 1};
}

// The two faces, by family name, and their weights.
enum class Face { text, mono };
enum class Weight { thin, regular, medium };
inline constexpr std::string_view kTextFamily = "Inter Tight";
inline constexpr std::string_view kMonoFamily = "JetBrains Mono";

// Badge tones: text colour, fill and border.
enum class BadgeTone { neutral, blue, positive, negative, warning };
struct BadgeLook {
  Color text;
  Color fill;
  Color border;
};
constexpr BadgeLook badgeLook(BadgeTone tone) {
  switch (tone) {
    case BadgeTone::neutral: return {text2, panel2, line};
    case BadgeTone::blue: return {blue, withAlpha(blue, 0.12), withAlpha(blue, 0.3)};
    case BadgeTone::positive: return {positive, withAlpha(positive, 0.12), withAlpha(positive, 0.3)};
    case BadgeTone::negative: return {negative, withAlpha(negative, 0.12), withAlpha(negative, 0.3)};
    case BadgeTone::warning: return {warning, withAlpha(warning, 0.12), withAlpha(warning, 0.3)};
  }
  return {text2, panel2, line};
}

// Toast kinds differ in their accent bar alone.
enum class ToastKind { info, success, error, warning };
constexpr Color toastAccent(ToastKind kind) {
  switch (kind) {
    case ToastKind::info: return blue;
    case ToastKind::success: return positive;
    case ToastKind::error: return negative;
    case ToastKind::warning: return TV::warning;
  }
  return blue;
}

}  // namespace tolvane::TV
