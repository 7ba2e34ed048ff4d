// The Bridge: asks bridge_read, keeps the last good answer, and draws the
// cards of bridgeView for the current time.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { bridgeRead } from '../native/commands';
import { useDismiss } from '../frame/overlays';
import {
  bridgeView,
  columnsFor,
  dayAndTime,
  displayCurrency,
  ENGINES,
  formatMoney,
  greetingFor,
  offeredCurrencies,
  ratesDay,
  shortDate,
  waitedWords,
  type BridgeData,
  type Card,
  type Rates,
} from './bridgeView';
import './bridge.css';

const CURRENCY_KEY = 'murn.currency';

function readCurrency(): string | null {
  try {
    return localStorage.getItem(CURRENCY_KEY);
  } catch {
    return null;
  }
}
function writeCurrency(code: string) {
  try {
    localStorage.setItem(CURRENCY_KEY, code);
  } catch {
    // The choice then lasts until the page reloads.
  }
}

export interface BridgeProps {
  projects: Array<{ id: string; name: string }>;
  working: Readonly<Record<string, readonly string[]>>;
  onOpenThread: (projectId: string, threadId: string) => void;
  onOpenProject: (projectId: string) => void;
  onOpenNote: (projectId: string, decisionId: string) => void;
  /** The clock; tests fix it. */
  now?: () => Date;
}

export function Bridge(props: BridgeProps) {
  const { projects } = props;
  const [data, setData] = useState<BridgeData | null>(null);
  const [failed, setFailed] = useState(false);
  const seq = useRef(0);
  const key = JSON.stringify(projects.map((p) => [p.id, p.name]));

  useEffect(() => {
    let live = true;
    const ask = () => {
      const mine = ++seq.current;
      performance.mark('murn-bridge-asked');
      bridgeRead(projects).then(
        (answer) => {
          if (!live || mine !== seq.current) return;
          // Marks for timing the screen from outside: the question, the answer, then the frame after
          // the one that drew it.
          performance.mark('murn-bridge-answer');
          setData((answer ?? {}) as BridgeData);
          setFailed(false);
        },
        () => live && mine === seq.current && setFailed(true),
      );
    };
    ask();
    window.addEventListener('focus', ask);
    return () => {
      live = false;
      window.removeEventListener('focus', ask);
    };
    // The request follows the ids and names only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  useEffect(() => {
    if (data === null) return;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => performance.mark('murn-bridge-painted'));
    });
    return () => cancelAnimationFrame(frame);
  }, [data]);

  return <BridgeScreen {...props} data={data} failed={failed} />;
}

/** The screen for one answer and one moment. */
export function BridgeScreen({
  data,
  failed,
  working,
  onOpenThread,
  onOpenProject,
  onOpenNote,
  now = () => new Date(),
}: BridgeProps & { data: BridgeData | null; failed: boolean }) {
  const grid = useRef<HTMLDivElement>(null);
  const [columns, setColumns] = useState(3);
  const rates = data?.rates ?? null;
  const offered = offeredCurrencies(rates);
  const offeredKey = offered.join(',');
  const [chosen, setChosen] = useState<string | null>(readCurrency);
  useEffect(() => setChosen(readCurrency()), [offeredKey]);
  const currency = displayCurrency(chosen, rates);

  useLayoutEffect(() => {
    const el = grid.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setColumns(columnsFor(el.clientWidth)));
    ro.observe(el);
    return () => ro.disconnect();
  }, [data === null, failed]);

  const at = now();
  if (data === null) {
    return (
      <section className="murn-bridge" data-bridge="" aria-label="Bridge">
        <h1 className="murn-bridge-greeting" />
        {failed && <p className="murn-bridge-error">I couldn't read your projects just now.</p>}
      </section>
    );
  }
  if (failed) {
    return (
      <section className="murn-bridge" data-bridge="" aria-label="Bridge">
        <h1 className="murn-bridge-greeting">{greetingFor(data.founder_name, at)}</h1>
        <p className="murn-bridge-error">I couldn't read your projects just now.</p>
      </section>
    );
  }
  const view = bridgeView(data, working, at);
  const money = (d: number) => formatMoney(d, currency, rates);
  const choose = (code: string) => {
    setChosen(code);
    writeCurrency(code);
  };
  return (
    <section className="murn-bridge" data-bridge="" aria-label="Bridge">
      <h1 className="murn-bridge-greeting">{view.greeting}</h1>
      {view.summary === null ? (
        <p className="murn-bridge-summary" data-bridge-calm="">
          Nothing here yet. Your first build will show up here.
        </p>
      ) : (
        <p className="murn-bridge-summary" data-bridge-summary="">
          {view.summary}
        </p>
      )}
      <div
        ref={grid}
        className="murn-bridge-grid"
        data-bridge-grid=""
        data-columns={columns}
        style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}
      >
        {view.cards.map((card) => (
          <CardView
            key={card.kind}
            card={card}
            now={at}
            columns={columns}
            working={working}
            money={money}
            currency={currency}
            offered={offered}
            rates={rates}
            onChoose={choose}
            onOpenThread={onOpenThread}
            onOpenProject={onOpenProject}
            onOpenNote={onOpenNote}
          />
        ))}
      </div>
    </section>
  );
}

function Diamond({ working }: { working: boolean }) {
  return <span className="murn-diamond" data-working={working ? '' : undefined} aria-hidden="true" />;
}

function Frame({ kind, title, isNew, note, action, wide, children }: {
  kind: string; title: string; isNew?: boolean; note?: ReactNode; action?: ReactNode; wide?: boolean; children: ReactNode;
}) {
  return (
    <section className="murn-bridge-card" data-card={kind} style={wide ? { gridColumn: '1 / -1' } : undefined} aria-label={title}>
      <header className="murn-bridge-card-head">
        <h2>{title}</h2>
        {isNew && <span className="murn-bridge-new" data-new-tag="">NEW</span>}
        <span className="murn-bridge-card-right">
          {note !== undefined && <span className="murn-bridge-note">{note}</span>}
          {action}
        </span>
      </header>
      {children}
    </section>
  );
}

function ThreadRow({ projectId, threadId, title, detail, working, onOpen }: {
  projectId: string; threadId: string; title: string; detail: string; working: boolean; onOpen: (p: string, t: string) => void;
}) {
  return (
    <button type="button" className="murn-bridge-row" data-bridge-thread={threadId} onClick={() => onOpen(projectId, threadId)}>
      <Diamond working={working} />
      <span className="murn-bridge-row-title" data-row-title="">{title}</span>
      <span className="murn-bridge-row-detail" data-row-detail="">{detail}</span>
    </button>
  );
}

const MIDDLE = ' · ';

function CardView({ card, now, columns, working, money, currency, offered, rates, onChoose, onOpenThread, onOpenProject, onOpenNote }: {
  card: Card; now: Date; columns: number; working: BridgeProps['working']; money: (d: number) => string; currency: string;
  offered: string[]; rates: Rates | null; onChoose: (code: string) => void;
  onOpenThread: BridgeProps['onOpenThread']; onOpenProject: BridgeProps['onOpenProject']; onOpenNote: BridgeProps['onOpenNote'];
}) {
  const isWorking = (p: string, t: string) => (working[p] ?? []).includes(t);
  const waitedDetail = (name: string, since: string | null) => {
    const t = since === null ? NaN : Date.parse(since);
    return Number.isNaN(t) ? name : `${name}${MIDDLE}waiting ${waitedWords(now.getTime() - t)}`;
  };
  switch (card.kind) {
    case 'needs-you':
      return (
        <Frame kind={card.kind} title="Needs you" note={card.rows.length}>
          {card.rows.map((r) => (
            <ThreadRow key={r.projectId + r.threadId} {...r} detail={waitedDetail(r.projectName, r.since)} working={false} onOpen={onOpenThread} />
          ))}
        </Frame>
      );
    case 'since-yesterday':
      return (
        <Frame kind={card.kind} title="Since yesterday" note="Last 24 hours">
          {card.lines.map((l) => <p key={l} className="murn-bridge-line">{l}</p>)}
        </Frame>
      );
    case 'money': {
      const t = card.totals;
      return (
        <Frame
          kind={card.kind}
          title="Money"
          note="spent through MURN, your own keys"
          action={t.counted ? <CurrencyButton currency={currency} offered={offered} onChoose={onChoose} /> : undefined}
        >
          <div className="murn-bridge-figures">
            {([['Today', t.today], ['This week', t.week], ['This month', t.month]] as const).map(([label, v]) => (
              <div key={label} className="murn-bridge-figure" data-money-figure={label}>
                <span className="murn-bridge-figure-label">{label}</span>
                {t.counted ? <strong>{money(v)}</strong> : <strong className="murn-bridge-muted">–</strong>}
              </div>
            ))}
          </div>
          {t.counted ? (
            <p className="murn-bridge-small" data-money-counting="">
              Counting since {shortDate(t.since!, now)}. {t.answers} AI {t.answers === 1 ? 'answer' : 'answers'} counted.
              {t.unpriced > 0 && ` ${t.unpriced} without a known price, tokens only.`}
            </p>
          ) : (
            <p className="murn-bridge-small">No AI answer has been counted yet.</p>
          )}
          {currency !== 'USD' && rates && (
            <p className="murn-bridge-small" data-money-converted="">
              Converted from US dollars at the European Central Bank rate of {ratesDay(rates.date, now)}.
            </p>
          )}
          {(t.byProject.length > 0 || t.byModel.length > 0) && (
            <div className="murn-bridge-lists">
              {([['By project', t.byProject], ['By model', t.byModel]] as const).map(([title, list]) => (
                <div key={title} data-money-list={title}>
                  <h3>{title}</h3>
                  {list.map((r) => (
                    <p key={r.label} className="murn-bridge-list-row">
                      <span>{r.label}</span>
                      <span>{money(r.dollars)}</span>
                    </p>
                  ))}
                </div>
              ))}
            </div>
          )}
        </Frame>
      );
    }
    case 'choices':
      return (
        <Frame kind={card.kind} title="Choices I made for you" isNew note={card.total > 6 ? `${card.rows.length} of ${card.total}` : undefined}>
          {card.rows.map((r) => (
            <button key={r.projectId + r.id} type="button" className="murn-bridge-row" data-bridge-note={r.id} onClick={() => onOpenNote(r.projectId, r.id)}>
              <Diamond working={false} />
              <span className="murn-bridge-row-title" data-row-title="">{r.title}</span>
              <span className="murn-bridge-row-detail" data-row-detail="">{shortDate(r.created_at, now)}</span>
            </button>
          ))}
          <p className="murn-bridge-small">They stay my notes until you make them yours.</p>
        </Frame>
      );
    case 'work':
      return (
        <Frame kind={card.kind} title="Work" note="Last 7 days">
          {([['Working', card.working, true], ['Waiting for you', card.waiting, false], ['Finished', card.finished, false]] as const).map(
            ([lane, rows, marked]) =>
              rows.length > 0 && (
                <div key={lane} data-lane={lane} className="murn-bridge-lane">
                  <h3>{lane}</h3>
                  {rows.map((r) => (
                    <ThreadRow key={r.projectId + r.threadId} {...r} detail={r.projectName} working={marked && isWorking(r.projectId, r.threadId)} onOpen={onOpenThread} />
                  ))}
                </div>
              ),
          )}
        </Frame>
      );
    case 'waiting-on-you':
      return (
        <Frame kind={card.kind} title="Waiting on you" isNew note="Last 7 days">
          <p className="murn-bridge-line">
            You took {waitedWords(card.total)} in total to answer {card.answers === 1 ? '1 of my questions' : `${card.answers} of my questions`}.
          </p>
          <p className="murn-bridge-small">From the time I asked for your yes to your reply.</p>
        </Frame>
      );
    case 'projects':
      return (
        <Frame kind={card.kind} title="Projects">
          {card.rows.map((r) => {
            const parts: string[] = [];
            if (r.workingNow > 0) parts.push(`${r.workingNow} working now`);
            parts.push(r.lastBuild === null ? 'No builds yet' : `${r.stopped ? 'Last build stopped' : 'Last build finished'} ${dayAndTime(r.lastBuild, now)}`);
            return (
              <button key={r.id} type="button" className="murn-bridge-row" data-bridge-project={r.id} onClick={() => onOpenProject(r.id)}>
                <Diamond working={r.workingNow > 0} />
                <span className="murn-bridge-row-title" data-row-title="">{r.name}</span>
                <span className="murn-bridge-row-detail" data-row-detail="">{parts.join(MIDDLE)}</span>
              </button>
            );
          })}
        </Frame>
      );
    case 'checks':
      return (
        <Frame kind={card.kind} title="Checks" wide>
          <div className="murn-bridge-tiles" style={{ gridTemplateColumns: `repeat(${Math.min(columns, 3)}, minmax(0, 1fr))` }}>
            {ENGINES.map((e) => (
              <Tile key={e.id} engine={e} record={card.records[e.id]} />
            ))}
          </div>
        </Frame>
      );
    case 'caught':
      return (
        <Frame kind={card.kind} title="What the checks caught">
          {card.events.map((e, i) => (
            <button key={i} type="button" className="murn-bridge-row murn-bridge-row-two" data-bridge-catch={e.engine} onClick={() => onOpenThread(e.projectId, e.threadId)}>
              <span className="murn-bridge-row-title" data-row-title="">{e.sentence}</span>
              <span className="murn-bridge-row-detail" data-row-detail="">{dayAndTime(e.at, now)}{MIDDLE}{e.projectName}</span>
            </button>
          ))}
        </Frame>
      );
  }
}

function Tile({ engine, record }: { engine: (typeof ENGINES)[number]; record: string | null }) {
  const [tip, setTip] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const show = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setTip(true), 300);
  };
  const hide = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setTip(false);
  };
  useEffect(() => hide, []);
  const tipId = `tip-${engine.name.toLowerCase()}`;
  return (
    <div className="murn-bridge-tile" data-tile={engine.id}>
      <h3
        className="murn-bridge-tile-title"
        data-tile-title=""
        tabIndex={0}
        aria-describedby={tipId}
        onPointerEnter={show}
        onPointerLeave={hide}
        onFocus={show}
        onBlur={hide}
        onKeyDown={(e) => e.key === 'Escape' && hide()}
      >
        {engine.name} {engine.area}
        {tip && (
          <span role="tooltip" id={tipId} className="murn-bridge-tooltip" data-tile-tooltip="">
            {engine.question}
          </span>
        )}
      </h3>
      <p className="murn-bridge-small">Runs on every build.</p>
      {record && <p className="murn-bridge-line">{record}</p>}
      <p className="murn-bridge-small">Not checked yet: {engine.notYet}</p>
    </div>
  );
}

const currencyName = (() => {
  let names: Intl.DisplayNames | null = null;
  try {
    names = new Intl.DisplayNames(['en'], { type: 'currency' });
  } catch {
    names = null;
  }
  return (code: string) => {
    try {
      return names?.of(code) ?? code;
    } catch {
      return code;
    }
  };
})();

function CurrencyButton({ currency, offered, onChoose }: { currency: string; offered: string[]; onChoose: (c: string) => void }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  return (
    <span className="murn-bridge-currency">
      <button
        ref={button}
        type="button"
        className="murn-bridge-currency-button"
        data-currency-button=""
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        {currency}
      </button>
      {open && (
        <CurrencyList
          currency={currency}
          offered={offered}
          button={button}
          onClose={() => {
            setOpen(false);
            button.current?.focus();
          }}
          onChoose={(c) => {
            onChoose(c);
            setOpen(false);
            button.current?.focus();
          }}
        />
      )}
    </span>
  );
}

function CurrencyList({ currency, offered, button, onClose, onChoose }: {
  currency: string; offered: string[]; button: React.RefObject<HTMLButtonElement | null>; onClose: () => void; onChoose: (c: string) => void;
}) {
  const list = useRef<HTMLDivElement>(null);
  useDismiss(list, onClose, button);
  useEffect(() => {
    list.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.focus();
  }, []);
  return (
    <div ref={list} className="murn-bridge-currency-list" data-currency-list="" role="listbox" aria-label="Currency">
      {offered.map((code) => (
        <button key={code} type="button" role="option" aria-selected={code === currency} data-currency={code} onClick={() => onChoose(code)}>
          <strong>{code}</strong> <span>{currencyName(code)}</span>
        </button>
      ))}
      {offered.length === 1 && <p className="murn-bridge-small">Other currencies appear once I have fetched today's exchange rates.</p>}
    </div>
  );
}
