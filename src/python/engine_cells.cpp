// Engine methods of the cell-level API, governance, links, owners, pack listing and
// deletion, and pack texts. pack_text alone takes no guard: it reads the text store handle the
// object cached at construction, which is safe while a writer holds the guard.
#include "python/classes.hpp"
#include "python/engine_object.hpp"

namespace kvl::py {

namespace {

PyRef u64_list(const std::vector<std::uint64_t>& ids) {
    PyRef list = new_list(static_cast<Py_ssize_t>(ids.size()));
    // py_u64 can throw when memory runs out; the PyRef then frees the partly filled list.
    for (std::size_t i = 0; i < ids.size(); ++i) list_set(list.get(), static_cast<Py_ssize_t>(i), py_u64(ids[i]));
    return list;
}

// Python floats are doubles, so the float is widened exactly: 0.1f shows up as
// 0.10000000149011612.
PyRef opt_f32(const std::optional<float>& v) { return v ? py_f64(*v) : py_none(); }

// Shared by the single and the batch write. Everything is copied into C++ values, so the engine
// call that follows needs no Python object. The order of the lines decides which error a caller
// sees when several arguments are bad.
CellWrite to_cell_write(PyObject* owner, PyObject* layer, PyObject* key, PyObject* value, PyObject* salience,
                        PyObject* parent) {
    CellWrite w;
    w.owner = to_u64(owner, "owner");
    w.layer = to_u16(layer, "layer");
    w.key = to_f32_vec(key, "key");
    // The check needs the converted floats, and runs before the value array is looked at. A
    // reported problem is thrown as kvl::Error, not as PyErrorSet.
    refuse_argument(stored_key_problem(w.key), "key");
    // This step checks only that the value is a 1-D float32 array; the floats themselves are not
    // inspected here.
    w.value = to_f32_vec(value, "value");
    w.salience = to_finite_f32(salience, "salience");
    // None means no parent. Zero is not special here: it is passed on as an ID.
    w.parent = to_opt_u64(parent, "parent_cell_id");
    return w;
}

// Results of a cell read with each cell's importance, looked up under the same guard hold.
struct CellHits {
    std::vector<CellReadResult> hits;
    // Runs parallel to hits: importance[i] belongs to hits[i], and read_results indexes both with
    // the same i.
    std::vector<float> importance;
};

// Runs inside the callback given to with_engine, because it still needs the engine for the
// lookups. The hits are moved out after the loop, which reads their IDs.
CellHits with_importance(const Engine& e, std::vector<CellReadResult> hits) {
    CellHits out;
    out.importance.reserve(hits.size());
    // A cell without an importance gets 0.0, so a ReadResult does not tell it from a cell whose
    // importance is 0. cell_importance does: it returns None.
    for (const CellReadResult& r : hits) out.importance.push_back(e.cell_importance(r.cell.id).value_or(0.0f));
    out.hits = std::move(hits);
    return out;
}

// Takes the hits by non-const reference because it empties them: the key and value vectors are
// moved into the results. Call it once per CellHits, with the interpreter lock held.
PyRef read_results(CellHits& h) {
    PyRef list = new_list(static_cast<Py_ssize_t>(h.hits.size()));
    for (std::size_t i = 0; i < h.hits.size(); ++i) {
        CellReadResult& r = h.hits[i];
        ReadResultData d;
        d.cell_id = r.cell.id;
        d.owner = r.cell.owner;
        d.layer = r.cell.layer;
        d.score = r.score;
        d.tier = static_cast<std::uint8_t>(r.tier);
        d.importance = h.importance[i];
        d.key = std::move(r.cell.key);
        d.value = std::move(r.cell.value);
        // make_read_result returns an owning reference, which list_set hands over to the list
        // slot.
        list_set(list.get(), static_cast<Py_ssize_t>(i), make_read_result(std::move(d)));
    }
    return list;
}

// ---- cell-level API ----

PyObject* m_mem_write(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The whole body runs inside the boundary, so a parse error, a refused value and an engine
    // failure all come out as a null return with an exception set. The other methods here follow
    // the same pattern.
    return call_boundary([&] {
        // Constructed before the arguments are parsed and destroyed when the lambda ends, so it
        // spans the conversions, the engine call and the building of the result. Keep it as the
        // first line.
        SharedBorrow b(self);
        // The names must stand in the order of the format's letters and end with a null pointer.
        // The parser's signature wants char**, hence the const_cast.
        static const char* kw[] = {"owner", "layer", "key", "value", "salience", "parent_cell_id", nullptr};
        PyObject *owner, *layer, *key, *value, *salience, *parent;
        // No '|' in the format, so all six arguments are required: a caller without a parent must
        // pass None. 'O' stores borrowed references without converting anything; the converters do
        // that and name the argument in their errors.
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO:mem_write", const_cast<char**>(kw), &owner, &layer,
                                           &key, &value, &salience, &parent));
        CellWrite w = to_cell_write(owner, layer, key, value, salience, parent);
        // The request is moved into the engine, so w must not be used afterwards. Inside the
        // callback the interpreter lock is released, so no Python object may be touched there.
        CellId id = with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { return e.mem_write(std::move(w)); });
        return py_u64(id);
    });
}

PyObject* m_mem_write_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"requests", nullptr};
        PyObject* requests;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:mem_write_batch", const_cast<char**>(kw), &requests));
        std::vector<CellWrite> writes;
        // sequence_length refuses a str or a non-sequence before anything is converted. The
        // reservation stops at 4096: a list of 10000 requests reserves 4096 slots and the vector
        // grows from there.
        writes.reserve(reserve_hint(sequence_length(requests, "requests")));
        for_each_item(requests, "requests", [&](PyObject* item, Py_ssize_t) {
            // The tuple has no optional tail: the sixth item must be present, as None when there
            // is no parent.
            expect_tuple(item, 6, "requests");
            // Borrowed items: the tuple keeps them alive, and for_each_item holds the tuple during
            // the callback.
            auto at = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(item, i); };
            // Conversion finishes for the whole sequence before the engine is called, so a bad
            // tuple at the end fails the call with nothing handed over. The error names the field,
            // such as 'key', not the tuple's position.
            writes.push_back(to_cell_write(at(0), at(1), at(2), at(3), at(4), at(5)));
        });
        std::vector<CellId> ids = with_engine(self, Mode::Exclusive, Gil::Release,
                                              [&](Engine& e) { return e.mem_write_batch(std::move(writes)); });
        return u64_list(ids);
    });
}

PyObject* m_mem_read(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"query_key", "k", "owner", nullptr};
        PyObject *query, *k, *owner;
        // owner is required here although it may be None; evict_draft_packs and list_packs let the
        // caller leave it out.
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:mem_read", const_cast<char**>(kw), &query, &k, &owner));
        // A copy, not a view: while the interpreter lock is released, another Python thread could
        // write to the array.
        std::vector<float> q = to_f32_vec(query, "query_key");
        refuse_argument(query_problem(q), "query_key");
        // A negative k raises OverflowError here. Zero is passed on to the engine.
        std::size_t n = to_u64(k, "k");
        std::optional<OwnerId> o = to_opt_u64(owner, "owner");
        // The read and the importance lookups sit in one callback, so no other writer comes
        // between them. Capturing by reference works because with_engine returns the result, so q,
        // n and o outlive the call.
        CellHits h = with_engine(self, Mode::Exclusive, Gil::Release,
                                 [&](Engine& e) { return with_importance(e, e.mem_read(q, n, o)); });
        // Builds Python objects, so it must stay outside the callback, where the interpreter lock
        // is held again.
        return read_results(h);
    });
}

PyObject* m_mem_read_tokens(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"query_tokens", "k", "owner", nullptr};
        PyObject *tokens, *k, *owner;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:mem_read_tokens", const_cast<char**>(kw), &tokens, &k,
                                           &owner));
        // The copy is flat and row-major whatever the array's layout, so one token's floats lie
        // next to each other. An array of shape (3, 128) gives 384 floats with rows 3 and cols
        // 128.
        Matrix m = to_f32_matrix(tokens, "query_tokens");
        // The shape goes along because the flat data alone does not tell where one token ends and
        // the next begins.
        refuse_argument(token_matrix_problem(m.data, m.rows, m.cols, /*stored=*/false), "query_tokens");
        std::size_t n = to_u64(k, "k");
        std::optional<OwnerId> o = to_opt_u64(owner, "owner");
        CellHits h = with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) {
            return with_importance(e, e.mem_read_tokens(m.data, m.rows, m.cols, n, o));
        });
        return read_results(h);
    });
}

// Methods of one id argument that take the guard with the interpreter lock held.
template <typename F>
PyObject* one_id(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* name, F&& f) {
    // `format` carries the method's name after the colon, which Python uses in its own argument
    // errors. `name` serves both as the keyword and as the label in conversion errors, so the two
    // cannot drift apart.
    return call_boundary([&] {
        SharedBorrow b(self);
        // Not static, unlike the other keyword arrays: the name differs from one caller to the
        // next, and a static array would keep the first one.
        const char* kw[] = {name, nullptr};
        PyObject* arg;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kw), &arg));
        std::uint64_t id = to_u64(arg, name);
        // f must return a PyRef, and runs inside the boundary and the borrow. It chooses the guard
        // itself: the lookups use Shared with the lock held, delete_owner and delete_pack use
        // Exclusive with it released, and pack_text takes none.
        return f(id);
    });
}

PyObject* m_cell_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return one_id(self, args, kwargs, "O:cell_importance", "cell_id", [&](std::uint64_t id) {
        // The optional is copied out of the callback, and the Python object is made after the
        // engine call has returned.
        auto v = with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) { return e.cell_importance(id); });
        return opt_f32(v);
    });
}

PyObject* m_cell_tier(PyObject* self, PyObject* args, PyObject* kwargs) {
    return one_id(self, args, kwargs, "O:cell_tier", "cell_id", [&](std::uint64_t id) {
        auto v = with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) { return e.cell_tier(id); });
        // The cast turns the tier enum into its number, which the docstring lists as 0 to 2. An
        // absent tier becomes None, so it cannot be mistaken for tier 0.
        return v ? py_u64(static_cast<std::uint8_t>(*v)) : py_none();
    });
}

PyObject* m_trace_ancestors(PyObject* self, PyObject* args, PyObject* kwargs) {
    return one_id(self, args, kwargs, "O:trace_ancestors", "cell_id", [&](std::uint64_t id) {
        auto v = with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) { return e.trace_ancestors(id); });
        // No ancestors gives an empty list, not None.
        return u64_list(v);
    });
}

// Registered with METH_NOARGS, so Python itself rejects arguments and the second parameter stays
// unused.
PyObject* m_cell_count(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        return py_u64(with_engine(self, Mode::Shared, Gil::Hold, [](Engine& e) { return e.cell_count(); }));
    });
}

PyObject* m_has_vamana(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        return py_bool(with_engine(self, Mode::Shared, Gil::Hold, [](Engine& e) { return e.has_vamana(); }));
    });
}

// ---- governance ----

PyObject* m_advance_days(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"days", nullptr};
        PyObject* days;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:advance_days", const_cast<char**>(kw), &days));
        float d = to_f32(days, "days");
        // Exclusive because the call changes the engine's state. Unlike eviction and sweeping
        // below, it keeps the interpreter lock.
        with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) { e.advance_days(d); });
        return py_none();
    });
}

PyObject* m_evict_draft_packs(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"importance_threshold", "owner", nullptr};
        // The parser leaves the variable of an omitted optional argument untouched, so owner needs
        // a start value. threshold stands before the '|' and is set whenever parsing succeeds.
        PyObject *threshold, *owner = Py_None;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:evict_draft_packs", const_cast<char**>(kw), &threshold,
                                           &owner));
        float t = to_f32(threshold, "importance_threshold");
        // None, given or by default, becomes an empty optional: no owner is named to the engine.
        std::optional<OwnerId> o = to_opt_u64(owner, "owner");
        std::size_t n = with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { return e.evict_draft_packs(t, o); });
        return py_u64(n);
    });
}

PyObject* m_sweep_now(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"hours", "eviction_threshold", nullptr};
        // Null marks an argument that was left out. An explicit None is not the same: it reaches
        // to_f32 and raises TypeError.
        PyObject *hours = nullptr, *threshold = nullptr;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:sweep_now", const_cast<char**>(kw), &hours, &threshold));
        float h = hours ? to_f32(hours, "hours") : 0.0f;
        // These defaults are repeated in the docstring's signature, so change both together.
        // sweep_now() without arguments calls the engine with 0.0 and 15.0.
        float t = threshold ? to_f32(threshold, "eviction_threshold") : 15.0f;
        std::size_t n = with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { return e.sweep_now(h, t); });
        return py_u64(n);
    });
}

PyObject* m_pack_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return one_id(self, args, kwargs, "O:pack_importance", "pack_id", [&](std::uint64_t id) {
        auto v = with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) { return e.pack_importance(id); });
        // None here means the engine had no value for the pack, which keeps it apart from an
        // importance of 0.0.
        return opt_f32(v);
    });
}

// ---- owners, listing, deletion ----

PyObject* m_list_owners(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        // with_engine returns the IDs first and the list is built afterwards, so the guard is not
        // held while Python allocates.
        return u64_list(with_engine(self, Mode::Shared, Gil::Hold, [](Engine& e) { return e.list_owners(); }));
    });
}

PyObject* m_owner_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
    return one_id(self, args, kwargs, "O:owner_exists", "owner", [&](std::uint64_t id) {
        return py_bool(with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) { return e.owner_exists(id); }));
    });
}

PyObject* m_delete_owner(PyObject* self, PyObject* args, PyObject* kwargs) {
    return one_id(self, args, kwargs, "O:delete_owner", "owner", [&](std::uint64_t id) {
        // Exclusive, with the interpreter lock released, so other Python threads can run during
        // the deletion. The result is the count the engine reports.
        return py_u64(with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { return e.delete_owner(id); }));
    });
}

PyObject* m_delete_pack(PyObject* self, PyObject* args, PyObject* kwargs) {
    return one_id(self, args, kwargs, "O:delete_pack", "pack_id", [&](std::uint64_t id) {
        // The callback returns nothing, so the method reports success as None; a failure arrives
        // as an exception.
        with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { e.delete_pack(id); });
        return py_none();
    });
}

PyObject* m_pack_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
    return one_id(self, args, kwargs, "O:pack_exists", "pack_id", [&](std::uint64_t id) {
        return py_bool(with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) { return e.pack_exists(id); }));
    });
}

PyObject* m_list_packs(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"owner", "fetch_text", nullptr};
        // The two start values differ on purpose: None is a valid owner, while null lets the check
        // below tell a missing fetch_text from one that was passed.
        PyObject *owner = Py_None, *fetch = nullptr;
        // What follows '$' can be given by keyword only, and the parser accepts '$' only after
        // '|'. That makes fetch_text optional to the parser, although the method requires it.
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "|O$O:list_packs", const_cast<char**>(kw), &owner, &fetch));
        // The argument parser has no required keyword-only arguments.
        if (!fetch) raise(PyExc_TypeError, "list_packs() missing required keyword-only argument: 'fetch_text'");
        std::optional<OwnerId> o = to_opt_u64(owner, "owner");
        // Only a real bool or a NumPy bool is taken: fetch_text=1 raises TypeError.
        bool fetch_text = to_bool(fetch, "fetch_text");
        // The rows are copied out under the guard; the dicts are built after it is dropped.
        std::vector<PackRow> rows = with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) { return e.list_packs(o); });
        // Reads the store through the handle cached in the object, as pack_text does, not through
        // the engine. The guard is already gone, so a text stored in the meantime can show up
        // beside an older row.
        const TextStore& texts = *as_engine(self)->texts;
        PyRef list = new_list(static_cast<Py_ssize_t>(rows.size()));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const PackRow& r = rows[i];
            // Without fetch_text the store is not asked at all. The dict has its "text" key either
            // way, so None can mean "not fetched" as well as "no text".
            std::optional<std::string> text = fetch_text ? texts.get(r.pack_id) : std::nullopt;
            // Each value is a new reference that the builder drops once the dict holds its own.
            // The order of the set calls is the key order Python sees.
            list_set(list.get(), static_cast<Py_ssize_t>(i),
                     DictBuilder()
                         .set("pack_id", py_u64(r.pack_id))
                         .set("owner", py_u64(r.owner))
                         .set("tier", py_u64(static_cast<std::uint8_t>(r.tier)))
                         .set("importance", py_f64(r.importance))
                         .set("text", text ? py_str(*text) : py_none())
                         .done());
        }
        return list;
    });
}

PyObject* m_list_packs_metadata(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"owner", nullptr};
        PyObject* owner = Py_None;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "|O:list_packs_metadata", const_cast<char**>(kw), &owner));
        std::optional<OwnerId> o = to_opt_u64(owner, "owner");
        std::vector<PackRow> rows = with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) { return e.list_packs(o); });
        // Four columns filled in step: index i is the same pack in each of them. A new column
        // needs its own push_back in the loop and its own entry in the dict.
        std::vector<std::uint64_t> ids, owners;
        std::vector<std::uint8_t> tiers;
        std::vector<float> importances;
        for (const PackRow& r : rows) {
            ids.push_back(r.pack_id);
            owners.push_back(r.owner);
            tiers.push_back(static_cast<std::uint8_t>(r.tier));
            importances.push_back(r.importance);
        }
        // The arrays copy the data, so the local vectors can go away on return. With no packs the
        // dict still holds four arrays, each of length 0.
        return DictBuilder()
            .set("pack_ids", new_u64_array(ids.data(), ids.size()))
            .set("owners", new_u64_array(owners.data(), owners.size()))
            .set("tiers", new_u8_array(tiers.data(), tiers.size()))
            .set("importances", new_f32_array(importances.data(), importances.size()))
            .done();
    });
}

// ---- links ----

PyObject* m_add_pack_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"pack_id_1", "pack_id_2", "edge_type", nullptr};
        PyObject *a, *c, *t;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:add_pack_edge", const_cast<char**>(kw), &a, &c, &t));
        PackId p1 = to_u64(a, "pack_id_1");
        PackId p2 = to_u64(c, "pack_id_2");
        // The number is turned into an EdgeType before the guard is requested, so a value refused
        // here costs no exclusive access. Negative numbers and floats already fail in to_u64.
        EdgeType type = pack_edge_type(to_u64(t, "edge_type"));
        with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { e.add_pack_edge(p1, p2, type); });
        return py_none();
    });
}

PyObject* m_add_pack_link(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"pack_id_1", "pack_id_2", nullptr};
        PyObject *a, *c;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO:add_pack_link", const_cast<char**>(kw), &a, &c));
        PackId p1 = to_u64(a, "pack_id_1");
        PackId p2 = to_u64(c, "pack_id_2");
        // The same engine call as add_pack_edge with the type fixed, so it equals
        // add_pack_edge(p1, p2, 1).
        with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { e.add_pack_edge(p1, p2, EdgeType::Follows); });
        return py_none();
    });
}

// The edge type is a template parameter because a method table entry is a plain function pointer
// and cannot carry a value. Each instantiation is a separate function; the table uses three: any
// type, Supports and Contradicts.
template <std::uint8_t Type>
PyObject* m_links_of(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The last branch catches whatever is neither of the first two, so a further instantiation
    // needs a branch of its own or its argument errors would name pack_contradicts. The names must
    // match those in the table.
    const char* format = Type == ANY_EDGE_TYPE                          ? "O:pack_links"
                         : Type == static_cast<std::uint8_t>(EdgeType::Supports) ? "O:pack_supports"
                                                                         : "O:pack_contradicts";
    return one_id(self, args, kwargs, format, "pack_id", [&](std::uint64_t id) {
        return u64_list(
            with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) { return e.pack_links_by_type(id, Type); }));
    });
}

PyObject* m_pack_links_by_type(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"pack_id", "edge_type", nullptr};
        PyObject *p, *t;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO:pack_links_by_type", const_cast<char**>(kw), &p, &t));
        PackId id = to_u64(p, "pack_id");
        // Stays a plain number, not an EdgeType, because the engine call takes one: pack_links
        // passes ANY_EDGE_TYPE through the same parameter.
        std::uint8_t type = pack_edge_type_filter(to_u64(t, "edge_type"));
        return u64_list(
            with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) { return e.pack_links_by_type(id, type); }));
    });
}

// ---- texts ----

PyObject* m_pack_text(PyObject* self, PyObject* args, PyObject* kwargs) {
    return one_id(self, args, kwargs, "O:pack_text", "pack_id", [&](std::uint64_t id) {
        // No guard: the cached text store is synchronised on its own.
        std::optional<std::string> text = as_engine(self)->texts->get(id);
        // Tests the optional, not the string: an empty text that is present comes back as '' and
        // not as None.
        return text ? py_str(*text) : py_none();
    });
}

PyObject* m_set_pack_text(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"pack_id", "text", nullptr};
        PyObject *p, *t;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO:set_pack_text", const_cast<char**>(kw), &p, &t));
        PackId id = to_u64(p, "pack_id");
        // An owned copy: a view would point into the str object, which must not be relied on once
        // the interpreter lock is released. A non-str or a lone surrogate fails here, before the
        // guard is taken.
        std::string text = to_str(t, "text");
        // The string is moved into the engine, so `text` is empty or unspecified afterwards.
        with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { e.set_pack_text(id, std::move(text)); });
        return py_none();
    });
}

PyObject* m_set_pack_texts(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"entries", nullptr};
        PyObject* entries;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_pack_texts", const_cast<char**>(kw), &entries));
        // Pairs stay in the caller's order, and a pack ID given twice is passed on twice; nothing
        // is merged here.
        std::vector<std::pair<PackId, std::string>> batch;
        batch.reserve(reserve_hint(sequence_length(entries, "entries")));
        for_each_item(entries, "entries", [&](PyObject* item, Py_ssize_t) {
            // Exactly two items, so a bare ID or a triple is refused. Both conversions below label
            // their errors 'entries', as the items have no keyword names of their own.
            expect_tuple(item, 2, "entries");
            batch.emplace_back(to_u64(PyTuple_GET_ITEM(item, 0), "entries"), to_str(PyTuple_GET_ITEM(item, 1), "entries"));
        });
        // Reached only when the whole sequence has been converted, so one bad entry means that
        // none of the batch reaches the engine. The batch goes over in a single call under one
        // guard hold.
        with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { e.set_pack_texts(std::move(batch)); });
        return py_none();
    });
}

// For functions that take (self, args, kwargs). The flags must match the function's parameters,
// since Python picks the calling form from them; two-parameter functions use METH_NOARGS instead.
constexpr int KW = METH_VARARGS | METH_KEYWORDS;

}  // namespace

// The method table for the engine type, outside the unnamed namespace so that other sources can
// refer to it. Python splits each docstring at the "--" line: the part before it becomes the
// signature shown by inspect and help, the rest the text. That signature is not checked against
// the parser formats, so names, order and defaults must be kept equal by hand. The all-null entry
// marks the end; new methods go before it.
PyMethodDef engine_cell_methods[] = {
    // cell-level API
    {"mem_write", kw_method(m_mem_write), KW,
     "mem_write($self, owner, layer, key, value, salience, parent_cell_id)\n--\n\n"
     "Write one key/value cell (parent_cell_id None for no causal parent). Returns the cell ID.\n\n"
     "ValueError, with nothing written, for a NaN or an infinity in the key, the value (stored in\n"
     "4-bit groups) or the salience, and for a key header that storage would change."},
    {"mem_write_batch", kw_method(m_mem_write_batch), KW,
     "mem_write_batch($self, requests)\n--\n\n"
     "Write many cells, given as (owner, layer, key, value, salience, parent) tuples, with one fsync.\n"
     "Returns the cell IDs in input order."},
    {"mem_read", kw_method(m_mem_read), KW,
     "mem_read($self, query_key, k, owner)\n--\n\n"
     "The top-k cells for the query key as ReadResult objects (owner None: any owner). Promotes the\n"
     "hits into the hot-key cache, hence the exclusive guard."},
    {"mem_read_tokens", kw_method(m_mem_read_tokens), KW,
     "mem_read_tokens($self, query_tokens, k, owner)\n--\n\n"
     "mem_read with the per-token encoding of a 2-D float32 (n_tokens, dim) query."},
    {"cell_importance", kw_method(m_cell_importance), KW,
     "cell_importance($self, cell_id)\n--\n\nThe cell's importance, or None without a governance entry."},
    {"cell_tier", kw_method(m_cell_tier), KW,
     "cell_tier($self, cell_id)\n--\n\nThe cell's tier (0 Draft, 1 Validated, 2 Core), or None."},
    {"cell_count", m_cell_count, METH_NOARGS, "cell_count($self)\n--\n\nTotal number of cells in storage."},
    {"trace_ancestors", kw_method(m_trace_ancestors), KW,
     "trace_ancestors($self, cell_id)\n--\n\nTransitive ancestors of the cell along causal edges."},
    {"has_vamana", m_has_vamana, METH_NOARGS, "has_vamana($self)\n--\n\nWhether the Vamana index is active."},
    // governance
    {"advance_days", kw_method(m_advance_days), KW,
     "advance_days($self, days)\n--\n\nDecay importance as if `days` days had passed."},
    {"evict_draft_packs", kw_method(m_evict_draft_packs), KW,
     "evict_draft_packs($self, importance_threshold, owner=None)\n--\n\n"
     "Delete Draft packs whose importance is below the threshold. Returns the number evicted."},
    {"sweep_now", kw_method(m_sweep_now), KW,
     "sweep_now($self, hours=0.0, eviction_threshold=15.0)\n--\n\n"
     "Advance decay by `hours` (when above 0), then evict Draft packs below eviction_threshold.\n"
     "Returns the number evicted."},
    {"pack_importance", kw_method(m_pack_importance), KW,
     "pack_importance($self, pack_id)\n--\n\nThe pack's importance, or None without a governance entry."},
    // owners, listing, deletion
    {"list_owners", m_list_owners, METH_NOARGS,
     "list_owners($self)\n--\n\nOwner IDs with at least one pack, ascending."},
    {"owner_exists", kw_method(m_owner_exists), KW,
     "owner_exists($self, owner)\n--\n\nWhether the owner has at least one pack."},
    {"delete_owner", kw_method(m_delete_owner), KW,
     "delete_owner($self, owner)\n--\n\nDelete every pack of the owner, all tiers. Returns the number deleted."},
    {"add_pack_edge", kw_method(m_add_pack_edge), KW,
     "add_pack_edge($self, pack_id_1, pack_id_2, edge_type)\n--\n\n"
     "Link two packs by a typed edge: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports."},
    {"add_pack_link", kw_method(m_add_pack_link), KW,
     "add_pack_link($self, pack_id_1, pack_id_2)\n--\n\nLink two packs by a Follows edge."},
    {"pack_links", kw_method(m_links_of<ANY_EDGE_TYPE>), KW,
     "pack_links($self, pack_id)\n--\n\nPacks linked to this one by an edge of any type."},
    {"pack_links_by_type", kw_method(m_pack_links_by_type), KW,
     "pack_links_by_type($self, pack_id, edge_type)\n--\n\nPacks linked to this one by edges of one type."},
    {"pack_supports", kw_method(m_links_of<static_cast<std::uint8_t>(EdgeType::Supports)>), KW,
     "pack_supports($self, pack_id)\n--\n\nPacks linked to this one by Supports edges."},
    {"pack_contradicts", kw_method(m_links_of<static_cast<std::uint8_t>(EdgeType::Contradicts)>), KW,
     "pack_contradicts($self, pack_id)\n--\n\nPacks linked to this one by Contradicts edges."},
    {"list_packs", kw_method(m_list_packs), KW,
     "list_packs($self, owner=None, *, fetch_text)\n--\n\n"
     "Packs as dicts (pack_id, owner, tier, importance, text), importance descending."},
    {"list_packs_metadata", kw_method(m_list_packs_metadata), KW,
     "list_packs_metadata($self, owner=None)\n--\n\n"
     "Pack listing as four aligned NumPy arrays: pack_ids, owners (uint64), tiers (uint8),\n"
     "importances (float32), importance descending."},
    // texts
    {"pack_text", kw_method(m_pack_text), KW,
     "pack_text($self, pack_id)\n--\n\nThe pack's text, or None. Takes no engine guard."},
    {"set_pack_text", kw_method(m_set_pack_text), KW,
     "set_pack_text($self, pack_id, text)\n--\n\nStore the text of an existing pack (one fsync)."},
    {"set_pack_texts", kw_method(m_set_pack_texts), KW,
     "set_pack_texts($self, entries)\n--\n\nStore many (pack_id, text) pairs with one fsync."},
    {"pack_exists", kw_method(m_pack_exists), KW,
     "pack_exists($self, pack_id)\n--\n\nWhether the pack exists and has not been deleted."},
    {"delete_pack", kw_method(m_delete_pack), KW,
     "delete_pack($self, pack_id)\n--\n\nDelete the pack for good."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kvl::py
