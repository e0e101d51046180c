// The page's two ways into the document: an element by its id, and a new element with its class and its text
// (always as text, never as markup).
export const $ = (id) => document.getElementById(id);

export function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className)
        node.className = className;
    if (text !== undefined)
        node.textContent = text;
    return node;
}
