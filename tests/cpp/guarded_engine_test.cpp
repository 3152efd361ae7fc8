// The guarded engine's confirmed read: results once every earlier write is durable, a typed
// timeout (the results dropped) while buffered writes are still pending; and its close.
#include <gtest/gtest.h>

#include <memory>

#include "engine/group_commit.hpp"
#include "engine/guarded_engine.hpp"
#include "retrieval/key_view.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

// A pack for owner 1 with a single payload, four floats at layer 0, so packs made here differ only
// in the key passed in.
PackWrite pack_with_key(std::vector<float> key) {
    PackWrite w;
    w.owner = 1;
    w.retrieval_key = std::move(key);
    w.layer_payloads.push_back({0, std::vector<float>(4, 1.0f)});
    w.salience = 10.0f;
    return w;
}

TEST(ConfirmedRead, ReturnsTheResultsWhenEverythingIsDurable) {
    scratch::ScratchDir dir;
    GuardedEngine g(Engine::open(dir.path() / "e"));
    // Four floats at dimension 4 make one token, so the key holds the 64 header floats plus 4.
    std::vector<float> key = build_per_token_key(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, 4);
    PackId id = g.engine->mem_write_pack(pack_with_key(key));
    // A timeout of 0 is enough here: with no write pending there is nothing to wait for.
    std::vector<PackReadResult> r = read_pack_confirmed(g, key, 1, std::nullopt, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].pack_id, id);
}

TEST(ConfirmedRead, TimesOutWithTheRequestedTimeoutWhileWritesAreBuffered) {
    scratch::ScratchDir dir;
    GuardedEngine g(Engine::open_with_write_buffer(dir.path() / "e", 100, 0));
    std::vector<float> key = build_per_token_key(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, 4);
    g.engine->mem_write_pack(pack_with_key(key));
    try {
        read_pack_confirmed(g, key, 1, std::nullopt, 5);
        FAIL() << "expected a timeout";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ConfirmedReadTimeout);
        EXPECT_EQ(e.num(0), 5u);
    }
    // Once the flush has made the pack durable, the same call with the same timeout returns it, so
    // the earlier failure came from the pending write alone.
    g.engine->flush_buffer();
    EXPECT_EQ(read_pack_confirmed(g, key, 1, std::nullopt, 5).size(), 1u);
}

TEST(GuardedClose, WritesTheBufferReleasesTheLockAndRefusesEveryLaterAccess) {
    scratch::ScratchDir dir;
    const auto path = dir.path() / "e";
    GuardedEngine g(Engine::open_with_write_buffer(path, 100, 0));
    std::vector<float> key = build_per_token_key(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, 4);
    EXPECT_EQ(mem_write_pack_grouped(g, pack_with_key(key)), 1u);  // buffered
    g.close();
    // A second close must pass quietly; an exception here would fail the test.
    g.close();
    EXPECT_TRUE(g.closed.load());
    const std::string closed = "engine is closed: '" + path.string() + "'";
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // three closures would have three different types and the loop could not deduce one element
    // type for the braced list.
    for (auto access : {+[](GuardedEngine& g, std::vector<float>& k) { mem_write_pack_grouped(g, pack_with_key(k)); },
                        +[](GuardedEngine& g, std::vector<float>& k) { read_pack_confirmed(g, k, 1, std::nullopt, 5); },
                        +[](GuardedEngine& g, std::vector<float>& k) { write_batch_beside_readers(g, {pack_with_key(k)}); }}) {
        try {
            access(g, key);
            FAIL() << "an access after close went through";
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), closed);
        }
    }
    // The closed guard is still in scope, so it is close() and not the destructor that must have
    // released the lock.
    auto again = Engine::open(path);
    EXPECT_EQ(again->pack_count(), 1u);  // the buffered pack was written
    EXPECT_EQ(again->mem_write_pack(pack_with_key(key)), 2u);  // and the lock is free
}

}  // namespace
}  // namespace kvl
