// Parses a PowerShell script with the tree-sitter grammar and prints every
// ERROR or MISSING node as "line:column kind text"; exit code 1 when any exist.
//   node parse_check.cjs <modules dir> <script>
const path = require("path");
const fs = require("fs");

async function main() {
  const [modules, script] = process.argv.slice(2).map((p) => path.resolve(p));
  const { Parser, Language } = require(path.join(modules, "web-tree-sitter", "tree-sitter.cjs"));
  await Parser.init();
  const grammar = path.join(modules, "tree-sitter-powershell", "tree-sitter-powershell.wasm");
  const language = await Language.load(grammar);
  const parser = new Parser();
  parser.setLanguage(language);
  const tree = parser.parse(fs.readFileSync(script, "utf8"));
  const bad = [];
  const walk = (node) => {
    if (node.type === "ERROR" || node.isMissing) {
      const where = `${node.startPosition.row + 1}:${node.startPosition.column + 1}`;
      bad.push(`${where} ${node.isMissing ? "MISSING" : "ERROR"} ${node.text.slice(0, 80)}`);
    }
    for (let i = 0; i < node.childCount; i++) walk(node.child(i));
  };
  // hasError covers ERROR and MISSING nodes; the slow walk only names them.
  if (tree.rootNode.hasError) walk(tree.rootNode);
  if (tree.rootNode.hasError && bad.length === 0) bad.push("? ERROR somewhere in the tree");
  console.log(`root=${tree.rootNode.type} errors=${bad.length}`);
  for (const line of bad) console.log(line);
  process.exit(bad.length ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
