#include "vorlent-dicom/codec/assemble.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "vorlent-dicom/codec/dicom_json.hpp"
#include "vorlent-dicom/codec/file_stream.hpp"
#include "vorlent-dicom/codec/split.hpp"

namespace vorlent_dicom::codec {
namespace {

using Kind = JsonNode::Kind;

// The toolkit's transfer syntax for a UID, trailing NULs and white space
// ignored; nothing when the toolkit does not know it. DcmXfer also takes the
// syntaxes' names: only a UID of its registry counts.
std::optional<E_TransferSyntax> find_transfer_syntax(std::string_view uid) {
  while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ' || uid.back() == '\t' || uid.back() == '\r' ||
                          uid.back() == '\n' || uid.back() == '\f' || uid.back() == '\v')) {
    uid.remove_suffix(1);
  }
  if (uid.empty()) return std::nullopt;
  const std::string text(uid);
  const DcmXfer xfer(text.c_str());
  if (xfer.getXfer() == EXS_Unknown || text != xfer.getXferID()) return std::nullopt;
  return xfer.getXfer();
}

struct BulkReference {
  std::string key;  // as the bulk values are keyed: the element's key, after its path when nested
  std::string vr;
  std::string tag;  // the element's own key
  std::vector<std::pair<std::string, std::size_t>> path;  // the sequences' keys and item indexes above it
};

// Every member of the object (and of the items of its sequences, at any depth)
// whose value is an object with a "BulkDataURI": `take` is given each with its
// reference and says whether it goes from the document.
template <class Take>
void walk_bulk(JsonNode& object, BulkReference& at, Take&& take) {
  const std::string prefix = at.key;
  std::erase_if(object.members, [&](JsonMember& m) {
    if (!m.value.is(Kind::Object) || m.value.find("BulkDataURI") == nullptr) return false;
    const JsonNode* vr = m.value.find("vr");
    BulkReference ref{prefix + m.key, vr && vr->is(Kind::String) ? vr->text : "OB", m.key, at.path};
    return take(ref, m.value);
  });
  for (auto& m : object.members) {
    if (!m.value.is(Kind::Object)) continue;
    const JsonNode* vr = m.value.find("vr");
    if (vr == nullptr || !vr->is(Kind::String) || vr->text != "SQ") continue;
    auto* items = const_cast<JsonNode*>(m.value.find("Value"));
    if (items == nullptr || !items->is(Kind::Array)) continue;
    for (std::size_t i = 0; i < items->items.size(); ++i) {
      if (!items->items[i].is(Kind::Object)) continue;
      at.key = nested_key(prefix + m.key, i);
      at.path.emplace_back(m.key, i);
      walk_bulk(items->items[i], at, take);
      at.path.pop_back();
    }
  }
  at.key = prefix;
}

// The metadata made ready for the DICOM JSON reader: (0002,0010) and every
// bulk reference taken out, so the reader never sees a "BulkDataURI".
struct Prepared {
  JsonNode document;
  std::optional<std::string> transfer_syntax;
  std::vector<BulkReference> bulk;
};

boost::system::result<Prepared, DicomError> prepare(JsonNode doc) {
  if (!doc.is(Kind::Object)) return DicomError::dataset_decode("DICOM JSON for a data set must be an object");
  Prepared p;
  p.document = std::move(doc);
  if (const JsonNode* ts = p.document.find("00020010")) {
    if (ts->is(Kind::Object)) {
      const JsonNode* value = ts->find("Value");
      if (value && value->is(Kind::Array) && !value->items.empty() && value->items[0].is(Kind::String) &&
          !value->items[0].text.empty()) {
        p.transfer_syntax = value->items[0].text;
      }
    }
    p.document.erase("00020010");
  }
  BulkReference top;
  walk_bulk(p.document, top, [&](BulkReference& ref, const JsonNode&) {
    p.bulk.push_back(std::move(ref));
    return true;
  });
  return p;
}

boost::system::result<Prepared, DicomError> prepare(std::string_view metadata) {
  auto doc = parse_json(metadata);
  if (!doc) return DicomError::dataset_decode(doc.error());
  return prepare(std::move(*doc));
}

boost::system::result<std::string, DicomError> choose_transfer_syntax(const Prepared& p, const std::string& supplied) {
  if (p.transfer_syntax) return *p.transfer_syntax;
  if (!supplied.empty()) return supplied;
  return DicomError::dataset_decode("metadata names no transfer syntax and none was supplied");
}

bool is_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::uint16_t hex_value(std::string_view s) {
  std::uint16_t v = 0;
  for (char c : s) v = static_cast<std::uint16_t>(v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10));
  return v;
}

// The VR of a bulk reference: its first two characters when they are a
// standard code, else OB.
DcmEVR bulk_vr(std::string_view text) {
  const std::string code{text.size() > 0 ? text[0] : 'O', text.size() > 1 ? text[1] : 'B'};
  return standard_vr(code).value_or(EVR_OB);
}

bool is_text(DcmEVR vr) {
  switch (vr) {
    case EVR_AE: case EVR_AS: case EVR_CS: case EVR_DA: case EVR_DS: case EVR_DT: case EVR_IS: case EVR_LO:
    case EVR_LT: case EVR_PN: case EVR_SH: case EVR_ST: case EVR_TM: case EVR_UC: case EVR_UI: case EVR_UR:
    case EVR_UT:
      return true;
    default:
      return false;
  }
}

// An encapsulated pixel data value: the offset table item, then one item per fragment.
DcmPixelSequence* pixel_sequence(const BulkValue::Encapsulated& value) {
  auto* seq = new DcmPixelSequence(DCM_PixelSequenceTag);
  auto* table = new DcmPixelItem(DCM_PixelItemTag);
  std::vector<Uint8> offsets;
  offsets.reserve(value.offset_table.size() * 4);
  for (std::uint32_t off : value.offset_table) {
    for (int i = 0; i < 4; ++i) offsets.push_back(static_cast<Uint8>(off >> (8 * i)));
  }
  table->putUint8Array(offsets.data(), offsets.size());
  seq->insert(table);
  for (const auto& fragment : value.fragments) {
    auto* item = new DcmPixelItem(DCM_PixelItemTag);
    item->putUint8Array(fragment.data(), fragment.size());
    seq->insert(item);
  }
  return seq;
}

// ---------------------------------------------------------------------------
// Values read from a bulk file as they are written

// The first read fault of the values of one object, seen after writing: the
// toolkit writes an element whose first block cannot be read as empty and
// says nothing.
using ReadFault = StreamFault;

// Gives the element the stretch of the file as its value, read when the
// element is written. Empty stretches are put as empty values.
OFCondition value_from_file(DcmElement& elem, const std::shared_ptr<const OpenFile>& file, FileSpan span,
                            const ReadFault& fault) {
  if (span.length == 0) {
    const OFCondition c = elem.putUint8Array(nullptr, 0);
    return c.bad() ? EC_Normal : c;  // an element that takes no bytes is left empty
  }
  if (span.length > 0xFFFFFFFEu) return EC_ElemLengthExceeds32BitField;
  const std::uint32_t pad = span.length % 2;
  return elem.createValueFromTempFile(new FileStreamFactory(file, span, pad, fault),
                                      static_cast<Uint32>(span.length + pad), EBO_LittleEndian);
}

// ---------------------------------------------------------------------------
// Assembly, for values in memory and for values in a file

std::unique_ptr<DcmElement> new_bulk_element(const BulkReference& ref, DcmEVR vr) {
  const DcmTagKey key(hex_value(std::string_view(ref.tag).substr(0, 4)), hex_value(std::string_view(ref.tag).substr(4, 4)));
  DcmTag tag(key, DcmVR(vr));
  DcmElement* raw = nullptr;
  if (DcmItem::newDicomElementWithVR(raw, tag).bad() || raw == nullptr) return nullptr;
  return std::unique_ptr<DcmElement>(raw);
}

boost::system::result<void, DicomError> insert_bulk(DcmItem& ds, const BulkReference& ref,
                                                    std::unique_ptr<DcmElement> elem) {
  if (ds.insert(elem.get(), OFTrue).bad()) {
    return DicomError::dataset_decode(fmt::format("{}: the element cannot be added to the data set", ref.key));
  }
  elem.release();
  return {};
}

// A native value put from its bytes in memory.
boost::system::result<void, DicomError> put_native_bytes(const BulkReference& ref, DcmEVR vr, std::string_view view,
                                                         DcmElement& elem) {
  if (is_binary_vr(vr)) {
    auto r = put_binary_value(ref.key, vr, view, elem);
    if (!r) return DicomError::dataset_decode(r.error());
  } else if (is_text(vr)) {
    if (view.size() > 0xFFFFFFFEu || elem.putString(view.data(), static_cast<Uint32>(view.size())).bad()) {
      return DicomError::dataset_decode(fmt::format("{}: the toolkit refused the value", ref.key));
    }
  } else {
    return DicomError::dataset_decode(
        fmt::format("{}: bulk bytes cannot be given VR {}", ref.key, DcmVR(vr).getVRName()));
  }
  return {};
}

boost::system::result<void, DicomError> put_bulk(DcmItem& ds, const BulkReference& ref, const BulkValue& value,
                                                 E_TransferSyntax xfer) {
  const DcmEVR vr = bulk_vr(ref.vr);
  auto elem = new_bulk_element(ref, vr);
  if (!elem) return DicomError::dataset_decode(fmt::format("{}: the toolkit cannot make this element", ref.key));
  if (!value.is_native()) {
    auto* pixels = dynamic_cast<DcmPixelData*>(elem.get());
    if (pixels == nullptr) {
      return DicomError::dataset_decode(fmt::format("{}: encapsulated bulk only fits pixel data", ref.key));
    }
    pixels->putOriginalRepresentation(xfer, nullptr, pixel_sequence(value.encapsulated()));
  } else {
    const auto& bytes = value.native().bytes;
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto r = put_native_bytes(ref, vr, view, *elem); !r) return r;
  }
  return insert_bulk(ds, ref, std::move(elem));
}

// The same element with its value, or the fragments of it, left in the bulk file.
boost::system::result<void, DicomError> put_located(DcmItem& ds, const BulkReference& ref, const LocatedValue& value,
                                                    const std::shared_ptr<const OpenFile>& file, const ReadFault& fault,
                                                    E_TransferSyntax xfer) {
  const DcmEVR vr = bulk_vr(ref.vr);
  auto elem = new_bulk_element(ref, vr);
  if (!elem) return DicomError::dataset_decode(fmt::format("{}: the toolkit cannot make this element", ref.key));
  auto refused = [&](const OFCondition& c) {
    return DicomError::dataset_decode(fmt::format("{}: the toolkit refused the value: {}", ref.key, c.text()));
  };
  if (!value.native) {
    auto* pixels = dynamic_cast<DcmPixelData*>(elem.get());
    if (pixels == nullptr) {
      return DicomError::dataset_decode(fmt::format("{}: encapsulated bulk only fits pixel data", ref.key));
    }
    auto seq = std::make_unique<DcmPixelSequence>(DCM_PixelSequenceTag);
    auto add_item = [&](FileSpan span) -> OFCondition {
      auto item = std::make_unique<DcmPixelItem>(DCM_PixelItemTag);
      if (OFCondition c = value_from_file(*item, file, span, fault); c.bad()) return c;
      if (OFCondition c = seq->insert(item.get()); c.bad()) return c;
      item.release();
      return EC_Normal;
    };
    if (OFCondition c = add_item(value.offset_table); c.bad()) return refused(c);
    for (const FileSpan& fragment : value.fragments) {
      if (OFCondition c = add_item(fragment); c.bad()) return refused(c);
    }
    pixels->putOriginalRepresentation(xfer, nullptr, seq.release());
  } else if (is_binary_vr(vr)) {
    const std::size_t width = vr == EVR_OW ? 2 : (vr == EVR_OF || vr == EVR_OL) ? 4 : (vr == EVR_OD || vr == EVR_OV) ? 8 : 1;
    if (value.bytes.length % width != 0) {
      return DicomError::dataset_decode(fmt::format("{}: {} bytes are not a whole number of {}-byte values", ref.key,
                                                    value.bytes.length, width));
    }
    if (value.bytes.length > 0xFFFFFFFEu) {
      return DicomError::dataset_decode(fmt::format("{}: value longer than a data set can hold", ref.key));
    }
    if (OFCondition c = value_from_file(*elem, file, value.bytes, fault); c.bad()) return refused(c);
  } else {
    // Text values are few and short: read whole, put as a text is put.
    if (!is_text(vr)) {
      return DicomError::dataset_decode(
          fmt::format("{}: bulk bytes cannot be given VR {}", ref.key, DcmVR(vr).getVRName()));
    }
    if (value.bytes.length > 0xFFFFFFFEu) {
      return DicomError::dataset_decode(fmt::format("{}: the toolkit refused the value", ref.key));
    }
    std::string text(static_cast<std::size_t>(value.bytes.length), '\0');
    if (auto r = file->read_at(value.bytes.offset, text.data(), text.size()); !r) return r.error();
    if (auto r = put_native_bytes(ref, vr, text, *elem); !r) return r;
  }
  return insert_bulk(ds, ref, std::move(elem));
}

std::string trim_trailing_nul_space(std::string s) {
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

// The data set of the prepared metadata with each bulk reference put in
// place by `put` (which says false when it has no value for the key).
template <class Put>
boost::system::result<std::unique_ptr<DcmDataset>, DicomError> build(const Prepared& p, const std::string& supplied_ts,
                                                                     Put&& put) {
  auto ds = std::make_unique<DcmDataset>();
  if (auto r = read_dicom_json(p.document, *ds); !r) return DicomError::dataset_decode(r.error());
  // File meta elements (group 0002) belong to the file's meta group, which is
  // built when the object is written; in the data set they would make the
  // object invalid.
  for (unsigned long i = ds->card(); i-- > 0;) {
    if (ds->getElement(i)->getGTag() == 0x0002) delete ds->remove(i);
  }

  // Known now, reported only after the bulk references.
  auto ts = choose_transfer_syntax(p, supplied_ts);
  const auto xfer = ts ? find_transfer_syntax(*ts) : std::nullopt;

  for (const auto& ref : p.bulk) {
    // A nested reference goes into the sequence item the document held it in.
    DcmItem* into = ds.get();
    for (const auto& [sequence, index] : ref.path) {
      DcmItem* item = nullptr;
      const DcmTagKey tag(hex_value(std::string_view(sequence).substr(0, 4)), hex_value(std::string_view(sequence).substr(4, 4)));
      if (into->findAndGetSequenceItem(tag, item, static_cast<signed long>(index)).bad() || item == nullptr) {
        return DicomError::dataset_decode(fmt::format("{}: the sequence item that holds it is not there", ref.key));
      }
      into = item;
    }
    boost::system::result<bool, DicomError> done = put(*into, ref, xfer.value_or(EXS_Unknown));
    if (!done) return done.error();
    if (!*done) {
      return DicomError::dataset_decode(fmt::format("metadata references bulk for {} but none was supplied", ref.key));
    }
  }
  if (!ts) return ts.error();
  if (!xfer) return DicomError::unsupported_transfer_syntax(*ts);
  return ds;
}

// A bulk reference's key checks, made once its value is known to be there.
boost::system::result<void, DicomError> check_key(const BulkReference& ref) {
  if (ref.tag.size() != 8) return DicomError::dataset_decode(fmt::format("{} is not an eight character tag", ref.key));
  if (!is_hex(std::string_view(ref.tag).substr(0, 4)) || !is_hex(std::string_view(ref.tag).substr(4, 4))) {
    return DicomError::dataset_decode(fmt::format("{} is not hexadecimal", ref.key));
  }
  return {};
}

boost::system::result<std::unique_ptr<DcmDataset>, DicomError> assemble_prepared(const Prepared& p,
                                                                                 const AssembleInput& input) {
  return build(p, input.transfer_syntax,
               [&](DcmItem& ds, const BulkReference& ref, E_TransferSyntax xfer) -> boost::system::result<bool, DicomError> {
                 auto it = input.bulk_values.find(ref.key);
                 if (it == input.bulk_values.end()) return false;
                 if (auto r = check_key(ref); !r) return r.error();
                 if (auto r = put_bulk(ds, ref, it->second, xfer); !r) return r.error();
                 return true;
               });
}

// Writes the assembled data set as a Part-10 file in the transfer syntax.
boost::system::result<WrittenObject, DicomError> write_file(std::unique_ptr<DcmDataset> assembled,
                                                            const std::string& ts, const std::filesystem::path& path) {
  DcmDataset* ds = assembled.get();
  OFString sop_class, sop_instance;
  if (ds->findAndGetOFString(DCM_SOPClassUID, sop_class, 0).bad() ||
      trim_trailing_nul_space(sop_class.c_str()).empty()) {
    return DicomError::missing_element("SOPClassUID (0008,0016)");
  }
  if (ds->findAndGetOFStringArray(DCM_SOPInstanceUID, sop_instance).bad() ||
      trim_trailing_nul_space(sop_instance.c_str()).empty()) {
    return DicomError::missing_element("SOPInstanceUID (0008,0018)");
  }
  const E_TransferSyntax xfer = *find_transfer_syntax(ts);

  DcmFileFormat file(assembled.release(), OFFalse);
  DcmMetaInfo* meta = file.getMetaInfo();
  OFCondition cond = meta->putAndInsertString(DCM_MediaStorageSOPClassUID, trim_trailing_nul_space(sop_class.c_str()).c_str());
  if (cond.good()) {
    cond = meta->putAndInsertString(DCM_MediaStorageSOPInstanceUID,
                                    trim_trailing_nul_space(sop_instance.c_str()).c_str());
  }
  // The toolkit completes the group (version, group length, transfer syntax)
  // and would put its own implementation in; ours goes in after it.
  if (cond.good()) cond = file.validateMetaInfo(xfer, EWM_fileformat);
  if (cond.good()) cond = meta->putAndInsertString(DCM_ImplementationClassUID, kImplementationClassUid);
  if (cond.good()) cond = meta->putAndInsertString(DCM_ImplementationVersionName, kImplementationVersionName);
  if (cond.bad()) return DicomError::dataset_encode(cond.text());

  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return DicomError::spool_io(path.parent_path(), boost::system::error_code(ec.value(), boost::system::system_category()));
    }
  }
  // Preamble, "DICM" and the meta group as built above (its length counted
  // again), then the data set as it stands. Written here rather than through
  // the toolkit's file writer, which would put its own implementation back in.
  cond = meta->computeGroupLengthAndPadding(EGL_withGL, EPD_noChange, EXS_LittleEndianExplicit, EET_ExplicitLength);
  if (cond.bad()) return DicomError::dataset_encode(cond.text());
  WrittenObject written;
  {
    DcmOutputFileStream out(path.c_str());
    if (!out.good()) return DicomError::spool_io(path, std::string(out.status().text()));
    meta->transferInit();
    cond = meta->write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr);
    meta->transferEnd();
    if (cond.good()) {
      written.dataset_offset = static_cast<std::uint64_t>(out.tell());
      // One buffer for every value that is read from a file as it is written.
      DcmWriteCache cache;
      DcmDataset* data = file.getDataset();
      data->transferInit();
      cond = data->write(out, xfer, EET_ExplicitLength, &cache, EGL_recalcGL, EPD_noChange);
      data->transferEnd();
    }
    if (cond.good()) {
      out.flush();
      if (!out.good()) cond = out.status();
    }
    if (cond.bad()) return DicomError::spool_io(path, std::string(cond.text()));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return DicomError::spool_io(path, boost::system::error_code(ec.value(), boost::system::system_category()));
  written.size = static_cast<std::uint64_t>(size);
  // Identity as the file meta holds it (a reader of the file sees the same).
  auto meta_text = [meta](const DcmTagKey& tag) {
    OFString v;
    meta->findAndGetOFStringArray(tag, v);
    std::string out(v.c_str(), v.length());
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
  };
  written.sop_class = meta_text(DCM_MediaStorageSOPClassUID);
  written.sop_instance = meta_text(DCM_MediaStorageSOPInstanceUID);
  written.transfer_syntax = meta_text(DCM_TransferSyntaxUID);
  return written;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> bulk_references(const JsonNode& metadata) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!metadata.is(Kind::Object)) return out;
  JsonNode& doc = const_cast<JsonNode&>(metadata);  // walked, never changed: nothing is taken
  BulkReference top;
  walk_bulk(doc, top, [&](BulkReference& ref, const JsonNode& value) {
    const JsonNode* uri = value.find("BulkDataURI");
    if (uri->is(Kind::String)) out.emplace_back(std::move(ref.key), uri->text);
    return false;
  });
  return out;
}

boost::system::result<std::string, DicomError> transfer_syntax_uid(const AssembleInput& input) {
  auto p = prepare(input.metadata);
  if (!p) return p.error();
  return choose_transfer_syntax(*p, input.transfer_syntax);
}

boost::system::result<std::unique_ptr<DcmDataset>, DicomError> assemble(const AssembleInput& input) {
  auto p = prepare(input.metadata);
  if (!p) return p.error();
  return assemble_prepared(*p, input);
}

boost::system::result<std::uint64_t, DicomError> assemble_to_file(const AssembleInput& input,
                                                                  const std::filesystem::path& path) {
  auto p = prepare(input.metadata);
  if (!p) return p.error();
  auto assembled = assemble_prepared(*p, input);
  if (!assembled) return assembled.error();
  auto ts = choose_transfer_syntax(*p, input.transfer_syntax);
  if (!ts) return ts.error();
  auto written = write_file(std::move(*assembled), *ts, path);
  if (!written) return written.error();
  return written->size;
}

boost::system::result<WrittenObject, DicomError> assemble_located_to_file(LocatedInput input,
                                                                          const std::filesystem::path& path) {
  auto p = prepare(std::move(input.metadata));
  if (!p) return p.error();
  const ReadFault fault = std::make_shared<std::optional<DicomError>>();
  auto assembled = build(
      *p, input.transfer_syntax,
      [&](DcmItem& ds, const BulkReference& ref, E_TransferSyntax xfer) -> boost::system::result<bool, DicomError> {
        auto it = input.bulk_values.find(ref.key);
        if (it == input.bulk_values.end()) return false;
        if (auto r = check_key(ref); !r) return r.error();
        if (auto r = put_located(ds, ref, it->second, input.bulk_file, fault, xfer); !r) return r.error();
        return true;
      });
  if (!assembled) return assembled.error();
  auto ts = choose_transfer_syntax(*p, input.transfer_syntax);
  if (!ts) return ts.error();
  auto written = write_file(std::move(*assembled), *ts, path);
  if (!written) return written.error();
  if (*fault) return DicomError::spool_io(input.bulk_file->path(), (*fault)->to_string());
  return written;
}

}  // namespace vorlent_dicom::codec
