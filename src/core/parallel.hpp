// Two halves of one job, on two threads when it pays.
#pragma once

#include <exception>
#include <thread>

namespace kvl {

// Runs `here` on the calling thread and `there` on a short-lived helper thread, and returns once
// both are done; with two_threads false it runs them one after the other on the calling thread.
// A failure of either is rethrown (the calling thread's first); the helper is always joined.
template <class Here, class There>
void run_pair(bool two_threads, Here&& here, There&& there) {
    if (!two_threads) {
        here();
        there();
        return;
    }
    std::exception_ptr there_error;
    {
        std::jthread helper([&] {
            try {
                there();
            } catch (...) {
                there_error = std::current_exception();
            }
        });
        here();
    }  // joined here, also when `here` throws
    if (there_error) std::rethrow_exception(there_error);
}

}  // namespace kvl
