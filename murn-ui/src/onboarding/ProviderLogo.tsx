import { useState } from 'react';

// Logos the page assets carry; a provider without one shows its initial.
const SHIPPED_LOGOS = new Set<string>();

export function ProviderLogo({ provider, size = 18 }: { provider: string; size?: number }) {
  const [failed, setFailed] = useState(false);
  if (SHIPPED_LOGOS.has(provider) && !failed) {
    return (
      <img
        src={`/provider-logos/${provider}.svg`}
        alt=""
        width={size}
        height={size}
        style={{ filter: 'brightness(0) invert(1)', opacity: 0.9 }}
        onError={() => setFailed(true)}
      />
    );
  }
  return (
    <span
      aria-hidden="true"
      className="murn-logo-fallback"
      style={{ width: size, height: size, fontSize: Math.round(size / 2) }}
    >
      {provider.charAt(0).toUpperCase()}
    </span>
  );
}
