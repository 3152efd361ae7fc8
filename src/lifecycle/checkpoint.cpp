/*
 * Keeps snapshot archives as numbered files in one directory per label and holds no index: which
 * checkpoints exist is worked out on each call by listing names and parsing them. Saving picks a
 * number above the largest one found and retries upward when that name turns out to be taken. The
 * three readers share the same directory scan but treat damage differently: the listing fails on
 * it, the lookup of the latest skips it, and the restore skips it while recording the reason.
 * Label checks come before a caller's label is joined to the root.
 */
#include "lifecycle/checkpoint.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/error.hpp"
#include "core/file.hpp"
#include "lifecycle/leftovers.hpp"
#include "lifecycle/snapshot_io.hpp"

namespace kvl {

namespace fs = std::filesystem;

namespace {

// Decodes each sequence to its code point so that the range checks can run on the value. For the
// bytes C3 A9, the lead byte gives n = 1 and cp = 3, the continuation byte makes cp = (3 << 6) |
// 0x29 = 0xE9, and i moves on by 2. An empty string is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            // A sequence cut off by the end of the string is invalid; this check also keeps the
            // index in range.
            if (i + k >= s.size()) return false;
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// Invalid bytes become U+FFFD, for showing a name in a message.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte only suggests a length; valid_utf8 decides on the slice. A stray
        // continuation byte keeps length 1 and fails there.
        if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (i + len <= s.size() && valid_utf8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Advancing by one byte, not by len, keeps valid text that follows a broken sequence:
            // E2 82 41 becomes two replacement characters and then "A".
            i += 1;
        }
    }
    return out;
}

// The type of what p names, links followed; nothing when it cannot be examined.
std::optional<fs::file_type> type_following_links(Env& env, const fs::path& p) {
    struct stat st{};
    if (env.stat(p, st, true) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return fs::file_type::directory;
    if (S_ISREG(st.st_mode)) return fs::file_type::regular;
    return fs::file_type::unknown;
}

bool is_dir_following_links(Env& env, const fs::path& p) {
    // An empty optional compares unequal to a type, so a path that cannot be examined counts as
    // not a directory.
    return type_following_links(env, p) == fs::file_type::directory;
}

bool is_file_following_links(Env& env, const fs::path& p) {
    return type_following_links(env, p) == fs::file_type::regular;
}

// (seq, path) of the checkpoint files of one label directory, by seq.
std::vector<std::pair<std::uint32_t, fs::path>> checkpoint_files(Env& env, const fs::path& dir) {
    std::vector<std::pair<std::uint32_t, fs::path>> out;
    for (const std::string& name : list_dir_names(env, dir)) {
        const auto seq = parse_checkpoint_file_name(name);
        if (seq && is_file_following_links(env, dir / name)) out.emplace_back(*seq, dir / name);
    }
    // Pairs compare by number first and path second, so "0001.tar" and "1.tar", both number 1,
    // still get a fixed order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Returns the message instead of throwing because callers differ: save turns it into an error,
// while newest_first treats such a label as having no checkpoints.
std::optional<std::string> checkpoint_label_problem(std::string_view label) {
    if (label.empty()) return std::string("checkpoint label must not be empty");
    if (label == "." || label == "..") {
        return "checkpoint label " + quote_text(label) + " is not allowed: it names a directory itself";
    }
    if (label.find('/') != std::string_view::npos) {
        return "checkpoint label " + quote_text(label) + " must not contain \"/\"";
    }
    if (label.find('\0') != std::string_view::npos) {
        return "checkpoint label " + quote_text(label) + " must not contain a NUL character";
    }
    return std::nullopt;
}

std::string checkpoint_file_name(std::uint32_t seq) {
    char buf[32];
    // The width is a minimum: 7 gives "0007.tar" and 12345 gives "12345.tar". The longest name,
    // "4294967295.tar", fits the buffer.
    std::snprintf(buf, sizeof buf, "%04u.tar", seq);
    return buf;
}

std::optional<std::uint32_t> parse_checkpoint_file_name(std::string_view name) {
    const auto dot = name.rfind('.');
    // A name that starts with its only dot (".tar") has no extension.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "tar") return std::nullopt;
    std::string_view stem = name.substr(0, dot);
    // One plus sign is dropped, so "+7.tar" is 7, while "+.tar" leaves an empty stem and is
    // refused.
    if (!stem.empty() && stem.front() == '+') stem.remove_prefix(1);
    if (stem.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : stem) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot overflow however long the stem is.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

CheckpointInfo CheckpointRepository::save(const SnapshotWriter& write, const std::string& label) const {
    if (auto problem = checkpoint_label_problem(label)) throw Error::invalid_argument(*problem);
    const fs::path dir = root_ / label;
    create_dirs(*env_, dir);
    remove_archive_leftovers(*env_, dir, [](std::string_view name) { return parse_checkpoint_file_name(name).has_value(); });
    // Numbers come from the names alone: a damaged archive must not stop new checkpoints.
    std::uint64_t seq = 1;
    const auto existing = checkpoint_files(*env_, dir);
    // The list is sorted, so the last entry has the largest number. Gaps are not filled: 1, 2 and
    // 5 lead to 6.
    if (!existing.empty()) seq = std::uint64_t{existing.back().first} + 1;
    for (;; ++seq) {
        // seq is 64 bits wide so that one past 4294967295 is caught here instead of wrapping to 0.
        if (seq > UINT32_MAX) {
            throw Error::io(IoKind::Other, "checkpoint numbers of label " + quote_text(label) + " are exhausted");
        }
        const fs::path path = dir / checkpoint_file_name(static_cast<std::uint32_t>(seq));
        try {
            // The scan gives only a starting number; exclusive creation settles who owns it. Each
            // retry calls the writer again under the next name.
            SnapshotManifest m = write(path, ArchiveCreate::Exclusive);
            return {label, static_cast<std::uint32_t>(seq), path, std::move(m)};
        } catch (const Error& e) {
            // Another save took this number first: take the next one.
            if (e.kind() == ErrorKind::Io && e.os_errno() == EEXIST) continue;
            throw;
        }
    }
}

std::vector<CheckpointInfo> CheckpointRepository::list(const std::optional<std::string>& label) const {
    std::vector<CheckpointInfo> out;
    if (!is_dir_following_links(*env_, root_)) return out;
    std::vector<std::string> names;
    try {
        names = list_dir_names(*env_, root_);
    } catch (const Error&) {
        return out;  // a root that cannot be examined lists as empty
    }
    std::vector<fs::path> dirs;
    for (const std::string& name : names) {
        // The label is only compared with names found in the root, so one that save would reject
        // is no error here.
        if (label && name != *label) continue;
        if (is_dir_following_links(*env_, root_ / name)) dirs.push_back(root_ / name);
    }
    std::sort(dirs.begin(), dirs.end());
    for (const fs::path& dir : dirs) {
        const std::string name = dir.filename().string();
        // With a label given, other directories were already filtered out, so their names cannot
        // fail this check.
        if (!valid_utf8(name)) {
            throw Error::snapshot_integrity("non-UTF8 checkpoint label directory: " + lossy_utf8(dir.string()));
        }
        for (auto& [seq, path] : checkpoint_files(*env_, dir)) {
            out.push_back({name, seq, path, read_snapshot_manifest(*env_, path)});
        }
    }
    // Stability matters for files with equal numbers, such as "0001.tar" and "1.tar": they keep
    // the path order from checkpoint_files.
    std::stable_sort(out.begin(), out.end(), [](const CheckpointInfo& a, const CheckpointInfo& b) {
        if (a.label != b.label) return a.label < b.label;  // bytewise, shorter prefix first
        return a.seq < b.seq;
    });
    return out;
}

namespace {

// (seq, path) of the label's checkpoint files, newest first; none for a label that names no
// label directory.
std::vector<std::pair<std::uint32_t, fs::path>> newest_first(Env& env, const fs::path& root, const std::string& label) {
    // The label check runs first, so a label like ".." is never joined to the root.
    if (checkpoint_label_problem(label) || !is_dir_following_links(env, root / label)) return {};
    auto files = checkpoint_files(env, root / label);
    std::reverse(files.begin(), files.end());
    return files;
}

}  // namespace

std::optional<CheckpointInfo> CheckpointRepository::latest(const std::string& label) const {
    // The scan happens outside the try block, so a failure to list the directory reaches the
    // caller; only manifest errors lead on to an older file.
    for (auto& [seq, path] : newest_first(*env_, root_, label)) {
        try {
            return CheckpointInfo{label, seq, path, read_whole_snapshot_manifest(*env_, path)};
        } catch (const Error&) {
            // Damaged or cut off: not one to offer.
        }
    }
    return std::nullopt;
}

CheckpointInfo CheckpointRepository::restore_newest(const std::string& label, const ArchiveRestorer& restore,
                                                    std::vector<SkippedCheckpoint>* skipped) const {
    const auto files = newest_first(*env_, root_, label);
    if (files.empty()) throw Error::snapshot_integrity("no checkpoint found for label " + quote_text(label));
    // Runs only once a checkpoint was found, which also means that the label passed its check in
    // newest_first.
    remove_archive_leftovers(*env_, root_ / label, [](std::string_view name) { return parse_checkpoint_file_name(name).has_value(); });
    std::string passed_over;
    for (const auto& [seq, path] : files) {
        std::string reason;
        std::optional<SnapshotManifest> m;
        try {
            m = read_snapshot_manifest(*env_, path);
        } catch (const Error& e) {
            reason = e.display();
        }
        if (m) {
            // Declared inside the loop so that a fault flagged for one archive cannot excuse a
            // later failure on the target's side.
            bool archive_fault = false;
            try {
                restore(path, &archive_fault);
                return {label, seq, path, std::move(*m)};
            } catch (const Error& e) {
                if (!archive_fault) throw;  // the target's side: an older archive would fare no better
                reason = e.display();
            }
        }
        // Reached when either the manifest or the archive itself was at fault. Entries are
        // appended newest first and stay with the caller even when the final error is thrown.
        if (skipped) skipped->push_back({label, seq, path, reason});
        passed_over += (passed_over.empty() ? "" : "; ") + path.filename().string() + " (" + reason + ")";
    }
    throw Error::snapshot_integrity("no intact checkpoint found for label " + quote_text(label) +
                                    "; passed over: " + passed_over);
}

}  // namespace kvl
