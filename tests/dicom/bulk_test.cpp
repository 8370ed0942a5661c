// Bulk value and bulk set containers: layout, round trips, and the faults of
// decoding input that is short, forged or corrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "vorlent-dicom/codec/bulk.hpp"

namespace {

using vorlent::test::TempDir;
using vorlent_dicom::codec::BulkSet;
using vorlent_dicom::codec::BulkSetFile;
using vorlent_dicom::codec::BulkValue;
using vorlent_dicom::codec::Bytes;

// Copies the characters of `s` as raw bytes.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Appends `v` least significant byte first. For example, `le<std::uint32_t>(out, 6)` appends 06 00
// 00 00.
template <typename T>
void le(Bytes& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Returns "decoded" on success, so the fault cases compare plain strings.
std::string value_error(const Bytes& in) {
  auto r = BulkValue::decode(in);
  return r ? std::string("decoded") : r.error().to_string();
}

std::string set_error(const Bytes& in) {
  auto r = BulkSet::decode(in);
  return r ? std::string("decoded") : r.error().to_string();
}

BulkValue encapsulated(std::vector<std::uint32_t> offsets, std::vector<Bytes> fragments) {
  return BulkValue(BulkValue::Encapsulated{std::move(offsets), std::move(fragments)});
}

// A value is an 8-byte magic, a kind byte (0 for native) and a 64-bit length, so an empty native
// value takes 17 bytes.
TEST(BulkValueTest, LayoutOfEmptyValues) {
  Bytes native = bytes("VDBULK01");
  native.push_back(0);
  le<std::uint64_t>(native, 0);
  EXPECT_EQ(BulkValue(BulkValue::Native{}).encode(), native);
  EXPECT_EQ(native.size(), 17u);

  Bytes encap = bytes("VDBULK01");
  encap.push_back(1);
  // For kind 1, the eight zero bytes are a 32-bit offset count of 0 and a 32-bit fragment count of
  // 0.
  le<std::uint64_t>(encap, 0);  // no offsets, no fragments
  EXPECT_EQ(encapsulated({}, {}).encode(), encap);
}

TEST(BulkValueTest, EncapsulatedLayoutAndRoundTrips) {
  const BulkValue v = encapsulated({0, 6}, {bytes("abcdef"), bytes("xyz")});
  // An encapsulated value is laid out as the magic, kind 1, the offset count, the offsets, the
  // fragment count, then for each fragment a 64-bit length and its bytes.
  Bytes expected = bytes("VDBULK01");
  expected.push_back(1);
  le<std::uint32_t>(expected, 2);
  le<std::uint32_t>(expected, 0);
  le<std::uint32_t>(expected, 6);
  le<std::uint32_t>(expected, 2);
  le<std::uint64_t>(expected, 6);
  for (char c : std::string("abcdef")) expected.push_back(c);
  le<std::uint64_t>(expected, 3);
  for (char c : std::string("xyz")) expected.push_back(c);
  EXPECT_EQ(v.encode(), expected);

  const std::vector<BulkValue> values{
      BulkValue(BulkValue::Native{}),
      BulkValue(BulkValue::Native{bytes(std::string("\0\1\2\xff", 4))}),
      encapsulated({}, {}),
      encapsulated({}, {Bytes{}, bytes("frame")}),
      v,
  };
  for (const auto& value : values) {
    auto encoded = value.encode();
    encoded.push_back(0x55);  // trailing bytes are ignored
    auto back = BulkValue::decode(encoded);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // The decoded value must equal the original, including an empty fragment and a value with no
    // fragments.
    EXPECT_EQ(*back, value);
  }
}

TEST(BulkValueTest, DecodeFaults) {
  Bytes magic = bytes("VDBULK01");
  Bytes native_long = magic;
  native_long.push_back(0);
  le<std::uint64_t>(native_long, 100);
  native_long.push_back(1);
  Bytes overflow = magic;
  overflow.push_back(0);
  // 2^64−4 plus the 17-byte header does not fit in 64 bits, so this reports overflow instead of
  // truncation.
  le<std::uint64_t>(overflow, ~std::uint64_t{0} - 3);
  // Counts far beyond the input must end in the truncated message, not in an
  // attempt to reserve billions of entries.
  Bytes many_offsets = magic;
  many_offsets.push_back(1);
  // The header is 9 bytes and the count 4, and one offset (7) ends at 17, so the second offset is
  // reported as wanted at 17 with nothing left.
  le<std::uint32_t>(many_offsets, 0xFFFFFFFF);
  le<std::uint32_t>(many_offsets, 7);
  Bytes many_fragments = magic;
  many_fragments.push_back(1);
  le<std::uint32_t>(many_fragments, 0);
  le<std::uint32_t>(many_fragments, 0xFFFFFFFF);
  Bytes with_kind = magic;
  with_kind.push_back(2);

  const std::vector<std::pair<Bytes, std::string>> cases{
      {bytes("VDBULK0"), "dataset decode failed: bulk container truncated: wanted 8 bytes at 0, 7 remain"},
      {magic, "dataset decode failed: bulk container truncated: wanted 1 bytes at 8, 0 remain"},
      {with_kind, "dataset decode failed: unknown bulk container kind 2"},
      {bytes("VDBULKS1\0"), "dataset decode failed: not a bulk container: wrong magic"},
      {native_long, "dataset decode failed: bulk container truncated: wanted 100 bytes at 17, 1 remain"},
      {overflow, "dataset decode failed: bulk container length overflows"},
      {many_offsets, "dataset decode failed: bulk container truncated: wanted 4 bytes at 17, 0 remain"},
      {many_fragments, "dataset decode failed: bulk container truncated: wanted 8 bytes at 17, 0 remain"},
  };
  for (const auto& [in, text] : cases) EXPECT_EQ(value_error(in), text);
}

TEST(BulkSetTest, EntriesInTagOrderAndRoundTrip) {
  BulkSet set;
  set.insert("7FE00010", encapsulated({0}, {bytes("jpeg")}));
  set.insert("00091010", BulkValue(BulkValue::Native{bytes("private")}));
  set.insert("00280010", BulkValue(BulkValue::Native{}));
  const Bytes encoded = set.encode();

  std::vector<std::string> keys;
  // A set is the "VDBULKS1" magic and a 32-bit entry count, 12 bytes in all, then for each entry a
  // 16-bit key length, the key, a 64-bit value length and the value container.
  std::size_t pos = 12;
  while (pos < encoded.size()) {
    const std::size_t key_len = encoded[pos] | encoded[pos + 1] << 8;
    keys.emplace_back(encoded.begin() + pos + 2, encoded.begin() + pos + 2 + key_len);
    pos += 2 + key_len;
    std::uint64_t v = 0;
    // Reads the entry's 64-bit little-endian value length.
    for (int i = 7; i >= 0; --i) v = v << 8 | encoded[pos + i];
    pos += 8 + v;
  }
  // Entries are written in key order whatever the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"00091010", "00280010", "7FE00010"}));

  auto back = BulkSet::decode(encoded);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, set);

  Bytes empty = bytes("VDBULKS1");
  le<std::uint32_t>(empty, 0);
  // An empty set is just its 12-byte header.
  EXPECT_EQ(BulkSet().encode(), empty);
}

// Two entries under the same key: decoding keeps one, the value read last.
TEST(BulkSetTest, RepeatedKeyKeepsTheLastValue) {
  Bytes in = bytes("VDBULKS1");
  le<std::uint32_t>(in, 2);
  for (std::string_view v : {"first", "second"}) {
    const Bytes container = BulkValue(BulkValue::Native{bytes(v)}).encode();
    le<std::uint16_t>(in, 8);
    for (char c : std::string("7FE00010")) in.push_back(c);
    le<std::uint64_t>(in, container.size());
    in.insert(in.end(), container.begin(), container.end());
  }
  auto set = BulkSet::decode(in);
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ(set->find("7FE00010")->native().bytes, bytes("second"));
}

// Damaged set containers and the fault each one reads as.
std::vector<std::pair<Bytes, std::string>> damaged_sets() {
  // Builds a one-entry set. The value opens at offset 12+2+8+8 = 30 for an eight-byte key.
  auto entry = [](std::string_view key, std::uint64_t declared, const Bytes& body) {
    Bytes in = bytes("VDBULKS1");
    le<std::uint32_t>(in, 1);
    le<std::uint16_t>(in, static_cast<std::uint16_t>(key.size()));
    in.insert(in.end(), key.begin(), key.end());
    le<std::uint64_t>(in, declared);
    in.insert(in.end(), body.begin(), body.end());
    return in;
  };
  Bytes huge_count = bytes("VDBULKS1");
  // The count is 0xFFFFFFFF but nothing follows, so the fault is the first key length at 12, not
  // an attempt to allocate the declared count.
  le<std::uint32_t>(huge_count, 0xFFFFFFFF);
  const Bytes inner = bytes("VDBULK01\x07");
  // An encapsulated value whose offset table stops inside its third offset.
  Bytes short_table = bytes("VDBULK01\x01");
  // Its offsets begin at 8+1+4 = 13. The third sits at 21 with only one byte left, and the fault
  // gives 21, a position inside the container, not in the set.
  le<std::uint32_t>(short_table, 3);
  le<std::uint32_t>(short_table, 0);
  le<std::uint32_t>(short_table, 10);
  short_table.push_back(1);
  // One whose second fragment is longer than what follows.
  Bytes short_fragment = bytes("VDBULK01\x01");
  le<std::uint32_t>(short_fragment, 0);
  le<std::uint32_t>(short_fragment, 2);
  le<std::uint64_t>(short_fragment, 1);
  short_fragment.push_back(9);
  // Here 9+4+4 = 17, then 8+1 for the first fragment, so the second fragment's 50 bytes are wanted
  // at 34.
  le<std::uint64_t>(short_fragment, 50);

  return {
      {bytes("VDB"), "dataset decode failed: bulk container truncated: wanted 8 bytes at 0, 3 remain"},
      {bytes("VDBULK01"), "dataset decode failed: not a bulk set: wrong magic"},
      {bytes("VDBULKS1"), "dataset decode failed: bulk container truncated: wanted 4 bytes at 8, 0 remain"},
      {huge_count, "dataset decode failed: bulk container truncated: wanted 2 bytes at 12, 0 remain"},
      // The value length reaches past the end: reported at the value's position.
      {entry("7FE00010", 1000, bytes("VDBULK01")),
       "dataset decode failed: bulk container truncated: wanted 1000 bytes at 30, 8 remain"},
      {entry("7FE00010", ~std::uint64_t{0}, {}), "dataset decode failed: bulk container length overflows"},
      {entry(std::string_view("7F\xff" "00010", 8), 0, {}),
       "dataset decode failed: bulk set tag is not text: invalid utf-8 sequence of 1 bytes from index 2"},
      // The value's own fault, with positions inside its container.
      {entry("7FE00010", inner.size(), inner), "dataset decode failed: unknown bulk container kind 7"},
      {entry("7FE00010", short_table.size(), short_table),
       "dataset decode failed: bulk container truncated: wanted 4 bytes at 21, 1 remain"},
      {entry("7FE00010", short_fragment.size(), short_fragment),
       "dataset decode failed: bulk container truncated: wanted 50 bytes at 34, 0 remain"},
  };
}

TEST(BulkSetTest, DecodeFaults) {
  for (const auto& [in, text] : damaged_sets()) EXPECT_EQ(set_error(in), text);
}

// A set file is located, not read: every value found where its bytes lie, and
// every damaged file faulted exactly as decoding it in memory faults.
TEST(BulkSetFileTest, LocatesWhatDecodingReads) {
  TempDir dir;
  const auto path = dir / "set.bulk";
  auto index = [&](const Bytes& in) {
    vorlent::test::write_bytes(path, std::string(in.begin(), in.end()));
    return BulkSetFile::index(path);
  };
  // Indexing a file faults on each damaged input with the same text as decoding it in memory.
  for (const auto& [in, text] : damaged_sets()) {
    auto r = index(in);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().to_string(), text);
  }

  BulkSet set;
  set.insert("00091010", BulkValue::Native{bytes("odd")});
  set.insert("00420011", BulkValue::Native{{}});
  set.insert("7FE00010", encapsulated({0, 12, 30}, {bytes("first"), {}, bytes("third fragment")}));
  set.insert("7FE00010", encapsulated({}, {Bytes(100000, 7), bytes("x")}));  // replaces: the last one counts
  // Key 7FE00009 sorts before 7FE00010, and 200000 bytes checks a large native span.
  set.insert("7FE00009", BulkValue::Native{Bytes(200000, 3)});
  const Bytes encoded = set.encode();
  auto located = index(encoded);
  ASSERT_TRUE(located.has_value()) << located.error().to_string();
  // Reads a located span back from the indexed file at its offset.
  const auto read = [&](vorlent_dicom::codec::FileSpan span) {
    Bytes out(span.length);
    EXPECT_TRUE(located->file()->read_at(span.offset, out.data(), out.size()).has_value());
    return out;
  };
  // The replaced 7FE00010 value leaves one entry per key.
  ASSERT_EQ(located->values().size(), set.size());
  for (const auto& [key, value] : set.values()) {
    const auto* at = located->find(key);
    ASSERT_NE(at, nullptr) << key;
    ASSERT_EQ(at->native, value.is_native()) << key;
    if (value.is_native()) {
      EXPECT_EQ(read(at->bytes), value.native().bytes) << key;
      continue;
    }
    Bytes table;
    // The located offset table holds the offsets as 32-bit little-endian bytes.
    for (std::uint32_t off : value.encapsulated().offset_table) le<std::uint32_t>(table, off);
    EXPECT_EQ(read(at->offset_table), table) << key;
    ASSERT_EQ(at->fragments.size(), value.encapsulated().fragments.size()) << key;
    for (std::size_t i = 0; i < at->fragments.size(); ++i) {
      EXPECT_EQ(read(at->fragments[i]), value.encapsulated().fragments[i]) << key << " fragment " << i;
    }
  }

  auto missing = BulkSetFile::index(dir / "absent.bulk");
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be opened is a spool I/O fault.
  EXPECT_EQ(missing.error().kind(), vorlent_dicom::DicomError::Kind::SpoolIo);
}

}  // namespace

namespace {

using vorlent_dicom::codec::BulkShape;
using vorlent_dicom::codec::BulkStop;
using vorlent_dicom::codec::StreamedValue;

// The values of a set written a piece at a time: each value's parts are served
// from the values themselves, and every read is checked to fall inside its part.
struct Streamed {
  // Entries in the order given, duplicates included; the writer must order them and keep the last
  // value for a key.
  std::vector<std::pair<std::string, BulkValue>> entries;

  // Describes each value by its sizes alone: a native length, or an offset count and the fragment
  // lengths.
  std::vector<StreamedValue> shapes() const {
    std::vector<StreamedValue> out;
    for (const auto& [key, value] : entries) {
      BulkShape shape;
      if (value.is_native()) {
        shape.length = value.native().bytes.size();
      } else {
        shape.native = false;
        shape.offsets = static_cast<std::uint32_t>(value.encapsulated().offset_table.size());
        for (const auto& f : value.encapsulated().fragments) shape.fragments.push_back(f.size());
      }
      out.push_back({key, shape});
    }
    return out;
  }

  // Part 0 of an encapsulated value is its offset table in little-endian form, and part k is
  // fragment k−1; a native value has one part.
  Bytes part(std::size_t index, std::size_t which) const {
    const BulkValue& value = entries[index].second;
    if (value.is_native()) return value.native().bytes;
    if (which > 0) return value.encapsulated().fragments[which - 1];
    Bytes table;
    for (std::uint32_t off : value.encapsulated().offset_table) le(table, off);
    return table;
  }

  // The read whose zero-based number equals `fail_after_reads` returns false; the SIZE_MAX default
  // never fails.
  boost::system::result<void, BulkStop> write(Bytes& out, std::size_t fail_after_reads = SIZE_MAX) const {
    std::size_t reads = 0;
    return vorlent_dicom::codec::write_bulk_set(
        shapes(),
        [&](std::size_t index, std::size_t which, std::uint64_t offset, std::span<std::uint8_t> into) {
          if (reads++ == fail_after_reads) return false;
          const Bytes bytes = part(index, which);
          EXPECT_LE(offset + into.size(), bytes.size());
          std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
          return true;
        },
        [&](std::span<const std::uint8_t> piece) {
          // Each piece handed out is at most `kBulkPiece` plus 64 bytes, so large values are
          // written in bounded pieces.
          EXPECT_LE(piece.size(), vorlent_dicom::codec::kBulkPiece + 64);
          out.insert(out.end(), piece.begin(), piece.end());
          return true;
        });
  }
};

// Byte i is i*seed + i/2048, so each 2048-byte stretch differs from the last and a misplaced copy
// shows.
Bytes patterned(std::size_t n, unsigned seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * seed + (i >> 11));
  return out;
}

TEST(BulkSetStreamTest, WritesWhatEncodeWrites) {
  const std::vector<Streamed> cases = {
      {},
      {{{"7FE00010", BulkValue(BulkValue::Native{})}}},
      {{{"7FE00010", encapsulated({}, {})}}},
      // Larger than one piece, with an odd length, after a value that leaves the piece unaligned.
      {{{"00420011", BulkValue(BulkValue::Native{patterned(4097, 3)})},
        {"7FE00010", BulkValue(BulkValue::Native{patterned(3 * 1024 * 1024 + 5, 7)})}}},
      // Given out of key order, one key twice: written in key order, the last value kept.
      {{{"7FE00010", encapsulated({0, 1234, 99999}, {patterned(10, 5), {}, patterned(2 * 1024 * 1024 + 1, 11)})},
        {"00091010", BulkValue(BulkValue::Native{patterned(5000, 13)})},
        {"00091010", BulkValue(BulkValue::Native{patterned(6000, 17)})}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    BulkSet set;
    for (const auto& [key, value] : cases[i].entries) set.insert(key, value);
    Bytes streamed;
    ASSERT_TRUE(cases[i].write(streamed).has_value()) << i;
    // Writing in pieces must give exactly the bytes of `encode` for the same set.
    EXPECT_TRUE(streamed == set.encode()) << "case " << i;
  }
}

TEST(BulkSetStreamTest, AValueThatCannotBeReadStopsTheWriting) {
  const Streamed one{{{"7FE00010", BulkValue(BulkValue::Native{patterned(3 * 1024 * 1024, 3)})}}};
  Bytes out;
  // The second read fails, and the write must stop there.
  auto written = one.write(out, 1);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), BulkStop::Read);
  // Fewer bytes than the single 3 MiB value came out, so the write stopped without finishing the
  // value.
  EXPECT_LT(out.size(), 3u * 1024 * 1024);
}

}  // namespace
