// What a DICOM endpoint takes from its configuration: the folder of its spool and what
// its SCP accepts.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>

#include "config/endpoint.hpp"
#include "error.hpp"
#include "vorlent-dicom/assoc/settings.hpp"

namespace vorlent::dicom::settings {

// The DICOM block's `storage_directory` when set and not empty (used as it stands);
// otherwise <data dir>/dicom/<endpoint id>, the id made one safe path component. Creates
// nothing.
std::filesystem::path spool_root(const config::EndpointConfig& config);

// The most one object may hold (and a deflated one inflate to): the DICOM
// block's `max_upload_bytes`, 100 MiB when absent (or without a DICOM block).
std::uint64_t max_object_bytes(const config::EndpointConfig& config);

// The SCP settings from the DICOM block, with the defaults of an absent key (association
// 30 s, DIMSE 60 s, objects up to 100 MiB, PDU 16384). Fails with ProtocolError::Io
// (invalid argument) "endpoint '{name}' has format dicom but no dicom configuration" or
// "endpoint '{name}': {AE title error}".
boost::system::result<vorlent_dicom::assoc::ScpSettings, ProtocolError> scp_settings(
    const config::EndpointConfig& config);

}  // namespace vorlent::dicom::settings
