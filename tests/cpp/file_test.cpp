#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/file.hpp"
#include "support/fault_env.hpp"
#include "support/scratch.hpp"

using kvl::testutil::FaultEnv;
using kvl::testutil::FaultKind;
using kvl::testutil::IoOp;
using kvl::testutil::io_op_name;

namespace kvl {
namespace {

using namespace scratch;

// Every call a replacement makes, failed in turn, over an existing file and over none: a failure
// before the rename leaves the old state and no temporary behind; a failed directory sync leaves
// the new bytes in place but is still reported.
TEST(ReplaceFile, EachFailingCallLeavesTheOldFileOrReportsTheNewOne) {
    struct Case {
        IoOp op;
        FaultKind kind;
    };
    const Case cases[] = {{IoOp::Open, FaultKind::Fail},   {IoOp::Write, FaultKind::Fail},
                          {IoOp::Write, FaultKind::Short}, {IoOp::Write, FaultKind::Torn},
                          {IoOp::Sync, FaultKind::Fail},   {IoOp::Rename, FaultKind::Fail},
                          {IoOp::DirSync, FaultKind::Fail}};
    const std::string next = "the new contents, longer than the old ones";
    for (const std::optional<std::string>& old : {std::optional<std::string>("old"), std::optional<std::string>()}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(io_op_name(c.op)) + (old ? " over a file" : " over nothing"));
            ScratchDir d;
            const std::filesystem::path path = d / "settings.json";
            if (old) write_text(path, *old);
            FaultEnv env;
            env.arm(c.op, 1, c.kind, c.kind == FaultKind::Short ? ENOSPC : EIO);
            EXPECT_THROW(replace_file(env, path, next), Error);
            ASSERT_TRUE(env.fired());
            EXPECT_FALSE(std::filesystem::exists(d / "settings.json.tmp"));
            if (c.op == IoOp::DirSync) {
                EXPECT_EQ(read_text(path), next);
            } else if (old) {
                EXPECT_EQ(read_text(path), *old);
            } else {
                EXPECT_FALSE(std::filesystem::exists(path));
            }
            // The next replacement goes through, over a stale temporary too.
            write_text(d / "settings.json.tmp", "stale, and longer than anything written here since");
            replace_file(Env::posix(), path, std::string_view("again"));
            EXPECT_EQ(read_text(path), "again");
        }
    }
}

}  // namespace
}  // namespace kvl
