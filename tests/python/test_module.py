import keelvault
import keelvault._native as native


def test_constants_have_their_values():
    assert native.__version__ == "0.8.1"
    assert native.ENCODING_HEADER_SIZE == 64
    assert native.ENCODING_SENTINEL == -1e9
    assert native.ENCODING_N_TOKENS_IDX == 32
    assert native.ENCODING_DIM_IDX == 33
    assert native.SALIENCE_SCALE == 50.0
    assert native.SALIENCE_CAP == 100.0
    assert keelvault.__version__ == "0.8.1"


def test_module_docstring():
    assert native.__doc__ == "`Keelvault` \u2014 LLM-native database kernel for persistent KV cache memory."


def test_read_result_cannot_be_constructed_from_python():
    try:
        native.ReadResult()
    except TypeError:
        pass
    else:
        raise AssertionError("ReadResult() must not be constructible")


def test_the_main_methods_document_their_types_results_and_errors():
    import inspect

    # (method, words its help must hold beyond "Returns")
    methods = {
        "mem_write_pack": ["float32", "BadValueError", "pack id"],
        "mem_write_pack_tokens": ["(n_tokens, dim)", "BadValueError"],
        "mem_read_pack": ["score", "An empty list", "per-token key"],
        "find_packs": ["score", "An empty list", "weighted_score"],
        "load_pack_by_id": ["NotFoundError"],
        "match_prefix": ["(None, 0)"],
        "add_pack_tokens": ["0..2**32-1", "NotFoundError"],
        "snapshot": ["manifest"],
        "restore_from": ["SnapshotError"],
    }
    for name, words in methods.items():
        method = getattr(native.Engine, name)
        doc = method.__doc__
        assert "Returns" in doc and "kvl::" not in doc, name
        assert all(w in doc for w in words), (name, [w for w in words if w not in doc])
        # The signature line still parses, so help() and inspect show the parameters.
        assert list(inspect.signature(method).parameters)[-1] != "args", name
