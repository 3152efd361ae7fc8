#include "storage/space_reserve.hpp"

#include <cerrno>

#include "core/error.hpp"
#include "core/file.hpp"

namespace kvl {

SpaceReserve::SpaceReserve(Env& env, const std::filesystem::path& dir, std::uint64_t bytes)
    : env_(env), path_(dir / space_reserve_format::kFileName), bytes_(bytes) {}

bool SpaceReserve::ensure() noexcept {
    if (bytes_ == 0) return false;
    struct stat st{};
    const int rc = env_.stat(path_, st, true);
    if (rc == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= bytes_) {
        held_ = true;
        return true;
    }
    // Not a file of ours (a directory, say), or a file that cannot be examined: left alone.
    if ((rc == 0 && !S_ISREG(st.st_mode)) || (rc != 0 && rc != -ENOENT)) {
        held_ = false;
        return false;
    }
    try {
        File f = File::open(env_, path_, File::Mode::Append);
        f.allocate(bytes_);
        held_ = true;
        return true;
    } catch (...) {
        // No room (or no file): the blocks it did get go back rather than sit half-reserved.
        env_.unlink(path_);
        held_ = false;
        return false;
    }
}

bool SpaceReserve::release() noexcept {
    if (!held_) return false;
    held_ = false;
    return env_.unlink(path_) == 0;
}

}  // namespace kvl
