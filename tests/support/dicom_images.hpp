// Real image objects made by the toolkit's own tools in a test's folder: a
// small RGB bitmap through img2dcm (native pixel data), optionally compressed
// by dcmcjpeg (encapsulated pixel data), and an image with an icon.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace vorlent::test {

// A width x height 24-bit bitmap with a pattern of pixel bytes.
inline std::string bitmap(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t row = (width * 3 + 3) / 4 * 4;
  std::string bmp = "BM";
  auto le32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) bmp.push_back(static_cast<char>(v >> (8 * i))); };
  auto le16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) bmp.push_back(static_cast<char>(v >> (8 * i))); };
  le32(54 + row * height); le32(0); le32(54); le32(40); le32(width); le32(height); le16(1); le16(24);
  le32(0); le32(row * height); le32(2835); le32(2835); le32(0); le32(0);
  for (std::uint32_t i = 0; i < row * height; ++i) bmp.push_back(static_cast<char>(i * 5));
  return bmp;
}

// A Secondary Capture object in `dir` made from a small bitmap; JPEG-compressed
// (lossless, encapsulated) when `jpeg` is set.
inline std::filesystem::path make_image_object(const std::filesystem::path& dir, bool jpeg,
                                               std::uint32_t width = 8, std::uint32_t height = 4) {
  write_bytes(dir / "in.bmp", bitmap(width, height));
  const auto plain = dir / "plain.dcm";
  std::string cmd = "img2dcm -q -i BMP " + (dir / "in.bmp").string() + " " + plain.string();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  if (!jpeg) return plain;
  const auto compressed = dir / "jpeg.dcm";
  cmd = "dcmcjpeg -q " + plain.string() + " " + compressed.string();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  return compressed;
}

// A 64 x 64 8-bit image with a 16 x 16 icon in its Icon Image Sequence
// (0088,0200), made by dump2dcm and compressed, icon too, by the toolkit's
// `compressor` command ("dcmcjpeg +eb", "dcmcrle", ...).
inline std::filesystem::path make_icon_image(const std::filesystem::path& dir, const std::string& compressor,
                                             const std::string& study, const std::string& instance) {
  std::string icon, pixels;
  for (int i = 0; i < 16 * 16; ++i) icon.push_back(static_cast<char>(i * 7));
  for (int i = 0; i < 64 * 64; ++i) pixels.push_back(static_cast<char>(i * 3 + i / 64));
  write_bytes(dir / (instance + ".icon"), icon);
  write_bytes(dir / (instance + ".pixels"), pixels);
  const std::string image_module =
      "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US {size}\n(0028,0011) US {size}\n"
      "(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n";
  auto module_of = [&](const char* size) {
    std::string m = image_module;
    for (auto at = m.find("{size}"); at != std::string::npos; at = m.find("{size}")) m.replace(at, 6, size);
    return m;
  };
  const std::string dump = "(0008,0016) UI =SecondaryCaptureImageStorage\n(0008,0018) UI [" + instance +
                           "]\n(0020,000d) UI [" + study + "]\n(0020,000e) UI [" + study + ".1]\n" + module_of("64") +
                           "(0088,0200) SQ (Sequence with undefined length)\n(fffe,e000) na (Item with undefined length)\n" +
                           module_of("16") + "(7fe0,0010) OB =" + (dir / (instance + ".icon")).string() +
                           "\n(fffe,e00d) na (ItemDelimitationItem)\n(fffe,e0dd) na (SequenceDelimitationItem)\n"
                           "(7fe0,0010) OB =" + (dir / (instance + ".pixels")).string() + "\n";
  write_bytes(dir / (instance + ".dump"), dump);
  const auto plain = dir / (instance + ".plain.dcm");
  const auto compressed = dir / (instance + ".dcm");
  std::string cmd = "dump2dcm -q --write-xfer-little " + (dir / (instance + ".dump")).string() + " " + plain.string();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  cmd = compressor + " -q " + plain.string() + " " + compressed.string();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  return compressed;
}

}  // namespace vorlent::test
