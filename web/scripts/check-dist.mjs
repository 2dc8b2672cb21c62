// Checks that the build emitted exactly the two files the native side embeds, and
// prints the script's brotli size (quality 11, as the embedding uses); a script past the
// page's budget (README.md) fails the build.
//   node scripts/check-dist.mjs [FOLDER]    (default: dist/)
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

/** The most the script may weigh, brotli-compressed. */
const BROTLI_BUDGET = 120_000;

const dist = process.argv[2] ? resolve(process.argv[2]) : new URL("../dist/", import.meta.url).pathname;
const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else files.push(relative(dist, path));
  }
};
walk(dist);
files.sort();
const expected = ["assets/index.js", "index.html"];
if (JSON.stringify(files) !== JSON.stringify(expected)) {
  console.error(`dist must hold exactly ${expected.join(", ")}; found: ${files.join(", ")}`);
  process.exit(1);
}
const html = readFileSync(join(dist, "index.html"), "utf8");
if (!/<script type="module" crossorigin src="\/assets\/index\.js"><\/script>/.test(html)) {
  console.error("index.html does not load /assets/index.js as a module script");
  process.exit(1);
}
const script = readFileSync(join(dist, "assets/index.js"));
if (/\bimport\(/.test(script.toString("utf8"))) {
  console.error("the script bundle contains a dynamic import");
  process.exit(1);
}
const brotli = brotliCompressSync(script, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
console.log(`assets/index.js: ${script.length} bytes, ${brotli.length} bytes brotli (budget ${BROTLI_BUDGET})`);
if (brotli.length > BROTLI_BUDGET) {
  console.error(`the script is ${brotli.length - BROTLI_BUDGET} bytes brotli past the page's budget of ${BROTLI_BUDGET}`);
  process.exit(1);
}
