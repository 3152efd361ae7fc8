// Group commit of single-pack writes: the writes that threads make at the same time share one
// write and one sync. A caller queues its write and waits. If no group is being written, it
// becomes the leader: it takes every write queued so far (its own included) as one group and,
// holding the guarded engine's writer mutex, runs the engine's three phases over it (prepare
// and publish under the guard, the store phase between them without it, so readers go on while
// the group syncs). When the group brings the store to the graph index's threshold, the leader
// then builds the graph beside readers too (activate_graph_beside_readers). It then lets go of
// the writer mutex, hands every member (itself too) its pack id or its error, steps down and
// nudges the guarded engine's linker (GraphLinker), which chooses the edges of the group's new
// graph nodes beside readers and the next groups, writes them, and rewrites the graph file where
// that is due.
//
// Each call returns only once its own pack is durable and served (or the write buffer took
// it): a read finds a graph node still waiting for its edges, since the graph's search scans
// those one by one. A failed write or sync of a group fails every call of that group: nothing
// of it is acknowledged, served, or found after a reopen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "engine/engine.hpp"

namespace kvl {

struct GuardedEngine;

class GroupCommit {
public:
    // Writes `write` as part of the next group over `g` (whose commit queue this is) and returns
    // its pack id, or throws its error. Blocks: call it without the guard, the writer mutex or
    // anything a writer needs (the binding releases the interpreter lock first). Lent payloads
    // are read during the call only.
    PackId write(GuardedEngine& g, PackWrite write);

    // Writes queued and not yet taken into a group: tests build a group on purpose with it.
    std::size_t waiting() const;

private:
    struct Ticket;
    // Runs the phases over `group` as its leader, hands every ticket back, each with its pack id
    // or its error, steps down and nudges the linker.
    void lead(GuardedEngine& g, std::vector<Ticket*>& group) noexcept;
    // Lets the first write queued lead the next group.
    void step_down() noexcept;
    // Hands back the tickets whose write is done and drops them from `group` (their callers may
    // return and free them at once).
    void hand_back_done(std::vector<Ticket*>& group) noexcept;

    // Guards queue_, leading_, the regrouping state below and each ticket's `handed`; never
    // held while a phase runs. Each ticket has a condition of its own, signalled when it is
    // handed back or when it is first in the queue as a leader steps down: a finished group
    // wakes its members and the next leader, not every waiting writer.
    mutable std::mutex mu_;
    std::vector<Ticket*> queue_;  // waiting for the next group, in arrival order
    bool leading_ = false;        // a leader is running a group's phases
    // Callers of the last group that have not queued a write since it handed them back, and how
    // long its write and sync took: what a new leader waits for (returned_ is signalled when the
    // last of them queues), and for how long at most (1 / kRegroupWaitDivisor of it).
    std::size_t returning_ = 0;
    std::chrono::microseconds last_store_{0};
    std::condition_variable returned_;
    static constexpr int kRegroupWaitDivisor = 4;
};

// The guarded engine's single-pack write through its commit queue (GroupCommit::write).
PackId mem_write_pack_grouped(GuardedEngine& g, PackWrite write);

}  // namespace kvl
