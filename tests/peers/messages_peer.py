"""Independent check of the messagebus wire form with Debian's python3-msgpack.

usage:
  messages_peer.py build OUT.jsonl          maps (tagged JSON) that build one message of each type
  messages_peer.py check IN.jsonl HEX.txt   decode the probe's MessagePack and check every rule
  messages_peer.py maps OUT.hex OUT.want    MessagePack maps made here, with the expected reading

The field catalogue below is written from the message model's definition, not from our code.
"""
import base64
import json
import re
import sys

import msgpack

COMMON = ["type", "sender", "channel", "back_channel", "id", "created", "expires", "ref_id"]
FAMILY = {"terminal": ["terminal_id"], "process": ["process_id"], "file": ["file_id"]}
OWN = {
    "general_error": ["error"],
    "event": ["event", "data"],
    "channel_subscription_request": ["channels", "operation"],
    "channel_subscription_event": ["error", "subscribed_channels"],
    "trace_request": ["trace", "payload"],
    "trace_response": ["req_trace", "trace", "payload"],
    "jsonrpc_request": ["api_version", "rpc_id", "method", "params"],
    "jsonrpc_response": ["rpc_id", "error", "result"],
    "terminal_error": ["error"],
    "terminal_open_request": ["rows", "cols", "shell", "env"],
    "terminal_open_event": ["rows", "cols"],
    "terminal_resize_request": ["rows", "cols"],
    "terminal_resize_event": ["rows", "cols"],
    "terminal_data_read": ["data"],
    "terminal_data_write": ["data"],
    "terminal_close_request": [],
    "terminal_close_event": [],
    "process_error": ["error"],
    "process_start_request": ["command", "timeout", "shell", "env"],
    "process_start_event": ["os_process_id", "locale_encoding"],
    "process_stop_request": [],
    "process_stop_event": ["exit_code"],
    "process_data_read": ["stdout", "stderr"],
    "process_data_write": ["stdin"],
    "file_transfer_error": ["error"],
    "file_upload_request": ["content_type", "name", "size", "destination_dir", "overwrite", "terminal_id"],
    "file_upload_response": ["path"],
    "file_upload_result": ["path"],
    "file_download_request": ["path", "terminal_id", "chunk_size", "follow"],
    "file_download_abort_request": [],
    "file_download_information": ["size"],
    "file_chunk": ["number", "last", "data"],
}
# Defaults that are not null: the value each type gets when the field is not given.
DEFAULTS = {
    ("event", "data"): {},
    ("channel_subscription_request", "operation"): "set",
    ("channel_subscription_event", "subscribed_channels"): [],
    ("trace_request", "trace"): {},
    ("jsonrpc_request", "api_version"): "1",
    ("jsonrpc_request", "params"): [],
    ("terminal_open_request", "env"): {},
    ("process_start_request", "command"): [],
    ("process_start_request", "timeout"): 0,
    ("process_start_request", "shell"): False,
    ("process_start_request", "env"): {},
    ("process_data_read", "stdout"): b"",
    ("process_data_read", "stderr"): b"",
    ("process_data_write", "stdin"): b"",
    ("file_upload_request", "overwrite"): False,
    ("file_download_request", "follow"): False,
    ("file_chunk", "last"): False,
}
BYTES_FIELDS = {"payload", "stdout", "stderr", "stdin"}
UUID4 = re.compile(r"^[0-9a-f]{8}\-[0-9a-f]{4}\-4[0-9a-f]{3}\-[89ab][0-9a-f]{3}\-[0-9a-f]{12}$")


def fields(t):
    fam = t.split("_")[0]
    return COMMON + FAMILY.get(fam, []) + OWN[t]


def tag(v):
    if isinstance(v, bytes):
        return {"$bytes": base64.b64encode(v).decode()}
    if isinstance(v, list):
        return [tag(x) for x in v]
    if isinstance(v, dict):
        return {k: tag(x) for k, x in v.items()}
    return v


def given_values(t):
    """Required values and a few optional ones, so that every field kind travels."""
    v = {"type": t, "sender": "@", "channel": "host:client.domain.tld"}
    own = OWN[t]
    if t.startswith("terminal_"):
        v["terminal_id"] = "term-1"
    if "error" in own and t != "channel_subscription_event" and t != "jsonrpc_response":
        v["error"] = {"message": "failed \u00e4", "code": "permission_error"}
    sample = {
        "event": "host_connected", "channels": ["a", "b"], "req_trace": {"sender_ws_send": 1},
        "method": "backend_info", "rows": 24, "cols": 80, "os_process_id": 4242, "exit_code": -15,
        "content_type": "text/plain", "number": 3, "rpc_id": 7,
    }
    for k in own:
        if k in sample:
            v[k] = sample[k]
    if t == "trace_response":
        v["trace"] = {"a": 1}
        v["payload"] = bytes(range(256))
    if t == "trace_request":
        v["payload"] = b"\x00\xff"
    if t in ("terminal_data_read", "terminal_data_write", "file_chunk"):
        v["data"] = b"\x1b[1mhi\r\n"
    if t == "jsonrpc_request":
        v["params"] = [1, "x", None, {"k": [True]}]
    if t == "process_start_request":
        v["command"] = ["ls", "-l"]
        v["env"] = {"LANG": "C"}
    if t == "file_download_request":
        v["path"] = "/tmp/x"
    if t == "event":
        v["data"] = {"nested": {"x": 1.5}}
    v["ref_id"] = None  # given as null: still left out
    return v


def build(out):
    with open(out, "w") as f:
        for t in OWN:
            f.write(json.dumps(tag(given_values(t)), ensure_ascii=False) + "\n")


def check(inp, hexfile):
    problems = []
    with open(inp) as f:
        given = [json.loads(line) for line in f]
    with open(hexfile) as f:
        lines = [line.strip() for line in f]
    if len(lines) != len(OWN) or len(given) != len(OWN):
        print("expected %d messages, got %d" % (len(OWN), len(lines)))
        return 1
    for t, g, line in zip(OWN, given, lines):
        if line.startswith("!"):
            problems.append("%s: %s" % (t, line))
            continue
        m = msgpack.unpackb(bytes.fromhex(line), raw=False)
        expected_keys = []
        for k in fields(t):
            value = g.get(k, DEFAULTS.get((t, k)))
            if k in ("id", "created", "expires") or (t.startswith("process_") and k == "process_id") \
                    or (t.startswith("file_") and k == "file_id"):
                value = "generated"
            if value is not None:
                expected_keys.append(k)
        if list(m) != expected_keys:
            problems.append("%s: keys %s, expected %s" % (t, list(m), expected_keys))
        for k, v in m.items():
            if v is None:
                problems.append("%s: null top-level key %s" % (t, k))
            if k in BYTES_FIELDS or (k == "data" and t != "event"):
                if not isinstance(v, bytes):
                    problems.append("%s: %s is %s, not bin" % (t, k, type(v).__name__))
            elif isinstance(v, bytes):
                problems.append("%s: %s travels as bin" % (t, k))
        for k in ("id", "process_id", "file_id"):
            if k in m and not UUID4.match(m[k]):
                problems.append("%s: %s=%r is no UUID4" % (t, k, m[k]))
        if m.get("expires") != m.get("created", 0) + 60000:
            problems.append("%s: expires %r, created %r" % (t, m.get("expires"), m.get("created")))
        if "error" in m and isinstance(m["error"], dict):
            if list(m["error"]) != ["message", "code", "details"]:
                problems.append("%s: error keys %s" % (t, list(m["error"])))
        for k, v in g.items():
            if k in m and not isinstance(v, dict):
                want = base64.b64decode(v["$bytes"]) if isinstance(v, dict) else v
                if m[k] != want:
                    problems.append("%s: %s=%r, sent %r" % (t, k, m[k], want))
    for p in problems:
        print(p)
    print("checked %d messages, %d problems" % (len(lines), len(problems)))
    return 1 if problems else 0


def maps(hexout, wantout):
    ident = {"sender": "service:worker", "channel": "host:client.domain.tld",
             "id": "0f0e0d0c-0b0a-4908-8706-050403020100", "created": 1704164645000,
             "expires": 0}

    def with_common(t, **kw):
        d = {"type": t}
        d.update(ident)
        d.update(kw)
        return d

    cases = []
    # the older key of the process id, written back under its current name
    d = with_common("process_start_event", process_id="1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d",
                    local_process_id=4711, locale_encoding="cp850")
    want = {k: v for k, v in d.items() if k != "local_process_id"}
    want["os_process_id"] = 4711
    order = fields("process_start_event")
    cases.append((d, {k: want[k] for k in order if k in want}))
    # "file_error" keeps its text; an integer code reads as null; details stay
    d = with_common("file_error", file_id="1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d",
                    error={"message": "not found", "code": 42, "details": {"errno": 2}})
    want = dict(d)
    want["error"] = {"message": "not found", "code": None, "details": {"errno": 2}}
    cases.append((d, want))
    # a type the table lacks: a plain message, other keys dropped
    d = with_common("future_type", payload=b"x", something=[1, 2], back_channel="session:9")
    order = ["type", "sender", "channel", "back_channel", "id", "created", "expires"]
    cases.append((d, {k: d[k] for k in order}))
    # keys in any order; bytes stay bytes
    d = {"payload": b"\x00\x01", "trace": {"b": 2}, "req_trace": {"a": 1}, "type": "trace_response"}
    d.update(ident)
    order = fields("trace_response")
    cases.append((d, {k: d[k] for k in order if k in d}))
    # refusals
    bad_id = with_common("trace_request")
    bad_id["id"] = bad_id["id"].upper()
    cases.append((bad_id, "!ValidationError: 1 validation error for TraceRequestMessage: id: "))
    cases.append(({"type": "terminal_resize_event", "sender": "s", "channel": "c",
                   "terminal_id": "t", "rows": "24", "cols": 80},
                  "!ValidationError: 1 validation error for TerminalResizeEventMessage: rows: "))
    cases.append(({"type": "channel_subscription_request", "sender": "s", "channel": "c",
                   "channels": ["x"], "operation": "toggle"},
                  "!ValidationError: 1 validation error for ChannelSubscriptionRequestMessage: "
                  "operation: "))
    cases.append(({"sender": "s", "channel": "c"},
                  "!ValidationError: 1 validation error for Message: type: field required"))
    cases.append(([1, 2], "!ValueError: MessagePack data is not a map but list"))
    with open(hexout, "w") as h, open(wantout, "w") as w:
        for d, want in cases:
            h.write(msgpack.packb(d, use_bin_type=True).hex() + "\n")
            w.write((want if isinstance(want, str) else
                     json.dumps(tag(want), ensure_ascii=False, separators=(",", ":"))) + "\n")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "build":
        build(sys.argv[2])
    elif mode == "check":
        sys.exit(check(sys.argv[2], sys.argv[3]))
    elif mode == "maps":
        maps(sys.argv[2], sys.argv[3])
