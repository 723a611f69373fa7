// The packet payload encoding in both directions, its decoding errors, and the debug rendering.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cairnshared/storage/packets.h"
#include "cairnshared/transport/bincode.h"
#include "unit/packet_bytes.h"

namespace {

using namespace cairnshared;
namespace ss = server_storage;
namespace st = storage_server;

using AnyPacket = std::variant<ServerStoragePacket, StorageServerPacket>;

// One packet next to its exact encoding. The bytes are hex text whose spaces only set fields apart
// for the reader; hex() turns them into the vector that is compared.
struct WireCase {
  std::string name;
  // Holds either direction, so one table serves both packet types; std::visit recovers the
  // concrete type where it is needed.
  AnyPacket packet;
  std::string bytes;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name when a case fails,
// in place of a dump of the whole struct.
void PrintTo(const WireCase& c, std::ostream* out) {
  *out << c.name;
}

// Shared by the rows below. On the wire it is 0100000000000000 6D 0100000000000000 64: two texts,
// each an 8-byte little-endian length and then its bytes.
RsyncAccess md{"m", "d"};

// To read a row: one option byte for the id (00 absent, 01 present, then length and text), a
// 4-byte little-endian variant tag, then the fields in order. In ping_with_id_7, 01 says an id
// follows, its length is 1, 37 is '7', and 08000000 is tag 8. Results carry a tag of their own, 1
// for success and 0 for failure, so backup_size_reply has 01000000 before 1024 as
// 0004000000000000.
const std::vector<WireCase>& wire_cases() {
  // Rows that look alike differ in one point each. An empty id is 01 with length 0, while an
  // absent one is 00, and the same holds for error texts. Lengths count bytes, not characters:
  // "é€" is 2 + 3 = 5. DiskSpace writes one option byte per field, so five absent fields are five
  // 00 bytes. Tags count separately per direction: BackupSize is 4 as a request and 7 as a reply.
  static const std::vector<WireCase> cases = {
      {"ping_without_id", StorageServerPacket{std::nullopt, st::Ping{}}, "00 08000000"},
      {"ping_with_id_7", StorageServerPacket{"7", st::Ping{}}, "01 0100000000000000 37 08000000"},
      {"backup_size_reply", StorageServerPacket{"ab", st::BackupSize{success<std::int64_t>(1024)}},
       "01 0200000000000000 6162 07000000 01000000 0004000000000000"},
      {"remove_backup_error_without_text",
       StorageServerPacket{std::nullopt, st::RemoveBackup{failure<std::int32_t>(std::nullopt)}},
       "00 03000000 00000000 00"},
      {"backup_size_request", ServerStoragePacket{std::nullopt, ss::BackupSize{md, true}},
       "00 04000000 0100000000000000 6D 0100000000000000 64 01"},
      {"empty_id", StorageServerPacket{"", st::Pong{}}, "01 0000000000000000 09000000"},
      {"error_with_empty_text",
       StorageServerPacket{std::nullopt, st::RemoveBackup{failure<std::int32_t>("")}},
       "00 03000000 00000000 01 0000000000000000"},
      {"disk_space_all_absent", StorageServerPacket{std::nullopt, st::StorageInfo{success(DiskSpace{})}},
       "00 05000000 01000000 00 00 00 00 00"},
      {"disk_space_used_first",
       StorageServerPacket{std::nullopt,
                           st::StorageInfo{success(DiskSpace{"u", std::nullopt, "t", std::nullopt, "p"})}},
       "00 05000000 01000000 01 0100000000000000 75 00 01 0100000000000000 74 00 01 0100000000000000 70"},
      {"empty_listing", StorageServerPacket{std::nullopt, st::ListBackup{success(std::vector<FileTypes>{})}},
       "00 04000000 01000000 0000000000000000"},
      {"listing_dir_and_file",
       StorageServerPacket{std::nullopt, st::ListBackup{success(std::vector<FileTypes>{
                                             {FileTypes::Kind::Dir, "d"}, {FileTypes::Kind::File, "f"}})}},
       "00 04000000 01000000 0200000000000000 00000000 0100000000000000 64 01000000 0100000000000000 66"},
      {"acl_reply", StorageServerPacket{std::nullopt, st::GetAlc{success(AclMap{{"p", "a"}})}},
       "00 06000000 01000000 0100000000000000 0100000000000000 70 0100000000000000 61"},
      {"acl_request_without_paths", ServerStoragePacket{std::nullopt, ss::GetAlc{md, {}}},
       "00 07000000 0100000000000000 6D 0100000000000000 64 0000000000000000"},
      {"acl_request_with_paths", ServerStoragePacket{std::nullopt, ss::GetAlc{md, {"a", "", "é"}}},
       "00 07000000 0100000000000000 6D 0100000000000000 64 0300000000000000 0100000000000000 61 "
       "0000000000000000 0200000000000000 C3A9"},
      {"multi_byte_text_counts_bytes", ServerStoragePacket{std::nullopt, ss::RemoveRsyncEndpoint{"é€"}},
       "00 02000000 0500000000000000 C3A9 E282AC"},
      {"auth_answer_negative", ServerStoragePacket{std::nullopt, ss::Auth{success<std::int32_t>(-2)}},
       "00 00000000 01000000 FEFFFFFF"},
      {"auth_v2", StorageServerPacket{std::nullopt, st::AuthV2{2, "u", "p"}},
       "00 0A000000 0200 0100000000000000 75 0100000000000000 70"},
      {"endpoint_v2_request", ServerStoragePacket{"i", ss::CreateRsyncEndpointV2{md, {"u", "p"}, "x"}},
       "01 0100000000000000 69 0A000000 0100000000000000 6D 0100000000000000 64 0100000000000000 75 "
       "0100000000000000 70 0100000000000000 78"},
      {"list_request_tag_5", ServerStoragePacket{std::nullopt, ss::ListBackup{md, "p"}},
       "00 05000000 0100000000000000 6D 0100000000000000 64 0100000000000000 70"},
  };
  return cases;
}

class WireExamples : public testing::TestWithParam<WireCase> {};

// Both directions are held against the bytes written by hand, never against each other, so a
// mistake made alike in the encoder and the decoder still shows.
TEST_P(WireExamples, EncodeAndDecodeByteForByte) {
  const WireCase& c = GetParam();
  const std::vector<std::uint8_t> expected = hex(c.bytes);
  // The generic lambda is instantiated once per packet type. std::decay_t strips the const
  // reference, so decode_packet gets the plain type that matches the row's direction.
  std::visit(
      [&](const auto& packet) {
        using Packet = std::decay_t<decltype(packet)>;
        EXPECT_EQ(encode(packet), expected);
        // The computed size has to agree with what encode really writes; for ping_without_id that
        // is 1 + 4 = 5 bytes.
        EXPECT_EQ(encoded_size(packet), expected.size());
        const Result<Packet> decoded = decode_packet<Packet>(expected);
        // A fatal assertion returns from the lambda only, which is enough to keep the dereference
        // below from running on an error.
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
        EXPECT_EQ(*decoded, packet);
      },
      c.packet);
}

// The row's name becomes the last part of the test's name, so names must be unique within the
// table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Packets, WireExamples, testing::ValuesIn(wire_cases()),
                         [](const auto& info) { return info.param.name; });

// The sizes an estimate counts before a packet exists are what the encoder writes: each listing entry (a
// tag and a text), each ACL (two texts), for texts of any length.
TEST(EncodedSizes, TextsAndTagsAsTheEncoderWritesThem) {
  // Length 0 matters as well: an empty text still costs its 8-byte length.
  for (const std::size_t length : {0, 1, 15, 16, 40, 4096}) {
    SCOPED_TRACE(length);
    const std::string text(length, 'x');
    // The empty packet is measured first and subtracted later. This cancels the id byte, the
    // packet tag, the result tag and the entry count, and leaves the cost of one entry. With a
    // text of length 1 that is 4 + 8 + 1 = 13 bytes, as each entry of listing_dir_and_file shows.
    StorageServerPacket listing{std::nullopt, st::ListBackup{success(std::vector<FileTypes>{})}};
    const std::size_t empty_listing = encoded_size(listing);
    std::get<st::ListBackup>(listing.inner).result =
        success(std::vector<FileTypes>{{FileTypes::Kind::Dir, text}});
    EXPECT_EQ(encoded_size(listing) - empty_listing, kEncodedTagSize + encoded_text_size(length));

    StorageServerPacket acls{std::nullopt, st::GetAlc{success(AclMap{})}};
    const std::size_t empty_acls = encoded_size(acls);
    std::get<st::GetAlc>(acls.inner).result = success(AclMap{{text, "acl"}});
    // A map entry has no tag, just the key and the value; 3 is the length of "acl". With a key of
    // length 1 the entry takes 9 + 11 = 20 bytes.
    EXPECT_EQ(encoded_size(acls) - empty_acls, encoded_text_size(length) + encoded_text_size(3));
  }
}

// Every variant of both enumerations goes out under its own tag and comes back as itself.
template <class Packet, std::size_t... I>
void check_every_tag(std::index_sequence<I...>) {
  (
      [] {
        // The fold calls one such lambda per index, in order. The id must stay absent here: the
        // tag then starts right after the single option byte, at bytes[1], where the checks below
        // look for it.
        Packet packet;
        packet.inner.template emplace<I>();
        const std::vector<std::uint8_t> bytes = encode(packet);
        // Five bytes are the least a packet can have, one for the absent id and four for the tag,
        // and the checks below index up to bytes[4]. A failure leaves this lambda alone, so the
        // remaining tags are still tested.
        ASSERT_GE(bytes.size(), 5u);
        // The tag is little-endian, so a small index sits whole in its first byte and the other
        // three are zero.
        EXPECT_EQ(bytes[1], I);
        EXPECT_EQ(bytes[2] | bytes[3] | bytes[4], 0);
        const Result<Packet> decoded = decode_packet<Packet>(bytes);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
        EXPECT_EQ(decoded->inner.index(), I);
        EXPECT_EQ(*decoded, packet);
      }(),
      ...);
}

// The index ranges come from the variants themselves, so an alternative added to either one is
// covered without a change here. It must be default-constructible for emplace to work, and
// inserting one in the middle shifts the tags of those after it, which the wire rows above pin by
// value.
TEST(PacketTags, EveryVariantRoundTripsUnderItsIndex) {
  check_every_tag<ServerStoragePacket>(std::make_index_sequence<std::variant_size_v<ServerStorageInner>>{});
  check_every_tag<StorageServerPacket>(std::make_index_sequence<std::variant_size_v<StorageServerInner>>{});
}

TEST(PacketDecoding, TrailingBytesAreIgnored) {
  // The packet is complete after 00 08000000; the four bytes left over must neither fail the
  // decoding nor change its result.
  const Result<ServerStoragePacket> decoded = decode_server_storage(hex("00 08000000 FFFF 0102"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (ServerStoragePacket{std::nullopt, ss::Ping{}}));
}

TEST(PacketDecoding, LargeListsDecodeWhole) {
  ss::GetAlc request{md, {}};
  // The paths run from "path/0" to "path/49999". With an 8-byte length before each they take
  // 888,890 bytes, so the list is far longer than those in the table rows.
  for (int i = 0; i < 50'000; ++i) request.paths.push_back("path/" + std::to_string(i));
  const ServerStoragePacket packet{"big", request};
  const Result<ServerStoragePacket> decoded = decode_server_storage(encode(packet));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, packet);
}

TEST(TextList, KeepsEachTextAsItWasAdded) {
  // The explicit length 10 keeps the zero byte inside the text; built from the bare literal, the
  // string would end after "nul". The empty text checks that an entry without bytes still counts
  // and keeps its place.
  const std::vector<std::string> texts = {"a", "", "é€", std::string("nul\0inside", 10), "last"};
  TextList list(texts);
  ASSERT_EQ(list.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(list[i], texts[i]) << i;
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), texts);

  // Equal lists hold the same texts in the same order, however they were cut.
  EXPECT_NE(list, (TextList{"a", "", "é€", std::string_view("nul\0inside", 10), "las", "t"}));
  // Both lists hold two texts whose bytes join to "ab", so comparing the count and the joined
  // bytes alone would wrongly call them equal.
  EXPECT_NE((TextList{"ab", ""}), (TextList{"a", "b"}));
  // Built by reserving and appending instead of from a vector; neither the route nor the room
  // reserved may show in the comparison.
  TextList same;
  same.reserve(texts.size(), 64);
  for (const std::string& text : texts) same.push_back(text);
  EXPECT_EQ(same, list);

  // A cleared list has to be fit for use again: the next text becomes its first entry, with
  // nothing left of the old ones.
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  list.push_back("again");
  EXPECT_EQ(list, TextList{"again"});
}

// A payload that must be refused, with the exact text of the error expected.
struct ErrorCase {
  std::string name;
  bool from_server;  // decoded as ServerStoragePacket, else as StorageServerPacket
  std::string bytes;
  std::string text;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
  *out << c.name;
}

// Expected where a fixed-size field such as a tag, a length, a bool or an integer runs out of
// bytes. A text whose body is shorter than its stated length gives "io error: " with nothing after
// it, so the two cases can be told apart.
constexpr const char* kEof = "io error: unexpected end of file";

class DecodingErrors : public testing::TestWithParam<ErrorCase> {};

// The text is compared whole, since it names the offending value and position, while the kind is
// invalid_data for every row, truncated input included.
TEST_P(DecodingErrors, RejectTheWholePacketWithItsText) {
  const ErrorCase& c = GetParam();
  const std::vector<std::uint8_t> bytes = hex(c.bytes);
  // The error is kept by value because the result it comes from is a temporary that is gone at the
  // end of this statement.
  const Error error =
      c.from_server ? decode_server_storage(bytes).error() : decode_storage_server(bytes).error();
  EXPECT_EQ(error.text, c.text);
  EXPECT_EQ(error.kind, ErrorKind::invalid_data);
}

// Positions in UTF-8 errors count from the start of the text concerned, not of the payload: the
// third path of path_not_utf8_after_good_ones fails at index 0. In utf8_bad_third, 61 is fine, E2
// 82 begins a three-byte sequence and 41 cannot continue it, hence 2 bytes from index 1. The same
// E2 82 at the end of a text is incomplete instead. Huge counts must end in an ordinary error:
// E803000000000000 announces 1000 paths, but the bytes end after the first.
INSTANTIATE_TEST_SUITE_P(
    Packets, DecodingErrors,
    testing::Values(
        ErrorCase{"empty", true, "", kEof}, ErrorCase{"tag_cut_short", true, "00 0800", kEof},
        ErrorCase{"id_length_cut_short", true, "01 010000", kEof},
        ErrorCase{"id_body_short", true, "01 0500000000000000 6162", "io error: "},
        ErrorCase{"huge_text_length", true, "01 FFFFFFFFFFFFFFFF 61", "io error: "},
        ErrorCase{"tag_11", true, "00 0B000000",
                  "invalid value: integer `11`, expected variant index 0 <= i < 11"},
        ErrorCase{"tag_max", false, "00 FFFFFFFF",
                  "invalid value: integer `4294967295`, expected variant index 0 <= i < 11"},
        ErrorCase{"value_result_tag_2", true, "00 00000000 02000000",
                  "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        ErrorCase{"file_types_tag_2", false, "00 04000000 01000000 0100000000000000 02000000",
                  "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        ErrorCase{"bool_byte_02", true, "00 04000000 0100000000000000 6D 0100000000000000 64 02",
                  "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        ErrorCase{"bool_missing", true, "00 04000000 0100000000000000 6D 0100000000000000 64", kEof},
        ErrorCase{"option_byte_02", true, "02 08000000", "tag for enum is not valid, found 2"},
        ErrorCase{"error_text_option_byte_ff", false, "00 03000000 00000000 FF",
                  "tag for enum is not valid, found 255"},
        ErrorCase{"utf8_bad_lead", true, "01 0100000000000000 FF 08000000",
                  "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        ErrorCase{"utf8_incomplete", true, "01 0300000000000000 61 E282 08000000",
                  "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
        ErrorCase{"utf8_overlong_second", true, "01 0300000000000000 E08080 08000000",
                  "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        ErrorCase{"utf8_surrogate", true, "01 0300000000000000 EDA080 08000000",
                  "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        ErrorCase{"utf8_bad_third", true, "01 0400000000000000 61 E282 41 08000000",
                  "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 1"},
        ErrorCase{"utf8_bad_fourth", true, "01 0400000000000000 F09F98 41 08000000",
                  "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 0"},
        ErrorCase{"utf8_after_ascii_run", false, "00 0A000000 0200 0A00000000000000 6162636465666768 C0AF 00",
                  "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 8"},
        ErrorCase{"count_larger_than_bytes", true,
                  "00 07000000 0100000000000000 6D 0100000000000000 64 E803000000000000 0100000000000000 61",
                  kEof},
        ErrorCase{"path_not_utf8_after_good_ones", true,
                  "00 07000000 0100000000000000 6D 0100000000000000 64 0300000000000000 0100000000000000 61 "
                  "0100000000000000 62 0100000000000000 FF",
                  "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        ErrorCase{"path_body_short", true,
                  "00 07000000 0100000000000000 6D 0100000000000000 64 0200000000000000 0100000000000000 61 "
                  "0200000000000000 62",
                  "io error: "},
        ErrorCase{"count_of_two_to_the_64", true,
                  "00 07000000 0100000000000000 6D 0100000000000000 64 FFFFFFFFFFFFFFFF", kEof},
        ErrorCase{"map_count_of_two_to_the_64", false, "00 06000000 01000000 FFFFFFFFFFFFFFFF", kEof},
        ErrorCase{"int64_cut_short", false, "00 07000000 01000000 00040000", kEof}),
    [](const auto& info) { return info.param.name; });

// A packet and the whole debug text expected for it, compared character by character.
struct RenderCase {
  std::string name;
  AnyPacket packet;
  std::string text;
};

void PrintTo(const RenderCase& c, std::ostream* out) {
  *out << c.name;
}

class Rendering : public testing::TestWithParam<RenderCase> {};

TEST_P(Rendering, ShowsTheDataOnOneLine) {
  const RenderCase& c = GetParam();
  // Each alternative has its own render overload or instantiation, and all of them return text,
  // which lets the visit give back a single string.
  const std::string text = std::visit([](const auto& packet) { return render(packet); }, c.packet);
  EXPECT_EQ(text, c.text);
  // Holds the expected texts to the rule too: a line break inside the data has to come out as a
  // backslash and an n, as the text_list row shows for "b\n".
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, Rendering,
    testing::Values(
        RenderCase{"unit_variant", ServerStoragePacket{std::nullopt, ss::Ping{}},
                   "ServerStoragePacket { id: None, inner: Ping }"},
        RenderCase{"value_result", StorageServerPacket{"ab", st::BackupSize{success<std::int64_t>(1024)}},
                   "StorageServerPacket { id: Some(\"ab\"), inner: BackupSize(Success(1024)) }"},
        RenderCase{"error_without_text",
                   StorageServerPacket{std::nullopt, st::RemoveBackup{failure<std::int32_t>({})}},
                   "StorageServerPacket { id: None, inner: RemoveBackup(Error(None)) }"},
        RenderCase{
            "records", ServerStoragePacket{"1", ss::BackupSize{md, false}},
            "ServerStoragePacket { id: Some(\"1\"), inner: BackupSize { access: RsyncAccess { module: \"m\", "
            "dir: \"d\" }, skip_hardlinks: false } }"},
        RenderCase{"lists",
                   StorageServerPacket{std::nullopt,
                                       st::ListBackup{success(std::vector<FileTypes>{
                                           {FileTypes::Kind::Dir, "d"}, {FileTypes::Kind::File, "f"}})}},
                   "StorageServerPacket { id: None, inner: ListBackup(Success([Dir(\"d\"), File(\"f\")])) }"},
        RenderCase{"text_list", ServerStoragePacket{std::nullopt, ss::GetAlc{md, {"a", "b\n"}}},
                   "ServerStoragePacket { id: None, inner: GetAlc { access: RsyncAccess { module: \"m\", "
                   "dir: \"d\" }, paths: [\"a\", \"b\\n\"] } }"},
        RenderCase{"map_and_disk_space",
                   StorageServerPacket{std::nullopt, st::GetAlc{success(AclMap{{"p", "a"}})}},
                   "StorageServerPacket { id: None, inner: GetAlc(Success({\"p\": \"a\"})) }"},
        RenderCase{
            "disk_space",
            StorageServerPacket{std::nullopt, st::StorageInfo{success(DiskSpace{"1G", {}, {}, {}, "5%"})}},
            "StorageServerPacket { id: None, inner: StorageInfo(Success(DiskSpace { used: Some(\"1G\"), "
            "avail: None, total: None, disk_name: None, used_percent: Some(\"5%\") })) }"},
        RenderCase{"control_characters",
                   ServerStoragePacket{"a\nb\r\t\x1b\"\\\x7f"
                                       "\xc2\x85"
                                       "\xe2\x80\xa8"
                                       "é",
                                       ss::Pong{}},
                   "ServerStoragePacket { id: Some(\"a\\nb\\r\\t\\u{1b}\\\"\\\\\\u{7f}\\u{85}\\u{2028}é\"), "
                   "inner: Pong }"},
        RenderCase{"auth_password", StorageServerPacket{std::nullopt, st::Auth{"node", "hunter2"}},
                   "StorageServerPacket { id: None, inner: Auth { username: \"node\", password: *** } }"},
        RenderCase{"auth_v2_password", StorageServerPacket{std::nullopt, st::AuthV2{2, "node", "hunter2"}},
                   "StorageServerPacket { id: None, inner: AuthV2 { version: 2, username: \"node\", "
                   "password: *** } }"},
        RenderCase{"endpoint_password",
                   ServerStoragePacket{std::nullopt, ss::CreateRsyncEndpoint{md, {"u", "hunter2"}}},
                   "ServerStoragePacket { id: None, inner: CreateRsyncEndpoint { access: RsyncAccess { "
                   "module: \"m\", "
                   "dir: \"d\" }, credentials: RsyncPrivileges { username: \"u\", password: *** } } }"},
        RenderCase{
            "endpoint_v2_password",
            ServerStoragePacket{std::nullopt, ss::CreateRsyncEndpointV2{md, {"u", "hunter2"}, "dev"}},
            "ServerStoragePacket { id: None, inner: CreateRsyncEndpointV2 { access: RsyncAccess { module: "
            "\"m\", dir: \"d\" }, credentials: RsyncPrivileges { username: \"u\", password: *** }, "
            "device_name: \"dev\" } }"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
