// Real image objects made by the toolkit's own tools in a test's folder: a
// small RGB bitmap through img2dcm (native pixel data), optionally compressed
// by dcmcjpeg (encapsulated pixel data).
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

}  // namespace vorlent::test
