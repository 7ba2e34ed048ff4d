// The settings screen: the founder's name and e-mail, and the AI keys.

import { useState } from 'react';
import { founderSet } from '../native/commands';
import { nameTheAi, providerDisplayName } from '../native/models';
import type { Founder } from '../native/types';
import { plainWords } from '../plain/plainWords';
import { ChevronLeftIcon } from '../theme/icons';
import { checkAndSaveKey, removeKeyFlow, SETTINGS_PROVIDERS, useStoredKeys } from './keys';
import { ProviderLogo } from './ProviderLogo';
import './onboarding.css';

export function Settings({
  founder,
  onFounder,
  onBack,
  onNoKeyLeft,
}: {
  founder: Founder;
  onFounder: (f: Founder) => void;
  onBack: () => void;
  onNoKeyLeft: () => void;
}) {
  const [name, setName] = useState(founder.name);
  const [email, setEmail] = useState(founder.email);
  const [saving, setSaving] = useState(false);
  const [nameError, setNameError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const { stored, setStored, live } = useStoredKeys<string[] | null>(null);
  const [adding, setAdding] = useState<string | null>(null);
  const [key, setKey] = useState('');
  const [question, setQuestion] = useState<{ provider: string; question: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [keyError, setKeyError] = useState<{ provider: string; text: string } | null>(null);
  const [savedLast, setSavedLast] = useState<string | null>(null);

  const trimmed = name.trim();
  const canSave =
    !saving &&
    !busy && (name !== founder.name || email !== founder.email) && trimmed.length >= 1 && trimmed.length <= 80;

  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    setNameError(null);
    try {
      const f = await founderSet(name, email);
      if (!live.current) return;
      onFounder(f);
      setName(f.name);
      setEmail(f.email);
      setSaved(true);
    } catch (failure) {
      if (live.current) setNameError(plainWords('founder', failure));
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const startAdding = (provider: string) => {
    setAdding(provider);
    setKey('');
    setQuestion(null);
    setKeyError(null);
    setSavedLast(null);
  };
  const stopAdding = () => {
    setAdding(null);
    setKey('');
    setKeyError(null);
  };

  const checkAndSave = async (provider: string) => {
    if (busy || key.trim() === '') return;
    setBusy(true);
    setKeyError(null);
    try {
      const list = await checkAndSaveKey(provider, key);
      if (!live.current) return;
      setStored(list);
      setKey('');
      setAdding(null);
      setSavedLast(provider);
    } catch (failure) {
      if (live.current) setKeyError({ provider, text: nameTheAi(plainWords('key', failure), provider, null) });
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const askRemove = async (provider: string) => {
    setKeyError(null);
    setSavedLast(null);
    setAdding(null);
    const step = await removeKeyFlow(provider, stored ?? [], false);
    if (live.current && 'question' in step) setQuestion({ provider, question: step.question });
  };

  const remove = async (provider: string) => {
    setBusy(true);
    try {
      const step = await removeKeyFlow(provider, stored ?? [], true);
      if (!live.current || !('stored' in step)) return;
      setQuestion(null);
      setStored(step.stored);
      if (step.noneLeft) onNoKeyLeft();
    } catch (failure) {
      if (live.current) setKeyError({ provider, text: plainWords('keyRemove', failure) });
    } finally {
      if (live.current) setBusy(false);
    }
  };

  return (
    <div className="murn-settings" data-settings-area="">
      <div className="murn-settings-content" data-settings-screen="">
        <button type="button" className="murn-back" data-settings-home="" disabled={busy} onClick={onBack}>
          <ChevronLeftIcon size={16} />
          Projects
        </button>
        <h1 className="murn-settings-title">Settings</h1>

        <section className="murn-settings-section" aria-labelledby="settings-name">
          <h2 id="settings-name" className="murn-settings-heading">
            Your name
          </h2>
          <div className="murn-settings-fields">
            <input
              className="murn-settings-field"
              aria-label="Your name"
              placeholder="Your name"
              maxLength={80}
              disabled={saving}
              value={name}
              onChange={(e) => {
                setName(e.target.value);
                setNameError(null);
                setSaved(false);
              }}
              onKeyDown={(e) => e.key === 'Enter' && void save()}
            />
            <input
              className="murn-settings-field"
              type="email"
              aria-label="Email (optional)"
              placeholder="Email (optional)"
              spellCheck={false}
              disabled={saving}
              value={email}
              onChange={(e) => {
                setEmail(e.target.value);
                setNameError(null);
                setSaved(false);
              }}
              onKeyDown={(e) => e.key === 'Enter' && void save()}
            />
          </div>
          <p className="murn-settings-note">
            I send your name to the AI you picked, so it can use it. Your name, and your email if you give one, can also label the
            saves in your project's history, when your computer has no name set for them.
            <br />
            You can leave the email empty.
          </p>
          {nameError && (
            <p className="murn-error-line" role="alert">
              {nameError}
            </p>
          )}
          <div className="murn-settings-save">
            <button type="button" className="murn-button murn-button-primary" disabled={!canSave} onClick={() => void save()}>
              {saving ? 'Saving...' : 'Save'}
            </button>
            {saved && <span className="murn-saved">Saved.</span>}
          </div>
        </section>

        <section className="murn-settings-section" aria-labelledby="settings-keys">
          <h2 id="settings-keys" className="murn-settings-heading">
            API keys
          </h2>
          <div className="murn-key-box">
            {SETTINGS_PROVIDERS.map((provider) => {
              const displayName = providerDisplayName(provider);
              const has = stored?.includes(provider) ?? false;
              const isAdding = adding === provider;
              const asking = question?.provider === provider;
              return (
                <div key={provider} className="murn-key-row-settings" data-key-row={provider} data-key-stored={has ? 'yes' : 'no'}>
                  <div className="murn-key-line">
                    <ProviderLogo provider={provider} />
                    <span className="murn-key-name">{displayName}</span>
                    {stored !== null && <span className={has ? 'murn-key-stored' : 'murn-key-none'}>{has ? 'Key stored' : 'No key'}</span>}
                    <span className="murn-key-spacer" />
                    {!isAdding && !asking && stored !== null && (
                      <>
                        {savedLast === provider && <span className="murn-key-saved">Checked and saved.</span>}
                        <button type="button" className="murn-button" disabled={busy} onClick={() => startAdding(provider)}>
                          {has ? 'Replace' : 'Add'}
                        </button>
                        {has && (
                          <button type="button" className="murn-button murn-button-danger" disabled={busy} onClick={() => void askRemove(provider)}>
                            Remove
                          </button>
                        )}
                      </>
                    )}
                  </div>
                  {isAdding && (
                    <div className="murn-key-second">
                      <input
                        type="password"
                        className="murn-settings-field murn-key-input"
                        aria-label={`${displayName} API key`}
                        placeholder={`Paste your ${displayName} key`}
                        autoFocus
                        autoComplete="off"
                        spellCheck={false}
                        value={key}
                        onChange={(e) => setKey(e.target.value)}
                        onKeyDown={(e) => {
                          if (e.key === 'Enter') {
                            e.preventDefault();
                            void checkAndSave(provider);
                          } else if (e.key === 'Escape' && !busy) {
                            e.preventDefault();
                            stopAdding();
                          }
                        }}
                      />
                      <button
                        type="button"
                        className="murn-button murn-button-primary"
                        disabled={busy || key.trim() === ''}
                        onClick={() => void checkAndSave(provider)}
                      >
                        {busy ? 'Checking...' : 'Check and save'}
                      </button>
                      <button type="button" className="murn-button" disabled={busy} onClick={stopAdding}>
                        Cancel
                      </button>
                    </div>
                  )}
                  {asking && question && (
                    <div className="murn-key-second murn-remove-question" data-remove-question="">
                      <span className="murn-remove-text">{question.question}</span>
                      <button type="button" className="murn-button murn-button-danger" autoFocus disabled={busy} onClick={() => void remove(provider)}>
                        Remove
                      </button>
                      <button type="button" className="murn-button" disabled={busy} onClick={() => setQuestion(null)}>
                        Cancel
                      </button>
                    </div>
                  )}
                  {keyError?.provider === provider && (
                    <p className="murn-error-line murn-key-error" role="alert">
                      {keyError.text}
                    </p>
                  )}
                </div>
              );
            })}
          </div>
        </section>
      </div>
    </div>
  );
}
