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
