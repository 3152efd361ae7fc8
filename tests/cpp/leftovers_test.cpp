// Temporary names of archive work and the removal of what killed processes left: only names of
// exactly our forms and types, only of processes that are gone (or of this one, once done).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lifecycle/leftovers.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;
using scratch::write_text;

// A pid no process has: a child that has ended and been reaped.
long gone_pid() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stdio flushing inherited from the test process, which a
    // plain exit would run a second time in the child.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Reaping comes first because an ended child keeps its pid as a zombie until it is waited for,
    // and would still look present.
    return child;
}

// Directory iteration has no defined order, so the names are sorted to be comparable.
// Subdirectories are listed but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Leftovers, TemporaryNamesCarryTheFinalNameThePidAndACounter) {
    // Two calls for the same target in the same process must differ, which only the trailing
    // counter can bring about.
    const fs::path a = archive_temp_path("/x/0003.tar");
    const fs::path b = archive_temp_path("/x/0003.tar");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), fs::path("/x"));
    // rfind with position 0 matches only at the start, so this is a prefix test; the counter after
    // the last dash is left open.
    EXPECT_EQ(a.filename().string().rfind(".0003.tar.kvl-tmp-" + std::to_string(::getpid()) + "-", 0), 0u) << a;
    EXPECT_EQ(archive_temp_final_name(a.filename().string()), "0003.tar");

    // The staging name keeps only the first 64 characters of a longer target name, here 64 of 100.
    const fs::path s = restore_staging_path("/x/" + std::string(100, 'n'));
    EXPECT_EQ(s.parent_path(), fs::path("/x"));
    EXPECT_EQ(s.filename().string().rfind(".kvl-restore-" + std::string(64, 'n') + "-" + std::to_string(::getpid()) + "-", 0), 0u)
        << s;
}

TEST(Leftovers, OtherNamesAreNotArchiveTemporaries) {
    // Each name breaks one part of the form: the leading dot, the marker, a numeric non-zero pid,
    // the counter, or a final name that is not empty. An empty result means the name is not a
    // temporary.
    for (const char* name : {"0003.tar", "0003.tar.kvl-tmp-12-3", ".0003.tar.kvl-tmp-12", ".0003.tar.kvl-tmp-x-3",
                             ".0003.tar.kvl-tmp-12-", ".0003.tar.kvl-tmp--3", "..kvl-tmp-12-3", ".0003.tar.tmp-12-3",
                             ".0003.tar.kvl-tmp-0-3"}) {
        EXPECT_EQ(archive_temp_final_name(name), "") << name;
    }
    // A final name may itself contain dashes and numbers; they must not be taken for the pid and
    // counter.
    EXPECT_EQ(archive_temp_final_name(".a-1-2.kvl-tmp-12-3"), "a-1-2");
}

TEST(Leftovers, ArchiveTemporariesOfGoneProcessesGoAndNothingElse) {
    ScratchDir d;
    const std::string gone = std::to_string(gone_pid());
    const std::string self = std::to_string(::getpid());
    write_text(d.path() / (".0002.tar.kvl-tmp-" + gone + "-0"), "dead writer");       // goes
    write_text(d.path() / (".0002.tar.kvl-tmp-" + self + "-99999"), "this process, done");  // goes
    // Pid 1 is the init process, which exists for as long as the test runs.
    write_text(d.path() / ".0002.tar.kvl-tmp-1-0", "a live process");                  // stays
    write_text(d.path() / (".notes.kvl-tmp-" + gone + "-0"), "not a name asked for");  // stays
    write_text(d.path() / (".0002.tar.kvl-tmp-" + gone + "-x"), "not our form");      // stays
    fs::create_directory(d.path() / (".0003.tar.kvl-tmp-" + gone + "-0"));            // stays: a directory
    // The link points at nothing, yet it is still listed, because listing a directory does not
    // follow links.
    fs::create_symlink(d.path() / "target", d.path() / (".0004.tar.kvl-tmp-" + gone + "-0"));  // stays: a link
    write_text(d.path() / "0002.tar", "a checkpoint");                                 // stays
    // Same pid as the file with counter 99999, but this path is held by a live TempInUse, and that
    // alone keeps it from being removed.
    TempInUse busy(archive_temp_path(d.path() / "0005.tar"));
    write_text(busy.path(), "this process, still writing");                            // stays

    // The filter is given the final name, not the temporary one: for the .notes file it sees
    // "notes" and refuses, so that file stays although its writer is gone.
    remove_archive_leftovers(Env::posix(), d.path(), [](std::string_view name) { return name != "notes"; });
    std::vector<std::string> want = {".0002.tar.kvl-tmp-1-0",
                                     ".0002.tar.kvl-tmp-" + gone + "-x",
                                     ".0003.tar.kvl-tmp-" + gone + "-0",
                                     ".0004.tar.kvl-tmp-" + gone + "-0",
                                     busy.path().filename().string(),
                                     ".notes.kvl-tmp-" + gone + "-0",
                                     "0002.tar"};
    // The place of the names holding a pid depends on its digits, so the expected list is sorted
    // at run time, as names_in does.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(d.path()), want);
}

TEST(Leftovers, StagingDirectoriesOfGoneRestoresIntoTheSameTargetGo) {
    ScratchDir d;
    const std::string gone = std::to_string(gone_pid());
    // The nested file makes the directory non-empty, so removing it has to be recursive.
    fs::create_directories(d.path() / (".kvl-restore-target-" + gone + "-3") / "sub");
    write_text(d.path() / (".kvl-restore-target-" + gone + "-3") / "sub" / "f", "staged");  // goes, whole
    fs::create_directory(d.path() / (".kvl-restore-other-" + gone + "-3"));   // stays: another target
    fs::create_directory(d.path() / ".kvl-restore-target-1-3");                // stays: a live process
    write_text(d.path() / (".kvl-restore-target-" + gone + "-4"), "a file");   // stays: not a directory
    fs::create_directory(d.path() / "target");                                 // stays

    // Only the target path is passed; the directory to search and the name to match both come from
    // it. The target itself exists and must survive.
    remove_restore_leftovers(Env::posix(), d.path() / "target");
    std::vector<std::string> want = {".kvl-restore-other-" + gone + "-3", ".kvl-restore-target-1-3",
                                     ".kvl-restore-target-" + gone + "-4", "target"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(d.path()), want);
}

}  // namespace
}  // namespace kvl
