#include "vorlent-dicom/codec/split.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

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

}  // namespace

std::string element_key(std::uint16_t group, std::uint16_t element) { return fmt::format("{:04X}{:04X}", group, element); }

std::vector<BulkElement> extract_bulk(DcmItem& dataset, std::uint64_t min_length) {
  struct Selected {
    DcmTagKey tag;
    DcmEVR vr;
  };
  std::vector<Selected> selected;
  for (unsigned long i = 0; i < dataset.card(); ++i) {
    DcmElement* e = dataset.getElement(i);
    if (e == nullptr) continue;
    const DcmEVR vr = DcmVR(e->getVR()).getValidEVR();
    const bool encapsulated = pixel_sequence(*e) != nullptr;
    if (encapsulated || (is_binary_vr(vr) && e->getLengthField() >= min_length)) {
      selected.push_back({e->getTag().getXTag(), vr});
    }
  }
  std::sort(selected.begin(), selected.end(), [](const Selected& a, const Selected& b) { return a.tag < b.tag; });

  std::vector<BulkElement> out;
  out.reserve(selected.size());
  for (const auto& s : selected) {
    DcmElement* e = nullptr;
    if (dataset.findAndGetElement(s.tag, e, OFFalse).bad() || e == nullptr) continue;
    auto value = copy_value(*e);
    if (!value) continue;
    delete dataset.remove(e);
    out.push_back(BulkElement{element_key(s.tag.getGroup(), s.tag.getElement()), DcmVR(s.vr).getVRName(),
                              std::move(*value)});
  }
  return out;
}

}  // namespace vorlent_dicom::codec
