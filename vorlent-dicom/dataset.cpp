#include "vorlent-dicom/dataset.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include <dcmtk/oflog/oflog.h>

namespace vorlent_dicom {

namespace {

std::string trim_uid(std::string_view uid) {
  while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ' || uid.back() == '\t' || uid.back() == '\r' ||
                          uid.back() == '\n')) {
    uid.remove_suffix(1);
  }
  return std::string(uid);
}

}  // namespace

boost::system::result<std::string, DicomError> encode_dataset(const DcmDataset& dataset, std::string_view ts_uid) {
  const std::string uid = trim_uid(ts_uid);
  const DcmXfer xfer(uid.c_str());
  if (xfer.getXfer() == EXS_Unknown) return DicomError::unsupported_transfer_syntax(std::string(ts_uid));
  // DCMTK writes through a non-const object (it keeps transfer state in it); the
  // values are not changed.
  auto& ds = const_cast<DcmDataset&>(dataset);
  std::vector<char> chunk(64 * 1024);
  DcmOutputBufferStream out(chunk.data(), chunk.size());
  std::string bytes;
  auto drain = [&] {
    void* p = nullptr;
    offile_off_t n = 0;
    out.flushBuffer(p, n);
    if (n > 0) bytes.append(static_cast<const char*>(p), static_cast<std::size_t>(n));
  };
  ds.transferInit();
  OFCondition c;
  do {
    c = ds.write(out, xfer.getXfer(), EET_ExplicitLength, nullptr);
    drain();
  } while (c == EC_StreamNotifyClient);
  ds.transferEnd();
  if (c.bad()) return DicomError::dataset_encode(c.text());
  out.flush();
  drain();
  while (!out.isFlushed()) {
    out.flush();
    drain();
  }
  return bytes;
}

namespace {

// DCMTK allocates an element's declared length before it reads the value, so
// a few bytes that announce 4 GiB would reserve 4 GiB. Every declared length is
// checked against the bytes present before DCMTK sees them.
class LengthCheck {
 public:
  LengthCheck(std::string_view bytes, bool implicit_vr, bool big_endian)
      : b_(bytes), implicit_(implicit_vr), big_(big_endian) {}

  // Nothing when every length fits; otherwise what does not.
  std::optional<std::string> run() {
    std::size_t p = 0;
    while (p < b_.size()) {
      if (frames_.size() > kMaxDepth) return fmt::format("sequences nested deeper than {}", kMaxDepth);
      while (!frames_.empty() && frames_.back().end != kOpen && p >= frames_.back().end) frames_.pop_back();
      const bool implicit = frames_.empty() ? implicit_ : frames_.back().implicit;
      const bool fragments = !frames_.empty() && frames_.back().fragments;
      if (b_.size() - p < 8) return "truncated element header";
      const std::uint16_t group = u16(p);
      const std::uint16_t element = u16(p + 2);
      if (group == 0xFFFE) {
        const std::uint32_t len = u32(p + 4);
        p += 8;
        if (element == 0xE000) {
          if (len == kUndefined) {
            if (fragments) return "fragment of undefined length";
            frames_.push_back({implicit, false, kOpen, true});
          } else {
            if (len > b_.size() - p) return fmt::format("item of {} bytes exceeds the data", len);
            if (fragments) {
              p += len;
            } else {
              frames_.push_back({implicit, false, p + len, true});
            }
          }
        } else if (element == 0xE00D) {
          pop_until(true);
        } else if (element == 0xE0DD) {
          pop_until(false);
        } else {
          return fmt::format("unknown item tag (FFFE,{:04X})", element);
        }
        continue;
      }
      std::uint32_t len = 0;
      bool sequence = false;
      bool un = false;
      bool bytes_vr = false;
      bool may_be_open = false;  // may have an undefined length
      if (implicit) {
        len = u32(p + 4);
        p += 8;
        const DcmTag tag(group, element);
        const DcmEVR evr = tag.getEVR();
        sequence = evr == EVR_SQ;
        may_be_open = sequence || evr == EVR_UN || evr == EVR_UNKNOWN || evr == EVR_UNKNOWN2B;
      } else {
        const std::string_view vr = b_.substr(p + 4, 2);
        // DCMTK guesses the length form of a VR it does not know; we do not guess.
        if (!is_standard_vr(vr)) {
          return fmt::format("element ({:04X},{:04X}) has no standard VR", group, element);
        }
        const bool long_form = vr == "OB" || vr == "OD" || vr == "OF" || vr == "OL" || vr == "OV" || vr == "OW" ||
                               vr == "SQ" || vr == "SV" || vr == "UC" || vr == "UN" || vr == "UR" || vr == "UT" ||
                               vr == "UV";
        if (long_form) {
          if (b_.size() - p < 12) return "truncated element header";
          len = u32(p + 8);
          p += 12;
        } else {
          len = u16(p + 6);
          p += 8;
        }
        sequence = vr == "SQ";
        un = vr == "UN";
        bytes_vr = vr == "OB" || vr == "OW";
        may_be_open = sequence || un || bytes_vr;
      }
      if (group == 0x7FE0 && element == 0x0010) may_be_open = true;
      if (len == kUndefined) {
        // Anything else of undefined length would have DCMTK reserve 4 GiB for it.
        if (!may_be_open) return fmt::format("element ({:04X},{:04X}) of undefined length", group, element);
        const bool pixels = (group == 0x7FE0 && element == 0x0010) || bytes_vr;
        // Undefined-length UN holds an implicit-VR sequence.
        frames_.push_back({implicit || un, pixels, kOpen, false});
        continue;
      }
      if (len > b_.size() - p) {
        return fmt::format("element ({:04X},{:04X}) of {} bytes exceeds the {} bytes left", group, element, len,
                           b_.size() - p);
      }
      if (sequence) {
        frames_.push_back({implicit, false, p + len, false});
      } else {
        p += len;
      }
    }
    return std::nullopt;
  }

 private:
  static constexpr std::uint32_t kUndefined = 0xFFFFFFFF;
  // Sequences and items together; DCMTK reads them recursively.
  static constexpr std::size_t kMaxDepth = 128;
  static constexpr std::size_t kOpen = static_cast<std::size_t>(-1);
  struct Frame {
    bool implicit;
    bool fragments;
    std::size_t end;
    bool item;
  };

  static bool is_standard_vr(std::string_view vr) {
    static constexpr std::string_view kAll =
        "AE AS AT CS DA DS DT FD FL IS LO LT OB OD OF OL OV OW PN SH SL SQ SS ST SV TM UC UI UL UN UR US UT UV";
    for (std::size_t i = 0; i + 2 <= kAll.size(); i += 3) {
      if (kAll.substr(i, 2) == vr) return true;
    }
    return false;
  }

  void pop_until(bool item) {
    while (!frames_.empty()) {
      const bool was = frames_.back().item;
      frames_.pop_back();
      if (was == item) return;
    }
  }
  std::uint16_t u16(std::size_t p) const {
    const auto* d = reinterpret_cast<const unsigned char*>(b_.data()) + p;
    return big_ ? static_cast<std::uint16_t>((d[0] << 8) | d[1]) : static_cast<std::uint16_t>(d[0] | (d[1] << 8));
  }
  std::uint32_t u32(std::size_t p) const {
    const auto* d = reinterpret_cast<const unsigned char*>(b_.data()) + p;
    return big_ ? (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3]
                : (std::uint32_t{d[3]} << 24) | (std::uint32_t{d[2]} << 16) | (std::uint32_t{d[1]} << 8) | d[0];
  }

  std::string_view b_;
  bool implicit_;
  bool big_;
  std::vector<Frame> frames_;
};

// A deflated data set inflated, at most `cap` bytes.
std::optional<std::string> inflate_raw(std::string_view in, std::size_t cap) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  std::vector<char> chunk(64 * 1024);
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk.data(), chunk.size() - z.avail_out);
    if (out.size() > cap) break;
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || out.size() > cap) return std::nullopt;
  return out;
}

constexpr std::size_t kMaxInflatedBytes = 512ull * 1024 * 1024;

boost::system::result<Dataset, DicomError> read_dataset(std::string_view bytes, std::string_view ts_uid,
                                                        const DcmTagKey& stop) {
  // DCMTK's reader warns on standard error about odd input (and about stopping
  // early, which is the point of a head read); failures come back as results.
  static std::once_flag quiet;
  std::call_once(quiet, [] { OFLog::configure(OFLogger::FATAL_LOG_LEVEL); });
  const std::string uid = trim_uid(ts_uid);
  const DcmXfer xfer(uid.c_str());
  if (xfer.getXfer() == EXS_Unknown) return DicomError::unsupported_transfer_syntax(std::string(ts_uid));
  E_TransferSyntax read_as = xfer.getXfer();
  std::string inflated;
  if (xfer.getStreamCompression() != ESC_none) {
    auto plain = inflate_raw(bytes, kMaxInflatedBytes);
    if (!plain) return DicomError::dataset_decode("the deflated data could not be inflated within its limit");
    inflated = std::move(*plain);
    bytes = inflated;
    read_as = EXS_LittleEndianExplicit;
  }
  if (auto bad = LengthCheck(bytes, xfer.isImplicitVR(), xfer.isBigEndian()).run()) {
    return DicomError::dataset_decode(*bad);
  }
  DcmInputBufferStream in;
  in.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
  in.setEos();
  auto ds = std::make_unique<DcmDataset>();
  ds->transferInit();
  OFCondition c = ds->readUntilTag(in, read_as, EGL_noChange, DCM_MaxReadLength, stop);
  ds->transferEnd();
  in.releaseBuffer();
  if (c == EC_StreamNotifyClient) return DicomError::dataset_decode("premature end of data");
  if (c.bad()) return DicomError::dataset_decode(c.text());
  return Dataset(std::move(ds));
}

}  // namespace

boost::system::result<Dataset, DicomError> decode_dataset(std::string_view bytes, std::string_view ts_uid) {
  return read_dataset(bytes, ts_uid, DCM_UndefinedTagKey);
}

boost::system::result<Dataset, DicomError> decode_dataset_head(std::string_view bytes, std::string_view ts_uid,
                                                               std::uint16_t stop_group, std::uint16_t stop_element) {
  return read_dataset(bytes, ts_uid, DcmTagKey(stop_group, stop_element));
}

std::optional<std::string> string_of(const DcmDataset& dataset, std::uint16_t group, std::uint16_t element) {
  DcmElement* e = nullptr;
  auto& ds = const_cast<DcmDataset&>(dataset);
  if (ds.findAndGetElement(DcmTagKey(group, element), e, OFFalse).bad() || e == nullptr) return std::nullopt;
  if (!e->isLeaf() || e->ident() == EVR_SQ || e->ident() == EVR_pixelSQ) return std::nullopt;
  OFString text;
  if (e->getOFStringArray(text, OFFalse).bad()) return std::nullopt;
  std::string out(text.c_str(), text.length());
  while (!out.empty() && (out.back() == '\0' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace vorlent_dicom
