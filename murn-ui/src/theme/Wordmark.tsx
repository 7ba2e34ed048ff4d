// The product wordmark: the mark and the name, sized by the height of its letters.

const BOX_W = 1061.42;
const BOX_H = 287.84;
const LETTERS = 192.23;

const round2 = (v: number) => Math.round(v * 100) / 100;

export function wordmarkSize(letterHeight: number): { width: number; height: number } {
  return { width: round2((BOX_W * letterHeight) / LETTERS), height: round2((BOX_H * letterHeight) / LETTERS) };
}

// One quarter of the diamond, mirrored into the other three; the gap between
// quarters runs through the centre of a 287.84-unit square.
const C = BOX_H / 2;
const G = 8.5;
const quarter = `M${C - G} 0 L0 ${C - G} L${C - G - 31.6} ${C - G} L${C - G} ${C - G - 31.6} Z`;

export function Wordmark({ letterHeight }: { letterHeight: number }) {
  const { width, height } = wordmarkSize(letterHeight);
  return (
    <svg
      role="img"
      aria-label="MURN"
      data-murn-wordmark=""
      width={width}
      height={height}
      viewBox={`0 0 ${BOX_W} ${BOX_H}`}
      style={{ flexShrink: 0, display: 'block' }}
    >
      <g data-wordmark-mark="" fill="var(--accent)">
        <path d={quarter} />
        <path d={quarter} transform={`translate(${BOX_H} 0) scale(-1 1)`} />
        <path d={quarter} transform={`translate(0 ${BOX_H}) scale(1 -1)`} />
        <path d={quarter} transform={`translate(${BOX_H} ${BOX_H}) scale(-1 -1)`} />
      </g>
      <text
        data-wordmark-letters=""
        x={BOX_H + 60}
        y={C + LETTERS / 2}
        fill="currentColor"
        fontFamily="var(--font-sans)"
        fontWeight={700}
        fontSize={LETTERS / 0.72}
        textLength={BOX_W - BOX_H - 60}
        lengthAdjust="spacingAndGlyphs"
      >
        MURN
      </text>
    </svg>
  );
}
