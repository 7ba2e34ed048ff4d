// The Preview panel's two cards: the plan, and what its build changed with
// the check of the build's signed record.

import { useEffect, useRef, useState } from 'react';
import { verifyReceipt } from '../native/commands';
import type { VerificationResult } from '../native/types';
import { planBindingWording, plainWords } from '../plain/plainWords';
import { missingRecordLine, pageCheckSentence, receiptIdOf } from '../conversation/outcome';
import { withGlyphs } from './glyphs';
import type { Blueprint, BuildResult } from '../conversation/types';

const stepCount = (n: number) => `${n} ${n === 1 ? 'step' : 'steps'}`;

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="murn-pv-section">
      <h4 className="murn-pv-label">{title}</h4>
      {children}
    </section>
  );
}

export function PlanPreview({ plan }: { plan: Blueprint | null }) {
  if (!plan) return <div className="murn-pv-none">Preview</div>;
  const steps = plan.steps ?? [];
  const level = ['low', 'medium', 'high'].includes(plan.estimated_complexity ?? '') ? plan.estimated_complexity : 'medium';
  const sweep = plan.edge_case_sweep ?? [];
  const critique = plan.self_critique ?? {};
  const critiqueParts: Array<[string, string[] | undefined]> = [
    ['Weaknesses', critique.weaknesses],
    ['Missing', critique.missing],
    ['Assumptions', critique.assumptions],
    ['Improvements', critique.improvements],
  ];
  const hasCritique = critiqueParts.some(([, items]) => items && items.length > 0);
  return (
    <article className="murn-plan" data-plan-preview={plan.id}>
      {plan.title && <h3 className="murn-plan-title">{plan.title}</h3>}
      <div className="murn-plan-meta">
        {plan.estimated_complexity && (
          <span className={`murn-badge murn-level-${level}`}>{plan.estimated_complexity}</span>
        )}
        {steps.length > 0 && <span>{stepCount(steps.length)}</span>}
        {plan.status && <span>{plan.status}</span>}
      </div>
      {plan.overview && <p className="murn-plan-overview">{plan.overview}</p>}
      {steps.length > 0 && (
        <Section title="Steps">
          {steps.map((s, i) => (
            <div className="murn-plan-step" key={i}>
              <div className="murn-plan-step-title">
                {s.order ?? i + 1}. {s.title}
              </div>
              {s.added_by_murn === true && (
                <div className="murn-plan-added">
                  I added this. You didn't ask for it.{s.added_because ? ` ${s.added_because}` : ''}
                </div>
              )}
              {s.description && <p>{s.description}</p>}
              {(s.files_to_create ?? []).length > 0 && (
                <div className="murn-plan-files">
                  Creates:{' '}
                  {s.files_to_create!.map((f) => (
                    <code key={f} className="murn-chip">
                      {f}
                    </code>
                  ))}
                </div>
              )}
              {(s.files_to_modify ?? []).length > 0 && (
                <div className="murn-plan-files">
                  Modifies:{' '}
                  {s.files_to_modify!.map((f) => (
                    <code key={f} className="murn-chip">
                      {f}
                    </code>
                  ))}
                </div>
              )}
              {(s.tests_required ?? []).length > 0 && (
                <div className="murn-plan-tests">
                  <div>These are checks the plan suggests. I don't run them yet.</div>
                  {s.tests_required!.map((t, j) => (
                    <div key={j}>– {t}</div>
                  ))}
                </div>
              )}
            </div>
          ))}
        </Section>
      )}
      {sweep.length > 0 && (
        <Section title="Unusual cases">
          {sweep.map((c, i) => (
            <div className="murn-plan-case" key={i}>
              {c.state && <span className="murn-badge murn-badge-state">{c.state}</span>}
              <span className="murn-plan-scenario">{c.scenario}</span>
              {c.handling && <div>{c.handling}</div>}
            </div>
          ))}
        </Section>
      )}
      {hasCritique && (
        <Section title="Where this plan is weak">
          {critiqueParts.map(([label, items]) =>
            items && items.length > 0 ? (
              <div className="murn-plan-critique" key={label}>
                <div className="murn-plan-critique-label">{label}</div>
                {items.map((x, i) => (
                  <div key={i}>{x}</div>
                ))}
              </div>
            ) : null,
          )}
        </Section>
      )}
      {(plan.risks ?? []).length > 0 && (
        <Section title="Risks">
          <ul>
            {plan.risks!.map((r, i) => (
              <li key={i}>{r}</li>
            ))}
          </ul>
        </Section>
      )}
    </article>
  );
}

export function testLine(tests: BuildResult['test_results']): string {
  const page = pageCheckSentence(tests);
  if (page) return page;
  const passed = tests?.passed ?? 0;
  const failed = tests?.failed ?? 0;
  switch (tests?.status) {
    case 'not_run':
      return "I didn't run tests for this project.";
    case 'passed':
      return `The tests passed: ${passed} passed, ${failed} failed.`;
    case 'failed':
      return `The tests failed: ${passed} passed, ${failed} failed.`;
    default:
      return "There's no way to tell whether the tests passed.";
  }
}

const PLAN_IN_COMMIT: Record<string, [string, string]> = {
  no_repo: ['ⓘ No check: this project had no history yet.', 'This project had no history when the build ran, so there was nothing to look inside.'],
  commit_missing: [
    "ⓘ No check: this build isn't in your project's history.",
    "The saved build it names was not in your project's history when the record of this build was made.",
  ],
  git_error: [
    "ⓘ No check: your project's history wouldn't open.",
    "Something went wrong reading your project's history when the record of this build was made, so this was never answered.",
  ],
};

/**
 * A check that could not run (no answer in time, an unreadable answer, no
 * record at all) is shown as not checked, never as a changed record.
 */
function checkNotMade(v: VerificationResult): boolean {
  return (
    v.outcome === 'failed' &&
    (v.plan_binding.detail === "No plan check: the request didn't finish." ||
      v.plan_binding.detail === 'No plan check: the answer was unreadable.')
  );
}

function RecordCheck({ answer, checking }: { answer: VerificationResult | null; checking: boolean }) {
  if (!answer) return <div className="murn-check">{checking ? withGlyphs('⏳ Checking this record…') : null}</div>;
  const pic = answer.plan_in_commit;
  let picLines: [string, string | null] | null = null;
  if (pic === 'in_commit') picLines = ['✓ The plan was saved with this build.', null];
  else if (pic === 'not_in_commit') {
    picLines = [
      '❌ The plan was not saved with this build.',
      "This build was saved to your project's history without the plan beside it, so the plan cannot be read back from it.",
    ];
  } else if (pic && typeof pic === 'object') {
    const key = Object.keys(PLAN_IN_COMMIT).find((k) => k in (pic as object));
    if (key) picLines = PLAN_IN_COMMIT[key];
  }
  const notMade = checkNotMade(answer);
  const binding = answer.plan_binding;
  return (
    <div className="murn-check" data-record-check={notMade ? 'not_checked' : answer.outcome}>
      {answer.outcome === 'verified' && <div className="murn-positive">✓ I checked this record: it hasn't changed since the build.</div>}
      {answer.outcome === 'failed' && notMade && (
        <div className="murn-muted">ⓘ I couldn't check this record just now, so it isn't checked. That doesn't mean anyone changed it.</div>
      )}
      {answer.outcome === 'failed' && !notMade && (
        <div className="murn-error-text">{withGlyphs("❌ This record doesn't match, so it may have changed after the build.")}</div>
      )}
      {answer.outcome === 'signer_not_held' && (
        <>
          <div>ⓘ This record comes from another computer.</div>
          <div className="murn-muted">
            There's no way to check this record here, because the key that made it isn't on this computer. That doesn't mean anyone changed it.
          </div>
        </>
      )}
      {binding.binding === 'matches' ? (
        <div className="murn-positive">✓ The plan is unchanged.</div>
      ) : binding.binding === 'differs' ? (
        <div className="murn-error-text">
          {withGlyphs('❌ The plan has changed.')} <span>{planBindingWording(binding.detail)}</span>
        </div>
      ) : (
        <div>
          ⓘ There's no way to check the plan. <span className="murn-muted">{planBindingWording(binding.detail)}</span>
        </div>
      )}
      {picLines && (
        <div>
          {withGlyphs(picLines[0])}
          {picLines[1] && <div className="murn-muted">{picLines[1]}</div>}
        </div>
      )}
    </div>
  );
}

const CHECK_LIMIT_MS = 20_000;
const notCheckedAnswer = (receiptId: string): VerificationResult => ({
  receipt_id: receiptId,
  outcome: 'failed',
  error: null,
  plan_binding: { binding: 'cannot_check', detail: "No plan check: the request didn't finish." },
});

function useRecordCheck(projectPath: string, receiptId: string | null) {
  const [answer, setAnswer] = useState<VerificationResult | null>(null);
  const [checking, setChecking] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    // A build without a record has nothing to check; the card says why instead.
    if (receiptId === null) return;
    let seq = 0;
    const ask = () => {
      const mine = ++seq;
      setChecking(true);
      const limit = new Promise<VerificationResult>((resolve) =>
        setTimeout(() => resolve(notCheckedAnswer(receiptId)), CHECK_LIMIT_MS),
      );
      void Promise.race([verifyReceipt(projectPath, receiptId), limit]).then((v) => {
        if (!live.current || mine !== seq) return;
        setAnswer(v);
        setChecking(false);
      });
    };
    ask();
    window.addEventListener('focus', ask);
    return () => {
      live.current = false;
      window.removeEventListener('focus', ask);
    };
  }, [projectPath, receiptId]);
  return { answer, checking };
}

export function BuildCard({
  result,
  error,
  projectPath,
}: {
  result: BuildResult | null;
  error: string | null;
  projectPath: string;
}) {
  if (error !== null) {
    const paragraphs = plainWords('build', error)
      .split(/\n\s*\n/)
      .map((p) => p.trim())
      .filter(Boolean);
    return (
      <article className="murn-build-card" data-build-card="failed">
        <h4 className="murn-error-text murn-build-heading">The build did not finish</h4>
        {paragraphs.map((p, i) => (
          <p key={i} className="murn-lines">
            {p}
          </p>
        ))}
      </article>
    );
  }
  if (!result) return null;
  return <BuildResultCard result={result} projectPath={projectPath} />;
}

function BuildResultCard({ result, projectPath }: { result: BuildResult; projectPath: string }) {
  const files = result.files_written ?? [];
  const receiptId = receiptIdOf(result);
  const { answer, checking } = useRecordCheck(projectPath, receiptId);
  const committed = typeof result.git_commit === 'string' && result.git_commit.trim() !== '';
  return (
    <article className="murn-build-card" data-build-card="result">
      <h4 className="murn-build-heading">What this build changed</h4>
      <p>
        {files.length === 0
          ? "I changed nothing: the AI returned your files exactly as they already were, and only the plan was saved. If the change you asked for isn't in your project, build it again or ask for it in other words."
          : `${files.length} ${files.length === 1 ? 'file' : 'files'} changed.`}
      </p>
      {files.length > 0 && (
        <Section title="Files changed">
          {files.map((f) => (
            <div key={f} className="murn-mono">
              {f}
            </div>
          ))}
        </Section>
      )}
      {result.repo_notice && <div className="murn-notice-box-plain">{result.repo_notice}</div>}
      <Section title="Checks">
        <div>{withGlyphs(testLine(result.test_results))}</div>
        {result.page_check_stopped && <div>{result.page_check_stopped}</div>}
      </Section>
      <Section title="Saved in your project's history">
        {committed ? (
          <div className="murn-positive">✓ Saved</div>
        ) : (
          <div className="murn-muted">I can't find this build's save in your project's history.</div>
        )}
      </Section>
      <Section title="Record of this build">
        {receiptId === null ? (
          <div data-record-missing="">ⓘ {missingRecordLine(result)}</div>
        ) : (
          <RecordCheck answer={answer} checking={checking} />
        )}
      </Section>
    </article>
  );
}
