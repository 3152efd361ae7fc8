"""Keelvault: persistent KV-cache memory for LLM agents, as an embedded database kernel."""

from keelvault import _native
from keelvault._native import *  # noqa: F401,F403
from keelvault.keys import per_token_key

__version__ = _native.__version__
__all__ = [name for name in dir(_native) if not name.startswith("_")] + ["per_token_key"]
