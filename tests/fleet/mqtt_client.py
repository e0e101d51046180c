"""An MQTT 5 client for the tests: what it receives, and requests with a response topic and correlation data."""

import json
import queue
import threading
import time
import uuid

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties


class Message:
    def __init__(self, message):
        self.topic = message.topic
        self.payload = bytes(message.payload)
        self.retain = bool(message.retain)
        self.qos = message.qos
        props = getattr(message, "properties", None)
        self.correlation = getattr(props, "CorrelationData", None) if props else None
        self.content_type = getattr(props, "ContentType", None) if props else None
        self.payload_format = getattr(props, "PayloadFormatIndicator", None) if props else None

    @property
    def json(self):
        return json.loads(self.payload)

    def __repr__(self) -> str:
        return f"{self.topic} {'(retained) ' if self.retain else ''}{self.payload!r}"


class Client:
    """Connected on construction; `messages` receives every message of its subscriptions."""

    def __init__(self, port: int, user: str, password: str, client_id: str = None, on_message=None,
                 protocol=mqtt.MQTTv5):
        self.messages = queue.Queue()
        self.pending = []
        self.all = []
        self.lock = threading.Lock()
        self.acks = {}
        self.client = mqtt.Client(client_id=client_id or f"test-{uuid.uuid4().hex[:8]}",
                                  protocol=protocol)
        self.client.username_pw_set(user, password)
        # A caller's own handler takes every message instead of the queue (a benchmark's way).
        self.client.on_message = (lambda c, u, m: on_message(Message(m))) if on_message else self._on_message
        self.client.on_publish = self._on_publish
        connected = threading.Event()
        self.client.on_connect = lambda c, u, f, rc, p=None: connected.set()
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.loop_start()
        if not connected.wait(10):
            raise RuntimeError("the test client did not connect")

    def _on_message(self, client, userdata, message):
        m = Message(message)
        with self.lock:
            self.all.append(m)
        self.messages.put(m)

    def _on_publish(self, client, userdata, mid):
        with self.lock:
            self.acks[mid] = True

    def subscribe(self, topic: str, qos: int = 1, retain_as_published: bool = False) -> None:
        """`retain_as_published`: each message keeps the retain flag it was published with, not only those the
        broker sends from what it retains."""
        done = threading.Event()
        self.client.on_subscribe = lambda *args: done.set()
        if retain_as_published:
            self.client.subscribe(topic, options=mqtt.SubscribeOptions(qos=qos, retainAsPublished=True))
        else:
            self.client.subscribe(topic, qos=qos)
        if not done.wait(10):
            raise RuntimeError(f"no SUBACK for {topic}")

    def next(self, topic_suffix: str = "", timeout: float = 10.0, where=lambda m: True) -> Message:
        """The next message whose topic ends with `topic_suffix` and that `where` accepts; the others stay for
        later calls."""
        for i, m in enumerate(self.pending):
            if m.topic.endswith(topic_suffix) and where(m):
                return self.pending.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no message on *{topic_suffix} within {timeout} s")
            try:
                m = self.messages.get(timeout=left)
            except queue.Empty:
                continue
            if m.topic.endswith(topic_suffix) and where(m):
                return m
            self.pending.append(m)

    def request(self, topic: str, request: dict, response_topic: str = None, correlation: bytes = None):
        """Publishes a JSON-RPC request at QoS 1 with the MQTT 5 response topic and correlation data given."""
        props = Properties(PacketTypes.PUBLISH)
        if response_topic is not None:
            props.ResponseTopic = response_topic
        if correlation is not None:
            props.CorrelationData = correlation
        info = self.client.publish(topic, json.dumps(request), qos=1, properties=props)
        info.wait_for_publish(10)
        return info

    def publish(self, topic: str, payload: bytes, retain: bool = False, qos: int = 1):
        info = self.client.publish(topic, payload, qos=qos, retain=retain)
        info.wait_for_publish(10)
        return info

    def close(self) -> None:
        self.client.loop_stop()
        self.client.disconnect()
