"""What an operator reads of the gateway's broker connection: its log lines, /healthz and the MQTT metrics, with a
broker that is not there at first, then comes, goes and comes back; and a reload that adds a reader to the fleet."""

import http.client
import json
import signal
import time

from conftest import USERS
from mqtt_client import Client


def wait_for(predicate, what, timeout: float = 30):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what()
        time.sleep(0.05)


def get(gateway, path: str):
    address, port = gateway.host.rsplit(":", 1)
    connection = http.client.HTTPConnection(address, int(port), timeout=20)
    connection.request("GET", path)
    response = connection.getresponse()
    result = response.status, response.read().decode()
    connection.close()
    return result


def lines_with(gateway, *words: str) -> list:
    return [line for line in gateway.stderr().splitlines() if all(word in line for word in words)]


def test_the_log_health_and_metrics_follow_the_brokers_state(services, broker):
    sim = services.sim("--card", "1k")
    broker.stop()  # nothing listens on its port yet
    gateway = services.gateway([{"name": "door1", "port": sim.port}])
    wait_for(lambda: lines_with(gateway, "door1", "cannot reach the broker", "Connection refused"),
             gateway.stderr)
    status, body = get(gateway, "/healthz")
    assert status == 503 and json.loads(body)["mqtt"] == "disconnected", body
    time.sleep(3)  # several attempts, one line
    assert len(lines_with(gateway, "cannot reach the broker")) == 1, gateway.stderr()

    broker.start()
    wait_for(lambda: lines_with(gateway, "info", "door1", "connected to the broker mqtt://"), gateway.stderr)
    wait_for(lambda: get(gateway, "/healthz")[0] == 200, lambda: get(gateway, "/healthz"))
    body = json.loads(get(gateway, "/healthz")[1])
    assert body["mqtt"] == "connected" and body["readers"]["door1"] == {"online": True, "mqtt": True}
    metrics = get(gateway, "/metrics")[1]
    assert 'quelt_gateway_mqtt_connected{reader="door1"} 1' in metrics
    assert 'quelt_gateway_mqtt_messages_total{reader="door1",direction="out"}' in metrics

    broker.stop()
    wait_for(lambda: lines_with(gateway, "warning", "door1", "the connection to the broker was lost"),
             gateway.stderr)
    def missed() -> float:
        name = 'quelt_gateway_mqtt_events_missed_total{reader="door1"} '
        return float(next(line for line in get(gateway, "/metrics")[1].splitlines() if line.startswith(name))
                     .split()[-1])

    before = missed()  # the events of the start, before the broker first came
    assert before >= 1
    sim.take_card()  # an event while the broker is away
    wait_for(lambda: missed() == before + 1, lambda: get(gateway, "/metrics")[1])
    broker.start()
    wait_for(lambda: lines_with(gateway, "info", "door1", "back on the broker"), gateway.stderr)
    assert len(lines_with(gateway, "connected to the broker")) == 1, gateway.stderr()
    assert "secret" not in gateway.stderr()


def test_a_reload_brings_an_added_reader_onto_the_broker_and_takes_a_removed_one_off(services, tmp_path):
    sims = [services.sim("--card", "1k"), services.sim("--card", "1k")]
    gateway = services.gateway([{"name": "door1", "port": sims[0].port}])
    observer = services.client("observer")
    observer.subscribe("site-a/+/status")
    wait_for(lambda: any(m.topic == "site-a/door1/status" and m.json == {"state": "online"} for m in observer.all),
             lambda: observer.all)
    config = next(arg for arg in gateway.process.args if arg.endswith(".json"))
    settings = json.loads(open(config).read())
    settings["readers"] = [{"name": "door2", "port": sims[1].port}]
    with open(config, "w") as file:
        file.write(json.dumps(settings))
    gateway.process.send_signal(signal.SIGHUP)
    wait_for(lambda: any(m.topic == "site-a/door2/status" and m.json == {"state": "online"} for m in observer.all),
             lambda: [(m.topic, m.json) for m in observer.all])
    wait_for(lambda: [m.json for m in observer.all if m.topic == "site-a/door1/status"][-1] == {"state": "offline"},
             lambda: [(m.topic, m.json) for m in observer.all])
    assert USERS["gateway-a"] not in gateway.stderr()
