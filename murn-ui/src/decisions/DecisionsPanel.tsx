// The Decisions tab: the project's decisions and MURN's notes, searchable,
// one opened in full, and the dialog that withdraws one.

import { useEffect, useRef, useState } from 'react';
import { truthListDecisions, truthPromoteDecision } from '../native/commands';
import { plainWords } from '../plain/plainWords';
import { Dialog } from '../frame/overlays';
import { onDecisionsChanged, raiseDecisionsChanged, runSaveJob } from '../conversation/jobQueue';
import { noteOrChangeHistorySentence, readHistory, type HistorySave } from '../conversation/replies';
import {
  checkedInEveryBuild,
  checkedLine,
  confirmationLine,
  emptyText,
  GROUPS,
  groupOf,
  isColour,
  normaliseDecision,
  shortDate,
  statusLabel,
  visibleGroups,
  type DecisionSummary,
  type FilterKey,
  type GroupKey,
} from './decisions';
import './decisions.css';

/** Withdraws a decision (status "archived"); answers the history save when one came back. */
export type Withdraw = (projectId: string, decisionId: string) => Promise<HistorySave | null>;

/** The undo job: waits its turn behind the project's builds and decision saves. */
export const withdrawInQueue: Withdraw = (projectId, decisionId) =>
  runSaveJob(projectId, { id: `undo-${decisionId}-${Date.now().toString(36)}`, threadId: null, kind: 'undo', label: '' }, () =>
    truthPromoteDecision(projectId, decisionId, 'archived'),
  ).then((answer) => readHistory((answer as { history?: unknown } | null)?.history));

const DOT: Record<GroupKey, string> = { active: 'var(--accent)', noted: 'var(--text-secondary)', replaced: 'var(--text-muted)' };

export function DecisionsPanel({
  projectId,
  onClose,
  openRequest,
  withdraw = withdrawInQueue,
}: {
  projectId: string;
  onClose: () => void;
  openRequest?: { id: string; seq: number } | null;
  withdraw?: Withdraw;
}) {
  const [decisions, setDecisions] = useState<DecisionSummary[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<FilterKey>('all');
  const [pastShown, setPastShown] = useState(false);
  const [openId, setOpenId] = useState<string | null>(null);
  const [history, setHistory] = useState<{ id: string; line: string } | null>(null);

  useEffect(() => {
    let live = true;
    // Reloads can overlap; only the answer to the newest one is shown.
    let latest = 0;
    const load = () => {
      const mine = ++latest;
      const current = () => live && mine === latest;
      return truthListDecisions(projectId, null).then(
        (answer) => {
          if (!current()) return;
          const list = (answer as { decisions?: Partial<DecisionSummary>[] } | null)?.decisions ?? [];
          setDecisions(list.map(normaliseDecision));
          setFailure(null);
          setLoaded(true);
        },
        (e) => current() && setFailure(plainWords('decisions', e)),
      );
    };
    setLoaded(false);
    setFailure(null);
    void load();
    const stop = onDecisionsChanged((id) => {
      if (id === projectId) void load();
    });
    return () => {
      live = false;
      stop();
    };
  }, [projectId]);

  const lastRequest = useRef<string>('');
  useEffect(() => {
    if (!openRequest) return;
    const key = `${openRequest.id}\u0000${openRequest.seq}`;
    if (key === lastRequest.current) return;
    lastRequest.current = key;
    setOpenId(openRequest.id);
    setHistory(null);
  }, [openRequest]);

  const open = (id: string) => {
    setOpenId(id);
    setHistory(null);
  };

  const closeButton = (
    <button type="button" className="murn-decisions-icon murn-decisions-close" aria-label="Close decisions" onClick={onClose}>
      ×
    </button>
  );

  let body;
  if (failure !== null && decisions.length === 0) {
    body = (
      <div className="murn-decisions-failure" data-decisions-failure="">
        <p className="murn-decisions-error">I couldn't load the decisions.</p>
        <p>
          This is not the same as having none: nothing was read, so nothing can be shown. The project may not be open,
          or something inside me may not be answering.
        </p>
        <p className="murn-decisions-small">{failure}</p>
      </div>
    );
  } else if (!loaded && failure === null && decisions.length === 0) {
    body = <p className="murn-decisions-muted">Reading decisions…</p>;
  } else {
    const opened = openId ? decisions.find((d) => d.id === openId) : undefined;
    if (opened) {
      return (
        <div className="murn-decisions" data-decisions-panel="">
          <DecisionDetail
            key={opened.id}
            decision={opened}
            all={decisions}
            now={new Date()}
            closeButton={closeButton}
            onBack={() => setOpenId(null)}
            onOpen={open}
            historyLine={history?.id === opened.id ? history.line : null}
            onWithdraw={async () => {
              const h = await withdraw(projectId, opened.id);
              setHistory(h ? { id: opened.id, line: noteOrChangeHistorySentence('change', h) } : null);
              raiseDecisionsChanged(projectId);
            }}
          />
        </div>
      );
    }
    const groups = visibleGroups(decisions, filter, search);
    body = (
      <>
        {failure !== null && (
          <p className="murn-decisions-error murn-decisions-small" data-decisions-stale="">
            Showing the last decisions that loaded. I couldn't refresh them.
          </p>
        )}
        <input
          className="murn-decisions-search"
          type="search"
          placeholder="Search headlines and tags"
          aria-label="Search decisions"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <div className="murn-decisions-chips" role="group" aria-label="Filter decisions">
          {(['all', 'active', 'noted', 'replaced'] as FilterKey[]).map((k) => (
            <button
              key={k}
              type="button"
              className="murn-decisions-chip"
              data-filter={k}
              aria-pressed={filter === k}
              onClick={() => setFilter(k)}
            >
              {k === 'all' ? 'All' : GROUPS.find((g) => g.key === k)!.label}
            </button>
          ))}
        </div>
        {groups.size === 0 ? (
          <p className="murn-decisions-muted" data-decisions-empty="">
            {emptyText(decisions.length, filter, search)}
          </p>
        ) : (
          GROUPS.filter((g) => groups.has(g.key)).map((g) => {
            const rows = groups.get(g.key)!;
            const showRows = g.key !== 'replaced' || pastShown || filter === 'replaced';
            return (
              <section key={g.key} className="murn-decisions-group" data-group={g.key}>
                {g.key === 'active' && (
                  <h3 className="murn-decisions-heading">
                    <span className="murn-diamond" aria-hidden="true" /> Active
                  </h3>
                )}
                {g.key === 'noted' && <h3 className="murn-decisions-heading">MURN's notes</h3>}
                {g.key === 'replaced' && (
                  <button
                    type="button"
                    className="murn-decisions-past-toggle"
                    aria-expanded={showRows}
                    onClick={() => setPastShown((s) => !s)}
                  >
                    Past decisions ({rows.length})
                  </button>
                )}
                {showRows &&
                  rows.map((d) => (
                    <DecisionRow key={d.id} decision={d} past={g.key === 'replaced'} onOpen={() => open(d.id)} />
                  ))}
              </section>
            );
          })
        )}
      </>
    );
  }

  return (
    <div className="murn-decisions" data-decisions-panel="">
      <div className="murn-decisions-top">
        <h2>Decisions</h2>
        {closeButton}
      </div>
      {body}
    </div>
  );
}

function ShieldIcon() {
  return (
    <svg width="12" height="12" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden="true">
      <path d="M8 1.5 2.5 3.5v4c0 3.2 2.3 5.7 5.5 7 3.2-1.3 5.5-3.8 5.5-7v-4L8 1.5Z" />
    </svg>
  );
}

function DecisionRow({ decision: d, past, onOpen }: { decision: DecisionSummary; past: boolean; onOpen: () => void }) {
  const colours = d.design_values.filter((v) => v.kind === 'colour' && isColour(v.value));
  const shielded = d.design_values.some((v) => checkedInEveryBuild(v, d.status));
  return (
    <button type="button" className="murn-decision-row" data-decision={d.id} data-past={past ? '' : undefined} onClick={onOpen}>
      <span className="murn-decision-title">{d.title}</span>
      {colours.map((v, i) => (
        <span key={i} className="murn-swatch" title={v.value} style={{ backgroundColor: v.value }} />
      ))}
      {shielded && (
        <span className="murn-decision-shield" aria-label="Checked in every build" title="Checked in every build" role="img">
          <ShieldIcon />
        </span>
      )}
      <span className="murn-decision-date">{shortDate(d.created_at, new Date())}</span>
    </button>
  );
}

function copy(text: string) {
  void navigator.clipboard?.writeText(text).catch(() => undefined);
}

function DecisionDetail({
  decision: d,
  all,
  now,
  closeButton,
  onBack,
  onOpen,
  historyLine,
  onWithdraw,
}: {
  decision: DecisionSummary;
  all: DecisionSummary[];
  now: Date;
  closeButton: React.ReactNode;
  onBack: () => void;
  onOpen: (id: string) => void;
  historyLine: string | null;
  onWithdraw: () => Promise<void>;
}) {
  const [whyOpen, setWhyOpen] = useState(false);
  const [techOpen, setTechOpen] = useState(false);
  const [dialog, setDialog] = useState(false);
  const group = groupOf(d.status);
  const isNote = d.status === 'noted';
  const replacedBy = all.filter((o) => o.supersedes.includes(d.id));
  return (
    <div className="murn-decision-detail" data-decision-detail={d.id}>
      <div className="murn-decisions-top">
        <button type="button" className="murn-decisions-back" data-decisions-back="" onClick={onBack}>
          ← Decisions
        </button>
        {closeButton}
      </div>
      <div className="murn-decision-facts">
        <span className="murn-decision-badge" data-status-badge="">
          <span className="murn-decision-dot" style={{ background: DOT[group] }} />
          {statusLabel(d.status)}
        </span>
        <span>{shortDate(d.created_at, now)}</span>
        {d.author.trim() !== '' && <span>{d.author}</span>}
      </div>
      {d.schema_version !== 'murn.truth.decision/v1' && (
        <p className="murn-decisions-muted">Saved before decisions needed your yes, so there's no yes on record.</p>
      )}
      {historyLine && (
        <p className="murn-decisions-muted" data-history-line="">
          {historyLine}
        </p>
      )}
      {d.confirmation && <p className="murn-decision-yes">{confirmationLine(d.confirmation)}</p>}
      <div className="murn-decision-card">
        <h3>{d.title}</h3>
        <p>{d.decision}</p>
        {(d.status === 'active' || isNote) && (
          <button type="button" className="murn-button" data-withdraw="" onClick={() => setDialog(true)}>
            {isNote ? 'Remove this note' : 'Undo this decision'}
          </button>
        )}
      </div>
      {d.design_values.length > 0 && (
        <section className="murn-decision-section">
          <h4>Exact values</h4>
          {d.design_values.map((v, i) => (
            <div key={i} className="murn-decision-value">
              {v.kind === 'colour' && isColour(v.value) && <span className="murn-swatch" style={{ backgroundColor: v.value }} />}
              <code>{v.value}</code>
              <span className="murn-decisions-muted">{v.role}</span>
              <button type="button" className="murn-decisions-link" aria-label={`Copy ${v.value}`} onClick={() => copy(v.value)}>
                Copy
              </button>
            </div>
          ))}
        </section>
      )}
      {d.design_values.length > 0 && !isNote && (
        <section className="murn-decision-section">
          <h4>How it's checked</h4>
          {d.design_values.map((v, i) => (
            <p key={i}>
              {v.role}: {checkedLine(v, d.status)}
            </p>
          ))}
        </section>
      )}
      {d.rationale.trim() !== '' && (
        <section className="murn-decision-section">
          <h4>Why</h4>
          <p className={whyOpen ? '' : 'murn-clamp-3'}>{d.rationale}</p>
          {d.rationale.length > 180 && (
            <button type="button" className="murn-decisions-link" onClick={() => setWhyOpen((o) => !o)}>
              {whyOpen ? 'Show less' : 'Show more'}
            </button>
          )}
        </section>
      )}
      {d.consequences.length > 0 && (
        <section className="murn-decision-section">
          <h4>Trade-offs</h4>
          <ul>
            {d.consequences.map((c, i) => (
              <li key={i}>{c}</li>
            ))}
          </ul>
        </section>
      )}
      {(d.supersedes.length > 0 || replacedBy.length > 0) && (
        <section className="murn-decision-section" data-connected="">
          <h4>Connected decisions</h4>
          {d.supersedes.length > 0 && (
            <>
              <h5>Replaces</h5>
              {d.supersedes.map((id) => {
                const other = all.find((o) => o.id === id);
                return other ? (
                  <button key={id} type="button" className="murn-decisions-link" onClick={() => onOpen(id)}>
                    {other.title}
                  </button>
                ) : (
                  <p key={id}>{id} (not found)</p>
                );
              })}
            </>
          )}
          {replacedBy.length > 0 && (
            <>
              <h5>Replaced by</h5>
              {replacedBy.map((o) => (
                <button key={o.id} type="button" className="murn-decisions-link" onClick={() => onOpen(o.id)}>
                  {o.title}
                </button>
              ))}
            </>
          )}
        </section>
      )}
      <section className="murn-decision-section">
        <button type="button" className="murn-decisions-fold" aria-expanded={techOpen} onClick={() => setTechOpen((o) => !o)}>
          Technical details
        </button>
        {techOpen && (
          <>
            <p>
              <code>{d.id}</code>{' '}
              <button type="button" className="murn-decisions-link" aria-label="Copy id" onClick={() => copy(d.id)}>
                Copy
              </button>
            </p>
            {d.tags.length > 0 && <p>{d.tags.join(', ')}</p>}
          </>
        )}
      </section>
      {dialog && <WithdrawDialog note={isNote} onClose={() => setDialog(false)} onConfirm={onWithdraw} />}
    </div>
  );
}

function WithdrawDialog({ note, onClose, onConfirm }: { note: boolean; onClose: () => void; onConfirm: () => Promise<void> }) {
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const runningRef = useRef(false);
  const close = () => {
    if (!runningRef.current) onClose();
  };
  const confirm = () => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    setFailure(null);
    onConfirm().then(
      () => {
        runningRef.current = false;
        onClose();
      },
      (e) => {
        runningRef.current = false;
        setRunning(false);
        setFailure(plainWords('undo', e));
      },
    );
  };
  return (
    <Dialog
      label={note ? "Remove MURN's note?" : 'Stop following this decision?'}
      onClose={close}
      layerMark="data-withdraw-dialog"
      className="murn-dialog murn-withdraw-dialog"
      initialFocus="[data-cancel]"
    >
      <h2>{note ? "Remove MURN's note?" : 'Stop following this decision?'}</h2>
      <p>{note ? "Plans from now on won't use it." : 'Nothing built from now on will follow it.'}</p>
      {failure !== null && (
        <>
          <p className="murn-decisions-error">That couldn’t be undone just now. Try again in a moment.</p>
          <p className="murn-decisions-small">{failure}</p>
        </>
      )}
      <div className="murn-decisions-buttons">
        <button type="button" className="murn-button" data-cancel="" disabled={running} onClick={close}>
          Cancel
        </button>
        <button type="button" className="murn-button murn-button-primary" data-confirm="" disabled={running} onClick={confirm}>
          {note ? 'Remove note' : 'Undo decision'}
        </button>
      </div>
    </Dialog>
  );
}
