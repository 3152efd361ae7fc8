/*
 * Writes a directory tree as a tar archive with a JSON manifest in front, and reads such a
 * manifest back. Writing lists the tree, hashes its regular files, builds the manifest around that
 * digest and then streams manifest and files through TarWriter; one sorted list drives both
 * passes, so digest and archive cover the same files in the same order. A regular target is
 * written under a temporary name, synced, renamed, and its directory synced. Reading walks the
 * members with TarReader, and ManifestDecoder turns the first manifest into a struct before its
 * magic and version are checked.
 */
#include "lifecycle/snapshot.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "lifecycle/json_tree.hpp"
#include "lifecycle/leftovers.hpp"
#include "lifecycle/snapshot_io.hpp"

namespace kvl {

namespace fs = std::filesystem;
using namespace snapshot_format;

namespace {

// ---------------------------------------------------------------------------------------------
// Manifest text.

class ManifestDecoder {
public:
    explicit ManifestDecoder(std::string_view text) : text_(text) {}

    [[noreturn]] void fail(const std::string& what, std::size_t offset) const {
        throw Error::not_a_snapshot("manifest parse: " + what + " at " + json_position_text(text_, offset));
    }

    // Fields are checked in the order they are fetched here, not in the order they stand in the
    // text, so with two bad keys the first one fetched is the one reported.
    SnapshotManifest decode(const JsonValue& root) const {
        const JsonValue& top = object(root, "a manifest object");
        SnapshotManifest m;
        m.magic = str(field(top, "magic"), "magic");
        const std::uint64_t version = u64(field(top, "format_version"), "format_version");
        // Checked before the cast to eight bits: 257 would otherwise be narrowed to 1 and pass as
        // the supported version.
        if (version > 255) {
            fail("number out of range for `format_version`: " + std::to_string(version) +
                     " is not an unsigned 8-bit integer",
                 field(top, "format_version").end);
        }
        m.format_version = static_cast<std::uint8_t>(version);
        m.created_at = str(field(top, "created_at"), "created_at");
        const JsonValue& codecs = object(field(top, "codecs"), "a codecs object");
        m.codecs.quantization = str(field(codecs, "quantization"), "quantization");
        m.codecs.key = str(field(codecs, "key"), "key");
        const JsonValue& stats = object(field(top, "stats"), "a stats object");
        m.stats.pack_count = u64(field(stats, "pack_count"), "pack_count");
        m.stats.owner_count = u64(field(stats, "owner_count"), "owner_count");
        m.sha256 = str(field(top, "sha256"), "sha256");
        return m;
    }

private:
    // The JSON helpers report through a callback; handing them `fail` gives their errors the same
    // NotASnapshot type and position text as the decoder's own.
    const JsonValue& object(const JsonValue& v, const char* what) const {
        return json_object(v, what, [this](const std::string& w, std::size_t at) { fail(w, at); });
    }
    const JsonValue& field(const JsonValue& obj, const char* key) const {
        return json_field(obj, key, [this](const std::string& w, std::size_t at) { fail(w, at); });
    }
    std::string str(const JsonValue& v, const char* key) const {
        if (v.kind != JsonValue::Kind::String) {
            fail("invalid type: " + json_kind_name(v) + ", expected a string for `" + key + "`", v.end);
        }
        return v.text;
    }
    std::uint64_t u64(const JsonValue& v, const char* key) const {
        if (v.kind == JsonValue::Kind::Unsigned) return v.u;
        if (v.kind == JsonValue::Kind::Integer) {
            fail("number out of range for `" + std::string(key) + "`: " + std::to_string(v.i) +
                     " is not an unsigned integer",
                 v.end);
        }
        fail("invalid type: " + json_kind_name(v) + ", expected an integer for `" + key + "`", v.end);
    }

    std::string_view text_;
};

// ---------------------------------------------------------------------------------------------
// Paths.

// Is `inner` equal to or below `outer` (both absolute and normalised), component by component?
bool path_within(const fs::path& inner, const fs::path& outer) {
    // `/data/engine2/x` is not within `/data/engine`, because the components `engine2` and
    // `engine` differ, where a plain string prefix test would say yes. A path counts as within
    // itself.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::optional<fs::path> canonical_if(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Where out_path would land, resolved as far as the file system allows.
std::optional<fs::path> resolve_out_path(Env& env, const fs::path& out_path) {
    std::error_code ec;
    // A bare or relative name is resolved against the working directory, which may itself be
    // the engine directory.
    const fs::path abs = fs::absolute(out_path, ec);
    if (ec) return std::nullopt;
    if (path_exists(env, abs)) return canonical_if(abs);
    // Nothing exists at this name yet, so only the parent can be made canonical, and the name is
    // put back afterwards. With `/tmp/link` pointing to `/data/engine`, `/tmp/link/a.tar` becomes
    // `/data/engine/a.tar`, which the containment check can then recognise.
    const fs::path norm = abs.lexically_normal();
    fs::path parent = norm.parent_path();
    fs::path name = norm.filename();
    if (name.empty()) return std::nullopt;
    auto p = canonical_if(parent);
    if (!p) return std::nullopt;
    return *p / name;
}

// ---------------------------------------------------------------------------------------------
// The directory tree.

struct TreeMember {
    PathParts parts;  // relative to the engine directory
    struct stat st;   // of what the name points to (links followed)
};

// Walks depth first and appends to `out`. `prefix` is one vector shared by the whole recursion:
// each entry pushes its name and pops it again, so a member has to keep a copy of it.
void walk_tree(Env& env, const fs::path& dir, PathParts& prefix, std::vector<TreeMember>& out,
               std::set<std::pair<dev_t, ino_t>>& ancestors) {
    for (const std::string& name : list_dir_names(env, dir)) {
        const fs::path p = dir / name;
        const struct stat st = stat_path(env, p);
        prefix.push_back(name);
        if (S_ISDIR(st.st_mode)) {
            // A link back to a directory being walked would recurse forever.
            if (!ancestors.insert({st.st_dev, st.st_ino}).second) {
                throw Error::io(IoKind::Other, "directory cycle through a symbolic link at " + p.string());
            }
            out.push_back({prefix, st});
            walk_tree(env, p, prefix, out, ancestors);
            // Dropped once its subtree is done, so the set holds only the directories on the
            // current path. Two sibling links to the same directory are therefore both walked and
            // archived; only a link back up the path is a cycle.
            ancestors.erase({st.st_dev, st.st_ino});
        } else if (S_ISREG(st.st_mode)) {
            // Sockets, pipes and devices match neither branch and are left out without an error.
            out.push_back({prefix, st});
        }
        prefix.pop_back();
    }
}

std::vector<TreeMember> collect_tree(Env& env, const fs::path& dir) {
    std::vector<TreeMember> out;
    PathParts prefix;
    std::set<std::pair<dev_t, ino_t>> ancestors;
    const struct stat st = stat_path(env, dir);
    ancestors.insert({st.st_dev, st.st_ino});
    walk_tree(env, dir, prefix, out, ancestors);
    // The digest depends on this order. Comparing by component differs from comparing joined
    // paths: `a/b` sorts before `a.txt` because `a` is less than `a.txt`, while as strings `.`
    // would come before `/`. A directory's parts are a prefix of its contents' parts, so it
    // precedes them.
    std::sort(out.begin(), out.end(), [](const TreeMember& a, const TreeMember& b) { return a.parts < b.parts; });
    return out;
}

// Reads exactly `size` bytes of a file in blocks, handing each to `sink`. A file that ends early
// changed after it was listed; the archive and its digest must agree, so that is an error.
template <typename Sink>
void stream_file(Env& env, const fs::path& path, std::uint64_t size, std::vector<std::byte>& buf, Sink&& sink) {
    File f = File::open(env, path, File::Mode::Read);
    std::uint64_t done = 0;
    // Bytes added after the listing are not read, so the sink gets no more than the `size` already
    // announced. Short reads are fine, as `want` is worked out anew each time: with a 4-byte
    // buffer and size 10, full reads ask for 4, 4 and 2. `buf` must not be empty, or a zero-length
    // read would look like the end of the file.
    while (done < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
        const std::size_t n = f.read_some(std::span<std::byte>(buf.data(), want));
        if (n == 0) {
            throw Error::io(IoKind::UnexpectedEof, "file shrank while it was archived: " + path.string());
        }
        sink(buf.data(), n);
        done += n;
    }
}

// Hashes the files in the order given, so `tree` must already be sorted. Directories are in the
// list but add nothing: an extra empty directory changes the archive, not the digest.
std::string tree_digest(Env& env, const fs::path& dir, const std::vector<TreeMember>& tree, std::vector<std::byte>& buf) {
    Sha256 h;
    for (const TreeMember& m : tree) {
        if (!S_ISREG(m.st.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(m.st.st_size);
        digest_record_header(h, m.parts, size);
        stream_file(env, parts_path(dir, m.parts), size, buf, [&](const std::byte* p, std::size_t n) { h.update(p, n); });
    }
    return h.hex();
}

// The manifest member, then the engine_state tree, then the end of the archive.
void write_archive(Env& env, const fs::path& engine_dir, File& out, const std::vector<TreeMember>& tree,
                   const std::string& manifest_text, std::vector<std::byte>& buf) {
    TarWriter tar(out);
    struct stat manifest_st{};
    manifest_st.st_mode = S_IFREG | 0644;
    tar.add(kManifestName, manifest_st, manifest_text.size());
    tar.data(manifest_text.data(), manifest_text.size());

    const struct stat root_st = stat_path(env, engine_dir);
    tar.add(kTreePrefix, root_st, 0);
    for (const TreeMember& mem : tree) {
        const std::string name = std::string(kTreePrefix) + "/" + join_parts(mem.parts);
        const bool regular = S_ISREG(mem.st.st_mode);
        // A directory's own `st_size` is often not zero, but its header must say 0 because no data
        // follows it.
        const auto size = regular ? static_cast<std::uint64_t>(mem.st.st_size) : 0;
        tar.add(name, mem.st, size);
        if (regular) {
            stream_file(env, parts_path(engine_dir, mem.parts), size, buf,
                        [&](const std::byte* p, std::size_t n) { tar.data(p, n); });
        }
    }
    tar.finish();
}

// Where and how an archive is published.
struct Publish {
    fs::path path;        // the name the archive gets
    bool atomic = false;  // written under a temporary name and renamed to `path`
};

Publish publish_target(Env& env, const fs::path& out_path, ArchiveCreate create) {
    const auto type = symlink_type(env, out_path);
    if (create == ArchiveCreate::Exclusive) {
        // Refused before any work; a name taken meanwhile is refused again by the rename.
        if (type) throw Error::io_errno(EEXIST, out_path.string());
        return {out_path, true};
    }
    if (!type || *type == fs::file_type::regular) return {out_path, true};
    if (*type == fs::file_type::symlink) {
        // A link to a file is written through, as opening it would: the file it names is
        // replaced whole, the link stays.
        struct stat st{};
        std::error_code ec;
        if (env.stat(out_path, st, true) == 0 && S_ISREG(st.st_mode)) {
            // Renaming over `out_path` itself would replace the link, so the real name of its
            // target is published instead, and the temporary file goes into that target's
            // directory.
            const fs::path real = fs::canonical(out_path, ec);
            if (!ec) return {real, true};
        }
    }
    // A device, a pipe or a dangling link: written to as it is, nothing can be renamed over it.
    return {out_path, false};
}

void write_archive_directly(Env& env, const fs::path& engine_dir, const fs::path& out_path,
                            const std::vector<TreeMember>& tree, const std::string& manifest_text,
                            std::vector<std::byte>& buf) {
    // Nothing is removed on failure: what the name leads to is not a file of ours.
    File out = File::open(env, out_path, File::Mode::CreateTrunc);
    write_archive(env, engine_dir, out, tree, manifest_text, buf);
    out.sync();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string serialize_manifest(const SnapshotManifest& m) {
    try {
        // The ordered variant keeps keys as inserted, so the order of these assignments is the
        // order in the text.
        nlohmann::ordered_json j;
        j["magic"] = m.magic;
        j["format_version"] = m.format_version;
        j["created_at"] = m.created_at;
        j["codecs"]["quantization"] = m.codecs.quantization;
        j["codecs"]["key"] = m.codecs.key;
        j["stats"]["pack_count"] = m.stats.pack_count;
        j["stats"]["owner_count"] = m.stats.owner_count;
        j["sha256"] = m.sha256;
        // With its default settings `dump` throws on a string that is not valid UTF-8, which the
        // catch below turns into a SnapshotIntegrity error.
        return j.dump(2);
    } catch (const nlohmann::json::exception& ex) {
        throw Error::snapshot_integrity(std::string("manifest serialize: ") + ex.what());
    }
}

SnapshotManifest parse_manifest(std::string_view text) {
    ManifestDecoder decoder(text);
    JsonParse parsed = parse_json_tree(text);
    // `fail` throws, so `root` is dereferenced only after a parse that reported no failure.
    if (parsed.failure) decoder.fail(parsed.failure->what, parsed.failure->offset);
    return decoder.decode(*parsed.root);
}

void check_manifest_identity(const SnapshotManifest& m) {
    // Magic comes first: in a file of another kind the version number means nothing.
    if (m.magic != kMagic) throw Error::not_a_snapshot("unexpected magic: " + quote_text(m.magic));
    if (m.format_version != kFormatVersion) throw Error::unsupported_snapshot_version(m.format_version, kFormatVersion);
}

void check_manifest_codecs(const SnapshotManifest& m) {
    if (m.codecs.quantization != kQuantizationCodec) {
        throw Error::snapshot_codec_mismatch("quantization", m.codecs.quantization, kQuantizationCodec);
    }
    if (m.codecs.key != kKeyCodec) throw Error::snapshot_codec_mismatch("key", m.codecs.key, kKeyCodec);
}

// Nothing is left out here, so a directory that still holds files named in a `leave_out` list gets
// another digest than an archive written with that list.
std::string directory_digest_hex(Env& env, const fs::path& dir) {
    std::vector<std::byte> buf(kFileBlockBytes);
    return tree_digest(env, dir, collect_tree(env, dir), buf);
}

SnapshotManifest write_snapshot_archive(Env& env, const fs::path& engine_dir, const fs::path& out_path, std::uint64_t pack_count,
                                        std::uint64_t owner_count, ArchiveCreate create,
                                        const std::vector<std::string>& leave_out) {
    // Both sides are made canonical first, since a link or a relative name could hide that they
    // meet. An archive inside the directory would be picked up as engine state by a later
    // snapshot.
    const auto resolved_out = resolve_out_path(env, out_path);
    const auto resolved_dir = canonical_if(engine_dir);
    if (resolved_out && resolved_dir && path_within(*resolved_out, *resolved_dir)) {
        throw Error::snapshot_integrity("out_path (" + out_path.string() + ") is inside engine_dir (" +
                                        engine_dir.string() + "); pick a path outside the engine directory");
    }

    std::vector<std::byte> buf(kFileBlockBytes);
    std::vector<TreeMember> tree = collect_tree(env, engine_dir);
    // Done before hashing and archiving, which both use `tree`, so these files are missing from
    // both. The size test limits this to the top level: with `config` in the list, `config` is
    // dropped and `sub/config` stays.
    std::erase_if(tree, [&](const TreeMember& m) {
        return m.parts.size() == 1 && S_ISREG(m.st.st_mode) &&
               std::find(leave_out.begin(), leave_out.end(), m.parts.front()) != leave_out.end();
    });

    SnapshotManifest m;
    m.magic = kMagic;
    m.format_version = kFormatVersion;
    // Integer division drops the fraction: 1700000000900000000 ns gives `@1700000000`.
    m.created_at = "@" + std::to_string(now_unix_ns() / 1'000'000'000u);
    m.codecs = {kQuantizationCodec, kKeyCodec};
    m.stats = {pack_count, owner_count};
    // The manifest is the first member and holds the digest, so the files are all read once before
    // the archive is begun, and write_archive reads them a second time. The directory must not
    // change in between, or the digest would describe other bytes than the archive holds.
    m.sha256 = tree_digest(env, engine_dir, tree, buf);
    const std::string manifest_text = serialize_manifest(m);

    const Publish where = publish_target(env, out_path, create);
    if (!where.atomic) {
        write_archive_directly(env, engine_dir, out_path, tree, manifest_text, buf);
        return m;
    }

    // A bare name such as `a.tar` has an empty parent path, and the directory needs a name for the
    // sync below. The temporary goes next to the target because a rename cannot cross file
    // systems.
    const fs::path dir = where.path.parent_path().empty() ? fs::path(".") : where.path.parent_path();
    const std::string final_name = where.path.filename().string();
    remove_archive_leftovers(env, dir, [&](std::string_view name) { return name == final_name; });
    // Named before it exists, so that this process's own cleanup never takes it.
    TempInUse temp(archive_temp_path(dir / final_name));
    try {
        {
            File out = File::open(env, temp.path(), File::Mode::CreateExcl);
            write_archive(env, engine_dir, out, tree, manifest_text, buf);
            // Synced before it gets its name: a crash after the rename must find whole bytes.
            out.sync();
        }
        // The name was free when publish_target looked, but writing takes time. The no-replace
        // rename checks and publishes in one step, where a plain rename would overwrite a file
        // created meanwhile.
        if (create == ArchiveCreate::Exclusive) {
            rename_file_noreplace(env, temp.path(), where.path);
        } else {
            rename_file(env, temp.path(), where.path);
        }
    } catch (...) {
        try {
            remove_file(env, temp.path());
        } catch (const Error&) {
            // The archive's own error is the one to report; the next save takes the leftover.
        }
        throw;
    }
    // The archive's name is durable too, not only its bytes. Should that fail the save fails,
    // and it leaves nothing (best effort) rather than a name that may not survive a crash.
    try {
        sync_dir(env, dir);
    } catch (...) {
        try {
            remove_file(env, where.path);
        } catch (const Error&) {
        }
        throw;
    }
    return m;
}

SnapshotManifest read_snapshot_manifest(Env& env, const fs::path& in_path) {
    File in = File::open(env, in_path, File::Mode::Read);
    TarReader tar(in);
    while (auto member = tar.next()) {
        // A directory or link called `manifest.json` does not count and is skipped. Returning at
        // the first match leaves the rest unread, so damage further on goes unnoticed here.
        if (member->name == kManifestName && member->regular) {
            const std::string text = tar.read_small(kMaxManifestBytes);
            SnapshotManifest m = parse_manifest(text);
            check_manifest_identity(m);
            return m;
        }
        tar.skip();
    }
    throw Error::not_a_snapshot("manifest.json missing");
}

SnapshotManifest read_whole_snapshot_manifest(Env& env, const fs::path& in_path) {
    File in = File::open(env, in_path, File::Mode::Read);
    TarReader tar(in);
    std::optional<SnapshotManifest> m;
    while (auto member = tar.next()) {
        // `!m` keeps the first manifest: a later member of the same name is skipped instead of
        // replacing it.
        if (!m && member->name == kManifestName && member->regular) {
            m = parse_manifest(tar.read_small(kMaxManifestBytes));
            check_manifest_identity(*m);
        } else {
            tar.skip();
        }
    }
    if (!m) throw Error::not_a_snapshot("manifest.json missing");
    // Running out of members is not enough, as a tar cut exactly between two members also ends
    // without a read error. This can be asked only now, after `next` has returned nothing and
    // recorded where the members end.
    if (!tar.ended_with_marker()) {
        throw Error::io(IoKind::UnexpectedEof, "snapshot archive " + in_path.string() + " is cut off after its last member");
    }
    return *m;
}

}  // namespace kvl
