// Temporary names of archive work in progress, and the removal of what a killed process left
// under them. An archive is written under a temporary name beside its final one and renamed into
// place whole; a restore stages its files in a directory beside the target and renames that. A
// process killed in between leaves the temporary behind, never a partial file under a final
// name; the next save or restore that works on the same name removes it:
//
//   archive being written   {dir}/.{final name}.kvl-tmp-{pid}-{n}                      a file
//   restore being staged    {parent}/.kvl-restore-{target name, first 64 bytes}-{pid}-{n}  a directory
//
// {pid} is the writing process, {n} a counter of that process. Only names of exactly these forms
// and types are removed, and only when their process is gone (no process has the pid) or is this
// one and no TempInUse holds the name any more. A pid reused by an unrelated process keeps the
// leftover until that process has ended too; a process of another pid namespace working in the
// same directory is not seen and could lose its temporary (its save then fails, nothing else).
//
// Threads: any thread may call these; the set of names in use is guarded by its own mutex.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/env.hpp"

namespace kvl {

// Marks a temporary path as in use by this process for the object's lifetime, so that this
// process's own cleanup leaves it alone. Taken before the file or directory is created.
class TempInUse {
public:
    explicit TempInUse(std::filesystem::path path);
    ~TempInUse();
    TempInUse(const TempInUse&) = delete;
    TempInUse& operator=(const TempInUse&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A fresh temporary name, in the same directory, for an archive to be published at `final_path`.
std::filesystem::path archive_temp_path(const std::filesystem::path& final_path);
// A fresh staging directory name, beside the target, for a restore into `target` (absolute and
// normalised, with a file name).
std::filesystem::path restore_staging_path(const std::filesystem::path& target);

// The final name an archive temporary was made for, or empty when `name` is not of that form.
std::string_view archive_temp_final_name(std::string_view name);

// Removes the leftover archive temporaries in `dir` made for final names that `for_name`
// accepts. Best effort: whatever cannot be examined or removed stays, silently, since the
// operation that calls this must not fail for it.
void remove_archive_leftovers(Env& env, const std::filesystem::path& dir,
                              const std::function<bool(std::string_view final_name)>& for_name);
// Removes the leftover staging directories of restores into `target` (as for
// restore_staging_path). Best effort, as above.
void remove_restore_leftovers(Env& env, const std::filesystem::path& target);

}  // namespace kvl
