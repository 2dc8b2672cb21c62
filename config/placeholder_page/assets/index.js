// Stand-in for the page bundle, embedded when the page cannot be built here (no
// node_modules in web/). Run `npm ci` in web/ to embed the real page.
const root = document.getElementById("root");
if (root) {
  root.textContent = "Vantorelk: the page was not built into this program.";
}
