/*
 * Builds the text of the built-in shaders by joining shared GLSL pieces into a vertex and a
 * fragment stage for each name. Pieces lean on names that others declare: kSource gives uSrc and
 * vCoord to the copy, blur and beauty bodies, a matrix gives toRgb() to a plane layout, and the
 * layout gives planes() to main(). GLSL wants a declaration before its use, so the order within a
 * Join matters. The two stages of a program must also agree on their varyings. Nothing is compiled
 * here, so a mistake in a piece shows only when a program that contains it is built.
 */
#include "render/gl/shader_sources.h"

#include <initializer_list>

namespace avcore {
namespace {

// A stage is put together from pieces, so that a formula is written once however many use it.
std::string Join(std::initializer_list<std::string_view> pieces) {
  // Nothing is put between pieces, so each must bring the line breaks it needs.
  std::string text;
  for (std::string_view piece : pieces) text += piece;
  return text;
}

// Fragment stages in GLSL ES have no default precision for float, so one of these must precede any
// float declared without its own qualifier. Vertex stages default to highp.
constexpr char kHigh[] = "precision highp float;\n";
constexpr char kMedium[] = "precision mediump float;\n";

// ---- Placing and copying ----

constexpr char kQuadVertex[] = R"(
attribute vec2 aPos;
varying vec2 vCoord;
void main() {
  gl_Position = vec4(aPos * 2.0 - 1.0, 0.0, 1.0);
  vCoord = aPos;
})";

// Has no main(), so that a program can add its own and do more after transform().
constexpr char kTransform[] = R"(
attribute vec3 aVtx;
attribute vec2 aPos;
uniform mat4 uProjMat;
uniform mat4 uTxtMat;
varying vec2 vCoord;
void transform() {
  gl_Position = uProjMat * vec4(aVtx, 1.0);
  vCoord = (uTxtMat * vec4(aPos, 0.0, 1.0)).xy;
}
)";

constexpr char kSource[] = R"(
uniform sampler2D uSrc;
varying vec2 vCoord;
)";

constexpr char kCopy[] = "void main() { gl_FragColor = texture2D(uSrc, vCoord); }";
constexpr char kSwap[] = "void main() { gl_FragColor = texture2D(uSrc, vCoord).bgra; }";

// Only alpha is scaled, so the colour suits blending by source alpha, not premultiplied blending.
constexpr char kAlpha[] = R"(
uniform float uAlpha;
void main() {
  vec4 colour = texture2D(uSrc, vCoord);
  gl_FragColor = vec4(colour.rgb, colour.a * uAlpha);
})";

// ---- YUV to RGB: each matrix defines toRgb(), with U and V centred at 0 ----

constexpr char kMatrixBt601[] = R"(
vec3 toRgb(float y, float u, float v) {
  return vec3(y + 1.4022 * v, y - 0.343 * u - 0.7145 * v, y + 1.771 * u);
}
)";

constexpr char kMatrixBt709[] = R"(
vec3 toRgb(float y, float u, float v) {
  return vec3(y + 1.57481 * v, y - 0.18732 * u - 0.46813 * v, y + 1.8556 * u);
}
)";

constexpr char kMatrixBt601Rounded[] = R"(
vec3 toRgb(float y, float u, float v) {
  return vec3(y + 1.4 * v, y - 0.343 * u - 0.711 * v, y + 1.765 * u);
}
)";

// Luma here runs from 16 to 235 of 255. 16/255 is 0.062745 and becomes 0; 235/255 is 0.9216 and
// becomes 0.8588 * 1.164, or about 1. The other matrices take luma as it is.
constexpr char kMatrixVideoRange[] = R"(
vec3 toRgb(float y, float u, float v) {
  y = (y - 0.062745) * 1.164;
  return vec3(y + 1.596 * v, y - 0.391 * u - 0.813 * v, y + 2.018 * u);
}
)";

// Each plane layout defines planes(), the colour at a coordinate.
constexpr char kThreePlanes[] = R"(
uniform sampler2D uTxtY;
uniform sampler2D uTxtU;
uniform sampler2D uTxtV;
vec3 planes(vec2 at) {
  return toRgb(texture2D(uTxtY, at).r, texture2D(uTxtU, at).r - 0.5, texture2D(uTxtV, at).r - 0.5);
}
)";

// The first byte of a chroma pair arrives as luminance (r), the second as alpha.
std::string TwoPlanes(std::string_view u_then_v) {
  // The swizzle is pasted straight after the dot of the texture read, U's letter first. With "ar",
  // U is the second byte and V the first; with "ra" it is the other way round. The 0.5 comes off
  // both.
  return Join({R"(
uniform sampler2D uTxtY;
uniform sampler2D uTxtUV;
vec3 planes(vec2 at) {
  vec2 uv = texture2D(uTxtUV, at).)",
               u_then_v, R"( - 0.5;
  return toRgb(texture2D(uTxtY, at).r, uv.x, uv.y);
}
)"});
}

std::string YuvFragment(std::string_view matrix, std::string_view planes) {
  // The matrix goes before the planes because planes() calls toRgb().
  return Join({kMedium, matrix, planes, R"(
varying vec2 vCoord;
void main() { gl_FragColor = vec4(planes(vCoord), 1.0); })"});
}

// ---- Merging YUV planes into a picture ----

constexpr char kMergeVertex[] = R"(
varying vec2 vPlaneCoord;
void main() {
  transform();
  vPlaneCoord = vec2(vCoord.x, 1.0 - vCoord.y);
})";

// `formula` may use s (the picture), c (the planes' colour) and m (the mask plane).
std::string MergeFragment(std::string_view formula) {
  // The formula is pasted as the colour argument of vec4(), so it must be a single vec3
  // expression, with commas only inside its own brackets. Alpha stays the picture's. In "s * (1.0
  // - m) + c", a mask of 1 removes the picture and leaves c, and a mask of 0 adds c to it.
  return Join({kMedium, kSource, kMatrixBt709, kThreePlanes, R"(
uniform sampler2D uTxtY1;
varying vec2 vPlaneCoord;
void main() {
  vec4 source = texture2D(uSrc, vCoord);
  vec3 s = source.rgb;
  vec3 c = planes(vPlaneCoord);
  float m = texture2D(uTxtY1, vPlaneCoord).r;
  gl_FragColor = vec4()",
               formula, ", source.a);\n}"});
}

// ---- RGB to YUV: one output pixel packs the values of several input pixels ----

// `offsets` give each tap as "x, y" in terms of w, the width of a texel, and h, the row offset.
std::string TapsVertex(std::initializer_list<std::string_view> offsets) {
  // The number of offsets sizes vTap, and the fragment stage must declare the same size: four for
  // PlaneFragment, two for kChromaPairs. Here aVtx is already in clip space, with no matrix
  // applied.
  std::string text = Join({R"(
attribute vec2 aVtx;
attribute vec2 aPos;
uniform float uImageWidth;
varying vec2 vTap[)",
                           std::to_string(offsets.size()), R"(];
void main() {
  gl_Position = vec4(aVtx, 0.0, 1.0);
  float w = 1.0 / uImageWidth;
  float h = 1.0 / 640.0;
)"});
  int tap = 0;
  for (std::string_view offset : offsets) {
    // The offset carries both arguments of vec2, so "-w, 0.0" gives "vTap[0] = aPos + vec2(-w,
    // 0.0);".
    text += Join({"  vTap[", std::to_string(tap++), "] = aPos + vec2(", offset, ");\n"});
  }
  return text + "}";
}

// Every float has its own precision, as the stages built on this have no precision statement. The
// weights of y() sum to 1 and those of u() and v() to 0, so a grey pixel keeps its level as luma
// and gives 0.5 for both chroma values.
constexpr char kComponents[] = R"(
uniform lowp sampler2D uSrc;
lowp vec3 rgbAt(mediump vec2 at) { return texture2D(uSrc, at).rgb; }
mediump float y(mediump vec2 at) { return dot(rgbAt(at), vec3(0.299, 0.587, 0.114)); }
mediump float u(mediump vec2 at) { return dot(rgbAt(at), vec3(-0.148, -0.291, 0.439)) + 0.5; }
mediump float v(mediump vec2 at) { return dot(rgbAt(at), vec3(0.439, -0.368, -0.071)) + 0.5; }
)";

std::string PlaneFragment(std::string_view component) {
  // The text after `component` starts with a line break, which ends the #define; without it the
  // varying would become part of the macro. The macro then names the function called for each tap,
  // one result per output channel.
  return Join({kComponents, "#define COMPONENT ", component, R"(
varying mediump vec2 vTap[4];
void main() {
  gl_FragColor =
      vec4(COMPONENT(vTap[0]), COMPONENT(vTap[1]), COMPONENT(vTap[2]), COMPONENT(vTap[3]));
})"});
}

// Writes U, V, U, V into the four channels, so one output pixel holds two chroma pairs.
constexpr char kChromaPairs[] = R"(
varying mediump vec2 vTap[2];
void main() { gl_FragColor = vec4(u(vTap[0]), v(vTap[0]), u(vTap[1]), v(vTap[1])); })";

// ---- Blur and beauty ----

constexpr char kBlurVertex[] = R"(
attribute vec2 aPos;
uniform float uAspect;
varying vec2 vCoord;
varying vec2 vStep;
void main() {
  gl_Position = vec4(aPos * 2.0 - 1.0, 0.0, 1.0);
  vCoord = aPos;
  vStep = vec2(1.0, uAspect) / 800.0;
})";

// The weights sum to 2 + 4 * 1.5 + 6 = 14, so dividing by 14 keeps the brightness of a flat area.
// The inner ring lies 3 steps out and the outer about 6.3. A uStrength of 0 leaves the picture as
// it was, and 1 gives the full blur.
constexpr char kBlur[] = R"(
uniform float uStrength;
varying vec2 vStep;
vec3 at(float x, float y) { return texture2D(uSrc, vCoord + vStep * vec2(x, y)).rgb; }
void main() {
  vec4 centre = texture2D(uSrc, vCoord);
  vec3 inner = at(0.0, -3.0) + at(0.0, 3.0) + at(-3.0, 0.0) + at(3.0, 0.0);
  vec3 outer = at(2.0, 6.0) + at(6.0, 2.0) + at(4.0, -5.0) +
               at(-2.0, -6.0) + at(-6.0, -2.0) + at(-4.0, 5.0);
  vec3 blurred = (2.0 * centre.rgb + 1.5 * inner + outer) / 14.0;
  gl_FragColor = vec4(mix(centre.rgb, blurred, uStrength), centre.a);
})";

constexpr char kBeauty[] = R"(
uniform vec2 uStep;
uniform float uStrength;
uniform highp vec4 uParam;
float green(float x, float y) { return texture2D(uSrc, vCoord + uStep * vec2(x, y)).g; }
float hardLight(float x) { return x <= 0.5 ? 2.0 * x * x : 1.0 - 2.0 * (1.0 - x) * (1.0 - x); }

// Evens out the detail in highPass and brightens, the more the lighter the pixel is.
vec3 retouch(vec3 centre, float highPass) {
  float amount = pow(dot(centre, vec3(0.299, 0.587, 0.114)), uParam.x);
  vec3 even = centre + (centre - highPass) * amount * 0.1;
  even = clamp(pow(max(even, 0.0), vec3(uParam.y)), 0.0, 1.0);
  vec3 screen = 1.0 - (1.0 - even) * (1.0 - centre);
  vec3 soft = 2.0 * centre * even + centre * centre - 2.0 * centre * centre * even;
  vec3 colour = mix(centre, screen, amount);
  colour = mix(colour, max(even, centre), amount);
  return mix(colour, soft, uParam.z);
}
)";

// The weights sum to 20 + 4 * 4 + 2 * 6 + 8 = 56, so a flat area gives a highPass of exactly 0.5,
// which hardLight() leaves alone. The colour stands to the left of kSaturate, so each channel is
// its dot product with one column: red is 1.1102 r - 0.0598 g - 0.061 b. Swapping the two would
// transpose the matrix.
constexpr char kBeauty18Taps[] = R"(
const mat3 kSaturate = mat3(1.1102, -0.0598, -0.061,
                            -0.0774, 1.0826, -0.1186,
                            -0.0228, -0.0228, 1.1772);
void main() {
  vec3 centre = texture2D(uSrc, vCoord).rgb;
  float inner = green(0.0, -3.0) + green(0.0, 3.0) + green(-3.0, 0.0) + green(3.0, 0.0);
  float middle = green(2.0, 6.0) + green(6.0, 2.0) + green(4.0, -5.0) +
                 green(-2.0, -6.0) + green(-6.0, -2.0) + green(-4.0, 5.0);
  float outer = green(4.0, 9.0) + green(9.0, 4.0) + green(9.0, -4.0) + green(4.0, -9.0) +
                green(-4.0, -9.0) + green(-9.0, -4.0) + green(-9.0, 4.0) + green(-4.0, 9.0);
  float highPass = centre.g - (20.0 * centre.g + 4.0 * inner + 2.0 * middle + outer) / 56.0 + 0.5;
  for (int i = 0; i < 5; ++i) highPass = hardLight(highPass);
  vec3 colour = retouch(centre, highPass);
  colour = mix(colour, clamp(colour * kSaturate, 0.0, 1.0), uParam.w);
  gl_FragColor = vec4(mix(centre, colour, uStrength), 1.0);
})";

// Drops the outer ring, one round of hardLight() and the saturation step, so uParam.w has no
// effect here. The weights still sum to 1 within rounding: 1/3 + 4 * 0.10417 + 6 * 0.04167.
constexpr char kBeauty10Taps[] = R"(
void main() {
  vec3 centre = texture2D(uSrc, vCoord).rgb;
  float blurred = centre.g / 3.0 +
                  0.104166 * (green(0.0, -3.0) + green(0.0, 3.0)) +
                  0.104167 * (green(-3.0, 0.0) + green(3.0, 0.0)) +
                  0.041666 * (green(2.0, 6.0) + green(4.0, -5.0) + green(-6.0, -2.0)) +
                  0.041667 * (green(6.0, 2.0) + green(-2.0, -6.0) + green(-4.0, 5.0));
  float highPass = centre.g - blurred + 0.5;
  for (int i = 0; i < 4; ++i) highPass = hardLight(highPass);
  gl_FragColor = vec4(mix(centre, retouch(centre, highPass), uStrength), 1.0);
})";

// ---- Particles and falling petals ----

constexpr char kParticleVertex[] = R"(
attribute vec3 aVtx;
attribute vec2 aPos;
attribute vec4 aColor;
uniform mat4 uProjMat;
varying vec2 vCoord;
varying vec4 vColor;
void main() {
  gl_Position = uProjMat * vec4(aVtx, 1.0);
  vCoord = aPos;
  vColor = aColor;
})";

constexpr char kParticle[] = R"(
varying vec4 vColor;
void main() { gl_FragColor = texture2D(uSrc, vCoord) * vColor; })";

// Joined into both petal stages, so that their declarations cannot drift apart and break the link.
constexpr char kPetalVaryings[] = R"(
varying vec3 vAxisX;
varying vec3 vAxisY;
varying vec3 vAxisZ;
varying float vNearAlpha;
varying float vDiffuse;
varying float vSpecular;
varying float vFocusStop;
varying float vDistanceFade;
)";

// Each petal is one point, sized by perspective: size 1, uProjMat[1][1] 2, depth 5 and uLength
// 1000 give 200 pixels. GLSL indexes a matrix by column, so the three axes collect the rows of r.
// The normal is turned towards the light, which keeps vDiffuse at 0.4 or more. With uDOF (10, 4,
// 8), a distance of 10 gives a vFocusStop of 0 and 16 gives sqrt(0.25) = 0.5. 0.69315 is ln 2, so
// past uFade.x the distance fade halves with every uFade.y.
constexpr char kPetalVertex[] = R"(
attribute vec4 aPosSak;
attribute vec4 aEulerSak;
uniform mat4 uProjMat;
uniform mat4 uLookMat;
uniform float uLength;
uniform vec3 uOffset;
uniform vec3 uDOF;
uniform vec3 uFade;
const vec3 kLight = vec3(0.6917144638660746, 0.6917144638660746, -0.20751433915982237);

mat3 rotation(vec3 angles) {
  vec3 c = cos(angles);
  vec3 s = sin(angles);
  return mat3(1.0, 0.0, 0.0, 0.0, c.x, s.x, 0.0, -s.x, c.x) *
         mat3(c.y, 0.0, -s.y, 0.0, 1.0, 0.0, s.y, 0.0, c.y) *
         mat3(c.z, s.z, 0.0, -s.z, c.z, 0.0, 0.0, 0.0, 1.0);
}

void main() {
  vec4 p = uLookMat * vec4(aPosSak.xyz + uOffset, 1.0);
  gl_Position = uProjMat * p;
  gl_PointSize = aPosSak.w * uProjMat[1][1] / -p.z * uLength * 0.5;
  float d = length(p.xyz);
  vNearAlpha = smoothstep(0.0, 1.0, (d - 0.1) / uFade.z);

  mat3 r = rotation(aEulerSak.xyz);
  vAxisX = vec3(r[0].x, r[1].x, r[2].x);
  vAxisY = vec3(r[0].y, r[1].y, r[2].y);
  vAxisZ = vec3(r[0].z, r[1].z, r[2].z);

  vec3 normal = dot(kLight, r[2]) < 0.0 ? -r[2] : r[2];
  vec3 eye = normalize(-p.xyz);
  vDiffuse = 0.4 + dot(kLight, normal);
  vSpecular =
      dot(eye, normal) > 0.0 ? pow(max(dot(normalize(eye + kLight), normal), 0.0), 20.0) : 0.0;

  vFocusStop = sqrt(clamp((abs(d - uDOF.x) - uDOF.y) / uDOF.z, 0.0, 1.0));
  vDistanceFade = min(1.0, exp((uFade.x - d) * 0.69315 / uFade.y));
})";

// Moves the point's pixel along z onto the petal's plane, then reads its place there from the two
// axes. A petal seen edge-on is discarded first, as vAxisZ.z is the divisor. The edge fades from
// opaque at r = -vFocusStop to clear at r = +vFocusStop; in sharp focus that band has no width, so
// the 0.001 test avoids a division by zero.
constexpr char kPetal[] = R"(
const float kSin15 = 0.258819045102521;
const float kCos15 = 0.965925826289068;

// Negative inside the petal: two leaning ellipses, mirrored about the y axis.
float outline(vec2 c) {
  vec2 v = vec2(abs(c.x), c.y);
  vec2 k = vec2(v.x * kCos15 - v.y * kSin15, v.x * kSin15 + v.y * kCos15);
  vec2 radii = vec2(k.x < 0.0 ? 0.18 : 0.29, 0.48);
  return length((k - vec2(0.0325, 0.012)) / radii) - 1.0;
}

void main() {
  if (abs(vAxisZ.z) < 0.0001) discard;
  vec3 q = vec3((gl_PointCoord - 0.5) * 2.0, 0.0);
  vec3 t = q + vec3(0.0, 0.0, -1.0) * dot(vAxisZ, q) / vAxisZ.z;
  vec2 c = vec2(dot(vAxisX, t), dot(vAxisY, t));
  float r = outline(c);
  if (r > vFocusStop) discard;

  vec3 colour = mix(vec3(1.0, 0.8, 0.75), vec3(1.0, 0.9, 0.87), r);
  colour.gb *= pow(max(c.y * 0.5 + 0.5, 0.0), 0.35);
  colour *= mix(0.8, 1.0, pow(abs(c.x), 0.3));
  colour = mix(vec3(0.08, 0.03, 0.06), colour * vDiffuse + vSpecular, vDistanceFade);

  float edge = vFocusStop > 0.001 ? 0.5 - r / (2.0 * vFocusStop) : 1.0;
  gl_FragColor = vec4(colour * 0.92, smoothstep(0.0, 1.0, edge) * vNearAlpha);
})";

}  // namespace

std::vector<ProgramSource> BuiltInProgramSources(bool light_beauty) {
  const std::string transform = Join({kTransform, "void main() { transform(); }"});
  // kMergeVertex calls transform() before it reads vCoord, which transform() writes. The planes
  // are sampled upside down relative to the picture: y 0.1 becomes 0.9.
  const std::string merge = Join({kTransform, kMergeVertex});
  // For an output a quarter as wide as the picture, these are the centres of the four texels under
  // a pixel. With a width of 8, w is 0.125, and the first pixel's aPos.x of 0.25 gives 0.0625,
  // 0.1875, 0.3125 and 0.4375.
  const std::string luma_taps =
      TapsVertex({"-1.5 * w, 0.0", "-0.5 * w, 0.0", "0.5 * w, 0.0", "1.5 * w, 0.0"});
  const std::string chroma_taps = TapsVertex({"-2.0 * w, -h", "-w, -h", "w, h", "2.0 * w, h"});
  // At a quarter of the width, each tap falls on the border of two texels, where linear filtering
  // averages them.
  const std::string pair_taps = TapsVertex({"-w, 0.0", "w, 0.0"});
  // mediump promises only about 10 bits of precision, so coordinates into a large texture are
  // finer in the highp copy.
  const std::string copy_high = Join({kHigh, kSource, kCopy});
  const std::string copy_medium = Join({kMedium, kSource, kCopy});

  // Each row owns its stage texts, while its name views a literal that lasts as long as the
  // program, so a name may be kept as a map key. The chroma order differs between rows: pI420sp
  // and pJ420sp read V first, pNV21Full reads U first.
  return {
      {"pCommon", kQuadVertex, copy_high},
      {"pParticle", kParticleVertex, Join({kHigh, kSource, kParticle})},
      {"pSakura", Join({kPetalVaryings, kPetalVertex}), Join({kHigh, kPetalVaryings, kPetal})},
      {"pSpirit", transform, Join({kHigh, kSource, kAlpha})},
      {"pPreview", transform, copy_high},
      {"pPreviewBty", transform,
       Join({kMedium, kSource, kBeauty, light_beauty ? kBeauty10Taps : kBeauty18Taps})},
      {"pBasic", kQuadVertex, copy_high},
      {"pColorExchange", kQuadVertex, Join({kHigh, kSource, kSwap})},
      {"pBlurRelay", Join({kHigh, kBlurVertex}), Join({kMedium, kSource, kBlur})},
      {"pI420", transform, YuvFragment(kMatrixBt601, kThreePlanes)},
      {"pI420sp", transform, YuvFragment(kMatrixVideoRange, TwoPlanes("ar"))},
      {"pJ420", transform, YuvFragment(kMatrixBt709, kThreePlanes)},
      {"pJ420sp", transform, YuvFragment(kMatrixBt709, TwoPlanes("ar"))},
      {"pNV21Full", transform, YuvFragment(kMatrixBt601Rounded, TwoPlanes("ra"))},
      {"pRGBA", transform, copy_medium},
      {"pRGBAnormal", transform, copy_medium},
      {"pBGRA", transform, Join({kMedium, kSource, kSwap})},
      {"pJ444", transform, YuvFragment(kMatrixBt601Rounded, kThreePlanes)},
      {"pMerScreen", merge, MergeFragment("1.0 - (1.0 - s) * (1.0 - c)")},
      {"pMerMinus", merge, MergeFragment("s * (1.0 - m) + c")},
      {"pMerDark", merge, MergeFragment("s * texture2D(uTxtY, vPlaneCoord).r")},
      {"pMerAdd", merge, MergeFragment("s + c")},
      {"pMerSimple", merge, MergeFragment("mix(s, c, m)")},
      {"pRGBToY", luma_taps, PlaneFragment("y")},
      {"pRGBToU", chroma_taps, PlaneFragment("u")},
      {"pRGBToV", chroma_taps, PlaneFragment("v")},
      {"pRGBToUV", pair_taps, Join({kComponents, kChromaPairs})},
  };
}

}  // namespace avcore
