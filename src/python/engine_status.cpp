// Engine methods for durability, refresh, status and metrics, and the static constructor that
// opens an engine with a streaming write buffer.
#include "python/engine_object.hpp"

namespace kvl::py {

namespace {

// Runs upkeep and reporting operations on an engine and opens one with buffered writes. Flushing,
// refreshing and compacting take the guard as Mode::Exclusive and release the interpreter lock
// while they work; the counters, status and metrics take Mode::Shared and hold it. Operations that
// yield a value go through no_args, which pairs an engine step with a conversion step, while those
// without a result are written out and return None. Opening takes no guard, as its engine does not
// exist yet; wrap_engine makes the Python object around it.
constexpr int KW = METH_VARARGS | METH_KEYWORDS;

PyObject* m_open_with_write_buffer(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        static const char* kw[] = {"path", "max_batch_size", "max_idle_ms", nullptr};
        // Only max_idle starts as null, since it is the only optional argument; when it is left
        // out the value passed on is 0.
        PyObject *path, *max_batch, *max_idle = nullptr;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:open_with_write_buffer", const_cast<char**>(kw), &path,
                                           &max_batch, &max_idle));
        std::string dir = to_path(path, "path");
        std::uint64_t batch = to_u64(max_batch, "max_batch_size");
        std::uint64_t idle = max_idle ? to_u64(max_idle, "max_idle_ms") : 0;
        // Two phases: the engine is opened without the interpreter lock, then wrap_engine runs
        // with the lock held because it allocates a Python object. Between them a unique_ptr owns
        // the engine, so a failure in wrapping destroys it. The lambda reads only C++ locals
        // converted beforehand.
        return wrap_engine(without_gil([&] { return Engine::open_with_write_buffer(dir, static_cast<std::size_t>(batch), idle); }));
    });
}

// Methods without arguments that run one engine operation and return its value converted.
template <Mode M, Gil G, typename Op, typename Build>
PyObject* no_args(PyObject* self, Op&& op, Build&& build) {
    // with_engine returns before build is called, so the Python objects are made after the engine
    // step is over. op must return a value, since a void result could not be passed to build. That
    // result is a temporary that lives until build returns, which is why the builders below may
    // take it by const reference.
    return call_boundary([&] {
        SharedBorrow b(self);
        return build(with_engine(self, M, G, op));
    });
}

PyObject* m_flush_buffer(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        // Has no value to convert, so it does not use no_args. A failed write leaves as an
        // exception and the None below is not reached.
        with_engine(self, Mode::Exclusive, Gil::Release, [](Engine& e) { e.flush_buffer(); });
        return py_none();
    });
}

PyObject* m_flush(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        with_engine(self, Mode::Exclusive, Gil::Release, [](Engine& e) { e.flush(); });
        return py_none();
    });
}

PyObject* m_refresh(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        // Taking in what other handles wrote can change what this engine serves, so shared readers
        // have to be out first.
        with_engine(self, Mode::Exclusive, Gil::Release, [](Engine& e) { e.refresh(); });
        return py_none();
    });
}

PyObject* m_durable_offset(PyObject* self, PyObject*) {
    // With Gil::Hold other Python threads wait while op runs, so it suits short reads such as this
    // one; a slow operation belongs under Gil::Release.
    return no_args<Mode::Shared, Gil::Hold>(
        self, [](Engine& e) { return e.durable_offset(); }, py_u64);
}

PyObject* m_pipeline_stage_count(PyObject* self, PyObject*) {
    return no_args<Mode::Shared, Gil::Hold>(
        self, [](Engine& e) { return e.pipeline_stage_count(); }, py_u64);
}

PyObject* m_metrics_prometheus_text(PyObject* self, PyObject*) {
    // The engine argument is left unused because the metrics belong to the process: two open
    // engines report the same set. The call still goes through with_engine like the other methods.
    return no_args<Mode::Shared, Gil::Hold>(
        self, [](Engine&) { return render_metrics_text(); }, [](const std::string& s) { return py_str(s); });
}

PyObject* m_status(PyObject* self, PyObject*) {
    // One status call under one guard fills the whole struct, and the dictionary is built from
    // that copy afterwards. Asking for the counters one by one would let a write slip in between
    // them.
    return no_args<Mode::Shared, Gil::Hold>(
        self, [](Engine& e) { return e.status(); },
        [](const EngineStatus& s) {
            // The keys are what Python callers see, so renaming one changes the interface.
            // max_bytes is an optional and is dereferenced only when set: no limit shows as None,
            // which differs from a limit of 0.
            return DictBuilder()
                .set("cell_count", py_u64(s.cell_count))
                .set("pack_count", py_u64(s.pack_count))
                .set("segment_count", py_u64(s.segment_count))
                .set("slb_occupancy", py_u64(s.slb_occupancy))
                .set("slb_capacity", py_u64(s.slb_capacity))
                .set("vamana_active", py_bool(s.vamana_active))
                .set("pipeline_stages", py_u64(s.pipeline_stages))
                .set("governance_entries", py_u64(s.governance_entries))
                .set("trace_edges", py_u64(s.trace_edges))
                .set("arena_bytes", py_u64(s.arena_bytes))
                .set("arena_bytes_per_cell", py_u64(s.arena_bytes_per_cell))
                .set("bytes_used", py_u64(s.bytes_used))
                .set("max_bytes", s.max_bytes ? py_u64(*s.max_bytes) : py_none())
                .set("budget_evicted_packs", py_u64(s.budget_evicted_packs))
                .set("budget_evicted_bytes", py_u64(s.budget_evicted_bytes))
                .done();
        });
}

PyObject* m_compact(PyObject* self, PyObject*) {
    // Exclusive for the whole run, so reads on this engine wait until compaction ends, while
    // Python threads that do not need the engine can go on.
    return no_args<Mode::Exclusive, Gil::Release>(
        self, [](Engine& e) { return e.compact(); },
        [](const CompactionStats& s) {
            return DictBuilder()
                .set("segments_compacted", py_u64(s.segments_compacted))
                .set("cells_moved", py_u64(s.cells_moved))
                .set("bytes_reclaimed", py_u64(s.bytes_reclaimed))
                .done();
        });
}

}  // namespace

// Joined into the class by all_methods, which stops at the null name. METH_NOARGS functions
// already have the two-argument form Python expects and need no kw_method; open_with_write_buffer
// is METH_STATIC, so it is called on the class and ignores its first parameter.
PyMethodDef engine_status_methods[] = {
    {"open_with_write_buffer", kw_method(m_open_with_write_buffer), KW | METH_STATIC,
     "open_with_write_buffer(path, max_batch_size, max_idle_ms=0)\n--\n\n"
     "Open an engine whose pack writes are buffered: each returns its ID at once and the fsync is\n"
     "deferred until max_batch_size packs wait or flush_buffer() is called. max_idle_ms has no effect."},
    {"flush_buffer", m_flush_buffer, METH_NOARGS,
     "flush_buffer($self)\n--\n\nWrite every pack waiting in the streaming write buffer (one fsync)."},
    {"flush", m_flush, METH_NOARGS, "flush($self)\n--\n\nMake everything written so far durable."},
    {"durable_offset", m_durable_offset, METH_NOARGS,
     "durable_offset($self)\n--\n\nThe monotonic offset up to which writes are on stable storage."},
    {"refresh", m_refresh, METH_NOARGS,
     "refresh($self)\n--\n\nRe-read what other handles or processes wrote to the directory."},
    {"status", m_status, METH_NOARGS, "status($self)\n--\n\nCounts and sizes of the engine's components."},
    {"compact", m_compact, METH_NOARGS,
     "compact($self)\n--\n\nRewrite mostly dead segment files, the active one included, giving their space\n"
     "back (also on a full disk). Returns segments_compacted, cells_moved, bytes_reclaimed."},
    {"pipeline_stage_count", m_pipeline_stage_count, METH_NOARGS,
     "pipeline_stage_count($self)\n--\n\nNumber of retrieval pipeline stages (3 once Vamana is active)."},
    {"metrics_prometheus_text", m_metrics_prometheus_text, METH_NOARGS,
     "metrics_prometheus_text($self)\n--\n\nThe process-wide metrics in the Prometheus text format."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kvl::py
