// What the programs read of their own: the header and frame lines of a Y4M clip (which must be
// taken as the library's file camera takes them) and the .npy arrays of nexo-infer.

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "common/y4m_header.h"
#include "fuzz/fuzz_targets.h"
#include "npy_file.h"
#include "platform/y4m_reader.h"
#include "support/files.h"

namespace nexo::test {
namespace {

const TempDir& ScratchDir() {
  static const TempDir dir;
  return dir;
}

// The clip's first line as the programs read it, held to the library's reading of the same file:
// a header that one takes and the other refuses, or reads as another picture, is a finding. The
// frame lines after it are read to the end, none longer than the library reads.
void ReadY4mHeader(std::span<const uint8_t> input) {
  const std::string text(input.begin(), input.end());
  std::istringstream in(text);
  std::string line;
  if (!y4m::GetLine(in, line)) {
    if (in.eof() && !line.empty()) std::abort();  // A line read whole is a line given.
    return;
  }
  if (line.size() >= y4m::kMaxLineLength) std::abort();
  std::string why;
  const std::optional<y4m::Header> header = y4m::ReadHeader(line, y4m::kMaxSide, why);
  // The library reads a line only up to its newline; a last line without one it does not take.
  const bool whole_line = text.size() > line.size() && text[line.size()] == '\n';
  // A field given twice the library takes as its last, where the programs refuse the first that
  // cannot be read: such headers are read differently and are left out of the comparison.
  std::istringstream fields(line);
  std::string kinds;
  bool repeated = false;
  for (std::string field; fields >> field;) {
    if (std::string_view("WHFC").find(field[0]) == std::string_view::npos) continue;
    repeated = repeated || kinds.find(field[0]) != std::string::npos;
    kinds += field[0];
  }
  if (whole_line && !repeated) {
    const std::string path = ScratchDir().File("clip.y4m");
    WriteBytes(path, input);
    platform::Y4mReader library;
    const bool taken = library.Open(path);
    if (taken != header.has_value()) std::abort();
    if (taken && (library.width() != header->width || library.height() != header->height ||
                  library.full_range() != header->full_range ||
                  library.frame_rate() != header->fps(y4m::kDefaultFps))) {
      std::abort();
    }
  }
  while (y4m::GetLine(in, line)) {
    if (line.size() >= y4m::kMaxLineLength) std::abort();
  }
}

std::vector<Bytes> Y4mHeaderSeeds() {
  return {ToBytes("YUV4MPEG2 W16 H8 F30000:1001 Ip A1:1 C420jpeg XCOLORRANGE=FULL\nFRAME\n"),
          ToBytes("YUV4MPEG2 W15 H7 C420mpeg2\nFRAME Ixyz\nabc\nFRAME"),
          ToBytes("YUV4MPEG2 W16384 H2 F1:1 C420paldv\n")};
}

// A parsed array holds exactly the bytes its shape and type describe.
void ReadNpy(std::span<const uint8_t> input) {
  infer_app::NpyArray array;
  std::string error;
  if (!infer_app::ParseNpy({input.begin(), input.end()}, &array, &error)) {
    if (error.empty()) std::abort();
    return;
  }
  if (array.data.size() != array.elementCount() * 4 || array.shape.size() > 6) std::abort();
  infer_app::NpyArray again;
  if (!infer_app::ParseNpy(infer_app::FormatNpy(array), &again, &error) ||
      again.shape != array.shape || again.data != array.data || again.type != array.type) {
    std::abort();
  }
}

std::vector<Bytes> NpySeeds() {
  const auto npy = [](const std::string& descr, const std::string& shape, size_t bytes) {
    std::string header =
        "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::string file = "\x93NUMPY";
    file += '\x01';
    file += '\x00';
    file += static_cast<char>(header.size() & 0xff);
    file += static_cast<char>(header.size() >> 8);
    return ToBytes(file + header + std::string(bytes, '\x3f'));
  };
  return {npy("<f4", "(1, 3, 2, 2)", 48), npy("<i4", "(5,)", 20), npy("<f4", "()", 4)};
}

}  // namespace

std::vector<FuzzTarget> ProgramFuzzTargets() {
  return {{"y4m-header", ReadY4mHeader, Y4mHeaderSeeds}, {"npy", ReadNpy, NpySeeds}};
}

}  // namespace nexo::test
