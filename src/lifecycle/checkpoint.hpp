// The checkpoint repository: numbered snapshot archives of engines under string labels, in one
// root directory. The directory tree is the whole state:
//
//   {root}/{label}/{seq}.tar   seq in decimal, zero-padded to at least 4 digits (0001.tar)
//
// A file of a label directory is a checkpoint when its extension is "tar" and its stem is an
// unsigned 32-bit decimal (leading "+" and zeros allowed); other files are ignored.
//
// Archives in progress have temporary names that never parse as checkpoint files
// (".0003.tar.kvl-tmp-{pid}-{n}", lifecycle/leftovers.hpp), so a listing never shows a partial
// archive that a save is writing or that a killed save left.
//
// Threads: the repository holds no lock and no state beyond its root. Saves of one label from
// several processes do not overwrite each other: the archive is published only under a free name
// and a save that finds its number taken moves on to the next one. Listing reads the file system
// as it is at that moment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/snapshot.hpp"

namespace kvl {

struct CheckpointInfo {
    std::string label;
    std::uint32_t seq = 0;
    std::filesystem::path path;  // the archive
    SnapshotManifest manifest;
};

// A checkpoint that a restore passed over, and why (the error's display text).
struct SkippedCheckpoint {
    std::string label;
    std::uint32_t seq = 0;
    std::filesystem::path path;
    std::string reason;
};

// Why a label cannot name a label directory (it must be one path component that stays below the
// root): empty, ".", "..", a "/" or a NUL byte. Nothing when it is fine.
std::optional<std::string> checkpoint_label_problem(std::string_view label);

// "0001", "0042", "10000".
std::string checkpoint_file_name(std::uint32_t seq);
// The seq of a checkpoint file name, or nothing for other names.
std::optional<std::uint32_t> parse_checkpoint_file_name(std::string_view name);

class CheckpointRepository {
public:
    // Touches nothing on disk; the root is created by the first save. The repository's own file
    // work (directories, listings, manifests) goes through `env`, which outlives it.
    explicit CheckpointRepository(std::filesystem::path root, Env& env = Env::posix())
        : env_(&env), root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }
    Env& env() const { return *env_; }

    // Writes the archive of a checkpoint: the engine's snapshot to `out`, created as `create`
    // says (the caller holds the engine's guard exclusively).
    using SnapshotWriter = std::function<SnapshotManifest(const std::filesystem::path& out, ArchiveCreate create)>;

    // Snapshots through `write` as the next checkpoint of the label: one more than the largest
    // number present, 1 for the first. A bad label is InvalidArgument before anything is
    // created; a failed snapshot leaves the label directory and no archive; otherwise the errors
    // of the snapshot. Archives appear whole under their names (write_snapshot_archive), and
    // the temporaries that killed saves left in the label directory are removed first.
    CheckpointInfo save(const SnapshotWriter& write, const std::string& label) const;

    // All checkpoints (or those of one label), by label (bytewise) then seq, each with its
    // manifest (magic and version checked, not the digest). A missing root is an empty list; an
    // unreadable label directory is Io; a label directory whose name is not UTF-8 is
    // SnapshotIntegrity "non-UTF8 checkpoint label directory: {path}"; an archive with a bad
    // manifest fails the whole listing with its error.
    std::vector<CheckpointInfo> list(const std::optional<std::string>& label = std::nullopt) const;

    // The checkpoint of the label with the largest seq among those that look whole: an archive
    // whose manifest cannot be read, or that is cut off (read_whole_snapshot_manifest), is
    // passed over. Its digest is not verified (restore_newest does that). An unreadable label
    // directory is Io.
    std::optional<CheckpointInfo> latest(const std::string& label) const;

    // Restores a checkpoint of the label through `restore`, trying the newest first. `restore`
    // fails with the restore's error and sets its flag when the archive is at fault
    // (restore_snapshot_archive); such a checkpoint is passed over, added to `skipped` (when
    // given) and the next older one is tried; any other failure is thrown at once. Returns the
    // checkpoint restored. Without any checkpoint: SnapshotIntegrity "no checkpoint found for
    // label {label}" (label quoted); when every one was passed over: SnapshotIntegrity "no
    // intact checkpoint found for label {label}; passed over: {name} ({reason}); ...". Like a
    // save, it removes the temporaries that killed saves left in the label directory.
    using ArchiveRestorer = std::function<void(const std::filesystem::path& archive, bool* archive_fault)>;
    CheckpointInfo restore_newest(const std::string& label, const ArchiveRestorer& restore,
                                  std::vector<SkippedCheckpoint>* skipped = nullptr) const;

private:
    Env* env_;
    std::filesystem::path root_;
};

}  // namespace kvl
