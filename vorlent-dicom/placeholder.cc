// The DICOM toolkit has no sources yet.
