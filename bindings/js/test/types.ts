// Compiled with `tsc -p test/tsconfig.json` (no output): what the generated types take and refuse. Each
// expected-error directive fails the compile when the line below it is accepted.
import { GatewayClient, GatewayError, type CardReadResult, type Notifications } from "../src/index.js";

export async function uses(client: GatewayClient): Promise<void> {
    const read: CardReadResult = await client.call("card.read", { reader: "front", block: 4, key_type: "B" });
    read.blocks.map((block) => block.toLowerCase());
    const readers = await client.call("readers.list");
    readers[0].card?.uid.toUpperCase();
    await client.call("card.dump", { reader: "front" }, { onProgress: (update) => update.sectors.toFixed() });

    // @ts-expect-error: card.read needs its block
    await client.call("card.read", { reader: "front" });
    // @ts-expect-error: a parameter the method does not have
    await client.call("card.read", { reader: "front", block: 4, blocks: 2 });
    // @ts-expect-error: key_type is A or B
    await client.call("card.read", { reader: "front", block: 4, key_type: "C" });
    // @ts-expect-error: no such method
    await client.call("card.fold", {});
    // @ts-expect-error: card.scan answers no blocks
    (await client.call("card.scan", { reader: "front" })).blocks;

    client.on("card.arrived", (card: Notifications["card.arrived"]) => card.uid.length);
    // @ts-expect-error: card.left carries no atqa
    client.on("card.left", (card) => card.atqa);
    // @ts-expect-error: no such notification
    client.on("card.fold", () => {});

    const answers = await client.batch([
        { method: "card.scan", params: { reader: "front" } },
        { method: "readers.list" },
    ]);
    for (const answer of answers)
        if (!answer.ok && answer.error instanceof GatewayError)
            answer.error.code.toFixed();
    // @ts-expect-error: a batch's call takes its method's params
    await client.batch([{ method: "card.scan", params: { block: 1 } }]);
}
