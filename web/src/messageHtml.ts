// Message text to HTML: code is set aside first, math is typeset by KaTeX
// into placeholders, the rest goes through markdown-it with raw HTML off.
// Placeholders come back in text only; inside attributes (a link title, an
// image's alternative text) math keeps its escaped source.

import katex from "katex";
import MarkdownIt, { type Token } from "markdown-it";

const OPEN = "\uE000";
const CLOSE = "\uE001";
const PLACEHOLDER = /\uE000(\d+)\uE001/g;

export function escapeHtml(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// Fenced blocks of backticks or tildes (shortest match, across lines) and
// inline code without a line break.
const CODE = /(```[\s\S]*?```|~~~[\s\S]*?~~~|`[^`\n]*`)/;

const MATH_PATTERNS: Array<[RegExp, boolean]> = [
  [/\$\$([\s\S]+?)\$\$/g, true],
  [/\\\[([\s\S]+?)\\\]/g, true],
  [/\\\(([\s\S]+?)\\\)/g, false],
  // Not after a backslash, not opening on white space, no "$" or line break
  // inside, not closing on white space or a backslash, and no digit after the
  // closing "$", so "$5 and $10" stays text.
  [/(?<!\\)\$(?!\s)([^$\n]*?[^\s\\$])\$(?!\d)/g, false],
];

interface Fragment {
  html: string;
  source: string;
}

// A streamed answer is rendered again with every piece that arrives; its
// formulas are typeset once.
const mathCache = new Map<string, string>();
const MATH_CACHE_LIMIT = 4096;

function typeset(tex: string, display: boolean): string {
  try {
    const html = katex.renderToString(tex, { displayMode: display, throwOnError: false, strict: "ignore" });
    return `<span class="${display ? "math math-display" : "math"}">${html}</span>`;
  } catch {
    return `<code>${escapeHtml(tex)}</code>`;
  }
}

export function renderMath(tex: string, display: boolean): string {
  const key = `${display ? "D" : "I"}${tex}`;
  let html = mathCache.get(key);
  if (html === undefined) {
    html = typeset(tex, display);
    if (mathCache.size >= MATH_CACHE_LIMIT) mathCache.clear();
    mathCache.set(key, html);
  }
  return html;
}

function protectMath(piece: string, fragments: Fragment[]): string {
  let out = piece;
  for (const [pattern, display] of MATH_PATTERNS) {
    out = out.replace(pattern, (whole: string, inner: string) => {
      const index = fragments.length;
      fragments.push({ html: renderMath(inner.trim(), display), source: whole });
      return `${OPEN}${index}${CLOSE}`;
    });
  }
  return out;
}

// Where images may come from: the page's own origin, or the core's file
// route, which needs the page's credentials and is loaded by the view.
export interface ImageRules {
  pageOrigin: string;
  // The file route's URL prefix, "<base>/v1/sessions/".
  fileRoutePrefix: string;
}

export type ImageSource = { kind: "file"; url: string } | { kind: "page"; url: string } | { kind: "other" };

const FILE_ROUTE = /^[^/?#]+\/file(\?|$)/;

export function classifyImage(src: string, rules: ImageRules): ImageSource {
  let url: URL;
  try {
    url = new URL(src, rules.pageOrigin);
  } catch {
    return { kind: "other" };
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return { kind: "other" };
  const href = url.href;
  if (href.startsWith(rules.fileRoutePrefix) && FILE_ROUTE.test(href.slice(rules.fileRoutePrefix.length))) {
    return { kind: "file", url: href };
  }
  if (url.origin === rules.pageOrigin) return { kind: "page", url: href };
  return { kind: "other" };
}

type Env = { fragments: Fragment[]; images: boolean; rules: ImageRules };

function restoreSources(s: string, fragments: Fragment[]): string {
  return s.replace(PLACEHOLDER, (_m, i: string) => {
    const f = fragments[Number(i)];
    return f ? escapeHtml(f.source) : "";
  });
}

function makeRenderer(): InstanceType<typeof MarkdownIt> {
  const md = new MarkdownIt({ html: false, linkify: true, breaks: true });
  const rules = md.renderer.rules;

  rules.text = (tokens, idx, _options, env) =>
    escapeHtml(tokens[idx].content).replace(PLACEHOLDER, (_m, i: string) => (env as Env).fragments[Number(i)]?.html ?? "");

  rules.fence = (tokens, idx) => {
    const token = tokens[idx];
    const lang = String(token.info.trim().split(/\s+/)[0] ?? "");
    const cls = lang !== "" ? ` class="language-${escapeHtml(lang)}"` : "";
    return `<pre class="code"><code${cls}>${escapeHtml(token.content)}</code></pre>\n`;
  };

  rules.image = (tokens, idx, options, envValue, self) => {
    const env = envValue as Env;
    const token = tokens[idx];
    const src = String(token.attrGet("src") ?? "");
    const alt = self.renderInlineAsText(token.children ?? [], options, env);
    const altShown = restoreSources(escapeHtml(alt), env.fragments);
    if (!env.images) return alt !== "" ? altShown : escapeHtml(src);
    const where = classifyImage(src, env.rules);
    if (where.kind === "other") {
      const label = alt !== "" ? altShown : escapeHtml(src);
      return `<a href="${escapeHtml(src)}" target="_blank" rel="noopener noreferrer">${label}</a>`;
    }
    const title = String(token.attrGet("title") ?? "");
    const titleAttr = title ? ` title="${restoreSources(escapeHtml(title), env.fragments)}"` : "";
    const srcAttr = where.kind === "file" ? "data-file" : "src";
    return `<img ${srcAttr}="${escapeHtml(where.url)}" alt="${altShown}"${titleAttr}>`;
  };

  const defaultLinkOpen =
    rules.link_open ?? ((tokens: Token[], idx: number, options, _env, self) => self.renderToken(tokens, idx, options));
  rules.link_open = (tokens, idx, options, env, self) => {
    tokens[idx].attrSet("target", "_blank");
    tokens[idx].attrSet("rel", "noopener noreferrer");
    return defaultLinkOpen(tokens, idx, options, env, self);
  };
  return md;
}

let renderer: InstanceType<typeof MarkdownIt> | null = null;

export function renderMarkdown(source: string, images: boolean, rules: ImageRules): string {
  if (source === "") return "";
  renderer ??= makeRenderer();
  const fragments: Fragment[] = [];
  const joined = source
    .split(CODE)
    .map((piece, i) => (i % 2 === 1 ? piece : protectMath(piece, fragments)))
    .join("");
  const html = renderer.render(joined, { fragments, images, rules } satisfies Env);
  // Whatever is left sits in attributes: the source, escaped.
  return restoreSources(html, fragments);
}
