// Restoring a snapshot archive: stream, stage, verify, then publish.
//
// Members are streamed in fixed-size blocks into a staging directory created next to the
// target (same file system, so publishing is a rename), hashing as they are written when they
// arrive in digest order (as this system writes them). Only after every check has passed are
// the staged files moved into the target. Any failure removes the staging directory and the
// parents created for it, so a failed restore leaves no trace.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/file.hpp"
#include "lifecycle/leftovers.hpp"
#include "lifecycle/snapshot.hpp"
#include "lifecycle/snapshot_io.hpp"

namespace kvl {

namespace fs = std::filesystem;
using namespace snapshot_format;

namespace {

// Splits a member name into components, dropping empty and "." ones. A name that is absolute or
// climbs with ".." could land outside the target: refused, whatever the member's type.
PathParts safe_parts(const std::string& name) {
    if (!name.empty() && name.front() == '/') {
        throw Error::snapshot_integrity("unsafe archive entry: " + quote_text(name) + " is an absolute path");
    }
    PathParts parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..") {
            throw Error::snapshot_integrity("unsafe archive entry: " + quote_text(name) +
                                            " has a parent-directory component");
        }
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

// The staging directory and the parents made for it; everything is removed again unless the
// restore committed.
class Staging {
public:
    Staging(Env& env, const fs::path& target) : env_(env) {
        std::error_code ec;
        fs::path abs = fs::absolute(target, ec);
        if (ec) throw Error::io_errno(ec.value());
        abs = abs.lexically_normal();
        if (!abs.has_filename()) abs = abs.parent_path();  // "dir/" names "dir"
        target_ = abs;
        fs::path parent = abs.parent_path();
        if (parent.empty() || parent == abs) parent = abs;  // the root: stage inside it
        // Missing parents are made now (the staging directory needs one) and listed so that a
        // failure can take them away again.
        for (fs::path p = parent; !p.empty() && !path_exists(env_, p); p = p.parent_path()) {
            created_parents_.push_back(p);
            if (p == p.parent_path()) break;
        }
        try {
            create_dirs(env_, parent);
        } catch (...) {
            rollback();
            throw;
        }
        // Staging directories of killed restores into this same target go first.
        remove_restore_leftovers(env_, abs);
        for (int attempt = 0;; ++attempt) {
            // Named before it exists, so that this process's own cleanup never takes it.
            auto in_use = std::make_unique<TempInUse>(restore_staging_path(abs));
            try {
                if (create_dir(env_, in_use->path())) {
                    dir_ = in_use->path();
                    in_use_ = std::move(in_use);
                    break;
                }
            } catch (...) {
                rollback();
                throw;
            }
            if (attempt > 1000) {
                rollback();
                throw Error::io_errno(EEXIST, in_use->path().string());
            }
        }
    }
    ~Staging() {
        if (!committed_) rollback();
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    const fs::path& dir() const { return dir_; }
    const fs::path& target() const { return target_; }
    void commit() { committed_ = true; }

private:
    // Best effort: errors here have nowhere to go but would hide the one being reported.
    void rollback() noexcept {
        if (!dir_.empty()) env_.remove_tree(dir_);
        // Deepest first; a directory someone else filled meanwhile stays.
        for (const fs::path& p : created_parents_) env_.rmdir(p);
    }

    Env& env_;
    fs::path target_;
    fs::path dir_;
    std::unique_ptr<TempInUse> in_use_;  // dir_, until the staging is gone or published
    std::vector<fs::path> created_parents_;  // deepest first
    bool committed_ = false;
};

struct StagedFile {
    PathParts parts;  // below engine_state
    std::uint64_t size = 0;
};

// Creates each missing directory of `parts` below `base`, refusing to pass through a symbolic
// link (which could lead out of the target).
void make_real_dirs(Env& env, const fs::path& base, const PathParts& parts, std::size_t count) {
    fs::path p = base;
    for (std::size_t i = 0; i < count; ++i) {
        p /= parts[i];
        const auto type = symlink_type(env, p);
        if (!type) {
            create_dir(env, p);
        } else if (*type == fs::file_type::symlink) {
            throw Error::io(IoKind::Other, "refusing to restore through the symbolic link " + p.string());
        }
    }
}

template <typename Reading>
SnapshotManifest restore_checked(Env& env, const fs::path& in_path, const fs::path& target_dir, Reading& reading) {
    File in = reading([&] { return File::open(env, in_path, File::Mode::Read); });
    Staging staging(env, target_dir);

    std::optional<std::string> manifest_text;
    std::vector<StagedFile> files;
    std::set<std::string> names;
    // The digest is computed while writing as long as members come in digest order.
    Sha256 streamed;
    bool in_order = true;
    std::vector<std::byte> buf(kChunkBytes);

    {
        std::optional<TarReader> tar_holder;
        reading([&] { tar_holder.emplace(in); });
        TarReader& tar = *tar_holder;
        while (auto member = reading([&] { return tar.next(); })) {
            const PathParts parts = safe_parts(member->name);
            if (member->name == kManifestName && member->regular) {
                manifest_text = reading([&] { return tar.read_small(kMaxManifestBytes); });  // the last one wins
                continue;
            }
            if (!member->regular || parts.empty() || parts.front() != kTreePrefix) {
                reading([&] { tar.skip(); });
                continue;
            }
            PathParts rel(parts.begin() + 1, parts.end());
            if (rel.empty()) {
                throw Error::snapshot_integrity("unsafe archive entry: " + quote_text(member->name) +
                                                " is a file in place of the tree");
            }
            const std::string joined = join_parts(rel);
            if (!names.insert(joined).second) {
                throw Error::snapshot_integrity("unsafe archive entry: " + quote_text(member->name) +
                                                " is given twice");
            }
            if (member->size < 0 || static_cast<std::uint64_t>(member->size) > kMaxMemberBytes) {
                throw_entry_too_large(kMaxMemberBytes);
            }
            const auto declared = static_cast<std::uint64_t>(member->size);
            if (!files.empty() && !(files.back().parts < rel)) in_order = false;
            if (in_order) digest_record_header(streamed, rel, declared);

            make_real_dirs(env, staging.dir(), rel, rel.size() - 1);
            File out = File::open(env, parts_path(staging.dir(), rel), File::Mode::CreateExcl);
            std::uint64_t written = 0;
            for (;;) {
                const std::size_t n = reading([&] { return tar.read(buf); });
                if (n == 0) break;
                written += n;
                if (written > kMaxMemberBytes) throw_entry_too_large(kMaxMemberBytes);
                if (in_order) streamed.update(buf.data(), n);
                out.write_all(std::span<const std::byte>(buf.data(), n));
            }
            // The digest record carries the length actually read; if the header said otherwise
            // the streamed record is wrong and the digest is recomputed from the staged files.
            if (written != declared) in_order = false;
            out.sync();
            files.push_back({std::move(rel), written});
        }
    }

    if (!manifest_text) throw Error::not_a_snapshot("manifest.json missing");
    SnapshotManifest m = parse_manifest(*manifest_text);
    check_manifest_identity(m);
    check_manifest_codecs(m);

    std::string computed;
    if (in_order) {
        computed = streamed.hex();
    } else {
        std::sort(files.begin(), files.end(), [](const StagedFile& a, const StagedFile& b) { return a.parts < b.parts; });
        Sha256 h;
        for (const StagedFile& f : files) {
            digest_record_header(h, f.parts, f.size);
            File staged = File::open(env, parts_path(staging.dir(), f.parts), File::Mode::Read);
            for (;;) {
                const std::size_t n = staged.read_some(buf);
                if (n == 0) break;
                h.update(buf.data(), n);
            }
        }
        computed = h.hex();
    }
    if (computed != m.sha256) {
        throw Error::snapshot_integrity("sha256 mismatch: manifest=" + m.sha256 + ", computed=" + computed);
    }

    // Publish. A new target is the staging directory renamed in one step; into an existing one
    // the files move one by one (same-named files are replaced, others stay).
    const fs::path& target = staging.target();
    if (!path_exists(env, target)) {
        sync_dir(env, staging.dir());
        rename_file(env, staging.dir(), target);
        staging.commit();
        try {
            sync_dir(env, target.parent_path().empty() ? fs::path(".") : target.parent_path());
        } catch (...) {
            // Whether the new name is durable cannot be told: the target goes again (best
            // effort), so that a failed restore leaves nothing rather than maybe something.
            env.remove_tree(target);
            throw;
        }
        return m;
    } else {
        for (const StagedFile& f : files) {
            make_real_dirs(env, target, f.parts, f.parts.size() - 1);
            rename_file(env, parts_path(staging.dir(), f.parts), parts_path(target, f.parts));
        }
        sync_dir(env, target);
    }
    sync_dir(env, target.parent_path().empty() ? fs::path(".") : target.parent_path());
    return m;
}

}  // namespace

SnapshotManifest restore_snapshot_archive(Env& env, const fs::path& in_path, const fs::path& target_dir,
                                          bool* archive_fault) {
    // Whether a failure lies with the archive (unreadable, cut off, not a snapshot, not what its
    // manifest says) rather than with the target's side: every error but an Io one does; an Io
    // one when it came from reading the archive.
    bool reading_failed = false;
    auto reading = [&](auto&& call) -> decltype(call()) {
        try {
            return call();
        } catch (const Error&) {
            reading_failed = true;
            throw;
        }
    };
    try {
        return restore_checked(env, in_path, target_dir, reading);
    } catch (const Error& e) {
        if (archive_fault) *archive_fault = reading_failed || e.kind() != ErrorKind::Io;
        throw;
    }
}

}  // namespace kvl
