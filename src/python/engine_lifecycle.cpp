// Engine methods for the engine's lifecycle: snapshot and restore, scheduled actions, and the
// maintenance worker.
#include <cmath>
#include <memory>
#include <string>

#include "python/engine_object.hpp"
#include "python/lifecycle_results.hpp"

namespace kvl::py {

// Turns lifecycle calls on the Python Engine object into engine calls, and their results into
// dicts, lists, ints and bools. Instance methods borrow the object first and convert their
// arguments while the interpreter lock is held. Snapshot and scheduling calls then run through
// with_engine, while the maintenance methods work on the worker handle under maintenance_mu.
// Starting and stopping the worker borrow exclusively, so they fail while another call on the same
// object is in progress. restore_from has no engine to borrow and makes a new one. Errors travel
// as C++ exceptions that must not pass call_boundary, because the interpreter calls these
// functions as C.
PyRef manifest_dict(const SnapshotManifest& m) {
    return DictBuilder()
        .set("magic", py_str(m.magic))
        .set("format_version", py_u64(m.format_version))
        .set("created_at", py_str(m.created_at))
        .set("pack_count", py_u64(m.stats.pack_count))
        .set("owner_count", py_u64(m.stats.owner_count))
        .set("sha256", py_str(m.sha256))
        .set("quantization_codec", py_str(m.codecs.quantization))
        .set("key_codec", py_str(m.codecs.key))
        .done();
}

// Nests the dict that m_snapshot also returns, so a key added to manifest_dict shows up in both
// results.
PyRef checkpoint_dict(const CheckpointInfo& info) {
    return DictBuilder()
        .set("label", py_str(info.label))
        .set("seq", py_u64(info.seq))
        .set("path", py_path(info.path.string()))
        .set("manifest", manifest_dict(info.manifest))
        .done();
}

namespace {

// The argument parsers' keyword lists.
template <std::size_t N>
char** kwlist(const char* (&names)[N]) {
    // CPython's parser takes a char** but does not write through it, so casting away const is
    // harmless. The array must end with nullptr, which is how the parser finds its length.
    return const_cast<char**>(names);
}

// Uses Python's own repr so that error messages show the number as the caller would see it, such
// as nan, inf or 1e+30. The UTF-8 buffer belongs to the str in r, so the text is copied into the
// returned string before r is released.
std::string seconds_text(double v) {
    PyRef r = checked(PyObject_Repr(py_f64(v).get()));
    return PyUnicode_AsUTF8(r.get());
}

PyObject* m_snapshot(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"out_path", nullptr};
        PyObject* out_path;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:snapshot", kwlist(kw), &out_path));
        const std::string path = to_path(out_path, "out_path");
        // The path was converted beforehand because the lambda runs without the interpreter lock
        // and must not touch Python objects. Other Python threads keep running during the write,
        // but their calls that need the guard wait until it ends.
        SnapshotManifest m = with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { return e.snapshot(path); });
        return manifest_dict(m);
    });
}

PyObject* m_restore_from(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        static const char* kw[] = {"in_path", "target_dir", nullptr};
        PyObject *in_path, *target_dir;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO:restore_from", kwlist(kw), &in_path, &target_dir));
        const std::string in = to_path(in_path, "in_path");
        const std::string target = to_path(target_dir, "target_dir");
        // The engine is opened without the interpreter lock, which is back before wrap_engine
        // creates the Python object. No guard is taken, since no other thread can know the new
        // engine yet.
        return wrap_engine(without_gil([&] { return Engine::restore_from(in, target); }));
    });
}

PyObject* m_schedule_evict_draft(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"fires_at_unix_secs", "owner", "threshold", nullptr};
        PyObject *fires_at, *owner_obj, *threshold_obj;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:schedule_evict_draft", kwlist(kw), &fires_at,
                                           &owner_obj, &threshold_obj));
        const double secs = to_f64(fires_at, "fires_at_unix_secs");
        const OwnerId owner = to_u64(owner_obj, "owner");
        const float threshold = to_f32(threshold_obj, "threshold");
        // The result is empty for a time that does not fit. The upper bound in the message is 2^64
        // - 1 nanoseconds written as seconds: 18446744073709551615 / 10^9. Checking here means a
        // refused time reaches neither the guard nor the schedule.
        const auto when = unix_instant_from_secs(secs);
        if (!when) {
            raise(PyExc_ValueError, "fires_at_unix_secs must be a finite number of seconds from 0 to 18446744073.709551615, got " +
                                        seconds_text(secs));
        }
        const std::uint64_t id = with_engine(self, Mode::Exclusive, Gil::Release,
                                             [&](Engine& e) { return e.schedule_evict_draft(*when, owner, threshold); });
        return py_u64(id);
    });
}

PyObject* m_cancel_scheduled(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"id", nullptr};
        PyObject* id_obj;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:cancel_scheduled", kwlist(kw), &id_obj));
        const std::uint64_t id = to_u64(id_obj, "id");
        return py_bool(with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { return e.cancel_scheduled(id); }));
    });
}

PyObject* m_list_scheduled(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        // The entries are returned by value, so the dicts are built after the guard is dropped.
        // Waiting for the guard with the interpreter lock held cannot deadlock against
        // with_engine's Release calls: they drop the guard before they ask for the interpreter
        // lock again.
        const auto entries = with_engine(self, Mode::Shared, Gil::Hold, [](Engine& e) { return e.list_scheduled(); });
        PyRef list = new_list(static_cast<Py_ssize_t>(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ScheduleEntry& entry = entries[i];
            // std::get throws when the entry holds another kind of action, so a new kind needs its
            // own branch here and its own "type" string.
            const auto& a = std::get<EvictDraft>(entry.action);
            PyRef action = DictBuilder()
                               .set("type", py_str("evict_draft"))
                               .set("owner", py_u64(a.owner))
                               .set("threshold", py_f64(a.threshold))
                               .done();
            list_set(list.get(), static_cast<Py_ssize_t>(i),
                     DictBuilder()
                         .set("id", py_u64(entry.id))
                         .set("fires_at_unix_secs", py_f64(unix_instant_secs(entry.fires_at)))
                         .set("action", std::move(action))
                         .done());
        }
        return list;
    });
}

PyObject* m_fire_due_scheduled(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        // The clock is read inside the lambda, once the guard is held. If the call waits two
        // seconds for the guard, an entry due one second after the call began still fires.
        const std::size_t n = with_engine(self, Mode::Exclusive, Gil::Release,
                                          [](Engine& e) { return e.fire_due_scheduled(unix_instant_now()); });
        return py_u64(n);
    });
}

std::chrono::nanoseconds interval_arg(PyObject* obj, const char* name) {
    const double secs = to_f64(obj, name);
    const auto d = maintenance_interval_from_secs(secs);
    if (!d) {
        raise(PyExc_ValueError, std::string(name) + " must be a finite number of seconds from 0 to about 9.2e9, got " +
                                    seconds_text(secs));
    }
    return *d;
}

PyObject* m_start_maintenance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        ExclusiveBorrow b(self);
        static const char* kw[] = {"sweep_interval_secs", "compaction_interval_secs", "eviction_threshold",
                                   "hours_per_tick", nullptr};
        // Null marks an omitted argument, for which the default in MaintenanceConfig stays. An
        // explicit None is not null and goes to the converter like another value.
        PyObject *sweep = nullptr, *compaction = nullptr, *threshold = nullptr, *hours = nullptr;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO:start_maintenance", kwlist(kw), &sweep, &compaction,
                                           &threshold, &hours));
        EngineObject* o = as_engine(self);
        {
            // The mutex is held for this check alone. Converting the arguments can run Python code
            // and let another thread take the interpreter lock; if that thread then waited for a
            // mutex still held here, neither could go on.
            std::lock_guard slot(o->maintenance_mu);
            check_maintenance_startable(o->maintenance);  // a running worker is refused before the values are read
        }
        MaintenanceConfig config;
        if (sweep) config.sweep_interval = interval_arg(sweep, "sweep_interval_secs");
        if (compaction) config.compaction_interval = interval_arg(compaction, "compaction_interval_secs");
        if (threshold) config.eviction_threshold = to_f32(threshold, "eviction_threshold");
        if (hours) {
            config.hours_per_tick = to_f32(hours, "hours_per_tick");
            // Decay by a non-finite or negative time would corrupt every entry's age.
            if (!std::isfinite(config.hours_per_tick) || config.hours_per_tick < 0.0f) {
                // The value was narrowed to float and is widened again for the text, so -0.1 is
                // reported as -0.10000000149011612.
                raise(PyExc_ValueError, "hours_per_tick must be a finite number from 0, got " +
                                            seconds_text(config.hours_per_tick));
            }
        }
        // Held from the open check through the start, so a close that needs the mutex cannot slip
        // in between and leave a worker running on a closed engine.
        std::lock_guard slot(o->maintenance_mu);
        // A close that ran meanwhile has stopped the worker for good.
        check_open(self);
        // The worker shares ownership of the guarded engine, which therefore stays alive while the
        // worker uses it.
        start_maintenance(o->maintenance, o->guarded, config);
        return py_none();
    });
}

PyObject* m_stop_maintenance(PyObject* self, PyObject*) {
    return call_boundary([&] {
        ExclusiveBorrow b(self);
        // The join keeps the interpreter lock: the worker never takes it, so it cannot wait on
        // us, and a task in progress finishes first.
        EngineObject* o = as_engine(self);
        std::lock_guard slot(o->maintenance_mu);
        // Without a worker this does nothing. The stopped worker stays in the slot, so
        // maintenance_status can still read its counters.
        if (auto& w = o->maintenance) w->stop();
        return py_none();
    });
}

PyObject* m_is_maintenance_running(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        EngineObject* o = as_engine(self);
        std::lock_guard slot(o->maintenance_mu);
        const auto& w = o->maintenance;
        // Both tests are needed: the handle is empty before the first start, and still set after a
        // stop.
        return py_bool(w && w->is_running());
    });
}

PyObject* m_maintenance_status(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        EngineObject* o = as_engine(self);
        MaintenanceStats s;
        {
            std::lock_guard slot(o->maintenance_mu);
            // The counters are copied under the mutex and turned into Python objects after it is
            // released. With no worker, s keeps its default values.
            if (o->maintenance) s = o->maintenance->stats();
        }
        // An empty optional becomes None, which keeps a missing time apart from epoch second 0.
        auto opt = [](const std::optional<std::uint64_t>& v) { return v ? py_u64(*v) : py_none(); };
        return DictBuilder()
            .set("sweep_count", py_u64(s.sweep_count))
            .set("compaction_count", py_u64(s.compaction_count))
            .set("total_packs_evicted", py_u64(s.total_packs_evicted))
            .set("total_bytes_reclaimed", py_u64(s.total_bytes_reclaimed))
            .set("last_sweep_epoch_secs", opt(s.last_sweep_epoch_secs))
            .set("last_compaction_epoch_secs", opt(s.last_compaction_epoch_secs))
            .done();
    });
}

}  // namespace

// The part of a docstring before "--" is the signature that CPython shows as __text_signature__,
// so it has to change along with the keyword list. Functions taking kwargs need kw_method and
// METH_KEYWORDS together; a mismatch would call them with the wrong number of arguments.
PyMethodDef engine_lifecycle_methods[] = {
    {"snapshot", kw_method(m_snapshot), METH_VARARGS | METH_KEYWORDS,
     "snapshot($self, out_path)\n--\n\n"
     "Write a verified tar archive of the engine directory to out_path (str, bytes or\n"
     "os.PathLike); restore it with Engine.restore_from. Holds the engine exclusively (and the\n"
     "interpreter lock) for the whole write.\n\n"
     "Returns the archive's manifest, a dict: {\"magic\": str, \"format_version\": int,\n"
     "\"created_at\": str, \"pack_count\": int, \"owner_count\": int, \"sha256\": str,\n"
     "\"quantization_codec\": str, \"key_codec\": str}. StorageError when the archive cannot be\n"
     "written."},
    {"restore_from", kw_method(m_restore_from), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "restore_from(in_path, target_dir)\n--\n\n"
     "Verify the archive at in_path (a file snapshot wrote), unpack it into target_dir and open\n"
     "an Engine there; both paths str, bytes or os.PathLike. Returns the Engine.\n\n"
     "Errors (nothing is left behind in target_dir when verification fails): SnapshotError for a\n"
     "file that is not a snapshot, of a format version or codec this engine does not read, or\n"
     "that fails its integrity check; StorageError for a file that cannot be read (or is no\n"
     "archive at all); DirectoryLockedError when another writer holds target_dir."},
    {"schedule_evict_draft", kw_method(m_schedule_evict_draft), METH_VARARGS | METH_KEYWORDS,
     "schedule_evict_draft($self, fires_at_unix_secs, owner, threshold)\n--\n\n"
     "Schedule an eviction of the owner's Draft packs below threshold at the given Unix time;\n"
     "persisted before returning. Returns the entry's id."},
    {"cancel_scheduled", kw_method(m_cancel_scheduled), METH_VARARGS | METH_KEYWORDS,
     "cancel_scheduled($self, id)\n--\n\nRemove a scheduled entry; True if it existed."},
    {"list_scheduled", m_list_scheduled, METH_NOARGS,
     "list_scheduled($self)\n--\n\nScheduled entries as dicts, sorted by fire time."},
    {"fire_due_scheduled", m_fire_due_scheduled, METH_NOARGS,
     "fire_due_scheduled($self)\n--\n\nRun every entry due now; returns how many fired."},
    {"start_maintenance", kw_method(m_start_maintenance), METH_VARARGS | METH_KEYWORDS,
     "start_maintenance($self, sweep_interval_secs=3600.0, compaction_interval_secs=21600.0, "
     "eviction_threshold=15.0, hours_per_tick=1.0)\n--\n\n"
     "Start the background maintenance thread (sweeps and compactions on two timers)."},
    {"stop_maintenance", m_stop_maintenance, METH_NOARGS,
     "stop_maintenance($self)\n--\n\nStop the maintenance thread and wait for it to exit."},
    {"is_maintenance_running", m_is_maintenance_running, METH_NOARGS,
     "is_maintenance_running($self)\n--\n\nWhether a maintenance thread is running."},
    {"maintenance_status", m_maintenance_status, METH_NOARGS,
     "maintenance_status($self)\n--\n\nThe maintenance thread's counters."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kvl::py
