// kld-inspect image FILE [--limits preview|export|recon-png|recon-jpeg] [--size WxH]
//   [--fit WxH | --thumbnail N | --reduce N] [--budget-ms N] [--out F.png|F.jpg]
// Decodes a picture file through the codec layer as a caller would: the
// signature table, one decoder under the chosen limits, then the caller's
// resize and encoder. Prints {"format","code","width","height","colour"} of
// the final picture (one line); on failure the same keys with null sizes and
// "error" (the decoder's reason), the caller's failure text on stderr and exit
// status 1. --size gives a reconstruction's expected size (default: the
// header's); --budget-ms stops the decode and the resize at a deadline as the
// interactive lane does.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "engine/preview/image_decode.h"
#include "engine/preview/image_encoder.h"
#include "engine/preview/resample.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/json_line.h"

namespace kld::inspect {
namespace {

using namespace kld::engine;

constexpr const char* USAGE =
    "usage: kld-inspect image FILE [--limits preview|export|recon-png|recon-jpeg] [--size WxH] "
    "[--fit WxH|--thumbnail N|--reduce N] [--budget-ms N] [--out F.png|F.jpg]";

// The failure texts of the codec layer's callers.
constexpr const char* PREVIEW_FAILED =
    "Image signature found, but decoding failed. The file may be damaged, overwritten or exceed "
    "the decoded-image limit. Use Hex to inspect bytes.";
constexpr const char* THUMBNAIL_FAILED = "Image could not be decoded";
constexpr const char* RECONSTRUCTION_FAILED = "Reconstruction decode revalidation failed";
constexpr const char* EXPORT_FAILED =
    "No complete decodable referenced JPEG within extraction limits";
constexpr const char* NO_SIGNATURE = "Image signature not found";
constexpr const char* TIME_BUDGET = "Preview time budget exceeded";

// Mode selects the decoder and its limits, and through them the failure text for stderr.
enum class Mode { Preview, Export, ReconPng, ReconJpeg };
// Fit and Thumbnail share one size formula and Reduce has its own. None also means that the
// decoder gets no size hint.
enum class Resize { None, Fit, Thumbnail, Reduce };

// Splits at the first 'x', so "640x480" gives {640, 480}. Both sides must lie in 1 to UINT32_MAX;
// the check comes before the narrowing casts because 4294967296 would otherwise turn into 0.
std::optional<Size> parse_size(const std::string& text) {
  const auto x = text.find('x');
  if (x == std::string::npos) return std::nullopt;
  auto w = base::parse_u64_decimal(text.substr(0, x));
  auto h = base::parse_u64_decimal(text.substr(x + 1));
  if (!w || !h || *w == 0 || *h == 0 || *w > UINT32_MAX || *h > UINT32_MAX) return std::nullopt;
  return Size{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
}

// Takes one number under the same range rule as parse_size.
std::optional<std::uint32_t> parse_side(const std::string& text) {
  auto v = base::parse_u64_decimal(text);
  if (!v || *v == 0 || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// An empty file is not a failure here: it yields an empty vector, and the signature and decode
// steps judge it.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// A null image prints null for the sizes and the colour, and a non-null error adds the "error"
// key. Callers pass exactly one of the two. The format is null when no signature was recognised.
void print(std::optional<ImageFormat> format, std::uint8_t code, const DecodedImage* image,
           const std::string* error) {
  JsonLine line;
  line.begin_object();
  if (format)
    line.field("format", image_format_name(*format));
  else
    line.key("format").null();
  line.field("code", code);
  if (image != nullptr) {
    line.field("width", image->width).field("height", image->height);
    line.field("colour", pixel_format_name(image->format));
  } else {
    line.key("width").null().key("height").null().key("colour").null();
  }
  if (error != nullptr) line.field("error", *error);
  line.end_object().print();
}

// Parses the options, reads the whole file, decodes it under the chosen mode, resizes if asked,
// writes --out and prints the line last. Failures of the header read, the decode or the resize go
// through refuse, which prints the JSON line as well as the stderr text.
int run(std::span<const std::string> args) {
  std::optional<std::string> file, out;
  Mode mode = Mode::Preview;
  Resize resize = Resize::None;
  Size box{};
  std::optional<Size> expected;
  std::optional<std::chrono::milliseconds> budget;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that lacks its value matches none of the branches that need one. As it starts with
    // "--" it is not taken as the file either, and ends at the usage error.
    const bool has_value = i + 1 < args.size();
    if (a == "--limits" && has_value) {
      const std::string& v = args[++i];
      if (v == "preview")
        mode = Mode::Preview;
      else if (v == "export")
        mode = Mode::Export;
      else if (v == "recon-png")
        mode = Mode::ReconPng;
      else if (v == "recon-jpeg")
        mode = Mode::ReconJpeg;
      else
        return fail(USAGE);
    } else if (a == "--size" && has_value) {
      if (!(expected = parse_size(args[++i]))) return fail(USAGE);
    } else if ((a == "--fit" || a == "--thumbnail" || a == "--reduce") && has_value &&
               resize == Resize::None) {
      // The branch is entered only while no resize is set, so a second resize option, even a
      // repeat of the same one, is a usage error.
      if (a == "--fit") {
        auto s = parse_size(args[++i]);
        if (!s) return fail(USAGE);
        resize = Resize::Fit;
        box = *s;
      } else {
        auto side = parse_side(args[++i]);
        if (!side) return fail(USAGE);
        resize = a == "--thumbnail" ? Resize::Thumbnail : Resize::Reduce;
        // A single side becomes a square box: --thumbnail 256 gives 256 by 256.
        box = {*side, *side};
      }
    } else if (a == "--budget-ms" && has_value) {
      auto ms = base::parse_u64_decimal(args[++i]);
      if (!ms) return fail(USAGE);
      budget = std::chrono::milliseconds(*ms);
    } else if (a == "--out" && has_value) {
      out = args[++i];
    } else if (!a.starts_with("--") && !file) {
      file = a;
    } else {
      return fail(USAGE);
    }
  }
  if (!file) return fail(USAGE);
  // The output name is checked before the file is read, so a wrong extension costs no decode. The
  // match is case-sensitive, and the encoder choice below relies on .jpg and .png being the only
  // endings left.
  if (out && !out->ends_with(".png") && !out->ends_with(".jpg")) return fail(USAGE);
  auto bytes = read_file(*file);
  if (!bytes) return fail(fmt::format("{}: cannot read the file", *file));

  const auto format = guess_image_format(*bytes);
  const std::uint8_t code = supported_image_format(*bytes);
  // The thumbnail test comes first and so wins over the mode: --limits export --thumbnail 128
  // fails with the thumbnail text, not the export one.
  const char* caller_text = resize == Resize::Thumbnail ? THUMBNAIL_FAILED
                            : mode == Mode::Export      ? EXPORT_FAILED
                            : mode == Mode::ReconPng || mode == Mode::ReconJpeg
                                ? RECONSTRUCTION_FAILED
                                : PREVIEW_FAILED;
  // Puts the decoder's own reason in the JSON line and the caller's general text on stderr. A
  // stopped operation reports the time budget instead, whatever the mode.
  auto refuse = [&](const DecodeError& e) {
    const std::string reason = e.message();
    print(format, code, nullptr, &reason);
    return fail(e.kind() == DecodeError::Kind::Stopped ? TIME_BUDGET : caller_text);
  };

  DecodeStop stop;
  if (budget) {
    // The deadline is one absolute time, so the resize gets only what the decode left over. It is
    // taken after the file was read, so reading does not count. The steady clock keeps changes to
    // the system time from moving it. A budget of 0 has already expired at the first check.
    const auto deadline = std::chrono::steady_clock::now() + *budget;
    stop = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
  }
  std::optional<SizeHint> hint;
  // The hint tells the preview and export decoders the box wanted later; the reconstruction
  // decoder is not given it.
  if (resize != Resize::None) hint = SizeHint{box.width, box.height};

  // A starting value only: each path below either assigns a real result or returns.
  DecodeResult<DecodedImage> image =
      std::unexpected(DecodeError::unsupported("no image signature"));
  if (mode == Mode::ReconPng || mode == Mode::ReconJpeg) {
    // The format comes from the option, not from the signature found, so a reconstruction is
    // decoded as PNG or JPEG whatever the guess said. That is why this branch has no signature
    // check.
    const ImageFormat given = mode == Mode::ReconPng ? ImageFormat::Png : ImageFormat::Jpeg;
    Size want;
    if (expected) {
      want = *expected;
    } else {
      // Without --size the expected size is the one in the file's own header, read under the
      // reconstruction limits. A header that cannot be read ends the run before the decode.
      auto header = read_image_header(given, *bytes, RECONSTRUCTION_DECODE_LIMITS);
      if (!header) return refuse(header.error());
      want = {header->width, header->height};
    }
    image = decode_reconstruction_bytes(given, *bytes, want.width, want.height, stop);
  } else {
    // This refusal has its own reason and stderr text, so it bypasses refuse, which would report
    // the text of the chosen mode.
    if (code == UNSUPPORTED_IMAGE_FORMAT) {
      const std::string reason = "unsupported image format";
      print(format, code, nullptr, &reason);
      return fail(NO_SIGNATURE);
    }
    if (mode == Mode::Export) {
      // The header must pass its own limits before the full decode starts. Its value is not used
      // further; only success counts.
      auto header = read_image_header(*format, *bytes, EXPORT_HEADER_LIMITS);
      if (!header) return refuse(header.error());
      image = decode_image_as(*format, *bytes, EXPORT_DECODE_LIMITS, stop, hint);
    } else {
      image = decode_image_bytes(*bytes, PREVIEW_DECODE_LIMITS, stop, hint);
    }
  }
  if (!image) return refuse(image.error());

  DecodedImage result = std::move(*image);
  if (resize != Resize::None) {
    // The target size is computed from the source dimensions stored in the decoded picture, not
    // from its current width and height.
    const std::uint32_t sw = result.source_width, sh = result.source_height;
    // Reduce passes only box.width, which is enough because its box is square.
    const Size target = resize == Resize::Reduce ? reduce_size(sw, sh, box.width)
                                                 : fit_size(sw, sh, box.width, box.height);
    auto resized = resize_image(result, target, stop);
    if (!resized) return refuse(resized.error());
    result = std::move(*resized);
  }
  if (out) {
    std::vector<std::uint8_t> encoded;
    // A .jpg name selects the thumbnail encoder even when --thumbnail was not given; the other
    // case can only be .png.
    if (out->ends_with(".jpg")) {
      auto jpeg = encode_thumbnail_jpeg(result);
      if (!jpeg) return fail(jpeg.error().message());
      encoded = std::move(*jpeg);
    } else {
      // A reconstruction preview is written as 8-bit RGBA.
      auto done =
          encode_preview_image(resize == Resize::Reduce ? to_rgba8(result) : result, encoded);
      if (!done) return fail(done.error().message());
    }
    std::ofstream file_out(*out, std::ios::binary | std::ios::trunc);
    file_out.write(reinterpret_cast<const char*>(encoded.data()),
                   static_cast<std::streamsize>(encoded.size()));
    if (!file_out) return fail(fmt::format("{}: cannot write the file", *out));
  }
  // Printed last, so the line describes the picture after any resize and appears only once an
  // --out file has been dealt with.
  print(format, code, &result, nullptr);
  return 0;
}

const Registrar reg{{"image", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
