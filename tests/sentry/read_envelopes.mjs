// Reads the envelope files named on the command line with Sentry's own JavaScript code (@sentry/core): each
// must parse, carry one event item whose header agrees with it, and serialize back to the same bytes. Prints
// one JSON line per file: {"file", "event"} with the event as @sentry/core parsed it, or {"file", "error"}.
// Exits 1 when any file fails. Run with NODE_PATH naming the node_modules that `npm ci` made from the
// package-lock.json beside this file.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(process.env.NODE_PATH ? `${process.env.NODE_PATH}/` : import.meta.url);
const { parseEnvelope, serializeEnvelope, getEventDescription } = require("@sentry/core");

function read(file) {
  const text = readFileSync(file, "utf8");
  const envelope = parseEnvelope(text);
  const [headers, items] = envelope;
  if (items.length !== 1) throw new Error(`${items.length} items, not one`);
  const [itemHeaders, body] = items[0];
  if (itemHeaders.type !== "event") throw new Error(`an item of type ${itemHeaders.type}`);
  // An item with a length is kept as its bytes, which must be the event's JSON, to the byte.
  if (!(body instanceof Uint8Array) || itemHeaders.length !== body.length) {
    throw new Error(`item length ${itemHeaders.length} does not delimit the event`);
  }
  const event = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(body));
  if (headers.event_id !== event.event_id) throw new Error("the envelope's event_id is not the event's");
  // What the SDK itself would send for this envelope: the same bytes (the file ends with a newline).
  const bytes = serializeEnvelope(envelope);
  const serialized = typeof bytes === "string" ? bytes : new TextDecoder().decode(bytes);
  if (`${serialized}\n` !== text) throw new Error(`serialized differently:\n${serialized}`);
  return { event, description: getEventDescription(event) };
}

let failed = false;
for (const file of process.argv.slice(2)) {
  try {
    console.log(JSON.stringify({ file, ...read(file) }));
  } catch (error) {
    failed = true;
    console.log(JSON.stringify({ file, error: String(error && error.message ? error.message : error) }));
  }
}
process.exit(failed ? 1 : 0);
