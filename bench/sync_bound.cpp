// What this disk allows concurrent durable writers, without the engine: threads append records
// of a pack's size to one file and each waits until its own record is synced, with a given
// amount of CPU work per record done one record at a time (an engine's encoding before the sync
// and publishing after it). bench/group_commit_bench.py prints it beside the engine's figures,
// so that a ratio of 8 writers to one can be read against what the disk gives the same schedule
// and others.
//
//   sync_bound SECONDS DIR WORK_US...
//
// For each WORK_US, 1 and 8 threads under three schedules, each printed as a line
// "<schedule> <work_us> <threads> <records/s> <records per sync>":
//   groups     as the engine's commit queue runs: a leader takes every record queued so far,
//              writes them in one call, does a fifth of their work (encoding), syncs, does a
//              quarter (publishing) while the next group waits, then steps down and does the
//              rest (the graph's links) while the next group runs, one leader at a time in that
//              last step too; the group's writers return after it;
//   syncer     a thread of its own syncs whatever has been written, back to back; each writer
//              writes its record and does a third of its work under one mutex, waits for a sync
//              that began after its write, then does the rest of its work under the mutex. The
//              disk never waits for the CPU work;
//   gather     as syncer, but each sync first waits (up to a millisecond) until every thread's
//              record is in, so that all share it: fewer syncs, each waiting for the last writer.
// First, before those, a line "share <us of one record> <us of 8 records>": the median time of an
// append and sync of one record and of 8 records in one call, from one thread in alternating
// blocks of 50 for SECONDS, with no work. A sync takes longer the more bytes it carries, so 8
// writers syncing one file one sync at a time get at most 8 x the first / the second times the
// throughput of one writer that syncs its own (each sync carrying all 8 records is their best
// case), with no CPU work at all.
// DIR must exist; the file is removed afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kRecordBytes = 9600;  // what a 16 x 128 pack with 4 layers takes in a segment

// CPU work, not a sleep: on two cores it competes with the writers as encoding does.
void spin(long us) {
    const auto end = Clock::now() + std::chrono::microseconds(us);
    while (Clock::now() < end) {
    }
}

void must(bool ok, const char* what) {
    if (!ok) {
        std::perror(what);
        std::exit(1);
    }
}

struct Result {
    double records_per_s;
    double records_per_sync;
};

Result groups(int fd, int threads, long work_us, double seconds) {
    const std::vector<char> record(kRecordBytes, 'x');
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    long next_ticket = 0, durable = -1, taken = -1, syncs = 0;  // tickets rise in queue order
    bool leading = false;
    std::vector<long> queue;
    std::mutex linker;
    auto writer = [&] {
        while (!stop) {
            std::unique_lock lock(mu);
            const long mine = next_ticket++;
            queue.push_back(mine);
            while (durable < mine) {
                if (leading || mine <= taken) {  // a leader is running, or has this record in hand
                    cv.wait(lock);
                    continue;
                }
                leading = true;
                std::vector<long> group;
                group.swap(queue);
                taken = group.back();
                lock.unlock();
                std::vector<char> bytes;
                for (std::size_t i = 0; i < group.size(); ++i) bytes.insert(bytes.end(), record.begin(), record.end());
                must(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
                const long n = static_cast<long>(group.size());
                spin(work_us / 5 * n);
                must(fdatasync(fd) == 0, "fdatasync");
                spin(work_us / 4 * n);
                std::unique_lock links(linker);
                lock.lock();
                ++syncs;
                leading = false;
                cv.notify_all();
                lock.unlock();
                spin((work_us - work_us / 5 - work_us / 4) * n);
                lock.lock();
                links.unlock();
                durable = std::max(durable, *std::max_element(group.begin(), group.end()));
                cv.notify_all();
            }
            lock.unlock();
            ++done;
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(writer);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : pool) t.join();
    return {static_cast<double>(done) / seconds, syncs ? static_cast<double>(done) / static_cast<double>(syncs) : 0.0};
}

Result syncer(int fd, int threads, long work_us, double seconds, bool gather) {
    const std::vector<char> record(kRecordBytes, 'x');
    std::mutex writer_mu;  // the engine's writer mutex
    std::mutex mu;         // written, synced
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    long written = 0, synced = 0, syncs = 0;
    std::thread sync_thread([&] {
        while (!stop) {
            long upto;
            {
                std::unique_lock lock(mu);
                cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return written > synced || stop.load(); });
                if (gather)
                    cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return written - synced >= threads || stop.load(); });
                upto = written;
            }
            if (upto == synced) continue;
            must(fdatasync(fd) == 0, "fdatasync");
            {
                std::lock_guard lock(mu);
                synced = upto;
                ++syncs;
            }
            cv.notify_all();
        }
        cv.notify_all();
    });
    auto writer = [&] {
        while (!stop) {
            long mine;
            {
                std::lock_guard w(writer_mu);
                must(write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()), "write");
                spin(work_us / 3);
                std::lock_guard lock(mu);
                mine = ++written;
            }
            cv.notify_all();
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return synced >= mine || stop.load(); });
            }
            {
                std::lock_guard w(writer_mu);
                spin(work_us - work_us / 3);
            }
            ++done;
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(writer);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    cv.notify_all();
    for (auto& t : pool) t.join();
    sync_thread.join();
    return {static_cast<double>(done) / seconds, syncs ? static_cast<double>(done) / static_cast<double>(syncs) : 0.0};
}

// Median microseconds of an append of one record and sync, and of 8 records and sync.
std::pair<double, double> share_cost(int fd, double seconds) {
    const std::vector<char> one(kRecordBytes, 'x'), eight(kRecordBytes * 8, 'x');
    std::vector<double> t_one, t_eight;
    auto timed = [&](const std::vector<char>& bytes, std::vector<double>& into) {
        const auto start = Clock::now();
        must(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
        must(fdatasync(fd) == 0, "fdatasync");
        into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    };
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    do {
        for (int i = 0; i < 50; ++i) timed(one, t_one);
        for (int i = 0; i < 50; ++i) timed(eight, t_eight);
    } while (Clock::now() < end);
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    return {median(t_one), median(t_eight)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: sync_bound SECONDS DIR WORK_US...\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const std::filesystem::path path = std::filesystem::path(argv[2]) / "sync_bound.bin";
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        must(fd >= 0, "open");
        const auto [one, eight] = share_cost(fd, seconds);
        close(fd);
        std::filesystem::remove(path);
        std::printf("share %.0f %.0f\n", one, eight);
        std::fflush(stdout);
    }
    for (int a = 3; a < argc; ++a) {
        const long work_us = std::atol(argv[a]);
        for (const std::string schedule : {"groups", "syncer", "gather"}) {
            for (int threads : {1, 8}) {
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
                must(fd >= 0, "open");
                const Result r = schedule == "groups" ? groups(fd, threads, work_us, seconds)
                                                      : syncer(fd, threads, work_us, seconds, schedule == "gather");
                close(fd);
                std::filesystem::remove(path);
                std::printf("%s %ld %d %.0f %.2f\n", schedule.c_str(), work_us, threads, r.records_per_s, r.records_per_sync);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
