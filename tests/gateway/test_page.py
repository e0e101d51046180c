"""The gateway's built-in page in headless Chromium, driven by Selenium, against quelt-gateway and quelt-sim."""

import json
import os
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import Client, run
from test_access import http_get

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import ndef_card  # noqa: E402

QUELT_GATEWAY = os.environ.get("QUELT_GATEWAY", "quelt-gateway")
# The tool checks what the page did; where it is not named, the one built beside the gateway.
QUELT = os.environ.get("QUELT_CLI") or next(
    (str(tool) for tool in [Path(QUELT_GATEWAY).resolve().parent.parent / "cli" / "quelt"] if tool.is_file()),
    "quelt")
CHROMIUM = os.environ.get("QUELT_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("QUELT_CHROMEDRIVER", "/usr/bin/chromedriver")
SCREENSHOTS = os.environ.get("QUELT_PAGE_SCREENSHOTS")  # a folder to keep screenshots in, when set

KEY_A = "A0A1A2A3A4A5"
KEY_B = "B0B1B2B3B4B5"
TRANSPORT_TRAILER = "FFFFFFFFFFFF" + "FF078069" + "FFFFFFFFFFFF"
SECTOR1_TRAILER = KEY_A + "7F078869" + KEY_B  # data: A or B; the trailer's keys and bits written with key B
HELLO = b"Hello, quelt!".ljust(16, b"\0").hex().upper()
# Sector 5 opens with the transport key A; block 20 only key B writes, block 21 no key writes.
SECTOR5_TRAILER = "FFFFFFFFFFFF" + "5E178A69" + KEY_B  # data 100, 010, 000; trailer 011


def card_eml(path: Path) -> Path:
    """A 1K card, UID DEADBEEF, in transport configuration but for sector 1 (its own keys, and text in block 4)
    and sector 5 (its own key B and access bits)."""
    blocks = ["DEADBEEF220804005155454C5453494D"] + ["00" * 16] * 63
    for trailer in range(3, 64, 4):
        blocks[trailer] = TRANSPORT_TRAILER
    blocks[4], blocks[7], blocks[23] = HELLO, SECTOR1_TRAILER, SECTOR5_TRAILER
    path.write_text("".join(block + "\n" for block in blocks))
    return path


@pytest.fixture
def rig(tmp_path, start_sim, start_gateway):
    """The emulator with the card above, and a gateway serving it as reader "front"."""
    sim = start_sim("--load", str(card_eml(tmp_path / "card.eml")))
    gateway = start_gateway("--reader", f"front={sim.port}", "--poll-ms", "50")

    class Rig:
        url = gateway.url
        host = gateway.host
        port = sim.port
        emulator = sim
        card_out = sim.take_card
        card_in = sim.give_card

        @staticmethod
        def dump() -> dict:
            """The card as the quelt tool reads it, once the gateway has let go of the port."""
            gateway.stop()
            target = tmp_path / "after.json"
            run = quelt("--port", sim.port, "--key", "FFFFFFFFFFFF", "--key", KEY_A, "dump", "-o", str(target))
            assert run.returncode == 0, run.stderr
            return json.loads(target.read_text())

    return Rig


def quelt(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([QUELT, *args], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


@pytest.fixture
def browser():
    """Headless Chromium with its own profile, its console kept for the test to read."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="quelt-page-chromium-")
    for argument in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1400,1100", f"--user-data-dir={profile}"]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.console = []  # every console entry seen, as the log is emptied by each read

    def console():
        driver.console += driver.get_log("browser")
        return driver.console

    driver.read_console = console
    yield driver
    driver.quit()
    subprocess.run(["rm", "-rf", profile], check=False)


def wait(driver, condition, what: str, timeout: float = 20):
    try:
        # The page redraws a list whole when it changes: an element found a moment ago may be gone.
        return WebDriverWait(driver, timeout, poll_frequency=0.05,
                             ignored_exceptions=[NoSuchElementException, StaleElementReferenceException]).until(
                                 lambda d: condition())
    except Exception as error:
        screenshot(driver, "failed")
        shown = driver.find_element(By.TAG_NAME, "body").text
        raise AssertionError(f"{what}; the page shows:\n{shown}") from error


def screenshot(driver, name: str, element=None) -> None:
    if SCREENSHOTS:
        if element is not None:
            driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
        driver.save_screenshot(str(Path(SCREENSHOTS) / f"{name}.png"))


def by_id(driver, name: str):
    return driver.find_element(By.ID, name)


def text_of(driver, name: str) -> str:
    return by_id(driver, name).text


def type_into(driver, name: str, text: str) -> None:
    field = by_id(driver, name)
    field.clear()
    field.send_keys(text)


def open_page(driver, rig) -> None:
    driver.get(rig.url)
    wait(driver, lambda: text_of(driver, "connection") == "connected", "the page connects to the gateway")


def dump_through_page(driver, keys: str, sectors_read: int) -> None:
    type_into(driver, "dump-keys", keys)
    by_id(driver, "dump").click()
    wait(driver, lambda: text_of(driver, "message") == f"Read {sectors_read} of 16 sectors of DEADBEEF.",
         "the page reads the card")


def test_page_shows_the_reader_its_card_coming_and_going_and_the_sector_map(rig, browser):
    open_page(browser, rig)
    def reader():
        return browser.find_element(By.CSS_SELECTOR, '#reader-list li[data-reader="front"]')

    wait(browser, lambda: reader().get_attribute("data-online") == "true", "the reader is listed, online")
    wait(browser, lambda: rig.port in reader().text, "the reader's port is shown")
    wait(browser, lambda: by_id(browser, "card-summary").get_attribute("data-uid") == "DEADBEEF",
         "the card in the field is shown")
    assert "MIFARE Classic 1K" in text_of(browser, "card-summary")

    rig.card_out()
    wait(browser, lambda: by_id(browser, "card-summary").get_attribute("data-uid") == "", "the card is cleared")
    assert text_of(browser, "card-summary") == "No card in the field."
    wait(browser, lambda: "no card" in reader().text, "the reader has no card")
    rig.card_in()
    wait(browser, lambda: by_id(browser, "card-summary").get_attribute("data-uid") == "DEADBEEF",
         "the card that comes back is shown")
    events = [(item.get_attribute("data-event"), item.text)
              for item in browser.find_elements(By.CSS_SELECTOR, "#event-log li")]
    assert events[0][0] == "card.arrived" and "DEADBEEF" in events[0][1], events
    assert events[1][0] == "card.left", events

    rig.emulator.stop()
    wait(browser, lambda: reader().get_attribute("data-online") == "false", "the reader shows as offline")
    assert text_of(browser, "card-summary").startswith("front is offline: ")
    rig.emulator.start()
    wait(browser, lambda: reader().get_attribute("data-online") == "true", "the reader shows as online again")
    wait(browser, lambda: by_id(browser, "card-summary").get_attribute("data-uid") == "DEADBEEF", "its card")
    events = [item.get_attribute("data-event") for item in browser.find_elements(By.CSS_SELECTOR, "#event-log li")]
    assert "reader.offline" in events and "reader.online" in events, events

    # The transport key opens every sector but sector 1; with its key A too, all sixteen. The card hides key B
    # of sector 1, and no key given is it: the tool shows those bytes as "--".
    dump_through_page(browser, f"FFFFFFFFFFFF, {KEY_A}", 16)
    tiles = browser.find_elements(By.CSS_SELECTOR, "#sector-grid .sector")
    assert [tile.get_attribute("data-sector") for tile in tiles] == [str(s) for s in range(16)]
    assert "transport" in tiles[0].text and "key A, B known" in tiles[0].text
    tiles[1].click()
    wait(browser, lambda: text_of(browser, "sector-title") == "Sector 1", "sector 1 is shown")
    assert text_of(browser, "sector-keys") == (f"key A {KEY_A}  key B not known  access bits 7F 07 88  "
                                               "general-purpose byte 69")
    rows = [row.text for row in browser.find_elements(By.CSS_SELECTOR, "#block-table tr")]
    assert rows[0] == "4 48 65 6C 6C 6F 2C 20 71 75 65 6C 74 21 00 00 00 |Hello, quelt!...|"
    assert rows[3] == "7 A0 A1 A2 A3 A4 A5 7F 07 88 69 -- -- -- -- -- -- |.........i      | trailer"
    # The table `quelt view` prints for these access bits, word for word.
    table = [" ".join(cell.text for cell in row.find_elements(By.CSS_SELECTOR, "td, th"))
             for row in browser.find_elements(By.CSS_SELECTOR, "#access-table tr")]
    assert table == [
        "data C1C2C3 read write increment decrement, transfer, restore",
        "block 4 000 A or B A or B A or B A or B",
        "block 5 000 A or B A or B A or B A or B",
        "block 6 000 A or B A or B A or B A or B",
        "trailer C1C2C3 read write",
        "key A 011 never B",
        "access bits 011 A or B B",
        "key B 011 never B",
    ]
    browser.find_element(By.CSS_SELECTOR, '#block-table tr[data-block="4"]').click()
    assert [cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#block-view .byte .hex")][:5] == \
        ["48", "65", "6C", "6C", "6F"]
    screenshot(browser, "sector-map")
    assert browser.read_console() == []


def test_the_page_presents_the_token_of_its_address(tmp_path, start_sim, start_gateway, browser):
    token = "page:token?>~"  # its base64 holds "+" and padding, which base64url replaces and drops
    token_file = tmp_path / "token"
    token_file.write_text(token + "\n")
    token_file.chmod(0o600)
    sim = start_sim()
    gateway = start_gateway("--reader", f"front={sim.port}", "--token-file", str(token_file))

    browser.get(gateway.url)
    wait(browser, lambda: text_of(browser, "connection") == "disconnected", "without the token, no connection")
    browser.get(gateway.url + "#token=" + urllib.parse.quote(token, safe=""))
    wait(browser, lambda: text_of(browser, "connection") == "connected", "the token is presented")
    wait(browser, lambda: browser.find_elements(By.CSS_SELECTOR, '#reader-list li[data-reader="front"]'),
         "the reader is listed")
    assert browser.execute_script("return localStorage.length + sessionStorage.length") == 0


def review_write(driver, block: int, data: str, key: str, key_type: str) -> None:
    type_into(driver, "block-number", str(block) + "\t")  # leaving the field picks the block, and shows it
    type_into(driver, "write-data", data)
    type_into(driver, "key", key)
    driver.find_element(By.CSS_SELECTOR, f'#key-type option[value="{key_type}"]').click()
    by_id(driver, "write-review").click()


def test_a_write_through_the_page_asks_first_and_refuses_a_trailer_that_locks_the_sector(rig, browser):
    open_page(browser, rig)
    wait(browser, lambda: by_id(browser, "card-summary").get_attribute("data-uid") == "DEADBEEF", "the card")
    dump_through_page(browser, KEY_A, 16)  # the default key is tried too
    tiles = browser.find_elements(By.CSS_SELECTOR, "#sector-grid .sector")
    assert [tile.text.splitlines()[1:] for tile in tiles[:3]] == [["key A, B known", "transport"],
                                                                  ["key A known", "custom"],
                                                                  ["key A, B known", "transport"]]
    tiles[1].click()

    refused = [
        ("contradicting", KEY_A + "FF07FF69" + KEY_B, "access bits FF 07 FF contradict themselves"),
        ("frozen", KEY_A + "77878869" + KEY_B, "access bits 77 87 88 (trailer condition 111) let no key change"),
    ]
    for name, trailer, words in refused:
        review_write(browser, 7, trailer, KEY_B, "B")
        message = text_of(browser, "message")
        assert "nothing written" in message and words in message, (name, message)
        assert not by_id(browser, "write-confirm").is_displayed(), name

    # Asked, then cancelled: nothing is sent.
    written = b"through the page".hex().upper()
    review_write(browser, 5, written, KEY_B, "B")
    wait(browser, lambda: by_id(browser, "write-confirm").is_displayed(), "the write asks first")
    summary = text_of(browser, "write-summary")
    assert summary == "Write block 5 (sector 1) of card DEADBEEF on front with key B?"
    assert "74 68 72 6F 75 67 68" in text_of(browser, "write-diff")
    by_id(browser, "write-cancel").click()
    assert text_of(browser, "message") == "Nothing written."

    review_write(browser, 6, written, KEY_B, "B")
    wait(browser, lambda: by_id(browser, "write-confirm").is_displayed(), "the write asks first")
    screenshot(browser, "write-confirm", by_id(browser, "write-confirm"))
    by_id(browser, "write-yes").click()
    wait(browser, lambda: text_of(browser, "message") == "Wrote block 6.", "the write is done")
    row = browser.find_element(By.CSS_SELECTOR, '#block-table tr[data-block="6"]').text
    assert "|through the page|" in row, row

    # A trailer that leaves the sector changeable is written, after the same question.
    review_write(browser, 7, KEY_A + "78778869" + KEY_B, KEY_B, "B")
    wait(browser, lambda: by_id(browser, "write-confirm").is_displayed(), "the trailer's write asks first")
    assert text_of(browser, "write-summary") == \
        "Write block 7 (sector 1, its trailer) of card DEADBEEF on front with key B?"
    by_id(browser, "write-yes").click()
    wait(browser, lambda: text_of(browser, "message") == "Wrote block 7.", "the trailer is written")
    data_row = browser.find_element(By.CSS_SELECTOR, '#access-table tr[data-group="0"]')
    assert " ".join(cell.text for cell in data_row.find_elements(By.TAG_NAME, "td")) == \
        "block 4 100 A or B B never never"

    # A key typed into the page stays out of the address, the storage and the console.
    assert KEY_B not in browser.current_url
    assert browser.execute_script("return localStorage.length + sessionStorage.length") == 0
    console = browser.read_console()
    assert console == []

    blocks = rig.dump()["blocks"]
    assert blocks["6"] == written
    assert blocks["5"] == "00" * 16
    assert blocks["7"][12:20] == "78778869"


def access_rows(decoded: dict) -> dict:
    """What `quelt --json acl decode` says, as the page's decoding is compared with it."""
    return {
        "valid": decoded["valid"],
        "contradicted": decoded["contradicted"],
        "data": [[group["condition"], group["read"], group["write"], group["increment"], group["decrement"]]
                 for group in decoded["data"]],
        "trailer": [decoded["trailer"]["condition"]] + [decoded["trailer"][field][right]
                                                        for field in ("keyA", "accessBits", "keyB")
                                                        for right in ("read", "write")],
        "keyBIsAKey": decoded["keyBIsAKey"],
        "lockedForGood": decoded["lockedForGood"],
    }


def encode(conditions) -> str:
    """Access bytes 6 to 8 for the conditions of groups 0 to 3, each C1C2C3 as a number."""
    byte6 = byte7 = byte8 = 0
    for group, condition in enumerate(conditions):
        c1, c2, c3 = condition >> 2 & 1, condition >> 1 & 1, condition & 1
        byte6 |= (c1 ^ 1) << group | (c2 ^ 1) << (4 + group)
        byte7 |= (c3 ^ 1) << group | c1 << (4 + group)
        byte8 |= c2 << group | c3 << (4 + group)
    return f"{byte6:02X}{byte7:02X}{byte8:02X}"


DECODE_IN_PAGE = """
const [bits, done] = arguments;
import("/access.js").then((access) => done(bits.map((hex) => {
    const bytes = Uint8Array.from(hex.match(/../g), (pair) => parseInt(pair, 16));
    const decoded = access.decodeAccessBits(bytes);
    const names = access.groupNames(0);
    const trailer = decoded.condition[access.TRAILER_GROUP];
    return {
        valid: decoded.valid,
        contradicted: [0, 1, 2, 3].filter((g) => decoded.contradicted >> g & 1)
            .map((g) => g === access.TRAILER_GROUP ? "trailer" : names[g]),
        data: [0, 1, 2].map((g) => [access.conditionBits(decoded.condition[g])].concat(
            [0, 1, 2, 3].map((op) => access.holdersName(access.dataHolders(decoded, g, op))))),
        trailer: [access.conditionBits(trailer)].concat([0, 1, 2].flatMap((field) =>
            [false, true].map((write) => access.holdersName(access.trailerHolders(trailer, field, write))))),
        keyBIsAKey: access.keyBIsAKey(trailer),
        lockedForGood: !decoded.valid || !access.accessBitsChangeable(trailer),
        notes: access.accessNotes(decoded, names),
        problem: access.trailerProblem(Uint8Array.from([...new Array(6).fill(0), ...bytes, 0x69,
                                                        ...new Array(6).fill(0)])),
    };
})));
"""


def test_the_page_decodes_access_bits_as_the_tool_does(rig, browser):
    # Every data condition under every trailer condition, and bits that contradict themselves.
    cases = [encode([data, (data + 3) % 8, (data + 5) % 8, trailer]) for trailer in range(8) for data in range(8)]
    cases += ["FF07FF", "FF0700", "000000", "FFFFFF", "7F0F88"]
    open_page(browser, rig)
    decoded_in_page = browser.execute_async_script(DECODE_IN_PAGE, cases)
    for bits, page in zip(cases, decoded_in_page):
        run = quelt("--json", "acl", "decode", bits)
        assert run.returncode == 0, run.stderr
        tool = access_rows(json.loads(run.stdout))
        problem = page.pop("problem")
        notes = page.pop("notes")
        assert page == tool, bits
        # The notes under the table, after its nine lines, but for the one on the sectors of a 4K card.
        text = quelt("acl", "decode", bits).stdout.splitlines()
        assert notes == [line for line in text[9:] if not line.startswith("(in a 16-block sector")], bits
        # The page refuses to write exactly the trailers the tool refuses without --force.
        assert bool(problem) == tool["lockedForGood"], (bits, problem)
    assert browser.read_console() == []


# NDEF: a card a phone wrote, whose records carry what a hostile writer could put on a card.
HOSTILE_TEXT = '<img src=x onerror="window.pwned=1">'
PHONE_URL = "https://example.com/?a=1&b=<b>"
SCRIPT_URL = "javascript:window.pwned=2"


@pytest.fixture
def ndef_rig(tmp_path, start_sim, start_gateway):
    """A phone-written card (a URL, a script's URL, a text of markup) served as reader "front": (sim, gateway)."""
    message = ndef_card.message([ndef_card.uri(PHONE_URL), ndef_card.uri(SCRIPT_URL),
                                 ndef_card.text(HOSTILE_TEXT, "en")])
    eml = ndef_card.write_eml(tmp_path / "phone.eml", ndef_card.card_blocks(message, ndef_sectors=3))
    sim = start_sim("--load", str(eml))
    return sim, start_gateway("--reader", f"front={sim.port}", "--poll-ms", "50")


def ndef_rows(driver):
    return [(item.get_attribute("data-kind"), item.text)
            for item in driver.find_elements(By.CSS_SELECTOR, "#ndef-records li")]


def open_ndef_page(driver, gateway):
    driver.get(gateway.url)
    wait(driver, lambda: text_of(driver, "connection") == "connected", "the page connects to the gateway")
    wait(driver, lambda: by_id(driver, "card-summary").get_attribute("data-uid") == "DEADBEEF", "the card")
    assert text_of(driver, "ndef-status") == "Not read."
    by_id(driver, "ndef-read").click()
    wait(driver, lambda: text_of(driver, "message") == "Read 3 NDEF records.", "the page reads the records")


def test_the_page_shows_a_cards_records_as_text_never_as_markup_or_a_link(ndef_rig, browser):
    sim, gateway = ndef_rig
    shown = [("uri", f"URL {PHONE_URL}"), ("uri", f"URL {SCRIPT_URL}"), ("text", f"text (en) {HOSTILE_TEXT}")]
    browser.get(gateway.url)
    wait(browser, lambda: by_id(browser, "card-summary").get_attribute("data-uid") == "DEADBEEF", "the card")
    # The records that come with the card's arrival are shown without a call.
    sim.take_card()
    wait(browser, lambda: by_id(browser, "card-summary").get_attribute("data-uid") == "", "the card leaves")
    sim.give_card()
    wait(browser, lambda: ndef_rows(browser) == shown, "the arrival's records are shown")
    assert text_of(browser, "ndef-caption") == "of DEADBEEF"
    by_id(browser, "ndef-read").click()
    wait(browser, lambda: text_of(browser, "message") == "Read 3 NDEF records.", "the page reads the records")
    assert ndef_rows(browser) == shown
    panel = by_id(browser, "ndef-panel")
    assert panel.find_elements(By.CSS_SELECTOR, "a, img, [href], [onerror]") == []
    for item in browser.find_elements(By.CSS_SELECTOR, "#ndef-records li"):
        item.click()  # a click on a record opens nothing and runs nothing
    assert browser.execute_script("return window.pwned") is None
    assert browser.current_url.startswith(gateway.url)
    screenshot(browser, "ndef-records", panel)
    assert browser.read_console() == []


def test_a_text_written_through_the_page_asks_first_and_reads_back(ndef_rig, browser):
    _, gateway = ndef_rig
    open_ndef_page(browser, gateway)
    browser.find_element(By.CSS_SELECTOR, '#ndef-kind option[value="text"]').click()
    type_into(browser, "ndef-value", "Written by the page")
    type_into(browser, "ndef-lang", "en-GB")
    by_id(browser, "ndef-review").click()
    wait(browser, lambda: by_id(browser, "ndef-confirm").is_displayed(), "the write asks first")
    assert text_of(browser, "ndef-summary") == ("Write a text as the NDEF message of card DEADBEEF on front? "
                                                "It takes the place of the whole message.")
    rows = [(row.get_attribute("data-when"), row.text)
            for row in browser.find_elements(By.CSS_SELECTOR, "#ndef-diff tr")]
    assert rows == [("now", f"now URL {PHONE_URL}"), ("now", f"URL {SCRIPT_URL}"),
                    ("now", f"text (en) {HOSTILE_TEXT}"), ("after", "after text (en-GB) Written by the page")]
    by_id(browser, "ndef-cancel").click()
    assert text_of(browser, "message") == "Nothing written."
    assert len(ndef_rows(browser)) == 3

    by_id(browser, "ndef-review").click()
    wait(browser, lambda: by_id(browser, "ndef-confirm").is_displayed(), "the write asks again")
    by_id(browser, "ndef-yes").click()
    wait(browser, lambda: text_of(browser, "message") == "Wrote the NDEF message of card DEADBEEF.",
         "the write is done")
    assert ndef_rows(browser) == [("text", "text (en-GB) Written by the page")]
    assert browser.read_console() == []

    # What the card holds, read by another client of the gateway.
    async def records():
        client = await Client.connect(gateway.api)
        try:
            return (await client.call("card.ndef.read", reader="front"))["records"]
        finally:
            await client.close()

    assert run(records()) == [{"type": "text", "text": "Written by the page", "lang": "en-GB",
                                 "encoding": "utf-8"}]


def open_with_card(driver, rig) -> None:
    open_page(driver, rig)
    wait(driver, lambda: by_id(driver, "card-summary").get_attribute("data-uid") == "DEADBEEF", "the card")


def open_sector(driver, sector: int) -> None:
    driver.find_element(By.CSS_SELECTOR, f'#sector-grid .sector[data-sector="{sector}"]').click()
    wait(driver, lambda: text_of(driver, "sector-title") == f"Sector {sector}", f"sector {sector} is shown")


def test_the_keys_to_try_are_tried_besides_the_default_key(rig, browser):
    open_with_card(browser, rig)
    # Sector 1 opens with its own keys only; the other fifteen with the default key.
    for keys, sectors_read in [("", 15), (KEY_A, 16), ("112233445566, 223344556677, 334455667788, 445566778899", 15),
                               (f"{KEY_A}, ffffffffffff", 16)]:
        dump_through_page(browser, keys, sectors_read)
    # A call takes 256 keys: 255 besides the default one, which may be among them.
    many = [f"{n:012X}" for n in range(1, 255)]
    dump_through_page(browser, ", ".join([KEY_A.lower()] + many + ["FFFFFFFFFFFF"]), 16)
    type_into(browser, "dump-keys", ", ".join([KEY_A] + many + ["0000000000FF"]))
    by_id(browser, "dump").click()
    wait(browser, lambda: text_of(browser, "message") == "Keys to try: at most 255 keys besides FFFFFFFFFFFF",
         "too many keys are refused before the call")


def test_a_key_a_read_of_the_card_found_opens_its_blocks(rig, browser):
    open_with_card(browser, rig)
    # (keys to try, sector, the key and its type the block panel takes up, a block of the sector to read)
    for keys, sector, key, key_type, block in [
        (f"FFFFFFFFFFFF, {KEY_B}", 1, KEY_B, "B", 4),  # only key B of sector 1 is given: it reads the block
        (f"FFFFFFFFFFFF, {KEY_A}", 1, KEY_A, "A", 5),
        (f"FFFFFFFFFFFF, {KEY_A}", 0, "FFFFFFFFFFFF", "A", 2),
    ]:
        dump_through_page(browser, keys, 16)
        open_sector(browser, sector)
        assert (by_id(browser, "key").get_attribute("value"), by_id(browser, "key-type").get_attribute("value")) \
            == (key, key_type), (keys, sector)
        browser.find_element(By.CSS_SELECTOR, f'#block-table tr[data-block="{block}"]').click()
        assert by_id(browser, "key").get_attribute("value") == key, (keys, block)
        by_id(browser, "read-block").click()
        wait(browser, lambda: text_of(browser, "message").startswith(f"Read block {block}") or
             "refused" in text_of(browser, "message"), "the read ends")
        assert text_of(browser, "message") == f"Read block {block}.", (keys, sector)
    assert browser.read_console() == []


def choose_block(driver, block: int) -> None:
    driver.find_element(By.CSS_SELECTOR, f'#block-table tr[data-block="{block}"]').click()
    wait(driver, lambda: by_id(driver, "block-number").get_attribute("value") == str(block), f"block {block}")


def test_a_write_the_access_bits_forbid_is_refused_before_any_question(rig, browser):
    open_with_card(browser, rig)
    dump_through_page(browser, "", 15)
    open_sector(browser, 5)
    data = b"written by key B".hex().upper()
    # (block, what the page says instead of asking; key B is not known yet)
    for block, words in [
        (21, "Block 21: nothing written: no key may write this block: it is read-only under these access bits"),
        (20, "Block 20: nothing written: only key B may write this block, and key B of sector 5 is not known"),
    ]:
        choose_block(browser, block)
        type_into(browser, "write-data", data)
        by_id(browser, "write-review").click()
        assert words in text_of(browser, "message"), (block, text_of(browser, "message"))
        assert not by_id(browser, "write-confirm").is_displayed(), block

    # With key B found by the read of the card, the write of block 20 is offered with key B, though key A
    # opened the block.
    dump_through_page(browser, f"FFFFFFFFFFFF, {KEY_B}", 16)
    open_sector(browser, 5)
    choose_block(browser, 20)
    assert by_id(browser, "key-type").get_attribute("value") == "A"
    type_into(browser, "write-data", data)
    by_id(browser, "write-review").click()
    wait(browser, lambda: by_id(browser, "write-confirm").is_displayed(), "the write asks first")
    assert text_of(browser, "write-summary") == \
        "Write block 20 (sector 5) of card DEADBEEF on front with key B (only key B may write it)?"
    assert (by_id(browser, "key").get_attribute("value"), by_id(browser, "key-type").get_attribute("value")) == \
        (KEY_B, "B")
    by_id(browser, "write-yes").click()
    wait(browser, lambda: text_of(browser, "message") == "Wrote block 20.", "the write is done")
    assert browser.read_console() == []
    blocks = rig.dump()["blocks"]
    assert (blocks["20"], blocks["21"]) == (data, "00" * 16)


def reader_entry(driver):
    return driver.find_element(By.CSS_SELECTOR, '#reader-list li[data-reader="front"]')


def test_a_new_page_starts_with_the_card_in_the_field_and_the_reason_a_reader_is_offline(rig, browser):
    open_with_card(browser, rig)
    by_id(browser, "auto-dump").click()  # no read of the card on its arrival: the events are the subject here
    events = [(item.get_attribute("data-event"), item.text)
              for item in browser.find_elements(By.CSS_SELECTOR, "#event-log li")]
    assert [event for event, _ in events] == ["card.present"], events
    assert "card DEADBEEF in the field (MIFARE Classic 1K)" in events[0][1], events

    rig.emulator.stop()
    wait(browser, lambda: reader_entry(browser).get_attribute("data-online") == "false", "the reader goes offline")

    async def reason():
        client = await Client.connect(rig.url.replace("http", "ws", 1) + "api")
        try:
            return (await client.call("readers.list"))[0]["error"]
        finally:
            await client.close()

    error = run(reason())
    assert error, "the gateway gives a reason"
    wait(browser, lambda: error in reader_entry(browser).text, "the reason is shown as it comes")
    assert text_of(browser, "card-summary") == f"front is offline: {error}"

    browser.get("about:blank")
    open_page(browser, rig)  # a page opened while the reader is offline
    wait(browser, lambda: error in reader_entry(browser).text, "the reason is shown to a new page")
    assert text_of(browser, "card-summary") == f"front is offline: {error}"
    events = [(item.get_attribute("data-event"), item.text)
              for item in browser.find_elements(By.CSS_SELECTOR, "#event-log li")]
    assert [event for event, _ in events] == ["reader.offline"] and error in events[0][1], events
    assert browser.read_console() == []


def test_the_page_fits_a_phone_and_a_desktop(rig, browser):
    open_with_card(browser, rig)
    dump_through_page(browser, f"FFFFFFFFFFFF, {KEY_A}", 16)
    open_sector(browser, 1)
    for width, height in [(360, 800), (1400, 1100)]:
        browser.set_window_size(width, height)
        wait(browser, lambda: browser.execute_script("return window.innerWidth") == width, f"a {width} px window")
        sizes = browser.execute_script("""
            const page = document.scrollingElement, box = document.getElementById('block-table').parentElement;
            box.scrollLeft = 40;
            return {page: [page.scrollWidth, page.clientWidth], box: [box.scrollWidth, box.clientWidth],
                    boxScrolled: box.scrollLeft, overflow: getComputedStyle(box).overflowX};""")
        assert sizes["page"][0] <= sizes["page"][1], (width, sizes)
        assert sizes["overflow"] in ("auto", "scroll"), (width, sizes)
        if width == 360:
            assert sizes["box"][0] > sizes["box"][1] and sizes["boxScrolled"] > 0, sizes
        screenshot(browser, f"width-{width}")


AXE = os.environ.get("QUELT_AXE")  # axe.min.js, as the test set-up installs it


def tab_walk(driver, steps: int = 120) -> list:
    """What the Tab key reaches, in order, from the top of the page: each as its id or its label."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    # From the heading on: Tab goes on from where the last click was otherwise.
    driver.execute_script("const h = document.querySelector('h1'); h.tabIndex = -1; h.focus(); "
                          "h.removeAttribute('tabindex')")
    reached = []
    for _ in range(steps):
        ActionChains(driver).send_keys(Keys.TAB).perform()
        name = driver.execute_script("""
            const e = document.activeElement;
            if (!e || e === document.body) return null;
            const owner = e.closest('[data-reader], [data-block], [data-sector]');
            return e.id || (owner ? Object.entries(owner.dataset).filter(([k]) => k !== 'online' && k !== 'kind')
                .map(([k, v]) => `${k} ${v}`).join() : e.getAttribute('aria-label'));""")
        if name is None or (reached and name == reached[0]):
            break
        reached.append(name)
    return reached


def test_every_control_is_reached_by_the_keyboard_and_the_page_passes_an_accessibility_check(rig, browser):
    if not AXE:
        pytest.skip("axe-core is not installed (QUELT_AXE)")
    open_with_card(browser, rig)
    dump_through_page(browser, f"FFFFFFFFFFFF, {KEY_A}", 16)
    open_sector(browser, 1)
    reached = tab_walk(browser)
    controls = browser.execute_script("""
        return [...document.querySelectorAll('button, input, select')]
            .filter((e) => !e.disabled && e.offsetParent !== null).map((e) => e.id).filter((id) => id);""")
    assert [control for control in controls if control not in reached] == [], reached
    for wanted in ["reader front", "block 4", "block 7", "sector 0", "sector 15"]:
        assert wanted in reached, (wanted, reached)

    # Enter on a block's row picks it, as a click does.
    from selenium.webdriver.common.keys import Keys
    browser.find_element(By.CSS_SELECTOR, '#block-table tr[data-block="6"] button').send_keys(Keys.ENTER)
    wait(browser, lambda: by_id(browser, "block-number").get_attribute("value") == "6", "block 6 is picked")
    type_into(browser, "write-data", b"through the keys".hex().upper())
    by_id(browser, "write-review").send_keys(Keys.ENTER)
    wait(browser, lambda: by_id(browser, "write-confirm").is_displayed(), "the write asks first")

    browser.execute_script(Path(AXE).read_text())
    for width in [1400, 360]:
        browser.set_window_size(width, 900)
        violations = browser.execute_async_script("""
            const done = arguments[0];
            axe.run(document, {resultTypes: ['violations']}).then((result) => done(result.violations
                .filter((v) => v.impact === 'serious' || v.impact === 'critical')
                .map((v) => `${v.impact} ${v.id}: ${v.help}: ` + v.nodes.map((n) => n.target.join(' ')).join(', '))));
        """)
        assert violations == [], (width, violations)
    assert browser.read_console() == []
def card_blocks(folder: Path) -> list:
    """The blocks of card_eml's card as the gateway reads it with the transport key and key A of sector 1: key B
    of sectors 1 and 5 hidden by their access bits, so not known."""
    blocks = card_eml(folder / "expected.eml").read_text().split()
    blocks[7] = KEY_A + "7F078869" + "--" * 6
    blocks[23] = SECTOR5_TRAILER[:20] + "--" * 6
    return blocks


def test_save_as_downloads_the_card_read_in_each_format_and_says_why_not_where_it_cannot(rig, browser,
                                                                                          tmp_path):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    browser.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    open_page(browser, rig)
    wait(browser, lambda: text_of(browser, "message") == "Read 15 of 16 sectors of DEADBEEF.",
         "the card read on arrival, with the transport key alone")
    wait(browser, lambda: by_id(browser, "save-as").is_enabled(), "Save as is offered for the card read")
    assert text_of(browser, "save-caption") == "of DEADBEEF"

    # Sector 1 was not read: .bin cannot mark that, and the page says so.
    browser.find_element(By.CSS_SELECTOR, '#save-format option[value="bin"]').click()
    by_id(browser, "save-as").click()
    wait(browser, lambda: "sector 1 holds bytes not known" in text_of(browser, "files-message"),
         "the page says why the card cannot be saved as .bin")
    assert text_of(browser, "files-message") == (
        "Saving as .bin: Invalid params: card-DEADBEEF.bin: sector 1 holds bytes not known, which .bin, .mfd and "
        ".eml cannot mark; .mct, .json and .nfc can")
    assert list(downloads.iterdir()) == []

    # Read whole, but for the key B the card hides, which every format holds (.bin as the zeros a card shows).
    dump_through_page(browser, f"FFFFFFFFFFFF, {KEY_A}", 16)
    expected = card_blocks(tmp_path)
    for fmt in ["json", "nfc", "mct", "bin"]:
        browser.find_element(By.CSS_SELECTOR, f'#save-format option[value="{fmt}"]').click()
        by_id(browser, "save-as").click()
        target = downloads / f"card-DEADBEEF.{fmt}"
        wait(browser, lambda: text_of(browser, "files-message").startswith(f"Saved card-DEADBEEF.{fmt} ("),
             f"the page saves .{fmt}")
        wait(browser, lambda: target.is_file() and not list(downloads.glob("*.crdownload")),
             f"the .{fmt} file is downloaded")
        # The tool reads the file downloaded as the card the page read.
        converted = tmp_path / f"from-{fmt}.json"
        done = quelt("convert", str(target), str(converted))
        assert done.returncode == 0, done.stderr
        blocks = json.loads(converted.read_text())["blocks"]
        assert [blocks[str(b)] for b in range(64)] == expected, fmt
    assert text_of(browser, "save-link") == "card-DEADBEEF.bin"
    screenshot(browser, "save-as", by_id(browser, "files-panel"))
    assert browser.read_console() == []


def test_a_dump_file_written_through_the_page_shows_its_plan_and_writes_the_sectors_chosen(rig, browser,
                                                                                           tmp_path):
    # The card's own file, but for a text in block 8 (sector 2) and in block 12 (sector 3).
    text = b"from a dump file".hex().upper()
    blocks = card_eml(tmp_path / "file.eml").read_text().split()
    blocks[8] = blocks[12] = text
    upload = tmp_path / "upload.mct"
    upload.write_text("".join(f"+Sector: {s}\n" + "\n".join(blocks[4 * s:4 * s + 4]) + "\n" for s in range(16)))
    too_large = tmp_path / "large.bin"
    too_large.write_bytes(bytes(256 * 1024 + 1))

    open_page(browser, rig)
    wait(browser, lambda: by_id(browser, "card-summary").get_attribute("data-uid") == "DEADBEEF", "the card")
    wait(browser, lambda: text_of(browser, "message").startswith("Read 15 of 16 sectors"),
         "the card read on arrival")

    # A file larger than a dump file is refused before anything is sent.
    by_id(browser, "dump-file").send_keys(str(too_large))
    by_id(browser, "file-plan").click()
    wait(browser, lambda: text_of(browser, "files-message") ==
         "large.bin: larger than 262144 bytes, more than a dump holds", "the page refuses the large file")
    assert not by_id(browser, "file-confirm").is_displayed()
    assert b'method="image.load"' not in http_get(rig, "/metrics")[2]

    by_id(browser, "dump-file").send_keys(str(upload))
    by_id(browser, "file-plan").click()
    wait(browser, lambda: by_id(browser, "file-confirm").is_displayed(), "the page shows the file's plan")
    assert text_of(browser, "file-summary") == (
        'Write upload.mct to card DEADBEEF on front? Only the blocks marked "written", of the sectors chosen, '
        "are written.")

    def rows():
        return {int(row.get_attribute("data-block")): row.find_elements(By.TAG_NAME, "td")
                for row in browser.find_elements(By.CSS_SELECTOR, "#file-diff tr[data-block]")}

    def what(block):
        return rows()[block][3].text

    shown = rows()
    assert sorted(shown) == list(range(64))
    spaced = " ".join(text[i:i + 2] for i in range(0, 32, 2))
    assert [cell.text for cell in shown[8]] == ["8", " ".join(["00"] * 16), spaced, "written"]
    assert what(12) == "written" and what(9) == "held already"
    assert what(0).startswith("skipped: block 0") and what(3).startswith("skipped")
    # Sector 1 opens to no key of the page's, so its blocks are not read now and not written.
    assert shown[4][1].text == " ".join(["--"] * 16)
    assert what(4) == "skipped: no key given opens it (2 keys tried; add keys or a key map)"
    boxes = browser.find_elements(By.CSS_SELECTOR, "#file-sectors input[type=checkbox]")
    assert [box.get_attribute("data-sector") for box in boxes] == ["2", "3"]
    assert all(box.is_selected() for box in boxes)
    assert text_of(browser, "file-yes") == "Write 2 blocks to the card"

    boxes[1].click()  # sector 3 is left out
    wait(browser, lambda: what(12) == "not chosen", "the sector left out is shown so")
    assert what(8) == "written" and text_of(browser, "file-yes") == "Write 1 block to the card"
    screenshot(browser, "file-plan", by_id(browser, "file-confirm"))
    by_id(browser, "file-yes").click()
    wait(browser, lambda: text_of(browser, "files-message") ==
         "Wrote 1 block of upload.mct to card DEADBEEF (sector 2).", "the page writes the file")
    assert not by_id(browser, "file-confirm").is_displayed()

    def written_block_shown():
        browser.find_element(By.CSS_SELECTOR, '#sector-grid .sector[data-sector="2"]').click()
        return "|from a dump file|" in browser.find_element(By.CSS_SELECTOR, '#block-table tr[data-block="8"]').text

    wait(browser, written_block_shown, "the card is read again, the block written shown")
    assert browser.read_console() == []

    after = rig.dump()["blocks"]
    assert after["8"] == text and after["12"] == "00" * 16 and after["4"] == HELLO
