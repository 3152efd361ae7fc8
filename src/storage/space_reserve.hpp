// The space reserve: a file of preallocated blocks that the engine keeps in its directory so that
// a full device does not lock it out of the work that gives space back. Deleting a pack needs a
// deletion record written, and compaction needs room for its first copies, before any space
// returns; when such a write fails with ENOSPC, the engine releases the reserve (the file is
// removed, its blocks go back to the device) and runs the step again, then takes the reserve
// back once there is room (storage/space_reserve.cpp, engine/packs.cpp).
//
// The file's contents mean nothing (zeros); it is not synced, since a reserve lost by a crash is
// simply taken again at the next open. It is not counted in the directory's byte figure and
// snapshots leave it out.
//
// Not internally synchronised: the engine calls it under its exclusive guard.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/env.hpp"

namespace kvl {

namespace space_reserve_format {
inline constexpr const char* kFileName = "space_reserve.bin";
}  // namespace space_reserve_format

// 4 MiB: room for the deletion records of many packs and a few compaction runs
// (COMPACTION_RUN_BYTES, storage/segment_store.hpp) with the file system's block slack.
inline constexpr std::uint64_t DEFAULT_SPACE_RESERVE_BYTES = 4ull * 1024 * 1024;

class SpaceReserve {
public:
    // `bytes` 0 keeps no reserve (and removes nothing). Touches no file.
    SpaceReserve(Env& env, const std::filesystem::path& dir, std::uint64_t bytes);

    // Makes sure the file holds the reserve's bytes: creates and allocates it when it is absent
    // or short. Returns whether the reserve is whole now. Never throws: when the device has no
    // room for it (or any call fails), the partial file is removed again and nothing is held.
    bool ensure() noexcept;
    // Removes the file, returning its blocks to the device. Returns whether a reserve was held.
    // Never throws; a file that cannot be removed counts as not released.
    bool release() noexcept;
    // Whether the reserve was whole as of the last ensure or release.
    bool held() const { return held_; }
    std::uint64_t bytes() const { return bytes_; }
    const std::filesystem::path& path() const { return path_; }

private:
    Env& env_;
    std::filesystem::path path_;
    std::uint64_t bytes_;
    bool held_ = false;
};

}  // namespace kvl
