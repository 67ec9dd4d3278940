/*
 * Converts between the bytes of a .npy file and an NpyArray. Reading works inwards: the magic and
 * version fix where the header dictionary lies, the dictionary gives element type, order and
 * shape, and the shape fixes how many bytes must follow. Later steps lean on bounds proved by
 * earlier ones, so the order of the checks matters. The dictionary is searched for three keys, not
 * parsed as Python. Writing pads the header so that the data starts on an aligned offset.
 */
#include "npy_file.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace infer_app {
namespace {

constexpr std::string_view kMagic = "\x93NUMPY";
constexpr size_t kMaxHeader = 1 << 16;
constexpr size_t kMaxDimensions = 6;
constexpr int64_t kMaxElements = int64_t{1} << 30;
constexpr size_t kHeaderAlignment = 64;

// The text after `key` in the header dictionary, or an empty view.
std::string_view valueOf(std::string_view header, std::string_view key) {
  // The quotes keep a key from matching inside a longer name. A missing key gives an empty view,
  // which fails the callers' prefix tests, so absent and malformed fields are refused alike.
  const std::string quoted = "'" + std::string(key) + "'";
  const size_t at = header.find(quoted);
  if (at == std::string_view::npos) return {};
  std::string_view rest = header.substr(at + quoted.size());
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return {};
  rest = rest.substr(colon + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest;
}

bool parseShape(std::string_view text, std::vector<int>* shape) {
  if (text.empty() || text.front() != '(') return false;
  const size_t close = text.find(')');
  if (close == std::string_view::npos) return false;
  std::string_view inside = text.substr(1, close - 1);
  shape->clear();
  while (!inside.empty()) {
    while (!inside.empty() && (inside.front() == ' ' || inside.front() == ',')) {
      inside.remove_prefix(1);
    }
    if (inside.empty()) break;
    int64_t extent = 0;
    const auto [end, error] = std::from_chars(inside.data(), inside.data() + inside.size(), extent);
    if (error != std::errc() || extent < 0 || extent > kMaxElements) return false;
    shape->push_back(static_cast<int>(extent));
    inside.remove_prefix(static_cast<size_t>(end - inside.data()));
    // A number must end at a comma, a space or the closing parenthesis, so "3L" and "2.5" are
    // refused.
    if (!inside.empty() && inside.front() != ',' && inside.front() != ' ') return false;
  }
  return shape->size() <= kMaxDimensions;
}

}  // namespace

size_t NpyArray::elementCount() const {
  size_t count = 1;
  for (const int extent : shape) count *= static_cast<size_t>(extent);
  return count;
}

bool ParseNpy(const std::vector<uint8_t>& bytes, NpyArray* array, std::string* error) {
  const auto fail = [error](const char* why) {
    *error = why;
    return false;
  };
  // Ten bytes cover the magic, two version bytes and the shorter length field, so the reads up to
  // bytes[9] below stay inside.
  if (bytes.size() < kMagic.size() + 4 ||
      std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    return fail("not a .npy file");
  }
  const uint8_t major = bytes[6];
  size_t headerLength = 0;
  size_t headerStart = 0;
  if (major == 1) {
    headerLength = bytes[8] | (bytes[9] << 8);
    headerStart = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) return fail("truncated .npy header");
    headerLength = bytes[8] | (bytes[9] << 8) | (bytes[10] << 16) | (size_t{bytes[11]} << 24);
    headerStart = 12;
  } else {
    return fail("unknown .npy format version");
  }
  if (headerLength > kMaxHeader || headerStart + headerLength > bytes.size()) {
    return fail("truncated .npy header");
  }
  const std::string_view header(reinterpret_cast<const char*>(bytes.data()) + headerStart,
                                headerLength);
  const std::string_view descr = valueOf(header, "descr");
  if (descr.starts_with("'<f4'")) {
    array->type = NpyType::kFloat32;
  } else if (descr.starts_with("'<i4'")) {
    array->type = NpyType::kInt32;
  } else {
    return fail("the array must be little-endian float32 or int32");
  }
  if (!valueOf(header, "fortran_order").starts_with("False")) {
    return fail("the array must be in C order");
  }
  if (!parseShape(valueOf(header, "shape"), &array->shape)) {
    return fail("the array's shape is malformed or has more than six extents");
  }
  int64_t elements = 1;
  for (const int extent : array->shape) {
    // Both factors are at most 2^30 here, so the product stays within 2^60 and cannot overflow
    // before the test.
    elements *= extent;
    if (elements > kMaxElements) return fail("the array is too large");
  }
  const size_t dataStart = headerStart + headerLength;
  // The header check above keeps this subtraction from wrapping. The match is exact: shape (2, 3)
  // needs 24 bytes, an empty shape 4, and trailing bytes are refused too.
  if (bytes.size() - dataStart != static_cast<size_t>(elements) * 4) {
    return fail("the array's data does not match its shape");
  }
  array->data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(dataStart), bytes.end());
  return true;
}

std::vector<uint8_t> FormatNpy(const NpyArray& array) {
  std::string header = "{'descr': '";
  header += array.type == NpyType::kFloat32 ? "<f4" : "<i4";
  header += "', 'fortran_order': False, 'shape': (";
  for (size_t i = 0; i < array.shape.size(); ++i) {
    if (i > 0) header += ", ";
    header += std::to_string(array.shape[i]);
  }
  // A Python tuple of one needs its comma: (5) would be a plain number.
  if (array.shape.size() == 1) header += ",";
  header += "), }";
  // Magic, version and length take 10 bytes; the header ends with a newline on a 64-byte edge.
  const size_t total =
      (10 + header.size() + 1 + kHeaderAlignment - 1) / kHeaderAlignment * kHeaderAlignment;
  // For a float32 array of shape (2, 3) the dictionary takes 59 bytes: 10 + 59 + 1 = 70 rounds up
  // to 128, so 58 spaces go in and the length field holds 118.
  header.append(total - 10 - header.size() - 1, ' ');
  header += '\n';
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(1);
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(header.size() & 0xff));
  out.push_back(static_cast<uint8_t>(header.size() >> 8));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), array.data.begin(), array.data.end());
  return out;
}

}  // namespace infer_app
