// Parts drawn inside an open project, each fetched on first use: the message renderer, the plan
// and build previews and the decisions panel.

import { memo, type ComponentProps } from 'react';
import type { DecisionsPanel as DecisionsView } from '../decisions/DecisionsPanel';
import type { BuildCard as BuildCardView, PlanPreview as PlanPreviewView } from '../render/Previews';
import { inPlace, lazyPart } from './lazyPart';

type MarkdownProps = { text: string; className?: string };

const mdClass = (className?: string) => (className ? `murn-md ${className}` : 'murn-md');

export const DecisionsPanel = inPlace(
  lazyPart<ComponentProps<typeof DecisionsView>>('DecisionsPanel', () =>
    import('../decisions/DecisionsPanel').then((m) => m.DecisionsPanel),
  ),
);
export const PlanPreview = inPlace(
  lazyPart<ComponentProps<typeof PlanPreviewView>>('PlanPreview', () =>
    import('../render/Previews').then((m) => m.PlanPreview),
  ),
);
export const BuildCard = inPlace(
  lazyPart<ComponentProps<typeof BuildCardView>>('BuildCard', () => import('../render/Previews').then((m) => m.BuildCard)),
);
// Until the renderer is in, a message shows as its plain text.
export const markdownPart = lazyPart<MarkdownProps>('Markdown', () => import('../render/Markdown').then((m) => m.Markdown));
export const Markdown = memo(
  inPlace(markdownPart, ({ text, className }) => (
    <div className={mdClass(className)}>
      <p style={{ whiteSpace: 'pre-wrap' }}>{text}</p>
    </div>
  )),
);
