// Objects of every shape the reporter meets, made the same way on every run, so
// that what they render to can be compared with what they rendered to before.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <string>
#include <vector>

#include "dicom_report/report_support.hpp"

namespace vorlent::test::report {

struct Fixture {
  std::string name;
  vorlent_dicom::StoredObject object;
};

inline std::vector<Uint8> pattern(std::size_t n, unsigned seed) {
  std::vector<Uint8> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<Uint8>(i * seed + (i >> 9));
  return out;
}

inline std::vector<Fixture> render_fixtures(const vorlent_dicom::spool::Spool& spool) {
  std::vector<Fixture> out;
  {  // Explicit VR: native OW pixel data, an OB at the threshold, one below, a sequence holding binary, Latin-1 text
    auto ds = base_dataset("1.2.826.7.1", "1.2.826.7.100", "1.2.826.7.101");
    ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    ds->putAndInsertString(DCM_PatientName, "M\xFCller^Ren\xE9");
    auto pixels = pattern(300 * 1024, 7);
    ds->putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16*>(pixels.data()), pixels.size() / 2);
    auto at = pattern(4096, 3), below = pattern(4094, 5), nested = pattern(9000, 11);
    ds->putAndInsertUint8Array(DCM_EncapsulatedDocument, at.data(), at.size());
    ds->putAndInsertUint8Array(DCM_ICCProfile, below.data(), below.size());
    DcmItem* item = nullptr;
    ds->findOrCreateSequenceItem(DCM_IconImageSequence, item, 0);
    item->putAndInsertUint8Array(DCM_PixelData, nested.data(), nested.size());
    std::vector<Float32> floats(2048);
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<Float32>(i) / 3.0f;
    ds->putAndInsertFloat32Array(DCM_FloatPixelData, floats.data(), floats.size());
    out.push_back({"explicit", store_dataset(spool, *ds, kExplicitLe, "a1")});
  }
  {  // Deflated, with several bulk values
    auto ds = base_dataset("1.2.826.7.2", "1.2.826.7.100", "1.2.826.7.101");
    auto pixels = pattern(512 * 1024, 13);
    ds->putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
    auto doc = pattern(70000, 17);
    ds->putAndInsertUint8Array(DCM_EncapsulatedDocument, doc.data(), doc.size());
    ds->putAndInsertString(DCM_StudyDescription, "deflated");
    out.push_back({"deflated", store_dataset(spool, *ds, "1.2.840.10008.1.2.1.99", "a2")});
  }
  {  // Implicit VR with many private values (UN once read back), some above and some below the threshold
    auto ds = base_dataset("1.2.826.7.3", "1.2.826.7.100", "1.2.826.7.101");
    ds->putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), "VORLENT TEST");
    for (unsigned i = 0; i < 240; ++i) {
      auto bytes = pattern(i % 3 == 0 ? 4000 : 4096 + 64 * i, i + 1);
      DcmTag tag(0x0009, static_cast<Uint16>(0x1000 + i), EVR_OB);
      ds->putAndInsertUint8Array(tag, bytes.data(), bytes.size());
    }
    auto pixels = pattern(128 * 1024, 19);
    ds->putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16*>(pixels.data()), pixels.size() / 2);
    out.push_back({"many", store_dataset(spool, *ds, "1.2.840.10008.1.2", "a3")});
  }
  {  // Encapsulated pixel data: an offset table, fragments below and above the read length, an empty one
    auto ds = base_dataset("1.2.826.7.4", "1.2.826.7.100", "1.2.826.7.101");
    ds->putAndInsertUint16(DCM_Rows, 16);
    ds->putAndInsertUint16(DCM_Columns, 16);
    ds->putAndInsertString(DCM_NumberOfFrames, "4");
    auto* seq = new DcmPixelSequence(DCM_PixelSequenceTag);
    auto* table = new DcmPixelItem(DCM_PixelItemTag);
    const Uint8 offsets[] = {0, 0, 0, 0, 16, 0, 0, 0, 32, 1, 0, 0, 48, 2, 0, 0};
    table->putUint8Array(offsets, sizeof offsets);
    seq->insert(table);
    for (std::size_t n : {16u, 6000u, 0u, 100000u}) {
      auto* item = new DcmPixelItem(DCM_PixelItemTag);
      auto bytes = pattern(n, static_cast<unsigned>(n % 251 + 2));
      item->putUint8Array(bytes.data(), static_cast<unsigned long>(bytes.size()));
      seq->insert(item);
    }
    auto* pixels = new DcmPixelData(DCM_PixelData);
    pixels->putOriginalRepresentation(EXS_JPEGProcess1, nullptr, seq);
    ds->insert(pixels);
    out.push_back({"encapsulated", store_dataset(spool, *ds, "1.2.840.10008.1.2.4.50", "a4")});
  }
  {  // Big endian: values are swapped to little-endian bytes
    auto ds = base_dataset("1.2.826.7.5", "1.2.826.7.100", "1.2.826.7.101");
    auto pixels = pattern(64 * 1024, 23);
    ds->putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16*>(pixels.data()), pixels.size() / 2);
    std::vector<Float32> floats(4096);
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<Float32>(i) * 1.5f;
    ds->putAndInsertFloat32Array(DCM_FloatPixelData, floats.data(), floats.size());
    out.push_back({"big-endian", store_dataset(spool, *ds, "1.2.840.10008.1.2.2", "a5")});
  }
  return out;
}

}  // namespace vorlent::test::report
