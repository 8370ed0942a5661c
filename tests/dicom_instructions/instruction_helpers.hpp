// Instructions as the cloud writes them, and objects as the cloud holds them:
// DICOM JSON metadata with BulkDataURI references plus a bulk set, kept in an
// endpoint's spool the way its reporter keeps them.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcjson.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "support/dicom_images.hpp"
#include "support/dicom_scp.hpp"
#include "support/temp_dir.hpp"
#include "vorlent-dicom/codec/split.hpp"
#include "vorlent-dicom/spool.hpp"

namespace vorlent::test::instructions {

namespace json = boost::json;
namespace vd = vorlent_dicom;

// An object as the cloud holds it: DICOM JSON metadata whose large values are
// BulkDataURI references, and those values in one bulk set.
struct SplitObject {
  std::string metadata;
  vd::codec::BulkSet bulk;
  std::string study, series, instance;
  std::string dataset;  // the original data set bytes
};

inline SplitObject split_object(const std::filesystem::path& file) {
  SplitObject out;
  out.dataset = vorlent::test::dataset_of_file(file);
  DcmFileFormat ff;
  EXPECT_TRUE(ff.loadFile(file.c_str()).good());
  OFString ts, study, series, instance;
  ff.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, ts);
  DcmDataset* ds = ff.getDataset();
  ds->findAndGetOFString(DCM_StudyInstanceUID, study);
  ds->findAndGetOFString(DCM_SeriesInstanceUID, series);
  ds->findAndGetOFString(DCM_SOPInstanceUID, instance);
  out.study = study.c_str();
  out.series = series.c_str();
  out.instance = instance.c_str();
  auto elements = vd::codec::extract_bulk(*ds, 4096);
  std::ostringstream text;
  DcmJsonFormatCompact format(OFFalse);
  EXPECT_TRUE(ds->writeJsonExt(text, format, OFTrue, OFFalse).good());
  json::object doc = json::parse(text.str()).as_object();
  for (auto& e : elements) {
    doc[e.key] = json::object{{"vr", e.vr}, {"BulkDataURI", "dicom-bulk:" + out.instance + "/" + e.key}};
    out.bulk.insert(e.key, std::move(e.value));
  }
  doc["00020010"] = json::object{{"vr", "UI"}, {"Value", json::array{json::string(ts.c_str())}}};
  out.metadata = json::serialize(doc);
  return out;
}

// Puts the object's bulk where an endpoint's reporter keeps it.
inline void spool_bulk(const std::filesystem::path& dicom_dir, const std::string& endpoint, const SplitObject& obj,
                std::string_view bytes) {
  const auto path = vd::spool::Spool(dicom_dir / endpoint).bulk_path(obj.study, obj.series, obj.instance);
  std::filesystem::create_directories(path.parent_path());
  vorlent::test::write_bytes(path, bytes);
}
inline void spool_bulk(const std::filesystem::path& dicom_dir, const std::string& endpoint, const SplitObject& obj) {
  const auto bytes = obj.bulk.encode();
  spool_bulk(dicom_dir, endpoint, obj, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline std::string destination(const std::string& address, const char* called, int timeout = 20) {
  const auto colon = address.rfind(':');
  return fmt::format(R"({{"host":"{}","port":{},"called_ae":"{}","calling_ae":"VORLENT","timeout":{}}})",
                     address.substr(0, colon), address.substr(colon + 1), called, timeout);
}

inline std::string store_message(const std::string& dest, const std::string& metadata, const std::string& extra = "") {
  json::object payload;
  payload["command"] = "C-STORE";
  payload["action_run_id"] = "run-store";
  payload["destination"] = json::parse(dest);
  payload["metadata"] = metadata;
  if (!extra.empty()) {
    const json::value more = json::parse(extra);
    for (const auto& [k, v] : more.as_object()) payload[k] = v;
  }
  return json::serialize(json::object{{"action", "send_via_dicom_action"}, {"payload", payload}});
}

// The answer to a C-STORE instruction of store_message that the peer took.
inline std::string stored_answer(const std::string& instance) {
  return R"({"action_run_id":"run-store","sop_instance_uid":")" + instance +
         R"(","status":"0000","status_class":"success","error":null})";
}

// A small image whose pixel data went to the bulk, kept in an endpoint's spool
// as its reporter keeps it.
inline SplitObject spooled_image(const std::filesystem::path& dicom_dir, const std::string& endpoint, bool jpeg) {
  TempDir images;
  SplitObject obj = split_object(vorlent::test::make_image_object(images.path(), jpeg, 64, 64));
  EXPECT_EQ(obj.bulk.size(), 1u);
  spool_bulk(dicom_dir, endpoint, obj);
  return obj;
}

inline std::string query_json(std::string_view level, std::string_view study) {
  return fmt::format(
      R"({{"00080052":{{"vr":"CS","Value":["{}"]}},"00100010":{{"vr":"PN"}},"0020000D":{{"vr":"UI"{}}}}})", level,
      study.empty() ? "" : fmt::format(R"(,"Value":["{}"])", study));
}

}  // namespace vorlent::test::instructions
