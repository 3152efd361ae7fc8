// Engine methods that configure retrieval (refinement, token reweighting, the embedding table and
// projection behind compute_retrieval_key), operate the fingerprint cache, and store and load
// adapters. None of them releases the interpreter lock: each is short.
#include <utility>

#include "core/half.hpp"
#include "python/engine_object.hpp"

namespace kvl::py {

namespace {

// Flags for the methods that take arguments by position or by keyword. CPython calls such a
// function with three parameters (self, args, kwargs), so a table entry that uses KW needs a
// handler of that shape, while METH_NOARGS entries use the two-parameter handlers.
constexpr int KW = METH_VARARGS | METH_KEYWORDS;

// Sets the pattern for the setters below: parse borrowed object pointers, convert them to plain
// C++ values, and only then enter the engine in Exclusive mode. A bad argument therefore fails
// before the engine is touched and leaves its settings as they were. The getters skip the parsing
// and enter in Shared mode.
PyObject* m_set_refinement_mode(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        // Declared first and so destroyed last: it spans the parsing, the conversions and the
        // engine call. Keep it ahead of the parse, since converting an argument can run Python
        // code.
        SharedBorrow b(self);
        // The parser matches this list by position against the format string and the output
        // pointers, so the three must stay in the same order, and the list must end in nullptr.
        // The text after the colon in the format is the function name used in Python's error
        // messages.
        static const char* kw[] = {"mode", "alpha", "beta", "k_prime", nullptr};
        // The parser leaves the variable of an omitted argument untouched, so the optional ones
        // start as Py_None and omitting one equals passing None. mode is required and has no
        // initial value; it can be read only after a successful parse.
        PyObject *mode, *alpha = Py_None, *beta = Py_None, *k_prime = Py_None;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:set_refinement_mode", const_cast<char**>(kw), &mode,
                                           &alpha, &beta, &k_prime));
        // m is a view, not a copy. It is used only inside this call, while the caller's arguments
        // keep the string object alive.
        std::string_view m = str_view(mode, "mode");
        std::optional<float> a = to_opt_f32(alpha, "alpha");
        std::optional<float> be = to_opt_f32(beta, "beta");
        std::optional<std::uint64_t> kp = to_opt_u64(k_prime, "k_prime");
        with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) {
            // An absent weight or k_prime goes on as an empty optional, so the defaults are chosen
            // by the engine and not here. For example, mode "prf" with k_prime=5 passes two empty
            // weights and 5. The explicit conversion is there because the parsed value is 64 bits
            // wide and the engine takes a size_t.
            e.set_refinement_mode(m, a, be, kp ? std::optional<std::size_t>(*kp) : std::nullopt);
        });
        return py_none();
    });
}

// Reads the name in Shared mode and builds the Python string from the lambda's result after
// with_engine has returned.
PyObject* m_refinement_mode(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        return py_str(with_engine(self, Mode::Shared, Gil::Hold, [](Engine& e) { return e.refinement_mode(); }));
    });
}

PyObject* m_set_token_reweighting(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"enabled", nullptr};
        PyObject* enabled;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_token_reweighting", const_cast<char**>(kw), &enabled));
        // Converted outside the engine call, so an object that to_bool rejects cannot interrupt a
        // change half made.
        bool on = to_bool(enabled, "enabled");
        with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) { e.set_token_reweighting(on); });
        return py_none();
    });
}

// Maps the name to a ScoringRule before entering the engine. An unknown name raises ValueError and
// the rule in use stays in force.
PyObject* m_set_scoring_rule(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"rule", nullptr};
        PyObject* rule;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_scoring_rule", const_cast<char**>(kw), &rule));
        const std::string_view name = str_view(rule, "rule");
        const std::optional<ScoringRule> r = parse_scoring_rule(name);
        // raise leaves by exception, which is what makes the dereference of r on the next line
        // valid. The name is copied into a std::string because a string_view cannot be joined to a
        // string literal with +.
        if (!r) raise(PyExc_ValueError, "unknown scoring rule '" + std::string(name) + "': expected 'top5avg' or 'maxsim'");
        with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) { e.set_scoring_rule(*r); });
        return py_none();
    });
}

PyObject* m_scoring_rule(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        // The enum is turned into its name inside the lambda and returned as an owned std::string,
        // so the result does not depend on engine state once the call has ended.
        return py_str(with_engine(self, Mode::Shared, Gil::Hold,
                                  [](Engine& e) { return std::string(scoring_rule_name(e.scoring_rule())); }));
    });
}

// Works like m_set_scoring_rule: the name is parsed to an enum first, and an unknown one raises
// ValueError without entering the engine. A new ranking has to be added to parse_read_ranking,
// read_ranking_name and the list in this message together, or setter, getter and error text will
// disagree.
PyObject* m_set_read_ranking(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"ranking", nullptr};
        PyObject* ranking;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_read_ranking", const_cast<char**>(kw), &ranking));
        const std::string_view name = str_view(ranking, "ranking");
        const std::optional<ReadRanking> r = parse_read_ranking(name);
        if (!r)
            raise(PyExc_ValueError,
                  "unknown read ranking " + quote_escaped(name) + ": expected 'governed' or 'similarity'");
        with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) { e.set_read_ranking(*r); });
        return py_none();
    });
}

PyObject* m_read_ranking(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        return py_str(with_engine(self, Mode::Shared, Gil::Hold,
                                  [](Engine& e) { return std::string(read_ranking_name(e.read_ranking())); }));
    });
}

// Replaces three storage settings in one engine call, so no reader sees a mix of old and new ones.
// Arguments left out go back to their defaults instead of keeping their earlier values: after
// ("q4", require_finite=True), a plain ("f16") call turns require_finite off again.
PyObject* m_set_value_precision(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"precision", "require_finite", "key_copies", nullptr};
        // These initial values are the defaults for omitted arguments: require_finite off,
        // key_copies on. They must agree with the signature in the method table, which is only
        // text for Python's help.
        PyObject *precision, *finite = Py_False, *copies = Py_True;
        // The $ makes the two flags keyword-only, so a bare True in second place is a TypeError
        // and cannot be taken for the wrong flag.
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:set_value_precision", const_cast<char**>(kw),
                                           &precision, &finite, &copies));
        const std::string_view name = str_view(precision, "precision");
        const std::optional<ValuePrecision> p = parse_value_precision(name);
        if (!p)
            raise(PyExc_ValueError,
                  "unknown value precision '" + std::string(name) + "': expected 'q4', 'f16' or 'f32'");
        // Braced initialisers are evaluated from left to right, so with two bad flags the error
        // names require_finite. They also follow the field order of ValueStorage: swapping the two
        // booleans would still compile and would exchange their meaning.
        const ValueStorage storage{*p, to_bool(finite, "require_finite"), to_bool(copies, "key_copies")};
        with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) { e.set_value_storage(storage); });
        return py_none();
    });
}

// Reports only the precision; require_finite and key_copies, set by the same call, are not part of
// the result.
PyObject* m_value_precision(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        return py_str(with_engine(self, Mode::Shared, Gil::Hold,
                                  [](Engine& e) { return std::string(value_precision_name(e.value_precision())); }));
    });
}

PyObject* m_set_exact_reads(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"on", nullptr};
        PyObject* on_obj;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_exact_reads", const_cast<char**>(kw), &on_obj));
        // The flag is converted before the Exclusive section, as in the other switches, so a
        // rejected object leaves the current read mode unchanged.
        bool on = to_bool(on_obj, "on");
        with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) { e.set_exact_reads(on); });
        return py_none();
    });
}

PyObject* m_exact_reads(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        return py_bool(with_engine(self, Mode::Shared, Gil::Hold, [](Engine& e) { return e.exact_reads(); }));
    });
}

PyObject* m_token_reweighting(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        return py_bool(with_engine(self, Mode::Shared, Gil::Hold, [](Engine& e) { return e.token_reweighting(); }));
    });
}

// Converts the whole array to a float32 matrix first and installs it in a second step. If the
// conversion fails, the table loaded before stays in use and the load count does not move.
PyObject* m_load_embedding_table(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"weights", nullptr};
        PyObject* weights;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:load_embedding_table", const_cast<char**>(kw), &weights));
        Matrix m = to_f32_matrix(weights, "weights");
        with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) {
            // The data is moved, which avoids a second copy of what can be a very large table;
            // m.data must not be read afterwards. Passing m.rows and m.cols in the same call is
            // fine in any evaluation order, because they are separate fields that the move does
            // not alter.
            e.retrieval_keys().load_embedding_table(std::move(m.data), m.rows, m.cols);
        });
        return py_none();
    });
}

PyObject* m_embedding_table_load_count(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        return py_u64(with_engine(self, Mode::Shared, Gil::Hold, [](Engine& e) {
            // as_const makes this go through the const accessor, in keeping with Shared mode; the
            // two loaders use the mutable one under Exclusive mode.
            return std::as_const(e).retrieval_keys().embedding_table_load_count();
        }));
    });
}

// Takes the same route as the embedding table. The matrix has one row per output dimension and one
// column per hidden dimension, so a projection from 8 hidden values to a key of 4 is passed as
// shape (4, 8). It has to be installed before a key is computed with the "projected" strategy.
PyObject* m_set_projection_matrix(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"matrix", nullptr};
        PyObject* matrix;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_projection_matrix", const_cast<char**>(kw), &matrix));
        Matrix m = to_f32_matrix(matrix, "matrix");
        with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) {
            e.retrieval_keys().set_projection_matrix(std::move(m.data), m.rows, m.cols);
        });
        return py_none();
    });
}

// Copies the token ids into a vector, then computes the key in Shared mode from the table and
// projection installed earlier. An empty result from the engine becomes None, not an error, so
// callers must test for it.
PyObject* m_compute_retrieval_key(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"token_ids", "strategy", nullptr};
        // Unlike the other optional arguments, strategy starts as a null pointer, which means
        // omitted. An explicit None is therefore not the default: it reaches to_str like any other
        // object.
        PyObject *ids, *strategy = nullptr;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:compute_retrieval_key", const_cast<char**>(kw), &ids,
                                           &strategy));
        std::vector<std::int64_t> tokens;
        // The length only guides the reservation. The vector is filled by what the iteration
        // delivers, so its final size does not rest on the reported length.
        tokens.reserve(reserve_hint(sequence_length(ids, "token_ids")));
        for_each_item(ids, "token_ids", [&](PyObject* item, Py_ssize_t) { tokens.push_back(to_i64(item, "token_ids")); });
        std::string s = strategy ? to_str(strategy, "strategy") : std::string("last_token");
        std::optional<std::vector<float>> key = with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) {
            // The const accessor again: computing a key reads the table and the projection but
            // installs nothing, which is why Shared mode is enough.
            return std::as_const(e).retrieval_keys().compute_retrieval_key(tokens, s);
        });
        // The vector is moved into the array, so the key's floats are not copied again.
        return key ? owned_f32_array(std::move(*key)) : py_none();
    }, PyExc_ValueError);  // this method's engine errors are ValueErrors
}

// ---- byte budgets ----

// None, or a byte budget: an int (not a bool) from 1 to 2**63 - 1.
std::optional<std::uint64_t> to_byte_budget(PyObject* obj, const char* name) {
    // None is settled first and means no cap. There is no numeric way to say that, since 0 is
    // rejected below.
    if (obj == Py_None) return std::nullopt;
    // bool is a subclass of int in Python, so without its own test True would be accepted as a
    // budget of 1 byte.
    if (PyBool_Check(obj) || !is_int(obj))
        raise(PyExc_TypeError,
              std::string("argument '") + name + "': expected an int or None, got " + Py_TYPE(obj)->tp_name);
    // PyNumber_Index returns a new reference to a real int, which n owns until the function ends,
    // including when one of the checks below throws.
    PyRef n = checked(PyNumber_Index(obj));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    // -1 is both the error return and a possible value, so only a pending Python exception marks a
    // failure. Out-of-range ints also return -1, but set overflow and no exception, so they pass
    // on to the range checks.
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    // Past the top of long long: 2**63 gives overflow 1 and stops here, while 2**63 - 1 gives
    // overflow 0 and is accepted.
    if (overflow > 0)
        raise(PyExc_ValueError, std::string("argument '") + name + "': a byte budget can be at most " +
                                    std::to_string(MAX_BYTE_BUDGET) + " bytes");
    // Covers zero and negatives of any size. For 0 the message ends in "got 0" and for -5 in "got
    // -5". For -2**70 the call returns -1 with overflow -1, so printing v would show the wrong
    // number and the message says "a negative number" instead.
    if (overflow < 0 || v <= 0)
        raise(PyExc_ValueError, std::string("argument '") + name + "': a byte budget must be at least 1 byte, got " +
                                    (overflow < 0 ? std::string("a negative number") : std::to_string(v)));
    // v is between 1 and 2**63 - 1 here, so the conversion to unsigned cannot change it.
    return static_cast<std::uint64_t>(v);
}

// Shows an absent budget as None, the same value the setters take for no cap, so a getter's result
// can be passed back to its setter.
PyRef py_opt_u64(std::optional<std::uint64_t> v) { return v ? py_u64(*v) : py_none(); }

PyObject* m_set_max_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"n", nullptr};
        PyObject* n;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_max_bytes", const_cast<char**>(kw), &n));
        // Converted while the interpreter lock is still held, because the conversion works on
        // Python objects. The lambda below then captures only a plain C++ value, as it must once
        // the lock is released.
        const std::optional<std::uint64_t> budget = to_byte_budget(n, "n");
        // Lowering the budget may evict and compact: the interpreter lock is released meanwhile.
        with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { e.set_max_bytes(budget); });
        return py_none();
    });
}

PyObject* m_max_bytes(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        return py_opt_u64(with_engine(self, Mode::Shared, Gil::Hold, [](Engine& e) { return e.max_bytes(); }));
    });
}

// The per-owner form of m_set_max_bytes. It also releases the interpreter lock, since lowering a
// budget below the owner's usage evicts at once, and so the owner and the budget are both
// converted beforehand. The owner is converted first, so with two bad arguments the error is about
// the owner.
PyObject* m_set_owner_max_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"owner", "n", nullptr};
        PyObject *owner, *n;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO:set_owner_max_bytes", const_cast<char**>(kw), &owner, &n));
        const OwnerId o = to_u64(owner, "owner");
        const std::optional<std::uint64_t> budget = to_byte_budget(n, "n");
        with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { e.set_owner_max_bytes(o, budget); });
        return py_none();
    });
}

// Gives None when the owner has no budget. Usage comes from m_owner_bytes_used, which returns an
// int in each case.
PyObject* m_owner_max_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"owner", nullptr};
        PyObject* owner;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:owner_max_bytes", const_cast<char**>(kw), &owner));
        const OwnerId o = to_u64(owner, "owner");
        return py_opt_u64(with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) { return e.owner_max_bytes(o); }));
    });
}

PyObject* m_owner_bytes_used(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"owner", nullptr};
        PyObject* owner;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:owner_bytes_used", const_cast<char**>(kw), &owner));
        const OwnerId o = to_u64(owner, "owner");
        return py_u64(with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) { return e.owner_bytes_used(o); }));
    });
}

// ---- fingerprint cache ----

PyObject* m_set_fingerprint_capacity(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"capacity", nullptr};
        PyObject* capacity;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_fingerprint_capacity", const_cast<char**>(kw),
                                           &capacity));
        // Converted before the engine is entered, so a value that is refused leaves the cache and
        // its entries alone. The change needs Exclusive mode because a capacity of 0 empties the
        // cache.
        std::uint64_t c = to_u64(capacity, "capacity");
        with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) { e.set_fingerprint_capacity(c); });
        return py_none();
    });
}

PyObject* m_fingerprint_get(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"fingerprint", nullptr};
        PyObject* fp;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:fingerprint_get", const_cast<char**>(kw), &fp));
        std::uint64_t f = to_u64(fp, "fingerprint");
        // A lookup, yet in Exclusive mode: the cache evicts by least recent use, so a hit has to
        // update the order of its entries. Shared mode would let two lookups change that order at
        // the same time.
        auto pack = with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) { return e.fingerprint_get(f); });
        // The test is for presence, not for a nonzero value, so a stored pack ID of 0 comes back
        // as 0 and only a miss gives None.
        return pack ? py_u64(*pack) : py_none();
    });
}

// Both numbers are converted before the entry is written, so a bad pack_id cannot leave a
// fingerprint without its pack. They have the same integer type, so swapped arguments would not be
// caught by the compiler.
PyObject* m_fingerprint_put(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"fingerprint", "pack_id", nullptr};
        PyObject *fp, *pack;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OO:fingerprint_put", const_cast<char**>(kw), &fp, &pack));
        std::uint64_t f = to_u64(fp, "fingerprint");
        PackId p = to_u64(pack, "pack_id");
        with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) { e.fingerprint_put(f, p); });
        return py_none();
    });
}

// Returns None whether or not the fingerprint was present; a caller who needs to know must look it
// up first.
PyObject* m_fingerprint_release(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"fingerprint", nullptr};
        PyObject* fp;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:fingerprint_release", const_cast<char**>(kw), &fp));
        std::uint64_t f = to_u64(fp, "fingerprint");
        with_engine(self, Mode::Exclusive, Gil::Hold, [&](Engine& e) { e.fingerprint_release(f); });
        return py_none();
    });
}

PyObject* m_fingerprint_len(PyObject* self, PyObject*) {
    return call_boundary([&] {
        SharedBorrow b(self);
        return py_u64(with_engine(self, Mode::Shared, Gil::Hold, [](Engine& e) { return e.fingerprint_len(); }));
    });
}

// ---- adapter bank ----

std::vector<Half> to_halves(const std::vector<float>& v) {
    // The output gets its full length before the conversion, which fills existing elements and
    // does not append. An empty input gives an empty output.
    std::vector<Half> out(v.size());
    floats_to_halves(v, out);
    return out;
}

// Widens stored halves to float32 and hands the vector over to a Python array. Each half has an
// exact float32 value, so nothing more is lost here; the rounding happened when the adapter was
// stored.
PyRef widened(const std::vector<Half>& h) {
    std::vector<float> out(h.size());
    halves_to_floats(h, out);
    return owned_f32_array(std::move(out));
}

// Builds a complete AdapterEntry from the arguments, checks it, and appends it in one engine call.
// The weights and the scale are rounded to half precision, while quality stays float32: a scale of
// 0.1 is read back as 0.0999755859375.
PyObject* m_store_synapsis(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"id", "owner", "lora_a", "lora_b", "scale", "rank", "d_model", "last_used",
                                   "quality", nullptr};
        PyObject *id, *owner, *a, *bm, *scale, *rank, *d_model, *last_used = Py_None, *quality = Py_None;
        // Seven required objects, then two optional ones. The order of the letters, the names in
        // kw and the output pointers must match.
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOO|OO:store_synapsis", const_cast<char**>(kw), &id,
                                           &owner, &a, &bm, &scale, &rank, &d_model, &last_used, &quality));
        AdapterEntry entry;
        entry.id = to_u64(id, "id");
        entry.owner = to_u64(owner, "owner");
        std::vector<float> lora_a = to_f32_vec(a, "lora_a");
        std::vector<float> lora_b = to_f32_vec(bm, "lora_b");
        float sc = to_f32(scale, "scale");
        entry.rank = to_u32(rank, "rank");
        entry.d_model = to_u32(d_model, "d_model");
        // An omitted or None last_used is stored as 0 and an omitted quality as 0.0, so after
        // loading they cannot be told from zeros that were passed in.
        entry.last_used = to_opt_u64(last_used, "last_used").value_or(0);
        entry.quality = to_opt_f32(quality, "quality").value_or(0.0f);
        // Checks both weight lengths against rank and d_model before anything is narrowed or
        // stored. On a mismatch the returned text becomes the ValueError and the bank is
        // unchanged.
        if (auto problem = adapter_length_problem(lora_a.size(), lora_b.size(), entry.rank, entry.d_model))
            raise(PyExc_ValueError, *problem);
        entry.scale = float_to_half(sc);
        entry.lora_a = to_halves(lora_a);
        entry.lora_b = to_halves(lora_b);
        // The interpreter lock is released for the store. That is possible because entry belongs
        // to this call and holds only C++ data, with no Python objects left in it.
        with_engine(self, Mode::Exclusive, Gil::Release, [&](Engine& e) { e.store_adapter(entry); });
        return py_none();
    });
}

// Copies the owner's adapters out of the engine first and builds the Python objects afterwards, so
// engine access is not held while lists, dicts and arrays are allocated.
PyObject* m_load_synapsis(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] {
        SharedBorrow b(self);
        static const char* kw[] = {"owner", nullptr};
        PyObject* owner;
        parsed(PyArg_ParseTupleAndKeywords(args, kwargs, "O:load_synapsis", const_cast<char**>(kw), &owner));
        OwnerId o = to_u64(owner, "owner");
        std::vector<AdapterEntry> entries = with_engine(self, Mode::Shared, Gil::Hold, [&](Engine& e) {
            return std::as_const(e).adapter_bank().load_for_owner(o);
        });
        // The list is created at its final length and slot i is filled from entry i, which keeps
        // the stored order. With no entries the loop does not run and the caller gets an empty
        // list, not None.
        PyRef list = new_list(static_cast<Py_ssize_t>(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const AdapterEntry& en = entries[i];
            // The keys are the parameter names of store_synapsis, so a loaded dict can be passed
            // back as keyword arguments. Storing it again loses no further precision, since its
            // weights and scale are already exact half values.
            list_set(list.get(), static_cast<Py_ssize_t>(i),
                     DictBuilder()
                         .set("id", py_u64(en.id))
                         .set("owner", py_u64(en.owner))
                         .set("rank", py_u64(en.rank))
                         .set("d_model", py_u64(en.d_model))
                         .set("scale", py_f64(half_to_float(en.scale)))
                         .set("last_used", py_u64(en.last_used))
                         .set("quality", py_f64(en.quality))
                         .set("lora_a", widened(en.lora_a))
                         .set("lora_b", widened(en.lora_b))
                         .done());
        }
        return list;
    });
}

}  // namespace

// The table through which Python sees these methods: a handler without an entry here cannot be
// called. CPython keeps pointers into it, so it has static lifetime, and it reads entries until
// the all-null one at the end. Three-parameter handlers go through kw_method to fit the table's
// function type. In each docstring the part before the "--" line is what Python shows as the
// signature, so it must be kept in step with the handler's format string and defaults.
PyMethodDef engine_config_methods[] = {
    {"set_refinement_mode", kw_method(m_set_refinement_mode), KW,
     "set_refinement_mode($self, mode, alpha=None, beta=None, k_prime=None)\n--\n\n"
     "Install a refinement strategy: \"none\", \"centered\", \"whitened\" or \"prf\" (alpha 0.7, beta 0.3,\n"
     "k_prime 3 unless given; the weights are ignored by the other modes)."},
    {"refinement_mode", m_refinement_mode, METH_NOARGS,
     "refinement_mode($self)\n--\n\nName of the installed refinement strategy."},
    {"set_token_reweighting", kw_method(m_set_token_reweighting), KW,
     "set_token_reweighting($self, enabled)\n--\n\nSwitch corpus-mean distance token reweighting on or off."},
    {"token_reweighting", m_token_reweighting, METH_NOARGS,
     "token_reweighting($self)\n--\n\nWhether token reweighting is on."},
    {"set_scoring_rule", kw_method(m_set_scoring_rule), KW,
     "set_scoring_rule($self, rule)\n--\n\n"
     "How per-token reads score a pack: \"top5avg\" (the default: mean of the best five token-pair\n"
     "scores) or \"maxsim\" (each query token's best pair score, averaged over the query tokens).\n"
     "Not persisted. ValueError for another name."},
    {"scoring_rule", m_scoring_rule, METH_NOARGS,
     "scoring_rule($self)\n--\n\nName of the per-token scoring rule in use."},
    {"set_read_ranking", kw_method(m_set_read_ranking), KW,
     "set_read_ranking($self, ranking)\n--\n\n"
     "How the pack reads (mem_read_pack in both modes, mem_read_pack_batch, mem_read_multi_layer\n"
     "and the trace-boosted reads) rank their results: \"governed\" (the default: the raw score\n"
     "times the matched key's tier multiplier and recency) or \"similarity\" (the raw score alone,\n"
     "which is then the reported score; the trace boost keeps its link factor). Either way every\n"
     "read still raises the importance of the packs it returns; only the ranking changes.\n"
     "mem_write_pack_with_auto_link compares the governed score with its threshold either way.\n"
     "Not persisted. ValueError for another name."},
    {"read_ranking", m_read_ranking, METH_NOARGS,
     "read_ranking($self)\n--\n\nName of the pack reads' ranking: \"governed\" or \"similarity\"."},
    {"set_exact_reads", kw_method(m_set_exact_reads), KW,
     "set_exact_reads($self, on)\n--\n\n"
     "On: reads scan every stored key even once the graph index is active (for audits): per-token\n"
     "reads for their shortlist, plain-key reads for their hits. Off (the default): past the graph's\n"
     "threshold those come from the graph. Below the threshold reads are exact either way. Not\n"
     "persisted."},
    {"exact_reads", m_exact_reads, METH_NOARGS,
     "exact_reads($self)\n--\n\nWhether exact reads are forced."},
    {"set_value_precision", kw_method(m_set_value_precision), KW,
     "set_value_precision($self, precision, *, require_finite=False, key_copies=True)\n--\n\n"
     "How the layer payloads of packs written from now on are stored: \"q4\" (the default: 4-bit\n"
     "groups), \"f16\" (half precision) or \"f32\" (exact). Keys are unaffected; every precision\n"
     "reads back as float32. A write whose payloads the precision cannot store is refused with\n"
     "ValueError \"value {x} at index {i} of layer {layer} is ...\", nothing written: a NaN or an\n"
     "infinity in 4-bit groups, a finite value beyond +-65504 in f16, and with require_finite=True a\n"
     "NaN or an infinity at any precision. key_copies=False stops 4-bit packs from carrying a copy of their key in every layer\n"
     "cell (half and float32 packs never do; readers take the key from the pack's key cell either\n"
     "way). Each call sets all three. Not persisted. ValueError for another name."},
    {"value_precision", m_value_precision, METH_NOARGS,
     "value_precision($self)\n--\n\nName of the value precision new packs are written with."},
    {"load_embedding_table", kw_method(m_load_embedding_table), KW,
     "load_embedding_table($self, weights)\n--\n\n"
     "Install a (vocab_size, hidden_size) float32 token-embedding table, replacing any previous one."},
    {"embedding_table_load_count", m_embedding_table_load_count, METH_NOARGS,
     "embedding_table_load_count($self)\n--\n\nNumber of load_embedding_table calls."},
    {"set_projection_matrix", kw_method(m_set_projection_matrix), KW,
     "set_projection_matrix($self, matrix)\n--\n\n"
     "Install a (kv_dim, hidden_size) float32 projection for the \"projected\" strategy."},
    {"compute_retrieval_key", kw_method(m_compute_retrieval_key), KW,
     "compute_retrieval_key($self, token_ids, strategy=\"last_token\")\n--\n\n"
     "A retrieval key from token ids (\"last_token\", \"mean_pool\" or \"projected\"), or None when no\n"
     "table is loaded or no id is in the vocabulary. ValueError for an unknown strategy or a missing\n"
     "projection."},
    {"set_max_bytes", kw_method(m_set_max_bytes), KW,
     "set_max_bytes($self, n)\n--\n\n"
     "Cap the directory at n bytes (None: no cap, the default). A pack write that would take it over\n"
     "first evicts packs, least value first (Draft, then Validated, then Core; lower importance,\n"
     "older, cheaper to recompute first), and compacts until it is at or below 90% of n. A pack or\n"
     "batch that cannot fit even then is refused (RuntimeError) before anything is written. Below\n"
     "the current size it evicts down at once, or is refused when even evicting every pack could\n"
     "not get under it. Kept in engine_settings.json. ValueError or TypeError for anything but None\n"
     "or an int from 1 to 2**63 - 1."},
    {"max_bytes", m_max_bytes, METH_NOARGS, "max_bytes($self)\n--\n\nThe directory's byte budget, or None."},
    {"set_owner_max_bytes", kw_method(m_set_owner_max_bytes), KW,
     "set_owner_max_bytes($self, owner, n)\n--\n\n"
     "Cap the bytes of the owner's packs (records and texts) at n (None: no cap). The owner's writes\n"
     "evict only its own packs, in the order of set_max_bytes; below its usage it evicts down at once."},
    {"owner_max_bytes", kw_method(m_owner_max_bytes), KW,
     "owner_max_bytes($self, owner)\n--\n\nThe owner's byte budget, or None."},
    {"owner_bytes_used", kw_method(m_owner_bytes_used), KW,
     "owner_bytes_used($self, owner)\n--\n\nBytes the owner's packs take (records and texts)."},
    {"set_fingerprint_capacity", kw_method(m_set_fingerprint_capacity), KW,
     "set_fingerprint_capacity($self, capacity)\n--\n\n"
     "Size the least-recently-used fingerprint cache (0 disables and empties it)."},
    {"fingerprint_get", kw_method(m_fingerprint_get), KW,
     "fingerprint_get($self, fingerprint)\n--\n\nThe pack ID last stored for the fingerprint, or None."},
    {"fingerprint_put", kw_method(m_fingerprint_put), KW,
     "fingerprint_put($self, fingerprint, pack_id)\n--\n\nRemember the pack for the fingerprint."},
    {"fingerprint_release", kw_method(m_fingerprint_release), KW,
     "fingerprint_release($self, fingerprint)\n--\n\nForget the fingerprint (no-op when absent)."},
    {"fingerprint_len", m_fingerprint_len, METH_NOARGS,
     "fingerprint_len($self)\n--\n\nNumber of fingerprint entries."},
    {"store_synapsis", kw_method(m_store_synapsis), KW,
     "store_synapsis($self, id, owner, lora_a, lora_b, scale, rank, d_model, last_used=None, quality=None)\n"
     "--\n\n"
     "Append a low-rank adapter (stored in half precision) to the owner's adapter bank."},
    {"load_synapsis", kw_method(m_load_synapsis), KW,
     "load_synapsis($self, owner)\n--\n\nEvery adapter of the owner, in the order stored, as dicts."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kvl::py
