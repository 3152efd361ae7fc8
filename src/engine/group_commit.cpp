#include "engine/group_commit.hpp"

#include <chrono>
#include <exception>
#include <shared_mutex>
#include <span>
#include <utility>

#include "engine/guarded_engine.hpp"

namespace kvl {

struct GroupCommit::Ticket {
    explicit Ticket(PackWrite w) : write(std::move(w)) {}
    GroupedWrite write;
    bool handed = false;           // the leader is done with it (under mu_)
    std::condition_variable wake;  // handed back, or first in the queue with nobody leading
};

PackId GroupCommit::write(GuardedEngine& g, PackWrite w) {
    Ticket mine(std::move(w));
    std::unique_lock lock(mu_);
    queue_.push_back(&mine);
    if (returning_ > 0 && --returning_ == 0) returned_.notify_all();
    // A ticket taken into a group is handed back before its leader steps down, so nobody leading
    // means this one is still queued.
    mine.wake.wait(lock, [&] { return mine.handed || !leading_; });
    if (!mine.handed) {
        // Nobody leads: this call writes everything queued so far, its own write included.
        leading_ = true;
        if (returning_ > 0) {
            // The callers of the last group are on their way back with their next writes, most
            // of them in a few microseconds: taken now, the group would leave them for the one
            // after, and the writers would settle into two halves that each wait a whole sync
            // for the other's. A short wait, bounded by a fraction of what a group's write and
            // sync last, lets them join this one.
            returned_.wait_for(lock, last_store_ / kRegroupWaitDivisor, [&] { return returning_ == 0; });
            returning_ = 0;
        }
        std::vector<Ticket*> group;
        group.swap(queue_);
        lock.unlock();
        lead(g, group);
    } else {
        lock.unlock();
    }
    if (mine.write.error) std::rethrow_exception(mine.write.error);
    return mine.write.pack_id;
}

std::size_t GroupCommit::waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

void GroupCommit::step_down() noexcept {
    std::lock_guard lock(mu_);
    leading_ = false;
    // Whoever queued meanwhile: the first of them leads the next group.
    if (!queue_.empty()) queue_.front()->wake.notify_one();
}

void GroupCommit::hand_back_done(std::vector<Ticket*>& group) noexcept {
    {
        std::lock_guard lock(mu_);
        for (Ticket*& t : group) {
            if (!t->write.done) continue;
            t->handed = true;
            // Signalled under the lock: once it is released, the caller may return and free
            // the ticket, its condition with it.
            t->wake.notify_one();
            t = nullptr;
        }
    }
    std::erase(group, nullptr);
}

void GroupCommit::lead(GuardedEngine& g, std::vector<Ticket*>& group) noexcept {
    std::unique_lock<std::mutex> writer;
    try {
        std::vector<GroupedWrite*> writes;
        writes.reserve(group.size());
        auto open_writes = [&] {
            writes.clear();
            for (Ticket* t : group) writes.push_back(&t->write);
            return std::span<GroupedWrite* const>(writes);
        };
        // The writer mutex across the three phases: nothing else changes the engine while the
        // group's records are written without the guard.
        writer = std::unique_lock(g.writer);
        {
            std::unique_lock guard(g.guard);
            g.engine->prepare_group(open_writes());
        }
        // Writes the buffer took, or that failed on their own, need not wait for the sync.
        hand_back_done(group);
        if (!group.empty()) {
            const auto store_start = std::chrono::steady_clock::now();
            g.graph_links.store_starting();
            g.engine->store_group(open_writes());
            const auto stored_in = std::chrono::steady_clock::now() - store_start;
            bool activate = false;
            {
                std::unique_lock guard(g.guard);
                // The new graph nodes' edges are chosen by the linker, beside readers, and a
                // graph due to be activated is built beside them too.
                DeferredGraphLinks defer_links(*g.engine);
                DeferredGraphActivation defer_activation(*g.engine);
                g.engine->publish_group(open_writes());
                activate = g.engine->graph_activation_due();
            }
            if (activate) {
                // A graph that cannot be saved fails no write here (the packs are durable): the
                // next group tries again.
                std::unique_lock linking(g.linker);
                activate_graph_beside_readers(g);
            }
            std::lock_guard lock(mu_);
            last_store_ = std::chrono::duration_cast<std::chrono::microseconds>(stored_in);
            returning_ = group.size();
        }
    } catch (...) {
        // Only what no phase could pin on one write (a lock or an allocation failing) gets here:
        // it fails every write still open.
        for (Ticket* t : group)
            if (!t->write.done) t->write.fail(std::current_exception());
    }
    if (writer.owns_lock()) writer.unlock();
    // Every write is done now: publish finishes those that the earlier phases left open. Their
    // packs are durable and served (reads scan the graph nodes still waiting for their edges), so
    // the callers return and may queue their next writes while the linker links.
    hand_back_done(group);
    step_down();
    g.graph_links.nudge();
}

PackId mem_write_pack_grouped(GuardedEngine& g, PackWrite write) {
    // The pass over the payloads before the write queues, holding no lock: the group's prepare,
    // under the exclusive guard, checks again only if the settings change meanwhile.
    check_payload_values(write, value_storage_now(g));
    return g.commits.write(g, std::move(write));
}

}  // namespace kvl
