// The npm package `ndef`, an NDEF codec of its own, as the other side of the engine's round trip. Reads one JSON
// object from standard input: {"decode": [hex message, ...], "encode": [record list, ...]}, and prints
// {"decoded": [[record, ...], ...], "encoded": [hex message, ...]}. A decoded record is {tnf, type, payload
// (hex)}, with `value` for a URI or a text (the package's own reading of it) and `records` for a smart poster.
const ndef = require('ndef');

const toHex = (bytes) => Buffer.from(bytes).toString('hex').toUpperCase();
const fromHex = (hex) => Array.from(Buffer.from(hex, 'hex'));

function describe(record) {
  const out = { tnf: record.tnf, type: record.type, payload: toHex(record.payload) };
  if (record.value !== undefined) out.value = record.value;
  if (record.tnf === ndef.TNF_WELL_KNOWN && record.type === 'Sp') {
    out.records = ndef.decodeMessage(record.payload).map(describe);
  }
  return out;
}

function build(wanted) {
  switch (wanted.kind) {
    case 'uri':
      return ndef.uriRecord(wanted.uri);
    case 'text':
      return ndef.textRecord(wanted.text, wanted.lang);
    case 'mime':
      return ndef.mimeMediaRecord(wanted.mime, fromHex(wanted.data));
    case 'smart_poster':
      return ndef.smartPoster([ndef.uriRecord(wanted.uri), ndef.textRecord(wanted.title, wanted.lang)]);
    default:
      throw new Error('no record kind ' + wanted.kind);
  }
}

let input = '';
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const request = JSON.parse(input);
  const decoded = request.decode.map((hex) => ndef.decodeMessage(fromHex(hex)).map(describe));
  const encoded = request.encode.map((records) => toHex(ndef.encodeMessage(records.map(build))));
  process.stdout.write(JSON.stringify({ decoded, encoded }));
});
