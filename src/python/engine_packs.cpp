// Engine methods of the pack API: pack writes (single, from a token matrix, batched, auto-linked),
// view keys, and pack reads (top-k with confirmed mode, batched, multi-layer fused,
// trace-boosted, by id, and find_packs, which loads no layer and changes nothing).
//
// Every body follows the same order: borrow, convert everything, then one engine call under the
// guard, then build the result after the guard is dropped. Heavy calls release the interpreter
// lock around the guarded call; nothing inside touches Python. Single pack writes (not the
// auto-linked one, whose read, write and links stay one exclusive step) go through the engine's
// commit queue instead of the exclusive guard, so that the writes of many threads share a sync;
// a batch takes the same phases on its own (write_batch_beside_readers), so that reads go on
// while it is synced and linked.
// Pack writes lend the engine the payload arrays' memory (when contiguous and aligned; and the
// token matrix's, when C-contiguous and aligned) instead of copying it, holding a reference to
// each array until the call returns; every other array is copied. Keys, queries and saliences
// the engine could not use as given (a NaN, an infinity, a header storage would change) are
// refused here with ValueError, before anything is touched; payload values the precision
// cannot store are refused by the engine before the write takes an id.
#include "python/engine_object.hpp"
#include "python/pack_convert.hpp"

namespace kvl::py {

namespace {

// An int, but not a sequence that happens to define __index__ (a NumPy array).
bool is_scalar_int(PyObject* obj) { return is_int(obj) && !PySequence_Check(obj); }

// Tests the items in order and stops at the first that fails pred. An empty sequence passes, so
// callers must compare the length themselves. The batch read uses it to choose between argument
// forms before it converts a value.
template <typename Pred>
bool all_items(PyObject* seq, Pred&& pred) {
    Py_ssize_t n = PySequence_Size(seq);
    // A negative size means that Python has already set an exception; PyErrorSet passes that one
    // on instead of raising a new one.
    if (n < 0) throw PyErrorSet{};
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PySequence_GetItem returns a new reference, which the PyRef releases at the end of each
        // round, also when pred throws.
        PyRef item = checked(PySequence_GetItem(seq, i));
        if (!pred(item.get())) return false;
    }
    return true;
}

// The lengths passed in are signed Py_ssize_t values or sizes; a negative one would print as a
// huge number, so callers pass lengths that were obtained without error.
std::string dec(std::uint64_t v) { return std::to_string(v); }

// `keep` receives a reference to every payload array the write lends (see to_lent_layer_payloads).
PackWrite to_pack_write(PyObject* owner, PyObject* key, PyObject* payloads, PyObject* salience, PyObject* text,
                        std::vector<PyRef>& keep) {
    // Shared by the single, batch and auto-link writes, so the same input is refused in the same
    // words by them. salience_mode is left at its default; m_mem_write_pack alone sets it
    // afterwards.
    PackWrite w;
    w.owner = to_u64(owner, "owner");
    w.retrieval_key = to_f32_vec(key, "retrieval_key");
    // Keys to be stored go through stored_key_problem, while queries go through query_problem: a
    // stored key must also survive being written and read back. The check comes before the
    // payloads, so a bad key is reported ahead of a bad layer.
    refuse_argument(stored_key_problem(w.retrieval_key), "retrieval_key");
    // The payloads may point straight into the caller's arrays. The references in keep hold those
    // arrays alive, so keep must outlive the engine call that consumes the returned PackWrite.
    w.layer_payloads = to_lent_layer_payloads(payloads, "layer_payloads", keep);
    w.salience = to_finite_f32(salience, "salience");
    w.text = to_opt_str(text, "text");
    return w;
}

// Keeps the order of ids, which for a batch matches the order of the input packs. An empty vector
// gives an empty list.
PyRef id_list(const std::vector<std::uint64_t>& ids) {
    PyRef list = new_list(static_cast<Py_ssize_t>(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) list_set(list.get(), static_cast<Py_ssize_t>(i), py_u64(ids[i]));
    return list;
}

PyObject* m_mem_write_pack(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"owner", "retrieval_key", "layer_payloads", "salience", "text", "salience_mode",
                                   nullptr};
        // The four required arguments are filled by the parser or the call fails. The two optional
        // ones start as None, so leaving them out and passing None mean the same.
        PyObject *owner, *key, *payloads, *salience, *text = Py_None, *mode = Py_None;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OO:mem_write_pack", const_cast<char**>(kw), &owner,
                                           &key, &payloads, &salience, &text, &mode));
        // Declared outside the section that runs without the interpreter lock, because destroying
        // the references changes Python reference counts. They are dropped when the body ends,
        // after the write has returned and the lock is held again.
        std::vector<PyRef> keep;
        PackWrite w = to_pack_write(owner, key, payloads, salience, text, keep);
        w.salience_mode = to_salience_mode(mode, "salience_mode");
        GuardedEngine& g = *as_engine(self)->guarded;
        // mem_write_pack_grouped gets the GuardedEngine rather than an Engine because it arranges
        // its own locking through the commit queue. Wrapping it in with_engine would hold the
        // guard while the write waits for the others in its group.
        PackId id = without_gil([&] { return mem_write_pack_grouped(g, std::move(w)); });
        return py_u64(id);
    });
}

PyObject* m_mem_write_pack_tokens(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"owner", "token_matrix", "layer_payloads", "salience", "text", "salience_mode",
                                   nullptr};
        PyObject *owner, *matrix, *payloads, *salience, *text = Py_None, *mode = Py_None;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OO:mem_write_pack_tokens", const_cast<char**>(kw),
                                           &owner, &matrix, &payloads, &salience, &text, &mode));
        OwnerId o = to_u64(owner, "owner");
        // m stays in scope until the write returns, since the key is encoded from m.data inside
        // the section below, where Python can no longer be asked for the data.
        MatrixView m = f32_matrix_view(matrix, "token_matrix");
        // The shape and values are checked while an exception can still be raised directly, before
        // the payloads are lent. The stored flag asks for the stricter rules for a key that will
        // be written, not just compared.
        refuse_argument(token_matrix_problem(m.data, m.rows, m.cols, /*stored=*/true), "token_matrix");
        std::vector<PyRef> keep;
        std::vector<LayerPayload> layers = to_lent_layer_payloads(payloads, "layer_payloads", keep);
        float s = to_finite_f32(salience, "salience");
        std::optional<std::string> t = to_opt_str(text, "text");
        SalienceMode sm = to_salience_mode(mode, "salience_mode");
        GuardedEngine& g = *as_engine(self)->guarded;
        // The matrix becomes a key of a 64-float header followed by its rows, so a matrix of 3
        // rows and 4 columns gives 64 + 3 * 4 = 76 floats. Encoding runs without the interpreter
        // lock, so a large matrix does not hold up other Python threads.
        PackId id = without_gil([&] {
            // The key is built before the write queues: no lock is needed for it.
            return mem_write_pack_grouped(
                g, pack_write_from_tokens(o, m.data, m.rows, m.cols, std::move(layers), s, std::move(t), sm));
        });
        return py_u64(id);
    });
}

PyObject* m_mem_write_batch_packs(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"packs", nullptr};
        PyObject* packs;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:mem_write_batch_packs", const_cast<char**>(kw), &packs));
        std::vector<PackWrite> writes;
        // One vector collects the payload references of the whole batch. It must live until the
        // batch is written, because a layer of the first pack may still be read while the last is
        // being stored.
        std::vector<PyRef> keep;
        // The reservation saves reallocations and has no effect on the result; the loop below
        // decides how many writes there are.
        writes.reserve(reserve_hint(sequence_length(packs, "packs")));
        for_each_item(packs, "packs", [&](PyObject* item, Py_ssize_t) {
            // PyTuple_GET_ITEM does no checking of its own, so the type and the length of five
            // must be established before the items are taken. The items are borrowed from the
            // tuple, which stays alive during the callback.
            expect_tuple(item, 5, "packs");
            // Nothing reaches the engine until the whole list is converted. If the third of five
            // packs has a NaN in its key, the first two are dropped with writes and no id is
            // taken.
            writes.push_back(to_pack_write(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1),
                                           PyTuple_GET_ITEM(item, 2), PyTuple_GET_ITEM(item, 3),
                                           PyTuple_GET_ITEM(item, 4), keep));
        });
        // An empty batch returns here without touching the guard or the disk. A closed engine has
        // been refused already by the borrow.
        if (writes.empty()) return new_list(0);
        GuardedEngine& g = *as_engine(self)->guarded;
        std::vector<PackId> ids;
        {
            // The inner block gives the interpreter lock back before id_list creates Python
            // objects; ids is declared outside so that it survives the block.
            ReleaseGil nogil;
            ids = write_batch_beside_readers(g, std::move(writes));
        }
        return id_list(ids);
    });
}

PyObject* m_mem_write_pack_with_auto_link(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"owner", "retrieval_key", "layer_payloads", "salience", "auto_link_threshold",
                                   "text", nullptr};
        // auto_link_threshold comes before text here, whereas text is the fifth argument of
        // mem_write_pack. The names, the format and the pointers passed to the parser must stay in
        // the same order, or values land in the wrong variable without an error.
        PyObject *owner, *key, *payloads, *salience, *threshold = Py_None, *text = Py_None;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OO:mem_write_pack_with_auto_link",
                                           const_cast<char**>(kw), &owner, &key, &payloads, &salience, &threshold,
                                           &text));
        std::vector<PyRef> keep;
        PackWrite w = to_pack_write(owner, key, payloads, salience, text, keep);
        // Omitting the threshold and passing None both select the default. An explicit 0 is a
        // value of its own and is kept, because value_or looks at presence and not at the number.
        float th = to_opt_f32(threshold, "auto_link_threshold").value_or(DEFAULT_AUTO_LINK_THRESHOLD);
        // The lambda moves w into the engine, so it may run just once; with_engine calls it a
        // single time in either mode.
        AutoLinkResult r = with_engine(self, Mode::Exclusive, Gil::Release,
                                       [&](Engine& e) { return e.mem_write_pack_with_auto_link(std::move(w), th); });
        // linked_pack_ids is a list even when nothing scored high enough, in which case it is
        // empty.
        return DictBuilder().set("pack_id", py_u64(r.pack_id)).set("linked_pack_ids", id_list(r.linked)).done();
    });
}

PyObject* m_add_view_keys(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"pack_id", "view_keys", nullptr};
        PyObject *pack, *keys;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO:add_view_keys", const_cast<char**>(kw), &pack, &keys));
        PackId id = to_u64(pack, "pack_id");
        // The same check as for a pack's main key is applied to each view key during conversion.
        // One bad key therefore fails the call before the engine is asked to add the good ones.
        std::vector<std::vector<float>> views = to_f32_vec_list(keys, "view_keys", stored_key_problem);
        // Adding keys changes the engine, so it takes the exclusive mode. views is captured by
        // reference, which works because with_engine runs the lambda before it returns.
        std::size_t n = with_engine(self, Mode::Exclusive, Gil::Release,
                                    [&](Engine& e) { return e.add_view_keys(id, views); });
        return py_u64(n);
    });
}

PyObject* m_view_count(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"pack_id", nullptr};
        PyObject* pack;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:view_count", const_cast<char**>(kw), &pack));
        PackId id = to_u64(pack, "pack_id");
        // The exclusive mode waits for running reads as well as writes, and Gil::Hold keeps the
        // interpreter lock during that wait. Other Python threads stand still until the count is
        // returned.
        std::size_t n = with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) { return e.view_count(id); });
        return py_u64(n);
    });
}

PyObject* m_mem_read_pack(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"query_key", "k", "owner", "mode", "timeout_ms", nullptr};
        // mode starts as null and not as None: an omitted mode becomes "unconfirmed", while an
        // explicit None is handed to str_view. The $ in the format makes mode and timeout_ms
        // keyword-only, so a fourth positional argument is an error.
        PyObject *query, *k, *owner = Py_None, *mode = nullptr, *timeout = Py_None;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O$OO:mem_read_pack", const_cast<char**>(kw), &query, &k,
                                           &owner, &mode, &timeout));
        std::size_t n = to_u64(k, "k");
        std::optional<OwnerId> o = to_opt_u64(owner, "owner");
        // The view points into the Python str, which the call's arguments keep alive. It is used
        // just for the comparisons and the message below, while the interpreter lock is held.
        std::string_view m = mode ? str_view(mode, "mode") : std::string_view("unconfirmed");
        std::optional<std::uint64_t> timeout_ms = to_opt_u64(timeout, "timeout_ms");
        bool confirmed = false;
        if (m == "confirmed") {
            // This tests whether a timeout was given, not its size, so timeout_ms=0 is accepted.
            // In unconfirmed mode a timeout is converted, and so must be valid, but is otherwise
            // unused.
            if (!timeout_ms)
                raise(PyExc_ValueError,
                      "mode='confirmed' requires timeout_ms (a confirmed read without a deadline can hang "
                      "indefinitely)");
            confirmed = true;
        } else if (m != "unconfirmed") {
            raise(PyExc_ValueError,
                  "unknown mode " + quote_escaped(m) + ": expected 'unconfirmed' or 'confirmed'");
        }
        // The query is converted after the mode checks, so a call with both a bad mode and a bad
        // query reports the mode, and a large query is not copied for a call that fails anyway.
        std::vector<float> q = to_f32_vec(query, "query_key");
        refuse_argument(query_problem(q), "query_key");

        std::vector<PackReadResult> r;
        if (confirmed) {
            // The engine reads under the guard and waits for durability after dropping it.
            ReleaseGil nogil;
            // This takes the GuardedEngine because it has to drop the guard before it waits.
            // Called from within with_engine, it would keep the guard for the whole wait, up to
            // timeout_ms, and block the writes it is waiting for.
            r = read_pack_confirmed(*as_engine(self)->guarded, q, n, o, *timeout_ms);
        } else {
            // The shared mode lets several reads run at once and holds off the exclusive calls
            // until they finish. The query is the local copy, so later changes to the caller's
            // array have no effect.
            r = with_engine(self, Mode::Shared, Gil::Release, [&](Engine& e) { return e.mem_read_pack(q, n, o); });
        }
        return pack_result_list(r);
    });
}

// Reads many queries in one engine call. k and owner may each be one value for the whole batch or
// a list with one value per query; both forms are expanded to vectors as long as the queries,
// which are then zipped together.
PyObject* m_mem_read_pack_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"queries", "k", "owner", nullptr};
        PyObject *queries, *k, *owner;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:mem_read_pack_batch", const_cast<char**>(kw), &queries,
                                           &k, &owner));
        std::vector<std::vector<float>> qs = to_f32_vec_list(queries, "queries", query_problem);
        // Saved now because the query vectors are moved out below, and because it is the length
        // that k and owner are measured against.
        const std::size_t count = qs.size();

        std::vector<std::uint64_t> ks;
        // A single int is tried first and repeated. With three queries, k=5 becomes {5, 5, 5} and
        // k=[5, 1, 2] is used as given, while k=[5, 1] raises "k list length 2 does not match
        // queries length 3". A NumPy array is a sequence, so it does not count as a single int.
        if (is_scalar_int(k)) {
            ks.assign(count, to_u64(k, "k"));
        } else if (is_non_str_sequence(k) && all_items(k, is_scalar_int)) {
            Py_ssize_t len = sequence_length(k, "k");
            if (static_cast<std::size_t>(len) != count)
                raise(PyExc_ValueError,
                      "k list length " + dec(len) + " does not match queries length " + dec(count));
            // The items are known to be ints at this point, so an error from to_u64 is about the
            // value and not the type. A list holding something else has gone to the last branch,
            // which names the accepted forms.
            for_each_item(k, "k", [&](PyObject* item, Py_ssize_t) { ks.push_back(to_u64(item, "k")); });
        } else {
            raise(PyExc_ValueError, "k must be an int or a list[int]");
        }

        std::vector<std::optional<OwnerId>> owners;
        // None stands for no owner filter, and is repeated for each query as an empty optional.
        if (owner == Py_None) {
            owners.assign(count, std::nullopt);
        } else if (is_scalar_int(owner)) {
            // A single owner applies to the whole batch: with three queries, owner=7 gives three
            // filters on 7.
            owners.assign(count, to_u64(owner, "owner"));
        } else if (is_non_str_sequence(owner) &&
                   all_items(owner, [](PyObject* o) { return o == Py_None || is_scalar_int(o); })) {
            Py_ssize_t len = sequence_length(owner, "owner");
            if (static_cast<std::size_t>(len) != count)
                raise(PyExc_ValueError,
                      "owner list length " + dec(len) + " does not match queries length " + dec(count));
            // None is allowed inside the list too. owner=[7, None] limits the first query to owner
            // 7 and lets the second search every owner.
            for_each_item(owner, "owner", [&](PyObject* item, Py_ssize_t) { owners.push_back(to_opt_u64(item, "owner")); });
        } else {
            raise(PyExc_ValueError, "owner must be int | None | list[int | None]");
        }

        // One guard acquisition for the whole batch; the first error drops everything.
        std::vector<Engine::BatchQuery> batch(count);
        // ks and owners were brought to count entries above, by assign or by the length check, so
        // one index serves all three. The queries are moved to avoid a second copy, which leaves
        // qs holding nothing useful afterwards.
        for (std::size_t i = 0; i < count; ++i) batch[i] = {std::move(qs[i]), ks[i], owners[i]};
        std::vector<std::vector<PackReadResult>> all = with_engine(
            self, Mode::Shared, Gil::Release, [&](Engine& e) { return e.mem_read_pack_batch(batch); });
        // The outer list is built after the guard is dropped, with one inner list per entry of
        // all, so a query that matched nothing shows up as an empty list instead of shifting the
        // results after it.
        PyRef list = new_list(static_cast<Py_ssize_t>(all.size()));
        for (std::size_t i = 0; i < all.size(); ++i)
            list_set(list.get(), static_cast<Py_ssize_t>(i), pack_result_list(all[i]));
        return list;
    });
}

// Sends several query keys through one engine call and returns a single fused list, in contrast to
// the batch read, which returns one list per query. The same k and owner apply to the whole call.
PyObject* m_mem_read_multi_layer(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"query_keys", "k", "owner", "rrf_k", nullptr};
        PyObject *queries, *k, *owner = Py_None, *rrf = nullptr;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:mem_read_multi_layer", const_cast<char**>(kw), &queries,
                                           &k, &owner, &rrf));
        std::vector<std::vector<float>> qs = to_f32_vec_list(queries, "query_keys", query_problem);
        std::size_t n = to_u64(k, "k");
        std::optional<OwnerId> o = to_opt_u64(owner, "owner");
        // Standard Reciprocal Rank Fusion adds 1 / (rrf_k + rank) for each list a result appears
        // in. With 60, ranks 1 and 2 give 1/61 and 1/62, so appearing in several lists counts for
        // more than a slightly better rank in one.
        std::uint32_t rrf_k = rrf ? to_u32(rrf, "rrf_k") : 60;
        std::vector<FusedPackResult> fused = with_engine(self, Mode::Shared, Gil::Release, [&](Engine& e) {
            return e.mem_read_multi_layer(qs, n, o, rrf_k);
        });
        PyRef list = new_list(static_cast<Py_ssize_t>(fused.size()));
        // The pointer tells pack_result_dict to include the fused score; the other reads pass
        // none. It points into fused, which stays unchanged for the whole loop.
        for (std::size_t i = 0; i < fused.size(); ++i)
            list_set(list.get(), static_cast<Py_ssize_t>(i), pack_result_dict(fused[i].result, &fused[i].rrf_score));
        return list;
    });
}

// One body serves two Python methods. Follow is fixed at compile time and selects the method name
// in parser errors and the engine call; the arguments and checks are the same for both, so a
// change here affects both methods.
template <bool Follow>
PyObject* m_trace_boost(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"query_key", "k", "owner", "boost_factor", nullptr};
        // Unlike in mem_read_pack, owner has no default: the caller must pass it, though None is
        // accepted and means every owner.
        PyObject *query, *k, *owner, *boost;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs,
                                           Follow ? "OOOO:mem_read_pack_with_trace_boost_and_follow"
                                                  : "OOOO:mem_read_pack_with_trace_boost",
                                           const_cast<char**>(kw), &query, &k, &owner, &boost));
        std::vector<float> q = to_f32_vec(query, "query_key");
        refuse_argument(query_problem(q), "query_key");
        std::size_t n = to_u64(k, "k");
        std::optional<OwnerId> o = to_opt_u64(owner, "owner");
        float f = to_f32(boost, "boost_factor");
        // The boost is applied inside the engine, under the shared guard, so the links it counts
        // cannot be changed by an exclusive call halfway through the ranking.
        std::vector<PackReadResult> r = with_engine(self, Mode::Shared, Gil::Release, [&](Engine& e) {
            return Follow ? e.mem_read_pack_with_trace_boost_and_follow(q, n, o, f)
                          : e.mem_read_pack_with_trace_boost(q, n, o, f);
        });
        return pack_result_list(r);
    });
}

PyObject* m_load_pack_by_id(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"pack_id", nullptr};
        PyObject* pack;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:load_pack_by_id", const_cast<char**>(kw), &pack));
        PackId id = to_u64(pack, "pack_id");
        // Loading by id takes the exclusive mode, unlike the top-k reads, so it waits for running
        // reads to finish and holds up new ones until the layers are loaded.
        PackReadResult r = with_engine(self, Mode::Exclusive, Gil::Release,
                                       [&](Engine& e) { return e.load_pack_by_id(id); });
        return pack_result_dict(r);
    });
}

// Checks a request in two steps. What can be judged from the ranges alone is refused before the
// guard is taken; whether a range fits its payload depends on the pack and is left to the engine.
PyObject* m_load_pack_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"pack_id", "ranges", "dtype", nullptr};
        PyObject *pack, *ranges, *dtype = nullptr;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:load_pack_rows", const_cast<char**>(kw), &pack,
                                           &ranges, &dtype));
        PackId id = to_u64(pack, "pack_id");
        CutRequest req = to_cut_request(ranges, "ranges");
        // dtype is null when omitted, so to_cut_type has to accept a null pointer and supply the
        // default. The type is stored in the request because it affects both the loading and the
        // array built at the end.
        req.type = to_cut_type(dtype, "dtype");
        if (auto problem = cut_request_problem(req)) raise(PyExc_ValueError, "argument 'ranges': " + *problem);
        // The optional lets the result be assigned inside the try block and used after it. It is
        // set whenever the last line is reached, since both paths through the catch block throw.
        std::optional<PackRowsResult> r;
        try {
            // When the engine throws, unwinding drops the guard first and then takes the
            // interpreter lock back. The catch block therefore runs with that lock held, which
            // raise needs in order to set a Python exception.
            r = with_engine(self, Mode::Exclusive, Gil::Release,
                            [&](Engine& e) { return e.load_pack_rows(id, req); });
        } catch (const Error& e) {
            // The bare throw passes other errors on unchanged for call_boundary to handle.
            // Throwing e by value instead would cut a derived exception down to Error.
            if (e.kind() != ErrorKind::PackNotFound) throw;
            // A missing pack is turned into a plain KeyError here, while m_load_pack_by_id leaves
            // the same case to call_boundary.
            raise(PyExc_KeyError, e.display());
        }
        return pack_rows_dict(*r, req.type);
    });
}

// Answers which packs match without returning their layers, so a caller can choose from the ids,
// scores and texts before paying for a load.
PyObject* m_find_packs(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"query_key", "k", "owner", nullptr};
        PyObject *query, *k, *owner = Py_None;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:find_packs", const_cast<char**>(kw), &query, &k,
                                           &owner));
        std::size_t n = to_u64(k, "k");
        std::optional<OwnerId> o = to_opt_u64(owner, "owner");
        std::vector<float> q = to_f32_vec(query, "query_key");
        refuse_argument(query_problem(q), "query_key");
        // Works in the shared mode, beside other reads. The matches come back by value and are
        // turned into dicts after the guard is dropped, so a pack may have changed or gone by the
        // time the caller loads it.
        std::vector<PackMatch> found =
            with_engine(self, Mode::Shared, Gil::Release, [&](Engine& e) { return e.find_packs(q, n, o); });
        PyRef list = new_list(static_cast<Py_ssize_t>(found.size()));
        for (std::size_t i = 0; i < found.size(); ++i) {
            const PackMatch& m = found[i];
            // The tier is an enum and is sent as its number. A pack without text gives None, which
            // differs from a pack stored with an empty string.
            list_set(list.get(), static_cast<Py_ssize_t>(i),
                     DictBuilder()
                         .set("pack_id", py_u64(m.pack_id))
                         .set("owner", py_u64(m.owner))
                         .set("score", py_f64(m.score))
                         .set("weighted_score", py_f64(m.weighted_score))
                         .set("tier", py_u64(static_cast<std::uint8_t>(m.tier)))
                         .set("text", m.text ? py_str(*m.text) : py_none())
                         .set("matched_cell", py_u64(m.matched_cell))
                         .done());
        }
        return list;
    });
}

// Takes the shared mode because exporting changes nothing. The whole image is built in memory
// under the guard and copied into a bytes object afterwards, so a large pack briefly needs its
// size twice.
PyObject* m_export_pack(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"pack_id", nullptr};
        PyObject* pack;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:export_pack", const_cast<char**>(kw), &pack));
        PackId id = to_u64(pack, "pack_id");
        std::vector<std::byte> image =
            with_engine(self, Mode::Shared, Gil::Release, [&](Engine& e) { return e.export_pack(id); });
        return py_bytes(image);
    });
}

PyObject* m_import_pack(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"data", "owner", nullptr};
        PyObject *data, *owner = Py_None;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:import_pack", const_cast<char**>(kw), &data, &owner));
        // The data is copied into a vector before the interpreter lock is released. A bytearray
        // could otherwise be changed by another Python thread while the engine is still reading
        // it.
        std::vector<std::byte> image = to_byte_vec(data, "data");
        // An empty optional leaves the choice to the engine, which then keeps the owner recorded
        // in the image. Owner 0 is a real owner and is not treated as missing.
        std::optional<OwnerId> o = to_opt_u64(owner, "owner");
        // The import adds a pack, so it takes the exclusive mode instead of the commit queue that
        // single writes use. The id returned is new and has no relation to the one the pack had
        // when exported.
        PackId id = with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { return e.import_pack(image, o); });
        return py_u64(id);
    });
}

PyObject* m_pack_count(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        // Holding the interpreter lock avoids the cost of releasing and retaking it for a short
        // call. The count may be out of date as soon as the guard is dropped, so it cannot be used
        // to predict the next id.
        std::size_t n = with_engine(self, Mode::Shared, Gil::Hold, [](Engine& e) { return e.pack_count(); });
        return py_u64(n);
    });
}

}  // namespace

// Each entry must match its function: those with keyword arguments go through kw_method with both
// flags, and m_pack_count, which takes no arguments, is stored directly. The defaults shown in the
// signatures are text only, so a change such as another rrf_k default has to be made in the
// function as well. The null entry ends the table and must stay last.
PyMethodDef engine_pack_methods[] = {
    {"mem_write_pack", kw_method(m_mem_write_pack), METH_VARARGS | METH_KEYWORDS,
     "mem_write_pack($self, owner, retrieval_key, layer_payloads, salience, text=None, salience_mode=None)\n--\n\n"
     "Store one prompt's KV cache as a pack, atomically and durably: on return it is on disk.\n\n"
     "owner: int, 0..2**64-1 (the tenant; reads may filter by it).\n"
     "retrieval_key: 1-D float32 array. A per-token key (keelvault.per_token_key(rows): a 64-float\n"
     "  header, ENCODING_SENTINEL at index 0 and the token dimension at index 33, then the\n"
     "  (n_tokens, dim) rows row-major) or a plain vector of any length. A read compares its query\n"
     "  only with keys of the same form and dimension.\n"
     "layer_payloads: list of (layer_idx: int 0..65534, values: float32 array of any shape), one\n"
     "  per layer, stored flat in memory order; read in place during the call (not copied; one that\n"
     "  is not contiguous, or misaligned, is copied), so no other thread may change them before it\n"
     "  returns.\n"
     "salience: float, finite: the pack's starting importance is min(clamp(salience, 0, 100) + 5,\n"
     "  100); reads raise it, time lowers it.\n"
     "text: str or None, kept with the pack (pack_text, list_packs).\n"
     "salience_mode: None, \"none\" or \"explicit\" keep `salience`; \"l2\" and \"max\" derive it from the\n"
     "  key's token values.\n\n"
     "Returns the new pack id (int; ids increase and are never reused).\n\n"
     "Errors, with nothing written and no id taken: BadValueError (a ValueError) for a NaN or an\n"
     "infinity in the key, the matrix or the salience, a key header that 4-bit storage would read\n"
     "back as another key (keep slots other than 0 and 33 at 0), or a payload value the value\n"
     "precision cannot store (\"value {x} at index {i} of layer {layer} is ...\": NaN or infinity in\n"
     "4-bit groups or with require_finite, beyond +-65504 in f16; .layer, .index, .value, .reason);\n"
     "CapacityError for a pack the byte budget cannot make room for; DirectoryLockedError when\n"
     "another writer holds the directory; StorageError when the write fails."},
    {"mem_write_pack_tokens", kw_method(m_mem_write_pack_tokens), METH_VARARGS | METH_KEYWORDS,
     "mem_write_pack_tokens($self, owner, token_matrix, layer_payloads, salience, text=None, salience_mode=None)\n--\n\n"
     "Store a pack keyed by the per-token encoding of token_matrix (the key mem_write_pack would\n"
     "take from keelvault.per_token_key(token_matrix)), encoded by the engine in one allocation.\n\n"
     "owner: int, 0..2**64-1.\n"
     "token_matrix: 2-D float32 array (n_tokens, dim), at least one row and one column.\n"
     "layer_payloads: list of (layer_idx: int 0..65534, values: float32 array of any shape), one\n"
     "  per layer, stored flat in memory order; read in place during the call (not copied; one that\n"
     "  is not contiguous, or misaligned, is copied), so no other thread may change them before it\n"
     "  returns.\n"
     "salience: float, finite: the pack's starting importance is min(clamp(salience, 0, 100) + 5,\n"
     "  100); reads raise it, time lowers it.\n"
     "text: str or None, kept with the pack (pack_text, list_packs).\n"
     "salience_mode: None, \"none\" or \"explicit\" keep `salience`; \"l2\" and \"max\" derive it from the\n"
     "  key's token values.\n\n"
     "Returns the new pack id (int).\n\n"
     "Errors, with nothing written and no id taken: BadValueError (a ValueError) for a NaN or an\n"
     "infinity in the key, the matrix or the salience, a key header that 4-bit storage would read\n"
     "back as another key (keep slots other than 0 and 33 at 0), or a payload value the value\n"
     "precision cannot store (\"value {x} at index {i} of layer {layer} is ...\": NaN or infinity in\n"
     "4-bit groups or with require_finite, beyond +-65504 in f16; .layer, .index, .value, .reason);\n"
     "CapacityError for a pack the byte budget cannot make room for; DirectoryLockedError when\n"
     "another writer holds the directory; StorageError when the write fails.\n"
     "A matrix without rows or columns (\"empty or malformed token matrix: ...\") is a BadValueError\n"
     "too."},
    {"mem_write_batch_packs", kw_method(m_mem_write_batch_packs), METH_VARARGS | METH_KEYWORDS,
     "mem_write_batch_packs($self, packs)\n--\n\n"
     "Store many packs, given as (owner, retrieval_key, layer_payloads, salience, text) tuples, with\n"
     "one coalesced fsync. Returns the pack IDs in input order."},
    {"mem_write_pack_with_auto_link", kw_method(m_mem_write_pack_with_auto_link), METH_VARARGS | METH_KEYWORDS,
     "mem_write_pack_with_auto_link($self, owner, retrieval_key, layer_payloads, salience, "
     "auto_link_threshold=None, text=None)\n--\n\n"
     "Store a pack and link it (Follows) to the owner's best match when that match scores at least\n"
     "auto_link_threshold (250.0 when None). Returns {'pack_id', 'linked_pack_ids'}."},
    {"add_view_keys", kw_method(m_add_view_keys), METH_VARARGS | METH_KEYWORDS,
     "add_view_keys($self, pack_id, view_keys)\n--\n\n"
     "Register extra retrieval keys (1-D float32 arrays) for an existing pack. Returns the number of\n"
     "view keys written by this call. ValueError, with nothing written, for a key that a pack write\n"
     "would refuse (a NaN or an infinity, a header storage would change)."},
    {"view_count", kw_method(m_view_count), METH_VARARGS | METH_KEYWORDS,
     "view_count($self, pack_id)\n--\n\nNumber of view keys registered for the pack."},
    {"mem_read_pack", kw_method(m_mem_read_pack), METH_VARARGS | METH_KEYWORDS,
     "mem_read_pack($self, query_key, k, owner=None, *, mode=\"unconfirmed\", timeout_ms=None)\n--\n\n"
     "The k packs most relevant to the query key, with all their layers, best first: k distinct\n"
     "packs whenever k exist (of the owner), ranked as set_read_ranking says. Every pack returned\n"
     "gains importance; find_packs answers which packs match without that.\n\n"
     "query_key: 1-D float32 array, a per-token key or a plain vector (see mem_write_pack).\n"
     "k: int, how many packs.\n"
     "owner: int, or None for every owner.\n"
     "mode: \"unconfirmed\" (default), or \"confirmed\": also wait (up to timeout_ms, an int, required)\n"
     "  until every write issued before the call is durable, without holding the engine guard.\n\n"
     "Returns a list of dicts, best first: {\"pack_id\": int, \"owner\": int, \"score\": float,\n"
     "\"tier\": int (0 Draft, 1 Validated, 2 Core), \"layers\": [{\"layer_idx\": int, \"data\": 1-D float32\n"
     "array}]}.\n"
     "Scores: the similarity of the query with a pack's best-matching key (or view key), higher\n"
     "is closer, unbounded and possibly negative: dot product / sqrt(dim) for a plain key; for a\n"
     "per-token key each query token against each stored token, pair score = dot / sqrt(dim),\n"
     "combined by the scoring rule (set_scoring_rule: \"top5avg\", the mean of the five best pairs, or\n"
     "\"maxsim\").\n"
     "Under the \"governed\" ranking (the default) a pack's score is that similarity times its key's\n"
     "tier multiplier and recency; under \"similarity\" the similarity alone.\n\n"
     "An empty list: no pack (of that owner) has a key of the query's form and dimension, or the\n"
     "engine holds none.\n"
     "Errors: BadValueError for a NaN or an infinity in the query; ReadTimeoutError (a TimeoutError)\n"
     "when a confirmed read's writes are not durable in time; StorageError when a candidate's key or\n"
     "a layer cannot be read (a read never ranks without a pack it should have scored)."},
    {"mem_read_pack_batch", kw_method(m_mem_read_pack_batch), METH_VARARGS | METH_KEYWORDS,
     "mem_read_pack_batch($self, queries, k, owner)\n--\n\n"
     "Run many pack reads under one guard acquisition. k is an int or one int per query; owner is\n"
     "None, an int, or one int-or-None per query. Returns one result list per query."},
    {"mem_read_multi_layer", kw_method(m_mem_read_multi_layer), METH_VARARGS | METH_KEYWORDS,
     "mem_read_multi_layer($self, query_keys, k, owner=None, rrf_k=60)\n--\n\n"
     "Fuse the pack reads of several query keys by Reciprocal Rank Fusion; results carry rrf_score."},
    {"mem_read_pack_with_trace_boost", kw_method(m_trace_boost<false>), METH_VARARGS | METH_KEYWORDS,
     "mem_read_pack_with_trace_boost($self, query_key, k, owner, boost_factor)\n--\n\n"
     "Pack read whose scores grow with each pack's number of trace links."},
    {"mem_read_pack_with_trace_boost_and_follow", kw_method(m_trace_boost<true>), METH_VARARGS | METH_KEYWORDS,
     "mem_read_pack_with_trace_boost_and_follow($self, query_key, k, owner, boost_factor)\n--\n\n"
     "Trace-boosted pack read followed by the packs linked to the results."},
    {"load_pack_by_id", kw_method(m_load_pack_by_id), METH_VARARGS | METH_KEYWORDS,
     "load_pack_by_id($self, pack_id)\n--\n\n"
     "One pack with all its layers, by id: a read of that pack (its importance rises).\n\n"
     "pack_id: int.\n\n"
     "Returns {\"pack_id\": int, \"owner\": int, \"score\": 0.0, \"tier\": int, \"layers\": [{\"layer_idx\": int,\n"
     "\"data\": 1-D float32 array}]}, the layers by ascending layer_idx.\n\n"
     "NotFoundError (\"pack not found: {id}\"; a KeyError and a RuntimeError) for a pack the engine\n"
     "does not hold; StorageError when a layer cannot be read."},
    {"load_pack_rows", kw_method(m_load_pack_rows), METH_VARARGS | METH_KEYWORDS,
     "load_pack_rows($self, pack_id, ranges, dtype=\"float32\")\n--\n\n"
     "Load one pack's layer payloads cut to element ranges, reading only those where the values\n"
     "are stored uncompressed in half or float32 precision (compressed and 4-bit ones are decoded\n"
     "whole, then cut). ranges: (start, count) pairs cut from every payload, or one sequence of\n"
     "pairs per payload (in the order returned), each ascending and not overlapping. dtype\n"
     "\"float32\" widens half values; \"float16\" gives half values as stored (and narrows\n"
     "others). Counts as a use of the pack, as load_pack_by_id does.\n\n"
     "Returns {'pack_id', 'owner', 'tier', 'layers'}: layers by ascending layer index (equal\n"
     "indices in cell order), each {'layer_idx', 'data', 'payload_len'}: the ranges back to back\n"
     "in a 1-D array, and the whole payload's length.\n\n"
     "Errors, with nothing changed: KeyError for a pack the engine does not hold; ValueError for\n"
     "an empty, overlapping or descending range list, a range past its payload, a per-payload\n"
     "list count that is not the pack's payload count, a negative number, and a float32 value\n"
     "beyond half precision's range read as float16; TypeError for ranges not of int pairs."},
    {"find_packs", kw_method(m_find_packs), METH_VARARGS | METH_KEYWORDS,
     "find_packs($self, query_key, k, owner=None)\n--\n\n"
     "The packs whose keys (key and view keys) best match the query key, best first by raw\n"
     "similarity: at most k, and k whenever the owner filter leaves that many. Loads no layer and\n"
     "changes nothing: no importance or tier, no hot-key promotion (load the chosen pack with\n"
     "load_pack_by_id or mem_read_pack).\n\n"
     "query_key: 1-D float32 array, a per-token key or a plain vector (see mem_write_pack).\n"
     "k: int. owner: int, or None for every owner.\n\n"
     "Returns a list of dicts: {\"pack_id\": int, \"owner\": int, \"score\": float, \"weighted_score\":\n"
     "float, \"tier\": int, \"text\": str or None, \"matched_cell\": int}. score is the raw similarity of\n"
     "the pack's best-matching key (matched_cell: the cell id of that key or view key),\n"
     "weighted_score what mem_read_pack under the \"governed\" ranking would report for it now, tier\n"
     "its tier now.\n"
     "Scores: the similarity of the query with a pack's best-matching key (or view key), higher\n"
     "is closer, unbounded and possibly negative: dot product / sqrt(dim) for a plain key; for a\n"
     "per-token key each query token against each stored token, pair score = dot / sqrt(dim),\n"
     "combined by the scoring rule (set_scoring_rule: \"top5avg\", the mean of the five best pairs, or\n"
     "\"maxsim\").\n\n"
     "An empty list: no pack (of that owner) has a key of the query's form and dimension, or the\n"
     "engine holds none. BadValueError for a NaN or an infinity in the query."},
    {"export_pack", kw_method(m_export_pack), METH_VARARGS | METH_KEYWORDS,
     "export_pack($self, pack_id)\n--\n\n"
     "The pack as bytes: owner, text, key, layers and view keys exactly as stored (any precision),\n"
     "with each cell's importance, tier and age. Not an access; nothing changes.\n\n"
     "Errors: RuntimeError (pack not found) for a pack the engine does not hold."},
    {"import_pack", kw_method(m_import_pack), METH_VARARGS | METH_KEYWORDS,
     "import_pack($self, data, owner=None)\n--\n\n"
     "Store a pack exported by export_pack (from this engine or another) under a new pack id, owned\n"
     "by `owner` or, when None, by the exported pack's owner. It reads, scores and ages as the\n"
     "original did; links are not carried. One batch, durable when the call returns.\n\n"
     "Errors: TypeError when data is not bytes-like; RuntimeError, with nothing written, for\n"
     "bytes that are not a whole, undamaged export of this version, or a key whose dimension\n"
     "differs from the engine's. Returns the new pack ID."},
    {"pack_count", m_pack_count, METH_NOARGS, "pack_count($self)\n--\n\nNumber of stored packs."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kvl::py
