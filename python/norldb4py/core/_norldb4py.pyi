"""Type stubs of the extension module under norldb4py.core: the flat
functions the classes forward to. Only those called directly are listed."""

from typing import Any

def delete_KyDatabase(db: Any) -> None:
    """Destroys a database from `KyDatabase.load` or `load_xbuffer` and everything it owns; BufferError
    while layers, features, references, views or arrays taken from it live."""

def delete_KyDatabaseBuild(builder: Any) -> None:
    """Destroys a builder; BufferError while its layer builders or references live."""

def get_swig_ptr_as_long(obj: Any) -> int:
    """The address held by a `void *` pointer object (cookies, `get_address`); 0 for None."""

def __getattr__(name: str) -> Any: ...
