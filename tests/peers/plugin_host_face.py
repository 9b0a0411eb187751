# The commands of the fixture plugin "face": plugin_host.py writes this file into a plugin
# directory, and they exercise the Python face from inside the agent's interpreter.
import atexit
import concurrent.futures
import datetime
import json
import queue
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

import click
from vemoagent import get_changed_keys, parse_datetime_string, run_command, update_dict_recursive
from vemoagent.plugin import VemoAgentPlugin
from vemocommon.client import ServiceClient
from vemocommon.exceptions import (ValidationError, VemoServiceAuthenticationError,
                                   VemoServiceError)
from vemocommon.logging import get_context, log_context
from vemocommon.messagebus import (Message, MessagebusListener, MessageType,
                                   TraceRequestMessage, TraceResponseMessage, timestamp)


@click.group(name="face")
def face():
    pass


def tz(hours, minutes=0):
    return datetime.timezone(datetime.timedelta(hours=hours, minutes=minutes))


# (value in, value back): through the log context, which holds Values in C++.
ROUND_TRIPS = [
    (None, None), (True, True), (False, False), (0, 0), (-1, -1),
    (2**63 - 1, 2**63 - 1), (-2**63, -2**63), (2**63, 2**63), (2**64 - 1, 2**64 - 1),
    (1.5, 1.5), (float("inf"), float("inf")), (-0.0, -0.0), ("", ""),
    ("\u00fc\u20ac\U0001f642", "\u00fc\u20ac\U0001f642"),
    (b"\x00\xff", b"\x00\xff"), (bytearray(b"ab"), b"ab"), ([], []), ((1, "a"), [1, "a"]),
    ([1, [None, {"k": b"v"}]], [1, [None, {"k": b"v"}]]),
    ({"b": 1, "a": 2, "c": {"z": 0, "y": 1}}, {"b": 1, "a": 2, "c": {"z": 0, "y": 1}}),
    (datetime.datetime(2024, 2, 29, 23, 59, 59, 999999),
     datetime.datetime(2024, 2, 29, 23, 59, 59, 999999)),
    (datetime.datetime(2024, 1, 1, 12, 0, tzinfo=tz(5, 30)),
     datetime.datetime(2024, 1, 1, 12, 0, tzinfo=tz(5, 30))),
    (datetime.datetime(1969, 12, 31, 23, 0, tzinfo=tz(-8)),
     datetime.datetime(1969, 12, 31, 23, 0, tzinfo=tz(-8))),
]
REFUSED = [(2**64, OverflowError), (-2**63 - 1, OverflowError), ({1, 2}, TypeError),
           ({1: "a"}, TypeError), (object(), TypeError), (datetime.date(2024, 1, 1), TypeError),
           ([1, {2}], TypeError)]


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float):
        return repr(a) == repr(b)
    if isinstance(a, datetime.datetime):
        return a == b and a.utcoffset() == b.utcoffset()
    return a == b


@face.command()
def convert():
    for given, expected in ROUND_TRIPS:
        with log_context({"v": given}):
            back = get_context()["v"]
        assert same(back, expected), (given, back)
    for given, error in REFUSED:
        try:
            with log_context({"v": given}):
                pass
        except error:
            continue
        raise AssertionError(f"{given!r} was not refused with {error.__name__}")
    print("convert ok")


@face.command()
def commands():
    done = run_command(["/bin/sh", "-c", "echo out; echo err >&2; exit 3"], check=False)
    assert isinstance(done, subprocess.CompletedProcess), done
    assert (done.returncode, done.stdout, done.stderr) == (3, "out\n", "err\n"), done
    try:
        run_command(["/bin/sh", "-c", "exit 4"])
    except subprocess.CalledProcessError as e:
        assert e.returncode == 4, e
    else:
        raise AssertionError("no CalledProcessError")
    try:
        run_command(["/bin/sleep", "30"], timeout=0.2)
    except TimeoutError:
        pass
    else:
        raise AssertionError("no TimeoutError")
    target = {"a": {"b": 1, "c": 3}}
    assert update_dict_recursive(target, {"a": {"c": None}, "x": 2},
                                 remove_none_keys=True) is target
    assert target == {"a": {"b": 1}, "x": 2}, target
    assert get_changed_keys({"a": {"b": 1}, "z": 0}, {"a": {"b": 2}, "z": 0}) == {"a.b"}
    assert parse_datetime_string("2024-01-02T03:04:05+02:00") == datetime.datetime(
        2024, 1, 2, 3, 4, 5, tzinfo=tz(2))
    try:
        parse_datetime_string("soon")
    except ValueError as e:
        assert str(e) == "Invalid datetime string: 'soon'", e
    else:
        raise AssertionError("no ValueError")
    print("commands ok")


class Collector(MessagebusListener):
    # One queue per kind of event: connection events and messages may come in any order.

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.events = {"established": queue.Queue(), "message": queue.Queue()}

    def messagebus_connection_established(self, messagebus):
        self.events["established"].put(messagebus)

    def message_received(self, message):
        self.events["message"].put(message)
        if getattr(message, "trace", {}).get("boom"):
            raise ValueError("listener broke")

    def next(self, kind):
        try:
            return self.events[kind].get(timeout=60)
        except queue.Empty:
            raise AssertionError(f"no {kind} in time") from None


def bus_send(address, messages):
    request = urllib.request.Request(address + "/test/bus/send", method="POST",
                                     data=json.dumps({"messages": messages}).encode(),
                                     headers={"Content-Type": "application/json",
                                              "Authorization": "Basic dTpw"})
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    urllib.request.urlopen(request, context=context, timeout=30).read()


@face.command()
@click.argument("address")
def client(address):
    now = timestamp()
    assert abs(now - time.time() * 1000) < 5000, now
    msg = TraceRequestMessage(sender="@", channel="c1", trace={"a": 1}, payload=b"\x01")
    assert msg.type == "trace_request" and msg.expires - msg.created == 60000, msg.to_dict()
    assert Message.from_msgpack(msg.to_msgpack()) == msg
    assert type(Message.from_dict(msg.to_dict())) is TraceRequestMessage
    try:
        TraceResponseMessage(sender="@", channel="c1")
    except ValidationError as e:
        assert "req_trace" in str(e), e
    else:
        raise AssertionError("a response without req_trace was built")

    bad = ServiceClient(address, "u", "wrong", verify="accept_all")
    try:
        bad.connect()
    except VemoServiceAuthenticationError:
        pass
    else:
        raise AssertionError("connected with a wrong password")
    bad.stop()

    client = ServiceClient(address, "u", "p", verify="accept_all", jsonrpc_create_methods=True)
    assert client.addresses == [address], client.addresses
    traces = Collector(message_types=[MessageType.TRACE_REQUEST])
    everything = Collector()
    client.messagebus.register_messagebus_listener(traces)
    client.messagebus.register_messagebus_listener(traces)
    client.messagebus.register_messagebus_listener(everything)
    assert traces.messagebus == client.messagebus
    client.connect(connect_messagebus=True)
    assert client.connected and client.messagebus.connected
    everything.next("established")
    # The service sends this first, once it counts the connection as open for its sends.
    assert everything.next("message").type == "channel_subscription_event"
    assert client.echo_abc(1, c=7) == [1, 5, 7], client.echo_abc(1, c=7)
    hosts = client.host_getObjects()
    assert [h["id"] for h in hosts] == [f"client{i}.example.org" for i in range(3)], hosts
    assert client.jsonrpc("echo_x", ["a", None, 1.5]) == ["a", None, 1.5]

    bus_send(address, [{"type": "event", "sender": "s", "channel": "@", "event": "e",
                        "data": {}},
                       {"type": "trace_request", "sender": "svc", "channel": "@",
                        "back_channel": "back", "trace": {"boom": 1}, "payload": None},
                       {"type": "trace_request", "sender": "svc", "channel": "@",
                        "trace": {"t": 5}, "payload": {"$bytes": "AAE="}}])
    # Callbacks run in threads of their own and may overtake each other.
    broken, request = sorted((traces.next("message"), traces.next("message")),
                             key=lambda m: m.back_channel is None)
    assert isinstance(broken, TraceRequestMessage) and broken.back_channel == "back", broken
    assert request.payload == b"\x00\x01" and request.trace == {"t": 5}, request
    assert traces.events["message"].empty(), "the type filter let another type through"
    types = {everything.next("message").type for _ in range(3)}
    assert types == {"event", "trace_request"}, types
    client.messagebus.send_message(TraceResponseMessage(
        sender="@", channel=request.response_channel, ref_id=request.id,
        req_trace=request.trace, trace={"sender_ws_send": timestamp()},
        payload=request.payload))
    import tempfile
    with tempfile.TemporaryDirectory() as destination:
        # This service has no WebDAV tree: the listing's refusal arrives as its class.
        try:
            client.download("/nothing/here/", destination, progress_callback=print)
        except VemoServiceError as e:
            assert "404" in str(e), e
        else:
            raise AssertionError("downloaded what is not there")
    client.messagebus.unregister_messagebus_listener(everything)
    client.stop()
    assert not client.connected
    print("service ok", request.id)


@face.command(name="terminal")
@click.argument("address")
def terminal_session(address):
    # A plugin answering a terminal session: the messages come through a listener, are
    # handed to the session handler on the plugin's asyncio loop, and the answers go out
    # through the messagebus's awaitable send.
    import asyncio
    import base64
    from vemocommon.messagebus import terminal as terminal_sessions

    from vemocommon.client import get_service_client
    client = get_service_client(address=address, username="u", password="p",
                                verify="accept_all", auto_connect=False)
    assert isinstance(client, ServiceClient) and client.addresses == [address], client
    assert not client.connected
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, name="face-asyncio", daemon=True).start()
    sent = queue.Queue()

    async def send(message):
        await client.messagebus.async_send_message(message)
        sent.put(message)

    handled = queue.Queue()

    class Terminals(MessagebusListener):
        def message_received(self, message):
            handled.put(asyncio.run_coroutine_threadsafe(
                terminal_sessions.process_messagebus_message(message, send), loop))

    listener = Terminals(message_types=[MessageType.TERMINAL_OPEN_REQUEST,
                                        MessageType.TERMINAL_DATA_WRITE,
                                        MessageType.TERMINAL_CLOSE_REQUEST])
    client.messagebus.register_messagebus_listener(listener)
    client.connect(connect_messagebus=True)

    def hand(message):
        # One at a time: listener callbacks may overtake each other.
        bus_send(address, [dict(message, sender="user:admin", channel="@",
                                back_channel="session:face", terminal_id="t1")])
        handled.get(timeout=60).result(timeout=60)

    def until(check):
        while True:
            message = sent.get(timeout=60)
            if check(message):
                return message

    hand({"type": "terminal_open_request", "rows": 20, "cols": 100, "shell": "/bin/sh"})
    opened = until(lambda m: m.type == "terminal_open_event")
    assert (opened.rows, opened.cols) == (20, 100), opened.to_dict()
    assert terminal_sessions.get_terminal_ids() == ["t1"]
    hand({"type": "terminal_data_write",
          "data": {"$bytes": base64.b64encode(b"echo face-$((6*7))\n").decode()}})
    output = b""
    while b"face-42" not in output:
        output += until(lambda m: m.type == "terminal_data_read").data
    hand({"type": "terminal_close_request"})
    until(lambda m: m.type == "terminal_close_event")
    asyncio.run_coroutine_threadsafe(terminal_sessions.stop_running_terminals(),
                                     loop).result(timeout=60)

    # The process and file-transfer faces reach their own family's handler: a command runs
    # to its stop event, a chunk of no transfer is refused by the transfer handler.
    from vemocommon.messagebus import file_transfer as transfer_sessions
    from vemocommon.messagebus import process as process_sessions
    import uuid
    process_id, file_id = str(uuid.uuid4()), str(uuid.uuid4())
    answers = queue.Queue()

    async def keep(message):
        answers.put(message)

    def handle(face, message):
        asyncio.run_coroutine_threadsafe(face.process_messagebus_message(
            dict(message, sender="user:admin", channel="host:agent"), keep),
            loop).result(timeout=60)

    def answer(check):
        while True:
            message = answers.get(timeout=60)
            if check(message):
                return message

    handle(process_sessions, {"type": "process_start_request", "process_id": process_id,
                              "command": ["echo", "face-process"]})
    output = answer(lambda m: m.type in ("process_data_read", "process_error"))
    assert output.type == "process_data_read" and output.stdout == b"face-process\n", output
    assert answer(lambda m: m.type == "process_stop_event").exit_code == 0
    handle(transfer_sessions, {"type": "file_chunk", "file_id": file_id, "number": 0,
                               "data": b"x"})
    refused = answer(lambda m: m.type == "file_transfer_error")
    assert f"FileTransfer {file_id} not found" in str(refused.error), refused.to_dict()
    # A session leaves its family's list once its handler has returned, which may be just
    # after its last message went out.
    import time
    deadline = time.monotonic() + 60
    while process_sessions.get_process_ids() or transfer_sessions.get_file_ids():
        assert time.monotonic() < deadline, (process_sessions.get_process_ids(),
                                             transfer_sessions.get_file_ids())
        time.sleep(0.01)
    client.stop()
    loop.call_soon_threadsafe(loop.stop)
    print("terminal ok")


@face.command(name="atexit")
@click.option("--leave-thread", is_flag=True)
def at_exit(leave_thread):
    atexit.register(lambda: print("atexit ran", flush=True))
    if leave_thread:
        threading.Thread(target=threading.Event().wait, name="sleeper", daemon=True).start()
    print("registered")


class Face(VemoAgentPlugin):
    id = "face"
    name = "Face"
    version = "1"

    @classmethod
    def cli(cls):
        return face

    def changed(self, config, keys):
        print("face changed", sorted(keys), config.vemo_service.url,
              self.vemo_agent._started.is_set(), file=sys.stderr, flush=True)
        service = self.vemo_agent.vemo_service
        if service is not None:
            # An unreachable URL: the thread is anywhere between its attempts.
            state = service.connection_state.value
            client = type(service.get_service_client()).__name__
            connected = service.wait_for_connection_state("connected", 0.01)
            print(f"face service {state} {client} {connected} face-service-end",
                  file=sys.stderr, flush=True)

    def on_load(self):
        self.vemo_agent.register_config_changed_callback(self.changed, ["logging.*"])
        # Registered again: its patterns replaced, still called once.
        self.vemo_agent.register_config_changed_callback(self.changed, ["vemo_service.*"])
        self.stop = threading.Event()
        threading.Thread(target=self.stop.wait, name="face-left").start()
        self.pool = concurrent.futures.ThreadPoolExecutor(2)
        self.pool.submit(print, "pool task", file=sys.stderr).result()
        threading.Thread(target=self.crash_later, name="face-crash", daemon=True).start()

    def crash_later(self):
        import ctypes
        import os
        trigger = os.path.join(os.path.dirname(os.path.dirname(self.path)), "crash")
        while not os.path.exists(trigger):
            time.sleep(0.05)
        self.crash_now(ctypes)

    def crash_now(self, ctypes):
        ctypes.string_at(0)
