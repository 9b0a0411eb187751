"""The agent's web server as plugins see it: routers of endpoints, responses, static files.

Endpoints are plain functions that take a Request and return a Response (or a value that is
answered as JSON). They run on a pool thread, never on the server's event loops, so a slow one
holds up nobody but its own client.
"""
import json
import os

from _vemo import webserver as _native

__all__ = ["Router", "Request", "Response", "HTMLResponse", "JSONResponse", "PlainTextResponse",
           "FileResponse", "RedirectResponse", "StaticFiles", "get_vemo_agent"]

get_vemo_agent = _native.get_vemo_agent


class Headers:
    """Request headers; names match in any case, values and order as sent."""

    def __init__(self, items):
        self._items = list(items)

    def get(self, name, default=None):
        name = name.lower()
        for key, value in self._items:
            if key == name:
                return value
        return default

    def __getitem__(self, name):
        value = self.get(name)
        if value is None:
            raise KeyError(name)
        return value

    def __contains__(self, name):
        return self.get(name) is not None

    def items(self):
        return list(self._items)

    def keys(self):
        return [k for k, _ in self._items]

    def __iter__(self):
        return iter(self.keys())

    def __len__(self):
        return len(self._items)

    def __repr__(self):
        return f"Headers({self._items!r})"


class Request:
    def __init__(self, native):
        self._native = native
        self.method = native.method
        self.path = native.path
        self.path_params = dict(native.path_params)
        self.query_params = dict(native.query_params)
        self.headers = Headers(native.headers)
        self.client = native.client
        self._body = None

    def body(self):
        if self._body is None:
            self._body = self._native.body()
        return self._body

    def json(self):
        return json.loads(self.body())


class Response:
    media_type = None
    charset = "utf-8"

    def __init__(self, content=None, status=200, headers=None, media_type=None, *,
                 status_code=None):
        self.status_code = status if status_code is None else status_code
        if media_type is not None:
            self.media_type = media_type
        self.body = self.render(content)
        self.headers = [(str(k).lower(), str(v)) for k, v in (headers or {}).items()]
        if self.media_type is not None and not any(k == "content-type" for k, _ in self.headers):
            content_type = self.media_type
            if content_type.startswith("text/") and "charset=" not in content_type:
                content_type += "; charset=" + self.charset
            self.headers.append(("content-type", content_type))

    def render(self, content):
        if content is None:
            return b""
        if isinstance(content, (bytes, bytearray, memoryview)):
            return bytes(content)
        return content.encode(self.charset)

    def _native_answer(self):
        return (self.status_code, self.headers, self.body, None, None)


class HTMLResponse(Response):
    media_type = "text/html"


class PlainTextResponse(Response):
    media_type = "text/plain"


class JSONResponse(Response):
    media_type = "application/json"

    def render(self, content):
        return json.dumps(content, ensure_ascii=False, allow_nan=False, indent=None,
                          separators=(",", ":")).encode("utf-8")


class RedirectResponse(Response):
    def __init__(self, url, status=307, headers=None):
        super().__init__(b"", status, headers)
        self.headers.append(("location", str(url)))


class FileResponse(Response):
    """A file streamed by the server (sendfile), with Last-Modified and one byte range."""

    def __init__(self, path, status=200, headers=None, media_type=None, filename=None):
        self.path = os.fspath(path)
        self.status_code = status
        self.media_type = media_type
        self.body = b""
        self.headers = [(str(k).lower(), str(v)) for k, v in (headers or {}).items()]
        if filename is not None:
            self.headers.append(("content-disposition", f'attachment; filename="{filename}"'))

    def _native_answer(self):
        return (self.status_code, self.headers, None, self.path, self.media_type)


class StaticFiles(_native.NativeStaticFiles):
    """A directory to mount: GET and HEAD of its files, nothing outside it."""

    def __init__(self, directory):
        super().__init__(os.fspath(directory))


class Router(_native.NativeRouter):
    """Routes under a common prefix; paths of the decorators are relative to it."""

    def __init__(self, prefix=""):
        super().__init__(prefix)

    def route(self, path, methods=None, max_body_size=None):
        """`max_body_size`: the largest request body in bytes (default 1 MiB); more is a 413."""
        def decorator(endpoint):
            self.add_route(path, [m.upper() for m in (methods or ["GET"])], endpoint,
                           max_body_size)
            return endpoint
        return decorator

    def get(self, path):
        return self.route(path, ["GET"])

    def post(self, path, max_body_size=None):
        return self.route(path, ["POST"], max_body_size)

    def put(self, path, max_body_size=None):
        return self.route(path, ["PUT"], max_body_size)

    def delete(self, path):
        return self.route(path, ["DELETE"])

    def __repr__(self):
        return f"<Router prefix={self.prefix!r}>"


def _call_endpoint(endpoint, native_request):
    answer = endpoint(Request(native_request))
    if not isinstance(answer, Response):
        if isinstance(answer, (dict, list, str, int, float, bool)) or answer is None:
            answer = JSONResponse(answer)
        else:
            raise TypeError(f"Endpoint returned {type(answer).__name__}, not a Response")
    return answer._native_answer()
