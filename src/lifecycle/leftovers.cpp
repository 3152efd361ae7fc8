/*
 * Gives work in progress names that end in the pid and a per-process counter, then reads such
 * names back from a directory listing to remove those whose maker is gone. Removal takes three
 * steps: the name must split into the expected form, its process must no longer be working on it,
 * and the entry must have the expected file type. For names of the running process the set behind
 * in_use() decides, which TempInUse fills and empties, so a TempInUse must exist before its file
 * or directory does.
 */
#include "lifecycle/leftovers.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kvl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchiveMark = ".kvl-tmp";  // then "-{pid}-{n}"
constexpr std::string_view kRestoreMark = ".kvl-restore-";
// Cuts the target name both when a staging name is made and when leftovers are matched; the two
// cuts must stay equal or no leftover would be found.
constexpr std::size_t kTargetPrefixBytes = 64;

std::mutex& in_use_mutex() {
    static std::mutex mu;
    return mu;
}
std::set<std::string>& in_use() {  // guarded by in_use_mutex()
    static std::set<std::string> names;
    return names;
}

// The atomic counter keeps names distinct between threads: process 4711 gets "4711-0", then
// "4711-1".
std::string next_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

bool all_digits(std::string_view s) {
    if (s.empty() || s.size() > 19) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Splits "{head}-{pid}-{n}" into head and pid; nothing unless both numbers are plain decimals.
struct Tail {
    std::string_view head;
    long pid;
};
std::optional<Tail> split_tail(std::string_view name) {
    // Splitting from the right lets the head contain dashes: ".a-b.kvl-tmp-12-3" gives head
    // ".a-b.kvl-tmp" and pid 12. The head is a view into `name`.
    const auto n_dash = name.rfind('-');
    if (n_dash == std::string_view::npos || !all_digits(name.substr(n_dash + 1))) return std::nullopt;
    const std::string_view rest = name.substr(0, n_dash);
    const auto pid_dash = rest.rfind('-');
    if (pid_dash == std::string_view::npos) return std::nullopt;
    const std::string_view pid_text = rest.substr(pid_dash + 1);
    if (!all_digits(pid_text)) return std::nullopt;
    const long pid = std::stol(std::string(pid_text));
    // Pid 0 would ask about the whole process group: never a name of ours.
    if (pid <= 0 || pid > INT_MAX) return std::nullopt;
    return Tail{rest.substr(0, pid_dash), pid};
}

// Whether the process that made `path` can no longer be working on it.
bool abandoned(long pid, const fs::path& path) {
    if (pid == ::getpid()) {
        // Strings are compared, so cleanup must spell the directory as the TempInUse path did.
        std::lock_guard lock(in_use_mutex());
        return !in_use().contains(path.string());
    }
    // Signal 0 delivers nothing and only tests for existence. split_tail has limited the pid to
    // 1..INT_MAX, so the cast keeps its value.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return false;
    return errno == ESRCH;  // EPERM: it exists, under another user
}

bool has_type(Env& env, const fs::path& p, mode_t type) {
    struct stat st{};
    return env.stat(p, st, false) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

TempInUse::TempInUse(fs::path path) : path_(std::move(path)) {
    std::lock_guard lock(in_use_mutex());
    // The set holds a name once, without counting, so two objects for one path would lose the mark
    // when the first ends.
    in_use().insert(path_.string());
}

TempInUse::~TempInUse() {
    std::lock_guard lock(in_use_mutex());
    in_use().erase(path_.string());
}

fs::path archive_temp_path(const fs::path& final_path) {
    return final_path.parent_path() /
           ("." + final_path.filename().string() + std::string(kArchiveMark) + "-" + next_suffix());
}

fs::path restore_staging_path(const fs::path& target) {
    // A prefix of the target's name tells what the directory is for; the whole name could push
    // past the file system's name limit.
    return target.parent_path() / (std::string(kRestoreMark) +
                                   target.filename().string().substr(0, kTargetPrefixBytes) + "-" + next_suffix());
}

std::string_view archive_temp_final_name(std::string_view name) {
    const auto tail = split_tail(name);
    // The shortest head is a dot, one character of final name and the mark: ".a.kvl-tmp" yields
    // "a".
    if (!tail || tail->head.size() < 1 + kArchiveMark.size() + 1 || name.front() != '.') return {};
    if (!tail->head.ends_with(kArchiveMark)) return {};
    return tail->head.substr(1, tail->head.size() - 1 - kArchiveMark.size());
}

void remove_archive_leftovers(Env& env, const fs::path& dir, const std::function<bool(std::string_view)>& for_name) {
    std::vector<std::string> names;
    // Only the listing needs "."; the paths below stay bare names, as archive_temp_path makes them
    // for a final path without a parent.
    if (env.list_dir(dir.empty() ? fs::path(".") : dir, names) < 0) return;
    for (const std::string& name : names) {
        const std::string_view final_name = archive_temp_final_name(name);
        if (final_name.empty() || !for_name(final_name)) continue;
        const fs::path p = dir / name;
        if (abandoned(split_tail(name)->pid, p) && has_type(env, p, S_IFREG)) env.unlink(p);
    }
}

void remove_restore_leftovers(Env& env, const fs::path& target) {
    const fs::path parent = target.parent_path();
    const std::string prefix = std::string(kRestoreMark) + target.filename().string().substr(0, kTargetPrefixBytes);
    std::vector<std::string> names;
    if (parent.empty() || env.list_dir(parent, names) < 0) return;
    for (const std::string& name : names) {
        const auto tail = split_tail(name);
        // The whole head must match, so cleanup for target "a" leaves the staging directory of
        // "ab" alone.
        if (!tail || tail->head != prefix) continue;
        const fs::path p = parent / name;
        if (abandoned(tail->pid, p) && has_type(env, p, S_IFDIR)) env.remove_tree(p);
    }
}

}  // namespace kvl
