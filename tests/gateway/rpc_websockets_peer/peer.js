// A client of the gateway on the npm package rpc-websockets, as an integrator's program subscribes to its events:
// connects to URL, subscribes to card.arrived and listens to card.arrived and card.left. Prints one JSON line for
// each thing that happens: {"subscribed": answer}, {"event": name, "params": ...}, {"unsubscribed": answer},
// {"called": result}. Reads commands on stdin, one a line: "off" unsubscribes, "call" calls readers.list (a
// fence: the events sent before its answer have been printed), "quit" closes and exits.
"use strict";
const readline = require("readline");
const { Client } = require("rpc-websockets");

const print = (line) => console.log(JSON.stringify(line));
const client = new Client(process.argv[2], { reconnect: false });
client.on("error", (error) => {
  console.error(String(error && error.message ? error.message : error));
  process.exit(2);
});
for (const name of ["card.arrived", "card.left"]) client.on(name, (params) => print({ event: name, params }));
client.on("open", async () => {
  print({ subscribed: await client.subscribe("card.arrived") });
  const commands = readline.createInterface({ input: process.stdin });
  commands.on("line", async (command) => {
    if (command === "off") print({ unsubscribed: await client.unsubscribe("card.arrived") });
    else if (command === "call") print({ called: await client.call("readers.list", {}) });
    else if (command === "quit") {
      client.close();
      process.exit(0);
    }
  });
});
setTimeout(() => process.exit(3), 120000);
