// Every event name the page sends or receives, and each one's payload: the page contract's
// (protocol.json, through the generated src/contract.ts). PROTOCOL.md lists who sends each.

export { EVENTS, type EventName, type EventPayloads } from "../contract";
