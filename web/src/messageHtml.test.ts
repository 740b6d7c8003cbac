import { describe, expect, it } from "vitest";
import { type ImageRules, classifyImage, renderMarkdown } from "./messageHtml";

const rules: ImageRules = { pageOrigin: "http://127.0.0.1:7420", fileRoutePrefix: "http://127.0.0.1:7420/v1/sessions/" };
const md = (text: string, images = true) => renderMarkdown(text, images, rules);
const mathCount = (html: string) => (html.match(/class="math"/g) ?? []).length;

describe("math", () => {
  it.each([
    ["costs $5 and $10 today", 0],
    ["range $5–$10", 0],
    ["so $x^2$ here", 1],
    ["not \\$x$ math", 0],
    ["$ x$ opens on a blank", 0],
    ["$x $ closes on a blank", 0],
    ["\\(a+b\\) inline", 1],
    ["`$x$` in code", 0],
    ["```\n$x$\n```", 0],
    ["~~~\n$$y$$\n~~~", 0],
    ["two $a$ and $b$", 2],
  ])("%j renders %i inline formulas", (text, count) => {
    expect(mathCount(md(text))).toBe(count);
  });

  it("keeps prices as text with the dollar signs", () => {
    expect(md("costs $5 and $10 today")).toBe("<p>costs $5 and $10 today</p>\n");
    expect(md("not \\$x$ math")).toContain("not $x$ math");
  });

  it("renders $$ over two lines and \\[ \\] as display math", () => {
    for (const text of ["$$\na+b\n$$", "\\[\na+b\n\\]"]) {
      const html = md(text);
      expect(html).toContain('<span class="math math-display">');
      expect(html).toContain("katex-display");
    }
  });

  it("keeps a formula in a link title or an image's alternative text as escaped source", () => {
    const link = md('[see](http://x.test/ "t $a<b$")');
    expect(link).toContain('title="t $a&lt;b$"');
    expect(link).not.toContain("\uE000");
    const image = md("![$x$ plot](/shots/p.png)");
    expect(image).toContain('alt="$x$ plot"');
    expect(image).not.toContain("katex");
  });

  it("draws math KaTeX cannot parse as its error mark, not an exception", () => {
    expect(md("$\\frac{$")).toBeTypeOf("string");
    expect(md("a $\\undefinedmacro{1}$ b")).toContain("katex");
  });

  it("renders math inside link text", () => {
    expect(mathCount(md("[$x$](http://x.test/)"))).toBe(1);
  });
});

describe("markdown", () => {
  it("renders nothing for empty text", () => {
    expect(md("")).toBe("");
  });

  it("takes only the first word of the fence info, escaped", () => {
    expect(md("```ts extra\nlet a = 1 < 2;\n```")).toBe(
      '<pre class="code"><code class="language-ts">let a = 1 &lt; 2;\n</code></pre>\n',
    );
    expect(md('```a"b\nx\n```')).toContain('class="language-a&quot;b"');
    expect(md("```\nplain\n```")).toBe('<pre class="code"><code>plain\n</code></pre>\n');
  });

  it("shows raw HTML as text and breaks single line breaks", () => {
    expect(md("one <b>two</b>\nthree")).toBe("<p>one &lt;b&gt;two&lt;/b&gt;<br>\nthree</p>\n");
    expect(md("<script>alert(1)</script>")).not.toContain("<script");
  });

  it("opens links in a new context without an opener, bare URLs too", () => {
    expect(md("[a](http://x.test/)")).toBe('<p><a href="http://x.test/" target="_blank" rel="noopener noreferrer">a</a></p>\n');
    expect(md("see https://x.test/p")).toContain('<a href="https://x.test/p" target="_blank" rel="noopener noreferrer">');
  });

  it("loads images only from the page's origin or the core's file route", () => {
    expect(md("![a](/img/a.png)")).toBe('<p><img src="http://127.0.0.1:7420/img/a.png" alt="a"></p>\n');
    expect(md("![b](http://127.0.0.1:7420/v1/sessions/s1/file?path=out.png)")).toBe(
      '<p><img data-file="http://127.0.0.1:7420/v1/sessions/s1/file?path=out.png" alt="b"></p>\n',
    );
    expect(md("![c](https://tracker.example/p.gif)")).toBe(
      '<p><a href="https://tracker.example/p.gif" target="_blank" rel="noopener noreferrer">c</a></p>\n',
    );
    expect(md("![](https://tracker.example/p.gif)")).toContain(">https://tracker.example/p.gif</a>");
  });

  it("writes images as their text when images are off", () => {
    expect(md("report ![shot <1>](/a.png)", false)).toBe("<p>report shot &lt;1&gt;</p>\n");
    expect(md("![](/a.png)", false)).toBe("<p>/a.png</p>\n");
  });
});

describe("classifyImage", () => {
  const other = { pageOrigin: "http://127.0.0.1:5173", fileRoutePrefix: "http://127.0.0.1:7420/v1/sessions/" };
  it.each([
    ["http://127.0.0.1:7420/v1/sessions/s/file?path=a.png", "file"],
    ["http://127.0.0.1:7420/v1/sessions/s/history", "other"],
    ["http://127.0.0.1:7420/v1/sessions/s/x/file?path=a", "other"],
    ["/logo.png", "page"],
    ["data:image/png;base64,AAAA", "other"],
    ["javascript:alert(1)", "other"],
    ["http://127.0.0.1:7421/a.png", "other"],
  ])("%s is %s", (src, kind) => {
    expect(classifyImage(src, other).kind).toBe(kind);
  });
});
