#include "vorlent-dicom/dataset.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <utility>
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
// checked against the bytes present before DCMTK sees them. The bytes may come
// a piece at a time (an inflated data set, never whole in memory): a value
// need not be there when its header is read, only once the data set ends, and
// what a fault names is what it names when the bytes are checked whole.
class LengthCheck {
 public:
  // `stop`: a top-level element at or after this tag ends the check (what a
  // head read looks at); nothing after it needs to be present.
  // `encapsulated`: the syntax carries pixel data as fragments (undefined
  // length); in any other a value of undefined length is a sequence.
  LengthCheck(bool implicit_vr, bool big_endian, bool encapsulated,
              std::optional<std::pair<std::uint16_t, std::uint16_t>> stop = std::nullopt)
      : implicit_(implicit_vr), big_(big_endian), encapsulated_(encapsulated), stop_(stop) {}

  // The whole data set: nothing when every length fits; otherwise what does not.
  std::optional<std::string> run(std::string_view bytes) {
    feed(bytes);
    return finish();
  }

  // Reads the headers that lie in the next bytes of the data set.
  void feed(std::string_view piece) {
    const std::uint64_t base = seen_;  // where the piece starts in the data set
    const std::uint64_t carried = base - carry_.size();
    seen_ += piece.size();
    if (over_) return;
    if (scan_ && !scan(piece, base)) return;
    while (pos_ < seen_) {
      if (frames_.size() > kMaxDepth) {
        fail(fmt::format("sequences nested deeper than {}", kMaxDepth));
        return;
      }
      if (!pop_ended()) return;
      if (closed_by_end_ && pos_ == *closed_by_end_) {
        // The sequence's length ended an item that never closed: only the end
        // of the data may follow, as the toolkit reads the item on to the next
        // delimiter.
        fail("item of undefined length not closed before the end of its sequence");
        return;
      }
      // The header at the cursor, from the bytes kept of the last piece and this one.
      std::array<char, 12> head{};
      std::size_t have = 0;
      for (; have < head.size() && pos_ + have < seen_; ++have) {
        const std::uint64_t at = pos_ + have;
        head[have] = at < base ? carry_[static_cast<std::size_t>(at - carried)] : piece[static_cast<std::size_t>(at - base)];
      }
      const std::string_view h(head.data(), have);
      const auto parsed = header(h);
      if (parsed == Header::More) {
        carry_.assign(h);  // fewer than 12 bytes: the rest of the data so far
        return;
      }
      if (parsed == Header::Done) return;
      if (scan_ && !scan(piece, base)) return;
    }
    carry_.clear();
  }

  // Once every byte was fed: nothing when every length fits; otherwise what
  // does not (the first fault in the order of the data set).
  std::optional<std::string> finish() {
    if (reached_stop_) return std::nullopt;
    if (!over_ && pos_ == seen_) {
      // What the end of the data closes whole: defined lengths that end here,
      // an item of undefined length whose sequence's length ends here, and an
      // empty sequence of undefined length that is the data's last element.
      pop_ended();
      if (!frames_.empty() && frames_.back().end == kOpen && !frames_.back().item && !frames_.back().fragments &&
          frames_.back().declared.value_at == seen_) {
        frames_.pop_back();
        pop_ended();
      }
    }
    for (const auto& f : frames_) {
      if (f.end != kOpen && f.end > seen_) return truncated(f.declared.what(seen_));
    }
    if (failure_) return failure_;
    if (pos_ > seen_) return truncated(skipped_.what(seen_));
    if (pos_ < seen_) return truncated("truncated element header");
    // A sequence, item or pixel data of undefined length must be closed by its
    // delimiter: data that end inside one were cut short (DCMTK refuses them).
    for (const auto& f : frames_) {
      if (f.end != kOpen) continue;
      if (f.item) return truncated("item of undefined length not closed at the end of the data");
      return truncated(fmt::format("element ({:04X},{:04X}) of undefined length not closed at the end of the data",
                                   f.declared.group, f.declared.element));
    }
    return std::nullopt;
  }

  // Whether the last failure was only the bytes running out (more of the data
  // set could make it pass).
  bool ran_out() const { return ran_out_; }
  // Whether a head check met its stop tag.
  bool reached_stop() const { return reached_stop_; }

 private:
  static constexpr std::uint32_t kUndefined = 0xFFFFFFFF;
  // Sequences and items together; DCMTK reads them recursively.
  static constexpr std::size_t kMaxDepth = 128;
  static constexpr std::uint64_t kOpen = static_cast<std::uint64_t>(-1);

  // A length read from a header, for the fault when the data ends before it.
  struct Declared {
    bool item = false;
    std::uint16_t group = 0;
    std::uint16_t element = 0;
    std::uint32_t length = 0;
    std::uint64_t value_at = 0;
    std::string what(std::uint64_t size) const {
      if (item) return fmt::format("item of {} bytes exceeds the data", length);
      return fmt::format("element ({:04X},{:04X}) of {} bytes exceeds the {} bytes left", group, element, length,
                         size - value_at);
    }
  };
  struct Frame {
    bool implicit;
    bool fragments;
    std::uint64_t end;
    bool item;
    Declared declared;
  };
  enum class Header { Read, More, Done };

  // Reads the header at the cursor from `h` (the bytes there, at most 12) and
  // moves past it, or past its value. More: `h` is too short.
  Header header(std::string_view h) {
    const bool implicit = frames_.empty() ? implicit_ : frames_.back().implicit;
    const bool fragments = !frames_.empty() && frames_.back().fragments;
    if (stop_ && frames_.empty()) {
      if (h.size() < 4) return Header::More;
      if (std::pair(u16(h, 0), u16(h, 2)) >= *stop_) {
        reached_stop_ = true;
        over_ = true;
        return Header::Done;
      }
    }
    if (h.size() < 8) return Header::More;
    const std::uint16_t group = u16(h, 0);
    const std::uint16_t element = u16(h, 2);
    if (group == 0xFFFE) {
      const std::uint32_t len = u32(h, 4);
      const std::uint64_t value_at = pos_ + 8;
      pos_ = value_at;
      const Frame* top = frames_.empty() ? nullptr : &frames_.back();
      if (element == 0xE000) {
        if (top == nullptr || top->item) return fail("item (FFFE,E000) outside a sequence");
        if (len == kUndefined) {
          if (fragments) return fail("fragment of undefined length");
          frames_.push_back({implicit, false, kOpen, true, Declared{true, group, element, len, value_at}});
        } else {
          const Declared declared{true, group, element, len, value_at};
          if (fragments) {
            skip(declared);
          } else {
            frames_.push_back({implicit, false, value_at + len, true, declared});
          }
        }
      } else if (element == 0xE00D) {
        // A stray one at the top level is read and passed over by the toolkit.
        if (top == nullptr) return Header::Read;
        // So is one that ends a defined-length item exactly where its length
        // does (the item is left as its length ends), unless its own length
        // says more bytes follow, which the toolkit refuses there.
        if (top->item && top->end == value_at && (len == 0 || len == kUndefined)) return Header::Read;
        if (!top->item || top->end != kOpen) return fail("item delimiter (FFFE,E00D) outside an item of undefined length");
        frames_.pop_back();
      } else if (element == 0xE0DD) {
        // Likewise one that ends a defined-length sequence where its length does.
        if (top != nullptr && !top->item && !top->fragments && top->end == value_at) return Header::Read;
        if (top == nullptr || top->item || top->end != kOpen) {
          return fail("sequence delimiter (FFFE,E0DD) outside a sequence of undefined length");
        }
        frames_.pop_back();
      } else {
        return fail(fmt::format("unknown item tag (FFFE,{:04X})", element));
      }
      return Header::Read;
    }
    if (!frames_.empty() && !frames_.back().item) {
      // A sequence holds items only, pixel data fragments only.
      return fail(fmt::format("element ({:04X},{:04X}) where an item was expected", group, element));
    }
    std::uint32_t len = 0;
    std::size_t head_length = 8;
    bool sequence = false;
    bool un = false;
    bool bytes_vr = false;
    bool may_be_open = false;  // may have an undefined length
    std::uint32_t width = 1;   // of one value of a binary number VR
    bool floats = false;       // FL or FD
    if (implicit) {
      len = u32(h, 4);
      const DcmTag tag(group, element);
      const DcmEVR evr = tag.getEVR();
      sequence = evr == EVR_SQ;
      may_be_open = sequence || evr == EVR_UN || evr == EVR_UNKNOWN || evr == EVR_UNKNOWN2B;
      switch (evr) {
        case EVR_SS: case EVR_US: case EVR_xs: width = 2; break;
        case EVR_AT: case EVR_FL: case EVR_SL: case EVR_UL: case EVR_up: width = 4; break;
        case EVR_FD: case EVR_SV: case EVR_UV: width = 8; break;
        default: break;
      }
      floats = evr == EVR_FL || evr == EVR_FD;
    } else {
      const std::string_view vr = h.substr(4, 2);
      // DCMTK guesses the length form of a VR it does not know; we do not guess.
      if (!is_standard_vr(vr)) return fail(fmt::format("element ({:04X},{:04X}) has no standard VR", group, element));
      const bool long_form = vr == "OB" || vr == "OD" || vr == "OF" || vr == "OL" || vr == "OV" || vr == "OW" ||
                             vr == "SQ" || vr == "SV" || vr == "UC" || vr == "UN" || vr == "UR" || vr == "UT" ||
                             vr == "UV";
      if (long_form) {
        if (h.size() < 12) return Header::More;
        len = u32(h, 8);
        head_length = 12;
      } else {
        len = u16(h, 6);
      }
      sequence = vr == "SQ";
      un = vr == "UN";
      bytes_vr = vr == "OB" || vr == "OW";
      may_be_open = sequence || un || bytes_vr;
      if (vr == "SS" || vr == "US") width = 2;
      if (vr == "AT" || vr == "FL" || vr == "SL" || vr == "UL") width = 4;
      if (vr == "FD" || vr == "SV" || vr == "UV") width = 8;
      floats = vr == "FL" || vr == "FD";
    }
    if (width > 1 && len != kUndefined && len % width != 0) {
      // The toolkit reads the value, and its JSON writer refuses it.
      return fail(fmt::format("element ({:04X},{:04X}) of {} bytes is not a whole number of {}-byte values", group,
                              element, len, width));
    }
    if (floats && len != kUndefined && len > 0) {
      // A NaN or an infinity has no JSON number: the values are looked at as they come.
      scan_ = Scan{pos_ + head_length, pos_ + head_length + len, width, group, element};
    }
    if (group == 0x7FE0 && element == 0x0010 && encapsulated_ && frames_.empty() && len != kUndefined) {
      // The toolkit reads the top level's pixel data as fragments in an encapsulated syntax.
      return fail("pixel data of defined length in an encapsulated transfer syntax");
    }
    const std::uint64_t value_at = pos_ + head_length;
    pos_ = value_at;
    if (len == kUndefined) {
      const bool pixel_data = group == 0x7FE0 && element == 0x0010;
      if (pixel_data || bytes_vr) {
        // Fragments: pixel data of an encapsulated syntax only. Elsewhere the
        // toolkit reads them as a sequence of data sets, or not at all.
        if (!pixel_data || !bytes_vr || !encapsulated_) {
          return fail(fmt::format("element ({:04X},{:04X}) of undefined length", group, element));
        }
        frames_.push_back({implicit, true, kOpen, false, Declared{false, group, element, len, value_at}});
        return Header::Read;
      }
      // Anything else of undefined length would have DCMTK reserve 4 GiB for it.
      if (!may_be_open) return fail(fmt::format("element ({:04X},{:04X}) of undefined length", group, element));
      // Undefined-length UN holds an implicit-VR sequence.
      frames_.push_back({implicit || un, false, kOpen, false, Declared{false, group, element, len, value_at}});
      return Header::Read;
    }
    const Declared declared{false, group, element, len, value_at};
    if (sequence) {
      frames_.push_back({implicit, false, value_at + len, false, declared});
    } else {
      skip(declared);
    }
    return Header::Read;
  }

  // Looks at the floating-point values of scan_ that lie in the piece; false
  // (a fault) at a NaN or an infinity.
  bool scan(std::string_view piece, std::uint64_t base) {
    Scan& s = *scan_;
    const std::uint64_t end = std::min(s.end, base + piece.size());
    for (; s.at < end; ++s.at) {
      s.part[s.have++] = static_cast<unsigned char>(piece[static_cast<std::size_t>(s.at - base)]);
      if (s.have < s.width) continue;
      s.have = 0;
      std::uint64_t v = 0;
      for (std::uint32_t i = 0; i < s.width; ++i) v |= std::uint64_t{s.part[big_ ? s.width - 1 - i : i]} << (8 * i);
      const bool not_finite =
          s.width == 4 ? ((v >> 23) & 0xFF) == 0xFF : ((v >> 52) & 0x7FF) == 0x7FF;
      if (not_finite) {
        fail(fmt::format("element ({:04X},{:04X}) holds a value that is not a finite number", s.group, s.element));
        return false;
      }
    }
    if (s.at == s.end) scan_.reset();
    return true;
  }

  // Past a value; the data must reach its end.
  void skip(const Declared& declared) {
    pos_ = declared.value_at + declared.length;
    skipped_ = declared;
  }

  Header fail(std::string text) {
    failure_ = std::move(text);
    over_ = true;
    return Header::Done;
  }

  static bool is_standard_vr(std::string_view vr) {
    static constexpr std::string_view kAll =
        "AE AS AT CS DA DS DT FD FL IS LO LT OB OD OF OL OV OW PN SH SL SQ SS ST SV TM UC UI UL UN UR US UT UV";
    for (std::size_t i = 0; i + 2 <= kAll.size(); i += 3) {
      if (kAll.substr(i, 2) == vr) return true;
    }
    return false;
  }

  std::string truncated(std::string text) {
    ran_out_ = true;
    return text;
  }

  // Leaves the frames whose length ended at the cursor, and an item of
  // undefined length whose sequence's length ended there (nothing but the end
  // of the data may follow it then). False on a fault.
  bool pop_ended() {
    while (!frames_.empty()) {
      const Frame& top = frames_.back();
      if (top.end != kOpen) {
        if (pos_ < top.end) return true;
        if (pos_ > top.end) {
          // The toolkit refuses a value longer than what its item has left.
          fail(top.item ? "element runs past the end of its item" : "item runs past the end of its sequence");
          return false;
        }
        frames_.pop_back();
        continue;
      }
      if (!top.item || frames_.size() < 2) return true;
      const Frame& sequence = frames_[frames_.size() - 2];
      if (sequence.end == kOpen || pos_ < sequence.end) return true;
      if (pos_ > sequence.end) {
        fail("item of undefined length runs past the end of its sequence");
        return false;
      }
      frames_.pop_back();
      frames_.pop_back();
      closed_by_end_ = pos_;
    }
    return true;
  }
  std::uint16_t u16(std::string_view h, std::size_t p) const {
    const auto* d = reinterpret_cast<const unsigned char*>(h.data()) + p;
    return big_ ? static_cast<std::uint16_t>((d[0] << 8) | d[1]) : static_cast<std::uint16_t>(d[0] | (d[1] << 8));
  }
  std::uint32_t u32(std::string_view h, std::size_t p) const {
    const auto* d = reinterpret_cast<const unsigned char*>(h.data()) + p;
    return big_ ? (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3]
                : (std::uint32_t{d[3]} << 24) | (std::uint32_t{d[2]} << 16) | (std::uint32_t{d[1]} << 8) | d[0];
  }

  bool implicit_;
  bool big_;
  bool encapsulated_;
  std::optional<std::uint64_t> closed_by_end_;  // where a sequence's length ended an open item
  // The floating-point value being looked at, from `at` to `end` in the data.
  struct Scan {
    std::uint64_t at;
    std::uint64_t end;
    std::uint32_t width;
    std::uint16_t group;
    std::uint16_t element;
    std::array<unsigned char, 8> part{};
    std::uint32_t have = 0;
  };
  std::optional<Scan> scan_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> stop_;
  std::vector<Frame> frames_;
  std::uint64_t seen_ = 0;     // bytes fed so far
  std::uint64_t pos_ = 0;      // the next header's place, or the end of the value skipped last
  std::string carry_;          // the start of a header the last piece cut
  Declared skipped_;           // the value skipped last
  std::optional<std::string> failure_;
  bool over_ = false;          // a fault or the stop tag ended the check
  bool ran_out_ = false;
  bool reached_stop_ = false;
};

// A raw deflate stream inflated piece by piece.
class Inflater {
 public:
  explicit Inflater(std::string_view in) {
    ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max()));
    rest_ = in.size() - z_.avail_in;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Up to `room` more bytes into `out`; false when the stream is damaged.
  bool more(std::string& out, std::size_t room) {
    if (!ok_) return false;
    while (room > 0 && !ended_) {
      const std::size_t have = out.size();
      const std::size_t step = std::min<std::size_t>(room, 256 * 1024);
      out.resize(have + step);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      z_.avail_out = static_cast<uInt>(step);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t got = step - z_.avail_out;
      out.resize(have + got);
      room -= got;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return false;
      } else if (z_.avail_in == 0 && got == 0) {
        if (rest_ == 0) return false;  // the stream stops short of its end
        const std::size_t next = std::min<std::size_t>(rest_, std::numeric_limits<uInt>::max());
        z_.avail_in = static_cast<uInt>(next);
        rest_ -= next;
      }
    }
    return true;
  }
  bool ended() const { return ended_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  std::size_t rest_ = 0;
};

// The whole deflated data set inflated, at most `cap` bytes.
boost::system::result<std::string, DicomError> inflate_all(std::string_view in, std::uint64_t cap) {
  Inflater z(in);
  std::string out;
  const std::size_t room = cap >= std::numeric_limits<std::size_t>::max() ? cap : cap + 1;
  if (!z.more(out, room)) return DicomError::dataset_decode("the deflated data could not be inflated");
  if (out.size() > cap) return DicomError::too_large(out.size(), cap);
  if (!z.ended()) return DicomError::dataset_decode("the deflated data could not be inflated");
  return out;
}

bool is_deflated(const DcmXfer& xfer) { return xfer.getStreamCompression() != ESC_none; }

void quiet_reader() {
  // DCMTK's reader warns on standard error about odd input (and about stopping
  // early, which is the point of a head read); failures come back as results.
  static std::once_flag quiet;
  std::call_once(quiet, [] { OFLog::configure(OFLogger::FATAL_LOG_LEVEL); });
}

// DCMTK reads the bytes, which passed the length check, up to the stop tag.
boost::system::result<Dataset, DicomError> dcmtk_read(std::string_view bytes, E_TransferSyntax read_as,
                                                      const DcmTagKey& stop) {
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

boost::system::result<Dataset, DicomError> decode_dataset(std::string_view bytes, std::string_view ts_uid,
                                                          std::uint64_t max_inflated) {
  quiet_reader();
  const std::string uid = trim_uid(ts_uid);
  const DcmXfer xfer(uid.c_str());
  if (xfer.getXfer() == EXS_Unknown) return DicomError::unsupported_transfer_syntax(std::string(ts_uid));
  E_TransferSyntax read_as = xfer.getXfer();
  std::string inflated;
  if (is_deflated(xfer)) {
    auto plain = inflate_all(bytes, max_inflated);
    if (!plain) return plain.error();
    inflated = std::move(*plain);
    bytes = inflated;
    read_as = EXS_LittleEndianExplicit;
  }
  if (auto bad = LengthCheck(xfer.isImplicitVR(), xfer.isBigEndian(), xfer.isEncapsulated()).run(bytes)) {
    return DicomError::dataset_decode(*bad);
  }
  return dcmtk_read(bytes, read_as, DCM_UndefinedTagKey);
}

boost::system::result<Dataset, DicomError> decode_dataset_head(std::string_view bytes, std::string_view ts_uid,
                                                               std::uint16_t stop_group, std::uint16_t stop_element,
                                                               std::uint64_t max_inflated) {
  quiet_reader();
  const std::string uid = trim_uid(ts_uid);
  const DcmXfer xfer(uid.c_str());
  if (xfer.getXfer() == EXS_Unknown) return DicomError::unsupported_transfer_syntax(std::string(ts_uid));
  const auto stop = std::pair(stop_group, stop_element);
  if (!is_deflated(xfer)) {
    if (auto bad = LengthCheck(xfer.isImplicitVR(), xfer.isBigEndian(), xfer.isEncapsulated(), stop).run(bytes)) {
      return DicomError::dataset_decode(*bad);
    }
    return dcmtk_read(bytes, xfer.getXfer(), DcmTagKey(stop_group, stop_element));
  }
  // Deflated: inflated only as far as the elements before the stop tag need.
  Inflater z(bytes);
  std::string plain;
  std::size_t want = 64 * 1024;
  for (;;) {
    const std::size_t room = want > plain.size() ? want - plain.size() : 0;
    if (!z.more(plain, room)) return DicomError::dataset_decode("the deflated data could not be inflated");
    LengthCheck check(false, false, false, stop);
    auto bad = check.run(plain);
    const bool need_more = !z.ended() && (bad ? check.ran_out() : !check.reached_stop());
    if (!need_more) {
      if (bad) return DicomError::dataset_decode(*bad);
      return dcmtk_read(plain, EXS_LittleEndianExplicit, DcmTagKey(stop_group, stop_element));
    }
    if (plain.size() >= max_inflated) return DicomError::too_large(plain.size(), max_inflated);
    want = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{want} * 4, max_inflated));
  }
}

boost::system::result<std::uint64_t, DicomError> check_dataset(std::string_view bytes, std::string_view ts_uid,
                                                               std::uint64_t max_inflated) {
  const std::string uid = trim_uid(ts_uid);
  const DcmXfer xfer(uid.c_str());
  if (xfer.getXfer() == EXS_Unknown) return DicomError::unsupported_transfer_syntax(std::string(ts_uid));
  if (!is_deflated(xfer)) {
    if (auto bad = LengthCheck(xfer.isImplicitVR(), xfer.isBigEndian(), xfer.isEncapsulated()).run(bytes)) {
      return DicomError::dataset_decode(*bad);
    }
    return std::uint64_t{bytes.size()};
  }
  // Inflated through one small buffer: the size is counted and the lengths
  // are checked as the bytes come, none kept. A stream that does not inflate
  // or inflates too far says so before what its bytes hold.
  Inflater z(bytes);
  LengthCheck lengths(false, false, false);
  std::string piece;
  std::uint64_t total = 0;
  while (!z.ended()) {
    piece.clear();
    if (!z.more(piece, 256 * 1024)) return DicomError::dataset_decode("the deflated data could not be inflated");
    total += piece.size();
    if (total > max_inflated) return DicomError::too_large(total, max_inflated);
    lengths.feed(piece);
  }
  if (auto bad = lengths.finish()) return DicomError::dataset_decode(*bad);
  return total;
}

boost::system::result<std::uint64_t, DicomError> inflate_dataset(const ReadDeflated& read, const WriteInflated& write,
                                                                 std::uint64_t max_inflated) {
  constexpr std::size_t kPiece = 256 * 1024;  // as check_dataset counts, so a refusal reads the same
  auto damaged = [] { return DicomError::dataset_decode("the deflated data could not be inflated"); };
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return damaged();
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  std::vector<std::uint8_t> in(kPiece), out(kPiece);
  std::uint64_t total = 0;
  bool ended = false, drained = false;
  while (!ended) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    while (z.avail_out > 0 && !ended) {
      if (z.avail_in == 0 && !drained) {
        auto got = read(std::span<std::uint8_t>(in));
        if (!got) return got.error();
        drained = *got == 0;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(*got);
      }
      const uInt room = z.avail_out;
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return damaged();
      } else if (z.avail_out == room && z.avail_in == 0 && drained) {
        return damaged();  // the stream stops short of its end
      }
    }
    const std::size_t piece = out.size() - z.avail_out;
    total += piece;
    if (total > max_inflated) return DicomError::too_large(total, max_inflated);
    if (piece > 0) {
      if (auto w = write(std::span<const std::uint8_t>(out.data(), piece)); !w) return w.error();
    }
  }
  return total;
}

std::optional<std::string> string_of(const DcmDataset& dataset, std::uint16_t group, std::uint16_t element) {
  DcmElement* e = nullptr;
  auto& ds = const_cast<DcmDataset&>(dataset);
  if (ds.findAndGetElement(DcmTagKey(group, element), e, OFFalse).bad() || e == nullptr) return std::nullopt;
  if (!e->isLeaf() || e->ident() == EVR_SQ || e->ident() == EVR_pixelSQ) return std::nullopt;
  std::string out;
  const DcmEVR vr = e->ident();
  if (vr == EVR_UN || vr == EVR_OB || vr == EVR_UNKNOWN || vr == EVR_UNKNOWN2B) {
    // A text element sent as UN (or OB) carries its text as raw bytes.
    Uint8* raw = nullptr;
    if (e->getUint8Array(raw).bad()) return std::nullopt;
    if (raw != nullptr) out.assign(reinterpret_cast<const char*>(raw), e->getLength());
  } else {
    OFString text;
    if (e->getOFStringArray(text, OFFalse).bad()) return std::nullopt;
    out.assign(text.c_str(), text.length());
  }
  while (!out.empty() && (out.back() == '\0' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace vorlent_dicom
