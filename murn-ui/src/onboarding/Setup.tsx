// The setup screen: the founder's name and one AI key, then Start building.

import { useEffect, useRef, useState } from 'react';
import { founderSet, openKeyGuide } from '../native/commands';
import { nameTheAi, providerDisplayName } from '../native/models';
import type { Founder } from '../native/types';
import { plainWords } from '../plain/plainWords';
import { QuestionIcon } from '../theme/icons';
import { HelpDialog } from './HelpDialog';
import { checkAndSaveKey, setupStatus, SETUP_PROVIDERS, useStoredKeys } from './keys';
import { ProviderLogo } from './ProviderLogo';
import { PageDots } from './Welcome';
import './onboarding.css';

export const START_HINT = 'Ctrl+↵';

export function Setup({ founder, onFinished }: { founder: Founder; onFinished: (f: Founder) => void }) {
  const [name, setName] = useState(founder.name);
  const { stored, setStored, live } = useStoredKeys<string[]>([]);
  const [adding, setAdding] = useState<string | null>(null);
  const [key, setKey] = useState('');
  const [checking, setChecking] = useState(false);
  const [keyError, setKeyError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [nameError, setNameError] = useState<string | null>(null);
  const [helpOpen, setHelpOpen] = useState(false);

  const status = setupStatus(name, stored);

  const start = async () => {
    if (!status.ready || saving) return;
    setNameError(null);
    setSaving(true);
    try {
      const saved = await founderSet(name, founder.email ?? '');
      if (live.current) onFinished(saved);
    } catch (failure) {
      if (live.current) setNameError(plainWords('founder', failure));
    } finally {
      if (live.current) setSaving(false);
    }
  };
  const startRef = useRef(start);
  startRef.current = start;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        void startRef.current();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const checkAndSave = async () => {
    if (!adding || checking || key.trim() === '') return;
    const provider = adding;
    setKeyError(null);
    setChecking(true);
    try {
      const list = await checkAndSaveKey(provider, key);
      if (!live.current) return;
      setStored(list);
      setKey('');
      setAdding(null);
    } catch (failure) {
      if (live.current) setKeyError(nameTheAi(plainWords('key', failure), provider, null));
    } finally {
      if (live.current) setChecking(false);
    }
  };

  const addingName = adding ? providerDisplayName(adding) : '';
  // At the least window size the field would open below the fold, under the bottom band.
  const entry = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (adding) entry.current?.scrollIntoView?.({ block: 'nearest' });
  }, [adding, keyError]);
  return (
    <div className="murn-onboarding" data-set-up="">
      <div className="murn-drag-strip" />
      <div className="murn-setup-scroll">
        <div className="murn-setup-content">
          <h1 className="murn-setup-title">Set up MURN</h1>
          <p className="murn-setup-lead">
            Two things, then you can start: your name, and one AI key. Your key stays in your computer's keyring.
          </p>

          <div className="murn-setup-name-row">
            <div>
              <div className="murn-setup-heading">What should I call you?</div>
              <div className="murn-setup-sub">I use it when we talk, and as the name on your saves.</div>
            </div>
            <input
              className="murn-setup-field"
              data-setup-name=""
              aria-label="Your name"
              placeholder="Your name"
              maxLength={80}
              autoComplete="name"
              value={name}
              onChange={(e) => {
                setName(e.target.value);
                setNameError(null);
              }}
            />
          </div>
          {nameError && (
            <p className="murn-error-line murn-setup-name-error" role="alert">
              {nameError}
            </p>
          )}

          <div className="murn-setup-heading">Connect an AI</div>
          <div className="murn-setup-sub murn-setup-sub-gap">
            You pay the AI company directly, at their price. MURN adds nothing on top. One is enough to start.
          </div>
          <div className="murn-setup-cards" data-setup-cards="">
            {SETUP_PROVIDERS.map(({ provider, line }) => {
              const connected = stored.includes(provider);
              return (
                <div
                  key={provider}
                  className={'murn-setup-card' + (adding === provider ? ' murn-setup-card-adding' : '')}
                  data-setup-card={provider}
                  data-connected={connected ? 'yes' : 'no'}
                >
                  <div className="murn-setup-card-body">
                    <div className="murn-setup-card-name">
                      <ProviderLogo provider={provider} />
                      {providerDisplayName(provider)}
                    </div>
                    <div className="murn-setup-card-line">{line}</div>
                  </div>
                  <div className="murn-setup-card-foot">
                    {connected ? (
                      <span data-connected-label="">✓ Connected</span>
                    ) : (
                      <>
                        <button
                          type="button"
                          className="murn-link-accent"
                          data-add-key={provider}
                          onClick={() => {
                            setAdding(provider);
                            setKey('');
                            setKeyError(null);
                          }}
                        >
                          Add key
                        </button>
                        <button
                          type="button"
                          className="murn-link-quiet"
                          data-key-guide={provider}
                          onClick={() => void openKeyGuide(provider).catch(() => undefined)}
                        >
                          How to get one ↗
                        </button>
                      </>
                    )}
                  </div>
                </div>
              );
            })}
          </div>

          {adding && (
            <div className="murn-key-entry" data-key-entry="" ref={entry}>
              <label className="murn-key-label" htmlFor="setup-key">
                Paste your {addingName} key
              </label>
              <div className="murn-key-row">
                <input
                  id="setup-key"
                  type="password"
                  className="murn-setup-field murn-key-field"
                  aria-label={`${addingName} API key`}
                  autoFocus
                  autoComplete="off"
                  spellCheck={false}
                  value={key}
                  onChange={(e) => setKey(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && !e.ctrlKey && !e.metaKey) {
                      e.preventDefault();
                      void checkAndSave();
                    } else if (e.key === 'Escape' && !checking) {
                      e.preventDefault();
                      setAdding(null);
                    }
                  }}
                />
                <button
                  type="button"
                  className="murn-accent-button"
                  data-check-and-save=""
                  aria-disabled={key.trim() === '' || checking}
                  style={{ opacity: key.trim() === '' ? 0.5 : 1 }}
                  onClick={() => void checkAndSave()}
                >
                  {checking ? 'Checking…' : 'Check and save'}
                </button>
              </div>
              {keyError && (
                <p className="murn-error-line" role="alert">
                  {keyError}
                </p>
              )}
              <p className="murn-key-note">
                I check that the key works before saving it. It goes into your computer's keyring and is only ever sent to {addingName}.
              </p>
            </div>
          )}

          <p className={'murn-setup-status' + (status.ready ? ' murn-ready' : '')} data-setup-status="">
            {status.text}
          </p>
        </div>
      </div>
      <footer className="murn-onboarding-footer murn-setup-footer">
        <PageDots active={1} />
        <button type="button" className="murn-help-button" data-get-help-button="" onClick={() => setHelpOpen(true)}>
          <QuestionIcon size={15} />
          Get help
        </button>
        <button
          type="button"
          className="murn-inverted"
          data-start-building=""
          disabled={!status.ready || saving}
          onClick={() => void start()}
        >
          {saving ? 'Saving...' : 'Start building'} <span className="murn-hint">{START_HINT}</span>
        </button>
      </footer>
      {helpOpen && <HelpDialog onClose={() => setHelpOpen(false)} />}
    </div>
  );
}
