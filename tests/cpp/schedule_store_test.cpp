/*
 * Pins down how a schedule is kept as JSON text in scheduled_actions.json inside a directory.
 * persist_schedule turns the schedule into text, replaces the file by a rename and syncs the
 * directory; load_schedule reads it back, or gives an empty schedule when the file is absent. The
 * text layer, parse_schedule_file and serialize_schedule_file, is also tested without a directory.
 * Bad text and values that cannot be written are reported as SnapshotIntegrity, failing file
 * operations as Io, and messages are compared in full or in part.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/error.hpp"
#include "lifecycle/schedule_store.hpp"
#include "support/fault_env.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

using namespace scratch;

// The empty array stays on one line and the text has no newline after the closing brace; both
// count, since whole files are compared with it.
const char* const kEmptyText =
    "{\n"
    "  \"next_id\": 1,\n"
    "  \"entries\": []\n"
    "}";

// The exact file for two_entries(), so the two must be changed together. The first time is
// 1700000000 * 10^9 + 123456789, seconds and nanoseconds in one integer; the second owner is 2^64
// - 1, which would lose digits if it passed through a double on its way.
const char* const kTwoEntriesText =
    "{\n"
    "  \"next_id\": 3,\n"
    "  \"entries\": [\n"
    "    {\n"
    "      \"id\": 1,\n"
    "      \"fires_at_unix_nanos\": 1700000000123456789,\n"
    "      \"action\": {\n"
    "        \"EvictDraft\": {\n"
    "          \"owner\": 7,\n"
    "          \"threshold\": 15.0\n"
    "        }\n"
    "      }\n"
    "    },\n"
    "    {\n"
    "      \"id\": 2,\n"
    "      \"fires_at_unix_nanos\": 0,\n"
    "      \"action\": {\n"
    "        \"EvictDraft\": {\n"
    "          \"owner\": 18446744073709551615,\n"
    "          \"threshold\": 0.1\n"
    "        }\n"
    "      }\n"
    "    }\n"
    "  ]\n"
    "}";

// The second entry takes the edges: the epoch as its time, the largest 64-bit owner, and 0.1,
// which has no exact binary form.
Schedule two_entries() {
    Schedule s;
    s.next_id = 3;
    s.entries.push_back({1, UnixInstant{1700000000, 123456789}, EvictDraft{7, 15.0f}});
    s.entries.push_back({2, UnixInstant{0, 0}, EvictDraft{std::numeric_limits<std::uint64_t>::max(), 0.1f}});
    return s;
}

// Also checks the error kind on the way. When parsing succeeds the result is "no error", which
// matches none of the expected texts, so wrongly accepted input fails the caller's check.
std::string parse_error_of(const std::string& text) {
    try {
        parse_schedule_file(text);
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::SnapshotIntegrity);
        return e.what();
    }
    return "no error";
}

TEST(ScheduleStore, MissingFileIsAnEmptyScheduleAndWritesNothing) {
    ScratchDir d;
    Schedule s = load_schedule(Env::posix(), d.path());
    EXPECT_EQ(s.next_id, 1u);
    EXPECT_TRUE(s.entries.empty());
    EXPECT_TRUE(std::filesystem::is_empty(d.path()));
}

TEST(ScheduleStore, EmptySchedulePersistsWithTheEmptyArrayOnOneLine) {
    ScratchDir d;
    persist_schedule(Env::posix(), d.path(), Schedule{});
    EXPECT_EQ(read_text(d / "scheduled_actions.json"), kEmptyText);
    EXPECT_FALSE(std::filesystem::exists(d / "scheduled_actions.json.tmp"));
}

TEST(ScheduleStore, EntriesPersistInTheExactTextShapeAndReadBack) {
    ScratchDir d;
    persist_schedule(Env::posix(), d.path(), two_entries());
    EXPECT_EQ(read_text(d / "scheduled_actions.json"), kTwoEntriesText);
    EXPECT_EQ(load_schedule(Env::posix(), d.path()), two_entries());
}

TEST(ScheduleStore, ThresholdsUseTheShortestTextThatReadsBackToTheSameFloat) {
    struct Case {
        float f;
        const char* text;
    };
    // 1/3 needs eight digits to be told from its float neighbours, whole numbers keep their ".0",
    // and 1e-45 reads as the smallest subnormal float.
    const Case cases[] = {{15.0f, "15.0"}, {0.1f, "0.1"}, {-2.5f, "-2.5"}, {0.0f, "0.0"},
                          {1.0f / 3.0f, "0.33333334"}, {100.0f, "100.0"},
                          // Far from any real threshold the writer switches to exponent form.
                          {16777216.0f, "1.6777216e+07"}, {1e-45f, "1e-45"}};
    for (const auto& c : cases) {
        ScheduleFile f;
        f.entries.push_back({1, 5, EvictDraft{1, c.f}});
        std::string text = serialize_schedule_file(f);
        // The newline in the searched text closes the number, so a longer spelling such as
        // 0.10000000149 is not taken for 0.1.
        EXPECT_NE(text.find(std::string("\"threshold\": ") + c.text + "\n"), std::string::npos) << text;
        EXPECT_EQ(std::get<EvictDraft>(parse_schedule_file(text).entries[0].action).threshold, c.f);
    }
}

TEST(ScheduleStore, UnwritableValuesAreSerializeErrors) {
    ScratchDir d;
    Schedule s;
    // JSON has no spelling for NaN, so the whole persist is refused, and the message names the
    // entry by its id.
    s.entries.push_back({1, UnixInstant{1, 0}, EvictDraft{1, std::numeric_limits<float>::quiet_NaN()}});
    try {
        persist_schedule(Env::posix(), d.path(), s);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::SnapshotIntegrity);
        EXPECT_STREQ(e.what(),
                     "snapshot integrity check failed: scheduled_actions.json serialize error: threshold of entry 1 "
                     "is not a finite number");
    }
    // 2^64 - 1 seconds times 10^9 is far beyond what 64 bits of nanoseconds hold. Both refusals
    // come before a file is put in place, which the last check confirms.
    s.entries[0] = {2, UnixInstant{std::numeric_limits<std::uint64_t>::max(), 0}, EvictDraft{1, 1.0f}};
    EXPECT_THROW(persist_schedule(Env::posix(), d.path(), s), Error);
    EXPECT_FALSE(std::filesystem::exists(d / "scheduled_actions.json"));
}

TEST(ScheduleStore, LoadRaisesNextIdZeroAndReadsHugeFireTimesAsTheEpoch) {
    ScratchDir d;
    write_text(d / "scheduled_actions.json",
               R"({"next_id": 0, "entries": [
                   {"id": 4, "fires_at_unix_nanos": 340282366920938463463374607431768211455,
                    "action": {"EvictDraft": {"owner": 1, "threshold": 15}}, "extra": [1, {"x": null}]},
                   {"id": 5, "fires_at_unix_nanos": 18446744073709551615,
                    "action": {"EvictDraft": {"threshold": 2.5, "owner": 2, "note": "ignored"}}}
                 ], "comment": "unknown keys are ignored"})");
    // The first time is 2^128 - 1, more than 64 bits of nanoseconds, and becomes the epoch. The
    // second is 2^64 - 1, the largest that fits, and splits into 18446744073 seconds and 709551615
    // nanoseconds. The integer 15 is accepted as a threshold, and the order of owner and threshold
    // is free.
    Schedule s = load_schedule(Env::posix(), d.path());
    EXPECT_EQ(s.next_id, 1u);
    ASSERT_EQ(s.entries.size(), 2u);
    EXPECT_EQ(s.entries[0].fires_at, (UnixInstant{0, 0}));
    EXPECT_EQ(std::get<EvictDraft>(s.entries[0].action).threshold, 15.0f);
    EXPECT_EQ(s.entries[1].fires_at, (UnixInstant{18446744073, 709551615}));
    EXPECT_EQ(std::get<EvictDraft>(s.entries[1].action), (EvictDraft{2, 2.5f}));
}

TEST(ScheduleStore, BadFilesAreParseErrorsWithPosition) {
    const std::string prefix = "snapshot integrity check failed: scheduled_actions.json parse error: ";
    struct Case {
        std::string text;
        std::string detail;
    };
    // Positions are where the reader stood when it noticed the problem, often the end of the
    // offending part: a missing field is reported at the closing brace (column 15 of a
    // 15-character object), a repeated key at the closing quote of its second name.
    // 18446744073709551616 is 2^64, one too many for the field, and 1e999 is refused by number
    // parsing itself, before its field is considered.
    const Case cases[] = {
        {"{\"next_id\": 1, \"entries\": []}\n// comment", "trailing characters at line 2 column 1"},
        {"{\"next_id\": 1, \"entries\": []} {}", "trailing characters at line 1 column 31"},
        {"{\"entries\": []}", "missing field `next_id` at line 1 column 15"},
        {"{\"next_id\": 1}", "missing field `entries` at line 1 column 14"},
        {"{\"next_id\": 1,\n \"next_id\": 2, \"entries\": []}", "duplicate key `next_id` at line 2 column 10"},
        {"{\"next_id\": 1, \"entries\": [{\"id\": 1, \"id\": 1}]}", "duplicate key `id` at line 1 column 41"},
        {"{\"next_id\": -1, \"entries\": []}",
         "number out of range for `next_id`: -1 is not an unsigned 64-bit integer at line 1 column 15"},
        {"{\"next_id\": 18446744073709551616, \"entries\": []}",
         "number out of range for `next_id`: 18446744073709551616 is not an unsigned 64-bit integer at line 1 column 33"},
        {"{\"next_id\": 1.5, \"entries\": []}",
         "invalid type: number `1.5`, expected an integer for `next_id` at line 1 column 16"},
        {"{\"next_id\": \"1\", \"entries\": []}",
         "invalid type: string, expected an integer for `next_id` at line 1 column 15"},
        {"{\"next_id\": 1, \"entries\": {}}", "invalid type: object, expected an array for `entries` at line 1 column 28"},
        {"[]", "invalid type: array, expected a schedule object at line 1 column 2"},
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        {"{\"next_id\": 1, \"entries\": [", "syntax error while parsing value - unexpected end of input; expected '[', '{', "
                                          "or a literal at line 1 column 27"},
        {"{\"next_id\": 1e999, \"entries\": []}", "number overflow parsing '1e999' at line 1 column 17"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error_of(c.text), prefix + c.detail) << c.text;
}

TEST(ScheduleStore, BadEntriesAreParseErrors) {
    // Wraps a fire time and an action into an otherwise valid file with one entry, so the tested
    // part is the sole thing wrong.
    auto entry = [](const std::string& fires, const std::string& action) {
        return "{\"next_id\": 2, \"entries\": [{\"id\": 1, \"fires_at_unix_nanos\": " + fires +
               ", \"action\": " + action + "}]}";
    };
    struct Case {
        std::string text;
        std::string contains;
    };
    // Some values lie just past a limit: 340282366920938463463374607431768211456 is 2^128, one
    // more than the largest accepted time, and 1e39 exceeds the largest float, about 3.4e38. The
    // 200 nested arrays hit the depth limit before the wrong top-level type is reported, and the
    // byte 0xff cannot occur in UTF-8, so it fails even under a key that would be ignored.
    const Case cases[] = {
        {entry("1", R"({"EvictDraft": {"owner": 1}})"), "missing field `threshold`"},
        {entry("1", R"({"EvictDraft": {"threshold": 1}})"), "missing field `owner`"},
        {entry("1", R"({"Compact": {}})"), "unknown variant `Compact`, expected `EvictDraft`"},
        {entry("1", R"({})"), "expected an object with exactly one variant key, found 0 keys"},
        {entry("1", R"("EvictDraft")"), "invalid type: string, expected an action object"},
        {entry("1", R"({"EvictDraft": {"owner": 1, "threshold": 1e39}})"),
         "number out of range for `threshold`: 1e39 is beyond the 32-bit float range"},
        {entry("1", R"({"EvictDraft": {"owner": -3, "threshold": 1}})"), "number out of range for `owner`: -3"},
        {entry("1", R"({"EvictDraft": {"owner": 1, "threshold": null}})"),
         "invalid type: null, expected a number for `threshold`"},
        {entry("340282366920938463463374607431768211456", R"({"EvictDraft": {"owner": 1, "threshold": 1}})"),
         "number out of range for `fires_at_unix_nanos`: 340282366920938463463374607431768211456 does not fit in 128 "
         "bits"},
        {entry("-1", R"({"EvictDraft": {"owner": 1, "threshold": 1}})"), "number out of range for `fires_at_unix_nanos`"},
        {"{\"next_id\": 2, \"entries\": [7]}", "invalid type: integer `7`, expected an entry object"},
        {"{\"next_id\": 2, \"entries\": [{\"id\": 1, \"action\": {}}]}", "missing field `fires_at_unix_nanos`"},
        {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
        {"{\"next_id\": 1, \"entries\": [], \"s\": \"\xff\"}", "ill-formed UTF-8"},
    };
    for (const auto& c : cases) {
        std::string got = parse_error_of(c.text);
        EXPECT_NE(got.find(c.contains), std::string::npos) << got;
        EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    }
}

TEST(ScheduleStore, ParseErrorFailsTheLoadAndAReadErrorIsIo) {
    ScratchDir d;
    write_text(d / "scheduled_actions.json", "{\"entries\": []}");
    try {
        load_schedule(Env::posix(), d.path());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::SnapshotIntegrity);
    }
    std::filesystem::remove(d / "scheduled_actions.json");
    std::filesystem::create_directory(d / "scheduled_actions.json");  // exists, but cannot be read as a file
    try {
        load_schedule(Env::posix(), d.path());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
    }
    // Nor can it be replaced by a rename of a file over it.
    try {
        persist_schedule(Env::posix(), d.path(), Schedule{});
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
    }
}

TEST(ScheduleStore, PersistReplacesTheWholeFile) {
    ScratchDir d;
    persist_schedule(Env::posix(), d.path(), two_entries());
    Schedule s = two_entries();
    // The second schedule is shorter than the first, and the empty one shorter still, so leftover
    // bytes of an older text would show up in the comparison.
    s.entries.erase(s.entries.begin());
    s.next_id = 9;
    persist_schedule(Env::posix(), d.path(), s);
    EXPECT_EQ(load_schedule(Env::posix(), d.path()), s);
    persist_schedule(Env::posix(), d.path(), Schedule{});
    EXPECT_EQ(read_text(d / "scheduled_actions.json"), kEmptyText);
}

// The rename of the new file is made durable before the call returns: an unsynced directory could
// bring the old schedule back after a crash.
TEST(ScheduleStore, PersistSyncsTheDirectoryAndReportsItsFailure) {
    ScratchDir d;
    testutil::FaultEnv env;
    persist_schedule(env, d.path(), two_entries());
    EXPECT_EQ(env.count(testutil::IoOp::DirSync), 1u);
    // Makes the next directory sync fail. The call has to throw even though the rename comes
    // before the sync, because returning normally would promise a durability that was not reached.
    env.arm(testutil::IoOp::DirSync, 1);
    EXPECT_THROW(persist_schedule(env, d.path(), Schedule{}), Error);
}

}  // namespace
}  // namespace kvl
