// The engine's snapshot operations: archive this engine's directory, restore an archive into a
// new directory with an engine opened on it, and the same through a checkpoint repository.
#include <chrono>

#include "core/file.hpp"
#include "engine/engine.hpp"

namespace kvl {

SnapshotManifest Engine::snapshot(const fs::path& out_path, ArchiveCreate create) {
    const auto start = std::chrono::steady_clock::now();
    // Everything pending must be on disk before the directory is read: the write buffer's packs
    // and the link log's records.
    flush();
    // The byte budgets are the operator's setting for this directory, not part of its contents:
    // they do not travel with a snapshot; nor do the writer lock and the space reserve, which
    // are this directory's.
    SnapshotManifest m = write_snapshot_archive(*env_, dir_, out_path, pack_count(), list_owners().size(), create,
                                                {kBudgetFileName, kWriterLockFileName, space_reserve_format::kFileName});
    metrics_->snapshot_write_seconds.observe_duration(std::chrono::steady_clock::now() - start);
    return m;
}

std::unique_ptr<Engine> Engine::restore_from(const fs::path& in_path, const fs::path& target_dir, Env* env,
                                             bool* archive_fault) {
    Env& files = env ? *env : Env::posix();
    const bool existed = path_exists(files, target_dir);
    // Files restored into an existing directory replace its own: not while another handle may
    // change it (refused as any change is), and not behind a handle's back that reads it (its
    // next change refreshes first, the lock's generation having moved).
    std::optional<WriterLock> hold;
    if (existed) {
        std::optional<LockRecord> previous;
        hold.emplace(WriterLock::acquire(files, target_dir, previous));
    }
    restore_snapshot_archive(files, in_path, target_dir, archive_fault);
    if (archive_fault) *archive_fault = false;
    EngineOptions options;
    options.vamana_threshold = DEFAULT_VAMANA_THRESHOLD;
    options.env = env;
    try {
        return open(target_dir, options);
    } catch (...) {
        // A directory this call made goes again, so that a failed restore leaves nothing; files
        // restored into one that existed stay (the caller may open them once the fault is gone).
        if (!existed) files.remove_tree(target_dir);
        throw;
    }
}

CheckpointInfo Engine::save_checkpoint(const CheckpointRepository& repo, const std::string& label) {
    return repo.save([this](const fs::path& out, ArchiveCreate create) { return snapshot(out, create); }, label);
}

std::unique_ptr<Engine> Engine::restore_checkpoint(const CheckpointRepository& repo, const std::string& label,
                                                   const fs::path& target_dir, std::vector<SkippedCheckpoint>* skipped) {
    std::unique_ptr<Engine> restored;
    repo.restore_newest(
        label,
        [&](const fs::path& archive, bool* archive_fault) {
            restored = restore_from(archive, target_dir, &repo.env(), archive_fault);
        },
        skipped);
    return restored;
}

}  // namespace kvl
