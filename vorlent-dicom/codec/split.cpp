#include "vorlent-dicom/codec/split.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcswap.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcjson.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>

#include "vorlent-dicom/codec/dicom_json.hpp"

namespace vorlent_dicom::codec {
namespace {

// The pixel sequence of an element holding encapsulated pixel data, or null.
DcmPixelSequence* pixel_sequence(DcmElement& e) {
  auto* pixels = dynamic_cast<DcmPixelData*>(&e);
  if (pixels == nullptr) return nullptr;
  E_TransferSyntax xfer = EXS_Unknown;
  const DcmRepresentationParameter* param = nullptr;
  pixels->getCurrentRepresentationKey(xfer, param);
  if (!DcmXfer(xfer).isEncapsulated()) return nullptr;
  DcmPixelSequence* seq = nullptr;
  if (pixels->getEncapsulatedRepresentation(xfer, param, seq).bad()) return nullptr;
  return seq;
}

std::optional<Bytes> item_bytes(DcmPixelItem& item) {
  Uint8* data = nullptr;
  const Uint32 len = item.getLength();
  if (len == 0) return Bytes{};
  if (item.getUint8Array(data).bad() || data == nullptr) return std::nullopt;
  return Bytes(data, data + len);
}

std::optional<BulkValue::Encapsulated> copy_fragments(DcmPixelSequence& seq) {
  BulkValue::Encapsulated out;
  const unsigned long count = seq.card();
  for (unsigned long i = 0; i < count; ++i) {
    DcmPixelItem* item = nullptr;
    if (seq.getItem(item, i).bad() || item == nullptr) return std::nullopt;
    auto read = item_bytes(*item);
    if (!read) return std::nullopt;
    Bytes& bytes = *read;
    if (i == 0) {  // the Basic Offset Table, little-endian 32-bit offsets
      for (std::size_t k = 0; k + 4 <= bytes.size(); k += 4) {
        out.offset_table.push_back(std::uint32_t(bytes[k]) | std::uint32_t(bytes[k + 1]) << 8 |
                                   std::uint32_t(bytes[k + 2]) << 16 | std::uint32_t(bytes[k + 3]) << 24);
      }
    } else {
      out.fragments.push_back(std::move(bytes));
    }
  }
  return out;
}

std::optional<Bytes> native_bytes(DcmElement& e) {
  const Uint32 len = e.getLengthField();
  Bytes out(len);
  if (len != 0 && e.getPartialValue(out.data(), 0, len, nullptr, EBO_LittleEndian).bad()) return std::nullopt;
  return out;
}

// A copy of the element's value; nothing when the toolkit cannot read it (the
// element then stays in the data set rather than leave it as an empty value).
std::optional<BulkValue> copy_value(DcmElement& e) {
  if (DcmPixelSequence* seq = pixel_sequence(e)) {
    auto fragments = copy_fragments(*seq);
    if (!fragments) return std::nullopt;
    return BulkValue(std::move(*fragments));
  }
  auto bytes = native_bytes(e);
  if (!bytes) return std::nullopt;
  return BulkValue(BulkValue::Native{std::move(*bytes)});
}

// The length of a value as the toolkit holds it once it is in memory: an odd
// byte value (OB, UN, a fragment, not OW) gains a zero pad byte when the
// toolkit loads it, as a value of even length. A value left in the file keeps
// the odd length it has there until it is loaded, so one written from the file
// gets its pad byte from the writer.
std::uint64_t loaded_length(const DcmElement& e) {
  const Uint32 length = e.getLengthField();
  if (length % 2 == 0 || e.valueLoaded() || !dcmEnableAutomaticInputDataCorrection.get()) return length;
  if (dynamic_cast<const DcmOtherByteOtherWord*>(&e) == nullptr) return length;
  const DcmEVR vr = e.getTag().getEVR();
  if (vr == EVR_OW || vr == EVR_lt) return length;
  return std::uint64_t{length} + 1;
}

struct Selected {
  DcmItem* parent;  // the data set, or the sequence item that holds the element
  DcmElement* element;
  std::string key;
  DcmEVR vr;
};

// The elements to take out of one data set or item; `prefix` is the key of the
// item ("" for the data set). Below the top level only encapsulated pixel data
// (an icon's) is taken: nothing else needs to, and the rest of a sequence item
// stays in the document.
void select_in(DcmItem& item, const std::string& prefix, std::uint64_t min_length, std::vector<Selected>& selected) {
  for (unsigned long i = 0; i < item.card(); ++i) {
    DcmElement* e = item.getElement(i);
    if (e == nullptr) continue;
    const DcmEVR vr = DcmVR(e->getVR()).getValidEVR();
    if (auto* sequence = dynamic_cast<DcmSequenceOfItems*>(e)) {
      // A group length the toolkit's JSON writer leaves out, with all it holds.
      if (e->getETag() == 0x0000) continue;
      const std::string key = prefix + element_key(e->getGTag(), e->getETag());
      for (unsigned long k = 0; k < sequence->card(); ++k) {
        if (DcmItem* nested = sequence->getItem(k)) select_in(*nested, nested_key(key, k), min_length, selected);
      }
      continue;
    }
    const bool encapsulated = pixel_sequence(*e) != nullptr;
    if (encapsulated || (prefix.empty() && is_binary_vr(vr) && e->getLengthField() >= min_length)) {
      selected.push_back({&item, e, prefix + element_key(e->getGTag(), e->getETag()), vr});
    }
  }
}

// The elements to take out, in the byte-wise order of their keys (for the
// top level's, ascending tag order), as a bulk set holds them.
std::vector<Selected> select_bulk(DcmItem& dataset, std::uint64_t min_length) {
  std::vector<Selected> selected;
  select_in(dataset, "", min_length, selected);
  std::sort(selected.begin(), selected.end(), [](const Selected& a, const Selected& b) { return a.key < b.key; });
  return selected;
}

// Whether a DS value is a valid zero with an exponent: " -00.0E+5 ".
bool is_zero_with_exponent(std::string_view v) {
  std::size_t i = 0;
  auto digits = [&](bool zeros_only) {
    const std::size_t from = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && (!zeros_only || v[i] == '0')) ++i;
    return i - from;
  };
  while (i < v.size() && v[i] == ' ') ++i;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  std::size_t zeros = digits(true);
  if (i < v.size() && v[i] == '.') {
    ++i;
    zeros += digits(true);
  }
  if (zeros == 0 || i == v.size() || (v[i] != 'e' && v[i] != 'E')) return false;
  ++i;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  if (digits(false) == 0) return false;
  while (i < v.size() && v[i] == ' ') ++i;
  return i == v.size();
}

// One DS value as the toolkit's JSON writer gives it a number JSON allows:
// nothing after its decimal point ("1.", "1.e5") gets the zero JSON needs
// there ("1.0", "1.0e5"); a zero written with an exponent ("0e5", "0.0e999")
// is written 0, as the writer drops the zeros before an exponent ("e5") and
// the JSON parser reads a zero times a power past the range of a double as
// NaN. True when the value changed.
bool complete_decimal(std::string& value) {
  if (is_zero_with_exponent(value)) {
    value = "0";
    return true;
  }
  bool changed = false;
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] != '.' || value[i - 1] < '0' || value[i - 1] > '9') continue;
    const char next = i + 1 < value.size() ? value[i + 1] : ' ';
    if (next == ' ' || next == 'e' || next == 'E') {
      value.insert(i + 1, 1, '0');
      changed = true;
    }
  }
  return changed;
}

// The DS values of the data set read for the report made numbers JSON allows
// (complete_decimal); the stored file keeps its bytes. Other values are left as
// they are.
void complete_decimal_points(DcmItem& dataset) {
  DcmStack stack;
  while (dataset.nextObject(stack, OFTrue).good()) {
    DcmObject* object = stack.top();
    if (object == nullptr || object->ident() != EVR_DS) continue;
    auto* e = static_cast<DcmElement*>(object);
    char* raw = nullptr;
    Uint32 length = 0;
    if (e->getString(raw, length).bad() || raw == nullptr) continue;
    const std::string_view text(raw, length);
    std::string out;
    bool changed = false;
    for (std::size_t at = 0;;) {
      const std::size_t end = std::min(text.find('\\', at), text.size());
      std::string value(text.substr(at, end - at));
      changed = complete_decimal(value) || changed;
      out += value;
      if (end == text.size()) break;
      out += '\\';
      at = end + 1;
    }
    if (changed) (void)e->putString(out.c_str(), static_cast<Uint32>(out.size()));
  }
}

}  // namespace

std::string element_key(std::uint16_t group, std::uint16_t element) { return fmt::format("{:04X}{:04X}", group, element); }

std::string nested_key(std::string_view sequence_key, std::size_t item) { return fmt::format("{}/{}/", sequence_key, item); }

std::vector<BulkElement> extract_bulk(DcmItem& dataset, std::uint64_t min_length) {
  const auto selected = select_bulk(dataset, min_length);
  std::vector<BulkElement> out;
  out.reserve(selected.size());
  for (const auto& s : selected) {
    auto value = copy_value(*s.element);
    if (!value) continue;
    delete s.parent->remove(s.element);
    out.push_back(BulkElement{s.key, DcmVR(s.vr).getVRName(), std::move(*value)});
  }
  return out;
}

struct TakenBulk::Element {
  std::unique_ptr<DcmElement> element;
  std::vector<DcmPixelItem*> items;  // encapsulated: the offset table's item, then the fragments'
  std::size_t width = 1;             // native: the bytes of one value
  bool big_endian = false;           // native: a value left in the file is big-endian there
};

struct TakenBulk::Reading {
  const DcmElement* of = nullptr;
  std::unique_ptr<DcmInputStream> stream;
  std::uint64_t at = 0;  // where the stream stands in the value
};

TakenBulk::TakenBulk() : reading_(std::make_unique<Reading>()) {}
TakenBulk::TakenBulk(TakenBulk&&) noexcept = default;
TakenBulk& TakenBulk::operator=(TakenBulk&&) noexcept = default;
TakenBulk::~TakenBulk() = default;

bool TakenBulk::read(std::size_t index, std::size_t part, std::uint64_t offset, std::span<std::uint8_t> out) const {
  const Element& taken = elements_[index];
  DcmElement* source = values_[index].shape.native ? taken.element.get() : taken.items[part];
  if (source->valueLoaded() || source->getInputStream() == nullptr) {
    // In memory: as extract_bulk copies it, little-endian.
    return source->getPartialValue(out.data(), static_cast<Uint32>(offset), static_cast<Uint32>(out.size()), nullptr,
                                   EBO_LittleEndian)
        .good();
  }
  // In the file: its bytes read in order through one stream, then made little-endian;
  // past the bytes stored there, the pad byte of an odd value.
  const std::uint64_t stored = source->getLengthField();
  const std::size_t from_file =
      offset >= stored ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), stored - offset));
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(from_file), out.end(), std::uint8_t{0});
  if (from_file == 0) return true;
  Reading& r = *reading_;
  if (r.of != source || r.at != offset || !r.stream) {
    r.stream.reset(source->getInputStream()->create());
    r.of = source;
    r.at = 0;
    if (!r.stream || r.stream->status().bad()) {
      r.of = nullptr;
      return false;
    }
    for (std::uint64_t left = offset; left > 0;) {
      const offile_off_t skipped = r.stream->skip(static_cast<offile_off_t>(left));
      if (skipped <= 0) return false;
      left -= static_cast<std::uint64_t>(skipped);
    }
    r.at = offset;
  }
  for (std::size_t got = 0; got < from_file;) {
    const offile_off_t n = r.stream->read(out.data() + got, static_cast<offile_off_t>(from_file - got));
    if (n <= 0) {
      r.of = nullptr;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  r.at += from_file;
  if (values_[index].shape.native && taken.big_endian && taken.width > 1) {
    swapIfNecessary(EBO_LittleEndian, EBO_BigEndian, out.data(), static_cast<Uint32>(from_file), taken.width);
  }
  return true;
}

boost::system::result<void, BulkStop> TakenBulk::write(const WriteBulk& out) const {
  return write_bulk_set(
      values_,
      [this](std::size_t index, std::size_t part, std::uint64_t offset, std::span<std::uint8_t> bytes) {
        return read(index, part, offset, bytes);
      },
      out);
}

TakenBulk take_bulk(DcmDataset& dataset, std::uint64_t min_length) {
  TakenBulk out;
  const bool big_endian = DcmXfer(dataset.getOriginalXfer()).getByteOrder() == EBO_BigEndian;
  for (const auto& s : select_bulk(dataset, min_length)) {
    DcmElement* e = s.element;
    TakenBulk::Element taken;
    StreamedValue value{s.key, {}};
    if (DcmPixelSequence* seq = pixel_sequence(*e)) {
      // As copy_fragments reads them: the first item's whole offsets, then each fragment.
      bool readable = true;
      for (unsigned long i = 0; i < seq->card() && readable; ++i) {
        DcmPixelItem* item = nullptr;
        readable = seq->getItem(item, i).good() && item != nullptr;
        if (readable) taken.items.push_back(item);
      }
      if (!readable) continue;  // stays in the data set, as extract_bulk leaves it
      value.shape.native = false;
      for (std::size_t i = 0; i < taken.items.size(); ++i) {
        if (i == 0) {
          value.shape.offsets = taken.items[i]->getLength() / 4;
        } else {
          value.shape.fragments.push_back(loaded_length(*taken.items[i]));
        }
      }
    } else {
      value.shape.length = loaded_length(*e);
      taken.width = e->getTag().getVR().getValueWidth();
      taken.big_endian = big_endian;
    }
    taken.element.reset(static_cast<DcmElement*>(s.parent->remove(e)));
    out.values_.push_back(std::move(value));
    out.vrs_.emplace_back(DcmVR(s.vr).getVRName());
    out.elements_.push_back(std::move(taken));
  }
  return out;
}

boost::system::result<ReportedDataSet, ReportReadFailure> read_for_report(const std::shared_ptr<const OpenFile>& source,
                                                                          FileSpan span, E_TransferSyntax read_as,
                                                                          const StreamFault& fault,
                                                                          std::uint64_t min_length) {
  ReportedDataSet out;
  out.dataset = std::make_unique<DcmDataset>();
  DcmDataset& ds = *out.dataset;
  FileStream stream(source, span, 0, fault);
  ds.transferInit();
  const OFCondition loaded = ds.read(stream, read_as, EGL_noChange, DCM_MaxReadLength);
  ds.transferEnd();
  if (loaded.bad()) return ReportReadFailure{loaded, true};

  out.bulk = take_bulk(ds, min_length);
  complete_decimal_points(ds);
  // Values in a character set other than UTF-8 are converted, so that the
  // document is valid UTF-8 and says so in (0008,0005).
  OFString charset;
  if (ds.findAndGetOFStringArray(DCM_SpecificCharacterSet, charset).good() && !charset.empty() &&
      charset != "ISO_IR 192") {
    (void)ds.convertToUTF8();
  }
  std::ostringstream written;
  DcmJsonFormatCompact format(OFFalse);
  if (OFCondition w = ds.writeJsonExt(written, format, OFTrue, OFFalse); w.bad()) return ReportReadFailure{w, false};
  out.json = written.str();
  return out;
}

}  // namespace vorlent_dicom::codec
