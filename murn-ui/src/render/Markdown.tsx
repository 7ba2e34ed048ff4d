// Message text as GitHub-flavoured Markdown, drawn safely: raw HTML stays
// text, only http(s) links stay links (the window's navigation guard opens
// them in the default browser), and no image is ever loaded.

import { memo } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { Glyph, GLYPHS } from './glyphs';

interface MdNode {
  type: string;
  data?: Record<string, unknown>;
  value?: string;
  url?: string;
  alt?: string | null;
  identifier?: string;
  children?: MdNode[];
}

const isWeb = (url: string | undefined) => !!url && /^https?:\/\//i.test(url);

function collectDefinitions(node: MdNode, defs: Map<string, string>): void {
  if (!node.children) return;
  node.children = node.children.filter((child) => {
    if (child.type === 'definition') {
      const id = (child.identifier ?? '').toLowerCase();
      if (!defs.has(id)) defs.set(id, child.url ?? '');
      return false;
    }
    collectDefinitions(child, defs);
    return true;
  });
}

function imageLabel(alt: string | null | undefined, url: string | undefined): string {
  if (alt && alt.trim() !== '') return alt;
  return isWeb(url) ? url! : '';
}

/** Children after their own rewriting; links are kept only for web addresses. */
function rewrite(nodes: MdNode[], defs: Map<string, string>, inLink: boolean): MdNode[] {
  const out: MdNode[] = [];
  for (const node of nodes) {
    switch (node.type) {
      case 'html':
        out.push({ type: 'text', value: node.value ?? '' });
        break;
      case 'link':
      case 'linkReference': {
        const url = node.type === 'link' ? node.url : defs.get((node.identifier ?? '').toLowerCase());
        const children = rewrite(node.children ?? [], defs, true);
        if (isWeb(url)) out.push({ type: 'link', url, children });
        else out.push(...children);
        break;
      }
      case 'image':
      case 'imageReference': {
        const url = node.type === 'image' ? node.url : defs.get((node.identifier ?? '').toLowerCase());
        const label = imageLabel(node.alt, url);
        if (isWeb(url) && !inLink) out.push({ type: 'link', url, children: [{ type: 'text', value: label }] });
        else if (label !== '') out.push({ type: 'text', value: label });
        break;
      }
      case 'text': {
        const parts = (node.value ?? '').split(GLYPHS);
        parts.forEach((p, i) => {
          if (i % 2 === 0) {
            if (p !== '') out.push({ type: 'text', value: p });
          } else {
            out.push({ type: 'glyph', data: { hName: 'span', hProperties: { dataGlyph: p } }, children: [{ type: 'text', value: p }] });
          }
        });
        break;
      }
      default:
        if (node.children) node.children = rewrite(node.children, defs, inLink);
        out.push(node);
    }
  }
  return out;
}

function remarkSafeLinks() {
  return (tree: MdNode) => {
    const defs = new Map<string, string>();
    collectDefinitions(tree, defs);
    tree.children = rewrite(tree.children ?? [], defs, false);
  };
}

const components: Components = {
  a: ({ href, children }) => (
    <a href={href} rel="noreferrer noopener">
      {children}
    </a>
  ),
  // Wide tables scroll inside their own box rather than the column.
  table: ({ children }) => (
    <div className="murn-md-table">
      <table>{children}</table>
    </div>
  ),
  span: ({ node: _, children, ...props }) => {
    const glyph = (props as Record<string, unknown>)['data-glyph'];
    return typeof glyph === 'string' ? <Glyph char={glyph} /> : <span {...props}>{children}</span>;
  },
  // Nothing above leaves an image, but an image never loads even so.
  img: ({ alt }) => <>{alt ?? ''}</>,
};

const plugins = [remarkGfm, remarkSafeLinks];

export const Markdown = memo(function Markdown({ text, className }: { text: string; className?: string }) {
  return (
    <div className={className ? `murn-md ${className}` : 'murn-md'}>
      <ReactMarkdown remarkPlugins={plugins} components={components} skipHtml={false}>
        {text}
      </ReactMarkdown>
    </div>
  );
});
