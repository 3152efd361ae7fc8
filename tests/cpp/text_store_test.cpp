/*
 * Checks TextStore from two sides: what its calls answer from memory and which bytes they leave in
 * text_store.bin. Expected and damaged files are assembled by record and concat, independently of
 * the store's own writer. Reopening or reloading then shows what survives on disk, while FaultEnv
 * makes a chosen sync fail to show that nothing of a failed batch becomes visible. The last tests
 * cover concurrent readers and the UTF-8 check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/error.hpp"
#include "core/file.hpp"
#include "storage/text_store.hpp"
#include "support/scratch.hpp"
#include "support/fault_env.hpp"

using kvl::testutil::FaultEnv;
using kvl::testutil::FaultKind;
using kvl::testutil::IoOp;
using kvl::testutil::io_op_name;

namespace kvl {
namespace {

using namespace scratch;

// One record as the file holds it: an 8-byte id, a 4-byte text length, then the text with no
// terminator. The header is thus 12 bytes, and a record for "hi" takes 14.
std::vector<std::uint8_t> record(std::uint64_t id, const std::string& text) {
    std::vector<std::uint8_t> out;
    put_u64(out, id);
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(TextStore, MissingFileIsAnEmptyStoreAndNothingIsCreated) {
    ScratchDir d;
    auto store = TextStore::open(Env::posix(), d.path());
    EXPECT_FALSE(store->get(1).has_value());
    // An empty batch has nothing to append, so it must not create the file either.
    store->put_batch({});
    EXPECT_FALSE(std::filesystem::exists(d / "text_store.bin"));
    // A directory that does not exist is not created either.
    auto absent = TextStore::open(Env::posix(), d / "nope");
    EXPECT_FALSE(absent->get(0).has_value());
    EXPECT_FALSE(std::filesystem::exists(d / "nope"));
}

TEST(TextStore, RecordsAreWrittenByteForByte) {
    ScratchDir d;
    auto store = TextStore::open(Env::posix(), d.path());
    // The second id has eight different bytes, so any wrong byte order would show; its empty text
    // leaves a record of the header alone.
    store->put_batch({{7, "hi"}, {0x0102030405060708ull, ""}});
    // Three characters but five bytes: the stored length must count bytes. Reusing id 7 must
    // append a new record and leave the old one in place.
    store->put(7, "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(read_bytes(d / "text_store.bin"),
              concat({record(7, "hi"), record(0x0102030405060708ull, ""), record(7, "\xc3\xa9t\xc3\xa9")}));
    // Spot-check the raw layout of the first record.
    auto b = read_bytes(d / "text_store.bin");
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 14),
              (std::vector<std::uint8_t>{7, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'h', 'i'}));
}

TEST(TextStore, LastTextWinsAndEmptyTextIsNotNoTextAcrossReopen) {
    ScratchDir d;
    {
        auto store = TextStore::open(Env::posix(), d.path());
        store->put(7, "first");
        store->put(7, "second");
        // Id 8 appears twice within one batch, so the later entry must win there too, not just
        // across calls.
        store->put_batch({{8, "a"}, {8, "b"}, {9, ""}});
        EXPECT_EQ(store->get(7), "second");
        EXPECT_EQ(store->get(8), "b");
    }
    auto store = TextStore::open(Env::posix(), d.path());
    EXPECT_EQ(store->get(7), "second");
    EXPECT_EQ(store->get(8), "b");
    // Asserted first because the next line dereferences the result. An empty text is a value; only
    // an id without a record, such as 10, gives none.
    ASSERT_TRUE(store->get(9).has_value());
    EXPECT_EQ(*store->get(9), "");
    EXPECT_FALSE(store->get(10).has_value());
}

TEST(TextStore, DamagedRecordsAreSkippedOnLoad) {
    ScratchDir d;
    // A record's length is the only way to find the next one. Records 2 and 3 have bad text but
    // good lengths, so loading goes on to 5; this length leads nowhere, so record 6 behind it is
    // lost as well.
    std::vector<std::uint8_t> huge_len;
    put_u64(huge_len, 4);
    put_u32(huge_len, 0xFFFFFFFFu);  // points far past the end of the file
    huge_len.push_back('x');
    write_bytes(d / "text_store.bin",
                concat({record(1, "ok"), record(2, "\xff\xfe"), record(3, "\xed\xa0\x80"), record(5, "later"),
                        huge_len, record(6, "hidden behind the bad length")}));
    auto store = TextStore::open(Env::posix(), d.path());
    EXPECT_EQ(store->get(1), "ok");
    EXPECT_FALSE(store->get(2).has_value());  // invalid UTF-8
    EXPECT_FALSE(store->get(3).has_value());  // a surrogate is not UTF-8 either
    EXPECT_EQ(store->get(5), "later");
    EXPECT_FALSE(store->get(4).has_value());
    EXPECT_FALSE(store->get(6).has_value());
}

TEST(TextStore, TornTailIsCutBeforeTheNextAppend) {
    ScratchDir d;
    // The cuts fall inside the id (1), one byte short of a full header (11), right after the
    // header with no text (12), and three bytes into the nine-byte text (15).
    for (std::size_t torn : {1u, 11u, 12u, 15u}) {
        auto full = record(2, "torn text");
        write_bytes(d / "text_store.bin",
                    concat({record(1, "kept"), std::vector<std::uint8_t>(full.begin(), full.begin() + torn)}));
        auto store = TextStore::open(Env::posix(), d.path());
        EXPECT_FALSE(store->get(2).has_value());
        store->put(3, "after");
        // The new record must start where the torn one did. Left in place, the torn bytes would be
        // read as the start of the next record and garble it.
        EXPECT_EQ(read_bytes(d / "text_store.bin"), concat({record(1, "kept"), record(3, "after")})) << torn;
        auto reopened = TextStore::open(Env::posix(), d.path());
        EXPECT_EQ(reopened->get(1), "kept");
        EXPECT_EQ(reopened->get(3), "after");
    }
}

TEST(TextStore, AppendsOfAnotherHandleAreKeptAndATornTailBehindThemIsCut) {
    ScratchDir d;
    auto a = TextStore::open(Env::posix(), d.path());
    a->put(1, "one");
    // Opened after a's first write, so b knows record 1, whereas a knows nothing yet of the record
    // b is about to add.
    auto b = TextStore::open(Env::posix(), d.path());
    b->put(2, "two");
    append_bytes(d / "text_store.bin", {9, 0, 0});  // a crash mid-header
    // Handle a must append behind b's record, not at the end it remembers, and cut only the three
    // stray bytes.
    a->put(3, "three");
    EXPECT_EQ(read_bytes(d / "text_store.bin"), concat({record(1, "one"), record(2, "two"), record(3, "three")}));
    // Record 2 was written through b, so a reads it back from the file before being asked for it.
    a->reload();
    EXPECT_EQ(a->get(2), "two");
}

TEST(TextStore, RemoveIsMemoryOnlyAndReloadBringsTheTextBack) {
    ScratchDir d;
    auto store = TextStore::open(Env::posix(), d.path());
    store->put(7, "text");
    store->remove(7);
    EXPECT_FALSE(store->get(7).has_value());
    store->reload();
    EXPECT_EQ(store->get(7), "text");
    // With the file gone, a reload must empty the memory instead of keeping the old texts.
    std::filesystem::remove(d / "text_store.bin");
    store->reload();
    EXPECT_FALSE(store->get(7).has_value());
}

TEST(TextStore, FailedSyncPublishesNothing) {
    ScratchDir d;
    FaultEnv env;
    auto store = TextStore::open(env, d.path());
    store->put(1, "a");
    // Calls are counted from arm(), so the sync of the earlier put does not use up the fault; the
    // batch's first sync hits it.
    env.arm(IoOp::Sync, 1);
    // The batch both replaces an existing text and adds a new id, so the checks below catch either
    // kind of early publication.
    EXPECT_THROW(store->put_batch({{1, "b"}, {2, "c"}}), Error);
    env.disarm();
    EXPECT_EQ(store->get(1), "a");
    EXPECT_FALSE(store->get(2).has_value());
}

// The texts of a pack write are synced at the same time as its cells: published only when both
// succeeded, and cut off the file again when either failed, whichever it was.
TEST(TextStore, BatchSyncedAlongsideOtherWorkIsPublishedOnlyWhenBothSucceed) {
    ScratchDir d;
    FaultEnv env;
    auto store = TextStore::open(env, d.path());
    store->put(1, "a");
    const auto size_before = std::filesystem::file_size(d / "text_store.bin");
    struct Case {
        const char* name;
        bool alongside_fails;
        bool sync_fails;
    };
    // One side fails at a time, so each failure alone must be enough to undo the batch.
    for (const Case& c : {Case{"the other work fails", true, false}, Case{"the text sync fails", false, true}}) {
        SCOPED_TRACE(c.name);
        bool ran = false;
        if (c.sync_fails) env.arm(IoOp::Sync, 1);
        EXPECT_THROW(store->put_batch_alongside({{1, "b"}, {2, "c"}},
                                                [&] {
                                                    ran = true;
                                                    if (c.alongside_fails) throw Error::io_errno(28);
                                                }),
                     Error);
        env.disarm();
        // The other work runs in both cases, even when the text sync is the one that fails.
        EXPECT_TRUE(ran);
        EXPECT_EQ(store->get(1), "a");
        EXPECT_FALSE(store->get(2).has_value());
        // The size is back to what it was, so the appended records were cut off the file and a
        // later open cannot bring them back.
        EXPECT_EQ(std::filesystem::file_size(d / "text_store.bin"), size_before);
    }
    bool ran = false;
    store->put_batch_alongside({{2, "c"}}, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(store->get(2), "c");
    // ran is true from the call above and the work sets it to false, so the check below proves
    // that the work ran without any texts.
    store->put_batch_alongside({}, [&] { ran = false; });  // no texts: the work alone
    EXPECT_FALSE(ran);
    // A fresh store reads the file itself, which shows the text reached the disk and not just the
    // first store's memory.
    EXPECT_EQ(TextStore::open(Env::posix(), d.path())->get(2), "c");
}

TEST(TextStore, ReadersNeverSeePartOfABatchWhileAWriterAppends) {
    ScratchDir d;
    auto store = TextStore::open(Env::posix(), d.path());
    constexpr int kBatches = 60;
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    auto reader = [&] {
        while (!done.load()) {
            // Each batch writes ids 2k and 2k+1 together: a reader seeing one must see the other.
            auto snap = store->snapshot();
            for (int k = 0; k < kBatches; ++k) {
                bool a = snap->contains(2 * k), b = snap->contains(2 * k + 1);
                ASSERT_EQ(a, b) << k;
            }
            auto t = store->get(1);
            if (t) {
                // Id 1 belongs to batch 0 (2 * 0 + 1) and is never rewritten, so once present it
                // has this one text. A failed ASSERT returns from the lambda and ends that reader.
                ASSERT_EQ(*t, "odd 0");
            }
            reads.fetch_add(1);
        }
    };
    std::thread r1(reader), r2(reader);
    for (int k = 0; k < kBatches; ++k) {
        store->put_batch({{2 * k, "even " + std::to_string(k)}, {2 * k + 1, "odd " + std::to_string(k)}});
    }
    // The readers loop until this is set, so it must come before the joins.
    done = true;
    r1.join();
    r2.join();
    EXPECT_GT(reads.load(), 0);
    auto reopened = TextStore::open(Env::posix(), d.path());
    // 60 batches of two distinct ids leave 120 entries.
    EXPECT_EQ(reopened->snapshot()->size(), 2u * kBatches);
}

TEST(TextStore, Utf8Validation) {
    struct Case {
        const char* s;
        bool ok;
    };
    // The rejected inputs are, in order: two overlong forms, a surrogate, a code point above
    // U+10FFFF, a sequence cut short, a lone continuation byte and a five-byte form. The accepted
    // ones cover empty text and sequences of one, two and four bytes.
    const Case cases[] = {{"", true},          {"plain", true},         {"\xc3\xa9", true},
                          {"\xf0\x9f\x98\x80", true}, {"\xc0\xaf", false},  {"\xe0\x80\xaf", false},
                          {"\xed\xa0\x80", false},    {"\xf4\x90\x80\x80", false}, {"\xc3", false},
                          {"\x80", false},            {"\xf8\x88\x80\x80\x80", false}};
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.s, std::strlen(c.s)), c.ok) << c.s;
}

}  // namespace
}  // namespace kvl
