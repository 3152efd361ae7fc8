// The engine's error sites as callers meet them: each refused call throws kvl::Error of its kind
// with its exact text and nothing else (no standard-library or private exception type), and
// leaves the state as it was. The Python side of the same sites is tests/python/test_errors.py.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <typeinfo>

#include "core/parallel.hpp"
#include "engine/guarded_engine.hpp"
#include "support/packs.hpp"
#include "support/scratch.hpp"

namespace kvl {
namespace {

using scratch::ScratchDir;
using testpacks::draft_pack;

// What a call threw: its kind and text, or why it does not count as a kernel error.
struct Outcome {
    // The kind and text count only when this is true; otherwise kind keeps its Io default, which
    // says nothing about what happened, and `other` holds the reason.
    bool threw_error = false;
    ErrorKind kind = ErrorKind::Io;
    std::string text;
    std::string other;  // a foreign exception, or "nothing thrown"
};

// Turns whatever the call does into a value, so a test can compare kind and text after the call is
// over. The handler for Error stands before the one for std::exception, since handlers are tried
// in order and a broader one placed first could take a kernel error for a foreign one. Changes the
// call made before it threw are not undone here.
Outcome run(const std::function<void()>& call) {
    Outcome o;
    try {
        call();
        o.other = "nothing thrown";
    } catch (const Error& e) {
        o.threw_error = true;
        o.kind = e.kind();
        o.text = e.what();
    } catch (const std::exception& e) {
        o.other = std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        o.other = "a non-standard exception";
    }
    return o;
}

// One refused call with what it must throw. The engine passed in is a new one holding a single
// pack, so ids such as 97, 98 and 99 are absent.
struct Case {
    const char* name;
    std::function<void(Engine&, PackId)> call;  // the PackId is a pack that exists
    ErrorKind kind;
    std::string text;
};

// Runs every case on a directory and engine of its own, so a change that one case lets through
// cannot hide or cause a failure in the next.
TEST(EngineErrors, EachRefusedCallThrowsItsKindAndTextAndChangesNothing) {
    // Only pack_edge_type lists the valid values after its message; the filter variant's expected
    // text ends at the number.
    const std::string edge_types = ". Valid: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports";
    const Case cases[] = {
        {"delete_pack", [](Engine& e, PackId) { e.delete_pack(99); }, ErrorKind::PackNotFound, "pack not found: 99"},
        {"load_pack_by_id", [](Engine& e, PackId) { e.load_pack_by_id(99); }, ErrorKind::PackNotFound,
         "pack not found: 99"},
        {"add_pack_edge, first absent", [](Engine& e, PackId p) { e.add_pack_edge(99, p, EdgeType::Follows); },
         ErrorKind::PackNotFound, "pack not found: 99"},
        {"add_pack_edge, second absent", [](Engine& e, PackId p) { e.add_pack_edge(p, 98, EdgeType::Supports); },
         ErrorKind::PackNotFound, "pack not found: 98"},
        {"set_pack_text", [](Engine& e, PackId) { e.set_pack_text(99, "x"); }, ErrorKind::PackNotFound,
         "pack not found: 99"},
        {"set_pack_texts, absent after a present one",
         [](Engine& e, PackId p) { e.set_pack_texts({{p, "changed"}, {97, "x"}}); }, ErrorKind::PackNotFound,
         "pack not found: 97"},
        {"add_view_keys", [](Engine& e, PackId) { e.add_view_keys(99, {std::vector<float>(16, 1.0f)}); },
         ErrorKind::PackNotFound, "pack not found: 99"},
        {"view_count", [](Engine& e, PackId) { e.view_count(99); }, ErrorKind::PackNotFound, "pack not found: 99"},
        {"pack_edge_type", [](Engine&, PackId) { pack_edge_type(4); }, ErrorKind::InvalidArgument,
         "Invalid edge_type 4" + edge_types},
        {"pack_edge_type, beyond a byte", [](Engine&, PackId) { pack_edge_type(260); }, ErrorKind::InvalidArgument,
         "Invalid edge_type 260" + edge_types},
        {"pack_edge_type_filter", [](Engine&, PackId) { pack_edge_type_filter(7); }, ErrorKind::InvalidArgument,
         "Invalid edge_type 7"},
        {"mem_write_pack, a payload under the key cells' layer",
         [](Engine& e, PackId) {
             // Apart from the extra payload the pack is an ordinary draft, so the reserved layer
             // index is the sole reason for the refusal.
             PackWrite w = draft_pack(2, 10.0f);
             w.layer_payloads.push_back({KEY_ONLY_LAYER, std::vector<float>(8, 1.0f)});
             e.mem_write_pack(std::move(w));
         },
         ErrorKind::InvalidArgument, "invalid argument: layer index 65534 is reserved for key cells"},
        {"mem_write_batch_packs, the second pack's payload under the key cells' layer",
         [](Engine& e, PackId) {
             // The bad payload sits in the second pack while the first is valid. The pack count
             // checked after the call therefore fails if the batch was stored pack by pack up to
             // the bad one.
             std::vector<PackWrite> ws;
             ws.push_back(draft_pack(2, 10.0f));
             ws.push_back(draft_pack(3, 10.0f));
             ws.back().layer_payloads.push_back({KEY_ONLY_LAYER, std::vector<float>(8, 1.0f)});
             e.mem_write_batch_packs(std::move(ws));
         },
         ErrorKind::InvalidArgument, "invalid argument: layer index 65534 is reserved for key cells"},
        // Values a precision cannot store, refused before the write is numbered.
        {"mem_write_pack, an infinity in 4-bit groups",
         [](Engine& e, PackId) {
             // No storage precision is chosen here, so the message about 4-bit groups also pins
             // the default. The index it reports, 33 of 40, counts from the start of the layer and
             // not from the start of a group.
             PackWrite w = draft_pack(2, 10.0f);
             w.layer_payloads.push_back({3, std::vector<float>(40, 1.0f)});
             w.layer_payloads.back().data[33] = std::numeric_limits<float>::infinity();
             e.mem_write_pack(std::move(w));
         },
         ErrorKind::InvalidArgument,
         "value inf at index 33 of layer 3 is not finite, which a 4-bit group cannot hold (its group would read "
         "back as NaN or the value as 0); store it at precision f16 or f32"},
        {"mem_write_batch_packs, the second pack beyond half precision",
         [](Engine& e, PackId) {
             // 1e5 is finite but above 65504, so this reaches the range check and not the
             // finiteness check. The text counts packs from zero: the second one is \"pack 1 of
             // the batch\". The engine stays at F16 for the writes that follow the refusal, whose
             // values have to fit that precision too.
             e.set_value_storage({ValuePrecision::F16});
             std::vector<PackWrite> ws;
             ws.push_back(draft_pack(2, 10.0f));
             ws.push_back(draft_pack(3, 10.0f));
             ws.back().layer_payloads[0].data[7] = 1e5f;
             e.mem_write_batch_packs(std::move(ws));
         },
         ErrorKind::InvalidArgument,
         "pack 1 of the batch: value 1e+05 at index 7 of layer 0 is beyond half precision's range (65504); store "
         "it at precision f32 or q4"},
        {"mem_write, a NaN in a cell's value",
         [](Engine& e, PackId) {
             // A single write has no \"pack N of the batch\" prefix, and the layer in the message
             // is the cell's own.
             CellWrite w;
             w.layer = 5;
             w.key = std::vector<float>(16, 0.5f);
             w.value = {1.0f, std::numeric_limits<float>::quiet_NaN()};
             e.mem_write(std::move(w));
         },
         ErrorKind::InvalidArgument,
         "value nan at index 1 of layer 5 is not finite, which a 4-bit group cannot hold (its group would read "
         "back as NaN or the value as 0); store it at precision f16 or f32"},
        {"set_refinement_mode", [](Engine& e, PackId) { e.set_refinement_mode("PRF", 0.5f); },
         ErrorKind::InvalidArgument,
         "unknown refinement mode 'PRF' (expected 'none', 'centered', 'prf', or 'whitened')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        auto e = Engine::open(dir / "e");
        // Gives the engine a mode chosen by the test, so the case that passes an unknown mode has
        // something definite to leave in place.
        e->set_refinement_mode("centered");
        PackWrite w = draft_pack(1, 10.0f);
        w.text = "first";
        const PackId p = e->mem_write_pack(std::move(w));
        const std::uint64_t cells = e->cell_count();

        const Outcome o = run([&] { c.call(*e, p); });
        // A failed assertion here ends the whole test, not just this case, because kind and text
        // mean nothing when no kernel error was thrown.
        ASSERT_TRUE(o.threw_error) << o.other;
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.text, c.text);

        // These checks cover what a half-done call would leave behind: cells or a pack from a
        // batch, the text \"changed\" from set_pack_texts, a one-sided link from add_pack_edge, or
        // a replaced mode.
        EXPECT_EQ(e->cell_count(), cells);
        EXPECT_EQ(e->pack_count(), 1u);
        EXPECT_EQ(e->text_store()->get(p), "first");
        EXPECT_TRUE(e->pack_links(p).empty());
        EXPECT_EQ(e->refinement_mode(), "centered");
        // No pack or cell id was taken.
        EXPECT_EQ(e->mem_write_pack(draft_pack(4, 10.0f)), p + 1);
        // The draft pack adds two cells. Cell ids start at 0, so the next loose cell's id equals
        // the number of cells before it; a refused write that had used up an id would make the two
        // differ.
        EXPECT_EQ(e->cell_count(), cells + 2);
        EXPECT_EQ(e->mem_write(CellWrite{4, 0, std::vector<float>(16, 0.5f), {1.0f}, 1.0f, std::nullopt}), cells + 2);
    }
}

// The new pack is one of the eight the buffer can hold, so it is not yet served when the link step
// looks it up, and the error names it and not its neighbour.
TEST(EngineErrors, AnAutoLinkToAPackStillInTheWriteBufferNamesTheNewPack) {
    ScratchDir dir;
    auto e = Engine::open_with_write_buffer(dir / "e", 8, 0);
    const PackId target = e->mem_write_pack(draft_pack(1, 10.0f));
    // The target has to be out of the buffer, or the link search would have no neighbour to find
    // and nothing would be refused.
    e->flush_buffer();
    PackId pending = 0;
    const Outcome o = run([&] {
        AutoLinkResult r = e->mem_write_pack_with_auto_link(draft_pack(1, 10.0f), -1e30f);
        pending = r.pack_id;
    });
    ASSERT_TRUE(o.threw_error) << o.other;
    EXPECT_EQ(o.kind, ErrorKind::PackNotFound);
    EXPECT_EQ(o.text, "pack not found: " + std::to_string(target + 1));  // the write itself stays buffered
    // The error did not drop the write: flushing the buffer makes the pack appear under the id
    // that the message named, without a link to the target.
    e->flush_buffer();
    EXPECT_TRUE(e->pack_exists(target + 1));
    EXPECT_TRUE(e->pack_links(target).empty());
}

TEST(EngineErrors, ASecondMaintenanceWorkerIsRefusedWhileTheFirstRuns) {
    ScratchDir dir;
    auto g = std::make_shared<GuardedEngine>(Engine::open(dir / "e"));
    MaintenanceConfig config;
    std::shared_ptr<MaintenanceWorker> slot;
    start_maintenance(slot, g, config);
    // Remembered so that the test can tell a slot left alone from one filled with a new worker.
    const MaintenanceWorker* first = slot.get();

    const Outcome o = run([&] { start_maintenance(slot, g, config); });
    ASSERT_TRUE(o.threw_error) << o.other;
    EXPECT_EQ(o.kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(o.text, "maintenance already running");
    EXPECT_EQ(slot.get(), first);
    EXPECT_TRUE(slot->is_running());

    // Stopping comes first because a slot whose worker still runs is refused, as shown above.
    slot->stop();
    start_maintenance(slot, g, config);  // a stopped worker is replaced
    EXPECT_NE(slot.get(), first);
    EXPECT_TRUE(slot->is_running());
    slot->stop();
}

// Thread creation fails once the address space cannot take another thread stack: the cap is the
// current size plus a little, far below the default 8 MiB stack. The sanitizers reserve terabytes
// of shadow memory and cannot run under such a cap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KVL_NO_ADDRESS_SPACE_CAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// GCC announces its sanitizers through the __SANITIZE_ macros, Clang through __has_feature. The
// test for the latter is nested because a preprocessor without __has_feature could not parse the
// call, even behind a defined() check on the same line.
#define KVL_NO_ADDRESS_SPACE_CAP 1
#endif
#endif

#ifndef KVL_NO_ADDRESS_SPACE_CAP
// Limits this process to its present size plus 1 MiB. With a VmSize of 200000 kB the cap is
// (200000 + 1024) * 1024 = 205848576 bytes. Soft and hard limit are set alike, so an unprivileged
// process cannot raise it again; call it only in a child that is about to exit.
void cap_address_space() {
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long vm_kib = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) vm_kib = std::strtoull(line.c_str() + 7, nullptr, 10);
    const rlim_t cap = (vm_kib + 1024) * 1024;
    const rlimit limit{cap, cap};
    // Zero means that no VmSize line was found. Exit code 2 differs from the 0 the death tests
    // expect, so a missing cap shows up as a failure and not as a pass without the condition under
    // test.
    if (vm_kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
        std::fputs("cannot cap the address space\n", stderr);
        std::_Exit(2);
    }
}

// Gives the worker something to own without opening an engine, so the thread is the one resource
// that construction can run short of.
class NoTasks final : public MaintenanceTasks {
public:
    std::uint64_t sweep(float, float) override { return 0; }
    std::uint64_t compact() override { return 0; }
};

// Each runs in a death-test child with the address space capped, reports on stderr and exits 0
// when the outcome is the expected one.
[[noreturn]] void spawn_maintenance_capped() {
    // The cap is measured at this moment, so it goes directly before the construction; anything
    // mapped in between would eat into the 1 MiB of slack.
    cap_address_space();
    const Outcome o = run([] { MaintenanceWorker w(std::make_shared<NoTasks>(), MaintenanceConfig{}); });
    std::fprintf(stderr, "[%d] %s%s\n", static_cast<int>(o.kind), o.text.c_str(), o.other.c_str());
    std::_Exit(o.threw_error ? 0 : 1);
}

// Counts the runs of both halves. Exit code 0 needs one run of each and no error: a half that was
// lost leaves a 0, and one repeated by the fallback gives a 2.
[[noreturn]] void run_pair_capped() {
    cap_address_space();
    int here = 0;
    int there = 0;
    const Outcome o = run([&] { run_pair(true, [&] { ++here; }, [&] { ++there; }); });
    std::fprintf(stderr, "here=%d there=%d %s\n", here, there, o.other.c_str());
    std::_Exit(here == 1 && there == 1 && !o.threw_error ? 0 : 1);
}

// The threadsafe style starts the test binary anew for the child, so the cap, which cannot be
// lifted, stays out of the parent. The pattern stops after the full stop because the system's own
// reason follows it.
TEST(EngineErrorsDeathTest, AMaintenanceThreadTheSystemCannotCreateIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(spawn_maintenance_capped(), ::testing::ExitedWithCode(0),
                "\\[20\\] failed to spawn maintenance thread\\. ");
}

// Unlike the maintenance worker, run_pair has a way to go on without a thread: the caller runs
// both halves, and no error comes out.
TEST(EngineErrorsDeathTest, WorkSplitOverTwoThreadsRunsOnOneWhenNoThreadCanBeCreated) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_pair_capped(), ::testing::ExitedWithCode(0), "here=1 there=1 nothing thrown");
}
#endif

}  // namespace
}  // namespace kvl
