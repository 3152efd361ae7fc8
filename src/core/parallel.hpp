// Two halves of one job, on two threads when it pays.
#pragma once

#include <exception>
#include <optional>
#include <system_error>
#include <thread>

namespace kvl {

// Runs `here` on the calling thread and `there` on a short-lived helper thread, and returns once
// both are done; with two_threads false, or when the system cannot create the helper, it runs
// them one after the other on the calling thread (the helper is only for speed, so its absence
// is no failure). A failure of either is rethrown (the calling thread's first); the helper is
// always joined.
template <class Here, class There>
void run_pair(bool two_threads, Here&& here, There&& there) {
    std::exception_ptr there_error;
    auto run_there = [&] {
        try {
            there();
        } catch (...) {
            there_error = std::current_exception();
        }
    };
    std::optional<std::jthread> helper;
    if (two_threads) {
        try {
            helper.emplace(run_there);
        } catch (const std::system_error&) {
            // No thread to be had: the calling thread does both halves below.
        }
    }
    if (!helper) {
        here();
        there();
        return;
    }
    {
        std::jthread joined_on_exit = std::move(*helper);
        here();
    }  // joined here, also when `here` throws
    if (there_error) std::rethrow_exception(there_error);
}

}  // namespace kvl
