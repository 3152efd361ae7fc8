/*
 * Pins down the parts of the core library that callers and stored data depend on: error numbers
 * and message texts, byte escaping, and the mapping of raw bytes to tiers and edge types. Errors
 * are built through named factories and then read back as kind, text and payload. The escaping
 * cases come in two strengths, and the display form of an error is checked to be valid UTF-8 even
 * when its detail quotes broken bytes. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/escape.hpp"
#include "core/ids.hpp"

namespace kvl {
namespace {

// One row of the table below: an error, the numeric value of its kind, and the full text what()
// must return.
struct Case {
    Error err;
    int number;
    const char* text;
};

TEST(Error, EveryKindHasItsNumberAndExactText) {
    // Numbers and texts are written out literally, so renumbering a kind or rewording a message
    // fails here. Two factories share number 18: invalid_argument puts a prefix before its detail,
    // while refused shows the detail unchanged.
    const Case cases[] = {
        {Error::cell_not_found(42), 0, "cell not found: 42"},
        {Error::pack_not_found(7), 1, "pack not found: 7"},
        {Error::segment_full("/tmp/e"), 2, "segment full: cannot append to segment at /tmp/e"},
        {Error::invalid_data("invalid segment magic in /x/segment_000000.kvl"), 3,
         "storage I/O error: invalid segment magic in /x/segment_000000.kvl"},
        {Error::wal_recovery("bad"), 6, "WAL recovery failed: bad"},
        {Error::not_a_snapshot("missing manifest.json"), 10, "not a Keelvault snapshot: missing manifest.json"},
        {Error::unsupported_snapshot_version(255, 1), 11, "unsupported snapshot format version 255, supported: 1"},
        {Error::snapshot_codec_mismatch("key", "q8", "q4"), 12,
         "snapshot codec mismatch for key: snapshot=q8, engine=q4"},
        {Error::snapshot_integrity("digest"), 13, "snapshot integrity check failed: digest"},
        {Error::empty_token_matrix(0, 128, 5), 17, "empty or malformed token matrix: n_tokens=0, dim=128, buffer_len=5"},
        {Error::invalid_argument("k"), 18, "invalid argument: k"},
        {Error::refused("Invalid edge_type 9"), 18, "Invalid edge_type 9"},
        {Error::confirmed_read_timeout(250), 19, "confirmed read exceeded its timeout after 250 ms"},
        {Error::internal("failed to spawn maintenance thread. x"), 20, "failed to spawn maintenance thread. x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.err.kind()), c.number) << c.text;
        EXPECT_STREQ(c.err.what(), c.text);
    }
}

TEST(Error, PayloadsReadBack) {
    // Payload slots follow the order of the factory's arguments, for numbers and texts alike.
    auto e = Error::empty_token_matrix(3, 12, 35);
    EXPECT_EQ(e.num(0), 3u);
    EXPECT_EQ(e.num(1), 12u);
    EXPECT_EQ(e.num(2), 35u);
    EXPECT_EQ(Error::refused("no").text(0), "no");
    auto m = Error::snapshot_codec_mismatch("f", "s", "e");
    EXPECT_EQ(m.text(0), "f");
    EXPECT_EQ(m.text(1), "s");
    EXPECT_EQ(m.text(2), "e");
}

TEST(Error, OsErrorCarriesSystemTextAndNumber) {
    // Error number 2 is ENOENT, and the expected wording is the system's own text for it, followed
    // by the number.
    auto e = Error::io_errno(2);
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.io_kind(), IoKind::Os);
    EXPECT_EQ(e.os_errno(), 2);
    EXPECT_STREQ(e.what(), "storage I/O error: No such file or directory (os error 2)");
}

TEST(Error, CopiesKeepTheirText) {
    Error a = Error::cell_not_found(1);
    Error b = a;
    // Assigning over the source must leave the copy's text intact, so what() of a copy may not
    // point into the original.
    a = Error::pack_not_found(2);
    EXPECT_STREQ(b.what(), "cell not found: 1");
}

TEST(Escape, PrintableTextStaysAndEveryOtherByteIsHex) {
    struct EscapeCase {
        std::string in;
        const char* bytes;    // escape_bytes
        const char* invalid;  // escape_invalid_utf8
    };
    // The two functions differ on valid but unprintable input: the C1 control C2 85 is proper
    // UTF-8, so only escape_bytes turns it into hex. The row with a NUL passes its length of 9,
    // since a plain C string would end at the NUL. Literals such as "a\xff" "b" are split because
    // the b would otherwise be read as another hex digit.
    const EscapeCase cases[] = {
        {"plain text / path\\x", "plain text / path\\x", "plain text / path\\x"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\xff" "b\xfe", "a\\xffb\\xfe", "a\\xffb\\xfe"},
        {std::string("nul\0tab\t\x7f", 9), "nul\\x00tab\\x09\\x7f", nullptr},
        {"\xc2\x85", "\\xc2\\x85", "\xc2\x85"},                       // C1 control
        {"\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},                     // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},       // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"cut \xe2\x82", "cut \\xe2\\x82", "cut \\xe2\\x82"},           // truncated at the end
        {"\x80\xbf", "\\x80\\xbf", "\\x80\\xbf"},                     // stray continuation bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_bytes(c.in), c.bytes) << c.bytes;
        // This holds because a backslash is left as it is. It also means that a literal \xff in
        // the input looks the same as an escaped byte.
        EXPECT_EQ(escape_bytes(escape_bytes(c.in)), c.bytes) << "escaping twice changes nothing";
        // A null expectation skips the weaker function for that row.
        if (c.invalid) {
            EXPECT_EQ(escape_invalid_utf8(c.in), c.invalid) << c.invalid;
        }
    }
}

TEST(Error, DisplayIsValidUtf8WhateverTheDetailQuotes) {
    const Error e = Error::invalid_data("member \xff\xfe of archive \xc3\xa9");
    // Only the two broken bytes become hex, and the valid two-byte character after them is kept.
    EXPECT_EQ(e.display(), "storage I/O error: member \\xff\\xfe of archive \xc3\xa9");
    EXPECT_EQ(e.text(0), "member \xff\xfe of archive \xc3\xa9");  // the payload keeps the bytes
}

TEST(Ids, TierBytesMapAndOthersAreRejected) {
    EXPECT_EQ(tier_from_byte(0), Tier::Draft);
    EXPECT_EQ(tier_from_byte(1), Tier::Validated);
    EXPECT_EQ(tier_from_byte(2), Tier::Core);
    // Bytes past the last known value give an empty optional instead of being forced into the
    // enum: 3 for tiers, 4 for edge types.
    EXPECT_FALSE(tier_from_byte(3).has_value());
    EXPECT_FALSE(edge_type_from_byte(4).has_value());
    EXPECT_EQ(edge_type_from_byte(3), EdgeType::Supports);
}

TEST(Ids, KeyOnlyLayerIsNotAPayloadLayer) {
    EXPECT_EQ(KEY_ONLY_LAYER, 65534);
    Cell c;
    c.layer = 65534;
    EXPECT_TRUE(c.is_key_only());
    c.layer = 65535;
    // The check is for one exact value, so the neighbouring index 65535 is not taken for a
    // key-only cell.
    EXPECT_FALSE(c.is_key_only());
}

}  // namespace
}  // namespace kvl
