// Reads Cursor on Target XML from standard input and prints, for each document in it, one JSON line of what the
// TAK library node-cot understood: {"ok":true,"feature":<GeoJSON>,"point":{...},"detail":{...}} or
// {"ok":false,"error":"..."}. Documents may follow one another (a TCP stream of events): each starts at "<?xml".
// point and detail are node-cot's own parse of the XML (its xml-js tree, checked against its CoT schema): the
// GeoJSON leaves out ce/le and the range-and-bearing elements, so the tests read those there.
import CoT from '@tak-ps/node-cot';

const chunks = [];
for await (const chunk of process.stdin) {
  chunks.push(chunk);
}
const text = Buffer.concat(chunks).toString('utf8');

const docs = [];
let at = text.indexOf('<?xml');
while (at >= 0) {
  const next = text.indexOf('<?xml', at + 1);
  docs.push(next >= 0 ? text.slice(at, next) : text.slice(at));
  at = next;
}

for (const doc of docs) {
  let line;
  try {
    const cot = new CoT(doc);
    line = {
      ok: true,
      feature: cot.to_geojson(),
      point: cot.raw.event.point._attributes,
      detail: cot.raw.event.detail,
    };
  } catch (err) {
    line = { ok: false, error: String(err && err.message ? err.message : err) };
  }
  process.stdout.write(JSON.stringify(line) + '\n');
}
