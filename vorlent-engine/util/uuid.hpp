// Random (version 4) UUIDs for the identifiers the program makes.
#pragma once

#include <string>

namespace vorlent::util {

// 36 lower-case hexadecimal characters with hyphens (8-4-4-4-12).
std::string uuid_v4();

// The same 128 bits as 32 lower-case hexadecimal characters without hyphens.
std::string uuid_v4_simple();

}  // namespace vorlent::util
