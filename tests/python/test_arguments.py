"""Arguments the library would take wrongly: out of range they raise ValueError, of the wrong type TypeError, and
nothing reaches the reader. ctypes would cut them to 32 bits and the library keep 8: block 260 would be block 4."""

import pytest

import quelt

PORT = "/dev/null"  # the constructor opens nothing


def requests_in(log):
    with open(log) as lines:
        return sum(line.startswith(">") for line in lines)


def case(call, error, name):
    return pytest.param(call, error, id=name)


@pytest.mark.parametrize("call, error", [
    case(lambda r: r.read(260), ValueError, "read(260)"),
    case(lambda r: r.read(-1), ValueError, "read(-1)"),
    case(lambda r: r.read(4, count=16), quelt.ParamError, "read(4, count=16)"),  # as the library answered it
    case(lambda r: r.read(4, count=2**32 + 1), ValueError, "read(4, count=2**32 + 1)"),
    case(lambda r: r.write(4, bytes(16 * 16)), ValueError, "write(4, 16 blocks)"),
    case(lambda r: r.write_value(5, 2**31), ValueError, "write_value(5, 2**31)"),
    case(lambda r: r.increment(5, -(2**31) - 1), ValueError, "increment(5, -2**31 - 1)"),
    case(lambda r: r.transfer(256), ValueError, "transfer(256)"),
    case(lambda r: r.led(256, 0), ValueError, "led(256, 0)"),
    case(lambda r: r.set_address(-1), ValueError, "set_address(-1)"),
    case(lambda r: r.authenticate(4, uid=b"\x01\x02"), ValueError, "a 2-byte uid"),  # the library reads 4
    case(lambda r: r.authenticate(4, key_type="C"), ValueError, "key type C"),
    case(lambda r: r.set_timeout(-5), ValueError, "set_timeout(-5)"),
    case(lambda r: setattr(r, "address", 256), ValueError, "address = 256"),
    case(lambda r: r.read("4"), TypeError, "read('4')"),
    case(lambda r: r.read(4.0), TypeError, "read(4.0)"),
    case(lambda r: r.read(True), TypeError, "read(True)"),  # a bool is no block number
    case(lambda r: r.load_key("FFFFFFFFFFFF"), TypeError, "a key as text"),
    case(lambda r: r.write(4, 16), TypeError, "write(4, 16)"),  # bytes(16) would be 16 zero bytes
    case(lambda r: r.authenticate(4, key_type=0), TypeError, "key type 0"),
    case(lambda r: r.raw(None), TypeError, "raw(None)"),
])
def test_bad_arguments_raise_and_send_nothing(start_sim, tmp_path, call, error):
    log = tmp_path / "sim.log"
    with quelt.Reader(start_sim(log=log)) as r:
        r.scan()
        r.authenticate(4)
        sent = requests_in(log)
        with pytest.raises(error):
            call(r)
        assert requests_in(log) == sent
        assert len(r.read(4)) == 16  # the card's session goes on


@pytest.mark.parametrize("arguments, error", [
    case({"timeout": -5}, ValueError, "timeout=-5"),  # 49 days as an unsigned 32-bit time-out
    case({"timeout": 2**32}, ValueError, "timeout=2**32"),
    case({"baud": -9600}, ValueError, "baud=-9600"),
    case({"baud": 2**32 + 9600}, ValueError, "baud=2**32 + 9600"),  # 9600 once cut to 32 bits
    case({"address": 256}, ValueError, "address=256"),
    case({"port": "/dev/pts/1\0"}, ValueError, "a NUL in the port"),
    case({"port": ""}, ValueError, "an empty port"),
    case({"port": 3}, TypeError, "port=3"),
    case({"timeout": 1.5}, TypeError, "timeout=1.5"),
    case({"address": False}, TypeError, "address=False"),
])
def test_bad_settings_raise_at_construction(arguments, error):
    with pytest.raises(error):
        quelt.Reader(**{"port": PORT, **arguments})


def test_out_of_range_errors_say_what_and_are_param_errors():
    with pytest.raises(quelt.ParamError) as raised:
        quelt.Reader(PORT, timeout=-5)
    assert raised.value.code == 0x23
    assert str(raised.value).startswith("timeout -5 is not in 0 to 4294967295")
    with pytest.raises(quelt.ParamError, match="port is empty: give a serial device"):
        quelt.Reader("")
    with pytest.raises(ValueError, match="value 2147483648 is not in -2147483648 to 2147483647"):
        quelt.encode_value_block(2**31, 5)
    with pytest.raises(ValueError, match="block is 16 bytes, not 4"):
        quelt.decode_value_block(b"\x01\x02\x03\x04")
